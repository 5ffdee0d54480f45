/*
 * Turns out-of-band assertions into probes, runs them and words their failures. A `build_probe`
 * overload resolves the references of an assertion and collects secrets in the caller's set;
 * `check` then picks the branch for the probe's type and masks failure texts with the set in its
 * options. The set filled while building therefore has to reach `check`, or its values stay
 * readable in messages. The JSON path, header and connection helpers further down are stateless
 * and serve both the building and the judging.
 */
#include "driver/oob.h"

#include <algorithm>

#include "base/env.h"
#include "base/number.h"
#include "base/unicode.h"
#include "driver/oob_detail.h"
#include "driver/spreadsheet.h"
#include "trace/leak_scan.h"
#include "trace/params.h"

namespace vs::driver {

namespace {

using trace::RefError;

// The member `name` of `expect` when `expect` is an object.
const json::Value* member(const std::optional<json::Value>& expect, std::string_view name) {
  if (!expect || !expect->is_object()) return nullptr;
  return expect->get(name);
}

// Only a value held as u64 counts. With a `timeout_ms` of -5 or "5000" the member reads as absent,
// and `oob_timeout` falls back to 10000.
std::optional<uint64_t> count_member(const std::optional<json::Value>& expect, std::string_view name) {
  const json::Value* v = member(expect, name);
  if (v == nullptr || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

Result<std::optional<std::string>, RefError> resolve_opt(const std::optional<std::string>& text,
                                                        trace::SecretSet& secrets) {
  // Absent stays absent rather than becoming an empty text, because the checks use the presence of
  // a value to decide whether to compare at all.
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(VS_TRY(trace::resolve_refs(*text, secrets)));
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

Result<OobVerdict, DriverError> check_spreadsheet(const OobProbe::Spreadsheet& p) {
  SheetOutcome out = check_spreadsheet_cell(p.path, p.sheet, p.at, p.column, p.row_contains, p.equals,
                                            p.contains);
  // A cell that does not meet the expectation is a failed verdict, while a check that could not be
  // carried out is a driver error; callers see the two apart.
  switch (out.kind) {
    case SheetOutcome::Pass: return OobVerdict::pass();
    case SheetOutcome::Fail: return OobVerdict::fail(std::move(out.message));
    case SheetOutcome::Error: return err(DriverError::element_query(std::move(out.message)));
  }
  return err(DriverError::element_query("spreadsheet check gave no outcome"));
}

}  // namespace

namespace oob_detail {

// With 25000 ms left both limits are 25000; with 4000 ms left both rise to 10000, so an attempt
// may run longer than the budget that remains. Zero or a negative value means no budget: 10000 to
// connect and 30000 in total.
AttemptLimits attempt_limits(std::chrono::milliseconds remaining) {
  using std::chrono::milliseconds;
  constexpr milliseconds kMinimum{10'000};
  constexpr milliseconds kWithoutBudget{30'000};
  if (remaining.count() <= 0) return {kMinimum, kWithoutBudget};
  milliseconds total = std::max(remaining, kMinimum);
  return {total, total};
}

}  // namespace oob_detail

// Worded to follow "expected " in the failure text of `check_api`, as in "expected at least 3".
std::string CountExpect::text() const {
  return (kind == Kind::Exactly ? "exactly " : "at least ") + std::to_string(n);
}

Result<OobVerdict, DriverError> check(const OobProbe& probe, const CheckOptions& options) {
  auto limits = oob_detail::attempt_limits(options.remaining);
  // The visitor returns one result type for all the branches, so the masking below is written
  // once. The limits go to the HTTP and SQL branches; the spreadsheet branch takes none.
  Result<OobVerdict, DriverError> r = std::visit(
      [&](const auto& p) -> Result<OobVerdict, DriverError> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, OobProbe::Api>) return oob_detail::check_api(p, limits);
        else if constexpr (std::is_same_v<T, OobProbe::Sql>) return oob_detail::check_sql(p, limits);
        else return check_spreadsheet(p);
      },
      probe.v);
  // Failure texts quote expected and actual values, which may be resolved
  // secrets: mask them before anyone stores or shows them.
  if (const trace::SecretSet* secrets = options.secrets) {
    if (!r.ok()) {
      secrets->scrub_in_place(r.error().message);
    } else if (!r.value().passed()) {
      secrets->scrub_in_place(r.value().message);
    }
  }
  return r;
}

// SQL and spreadsheet probes may be repeated. For HTTP an explicit `retry` wins over the method,
// so a POST with `retry` true is repeated and a GET with false is not; without it only GET and
// HEAD are, in either letter case.
bool is_retryable(const OobProbe& probe) {
  const auto* api = std::get_if<OobProbe::Api>(&probe.v);
  if (api == nullptr) return true;
  if (api->retry) return *api->retry;
  std::string m = upper_ascii(api->method);
  return m == "GET" || m == "HEAD";
}

uint64_t oob_timeout(const std::optional<json::Value>& expect) {
  return count_member(expect, "timeout_ms").value_or(10'000);
}

// ---- Builders ----

Result<OobProbe, RefError> build_probe(const trace::assertion::Sql& a, trace::SecretSet& secrets) {
  OobProbe::Sql p;
  // The probe carries just the connection's name. The string behind it is read below only to
  // register its secrets, and an unset variable adds none here.
  p.connection = a.connection;
  // The connection string is a secret however it was given: the database
  // client echoes it, or its password, in its errors.
  if (auto conninfo = env_get(sql_connection_env_var(a.connection)))
    for (const std::string& part : sql_connection_secrets(*conninfo)) secrets.add(part);
  p.query = VS_TRY(trace::resolve_refs(a.query, secrets));
  p.equals = VS_TRY(resolve_opt(trace::value_expectation_of(a.expect).equals, secrets));
  return OobProbe(std::move(p));
}

Result<OobProbe, RefError> build_probe(const trace::assertion::Api& a, const trace::CaptureMap& captured,
                                       trace::SecretSet& secrets) {
  const trace::ApiRequest& req = a.request;

  // Every capture reference of the request is checked before any secret is
  // resolved, so a capture error is the one reported.
  auto capture_check = [&](std::string_view text) {
    // The substituted text is thrown away; the call is made for its error alone, and the real
    // expansion follows further down.
    return trace::captures::substitute(text, captured).map_err(trace::capture_ref_error);
  };
  VS_TRY_VOID(capture_check(req.url));
  for (const auto& [name, value] : req.headers) VS_TRY_VOID(capture_check(value));
  if (req.body) VS_TRY_VOID(trace::captures::substitute_json(*req.body, captured).map_err(trace::capture_ref_error));

  OobProbe::Api p;
  p.method = req.method;
  p.url = VS_TRY(trace::expand_url_refs(req.url, captured, secrets));
  for (const auto& [name, value] : req.headers) {
    p.headers[name] = VS_TRY(trace::expand_refs(value, captured, secrets));
    // Asked of the value as written, since the expanded one no longer shows that it came from a
    // reference. `check_api` hands these names to the HTTP client as sensitive headers.
    if (trace::has_refs(value)) p.secret_headers.insert(name);
  }
  if (req.body) p.body = VS_TRY(trace::expand_refs_in_json(*req.body, captured, secrets));
  p.status = a.status;

  const trace::ApiExpectation e = trace::api_expectation_of(a.expect);
  p.body_contains = VS_TRY(resolve_opt(e.body_contains, secrets));
  p.header_equals = VS_TRY(resolve_opt(e.header_equals, secrets));
  p.header_contains = VS_TRY(resolve_opt(e.header_contains, secrets));
  // Only a text can hold a reference. Any other value keeps its JSON type, so `compare_json_leaf`
  // can still compare numbers as numbers.
  if (e.equals) {
    if (e.equals->is_string()) {
      p.equals = json::Value(VS_TRY(trace::resolve_refs(e.equals->as_string(), secrets)));
    } else {
      p.equals = *e.equals;
    }
  }
  p.body_json = e.body_json;
  p.header = e.header;
  // The exact count wins when both are given: `count` 2 with `count_at_least` 1 demands exactly
  // two.
  if (e.count) {
    p.count = CountExpect::exactly(*e.count);
  } else if (e.count_at_least) {
    p.count = CountExpect::at_least(*e.count_at_least);
  }
  p.retry = e.retry;
  return OobProbe(std::move(p));
}

Result<OobProbe, RefError> build_probe(const trace::assertion::Spreadsheet& a,
                                       const trace::CaptureMap& captured, trace::SecretSet& secrets) {
  OobProbe::Spreadsheet p;
  // The path is the one part of a spreadsheet assertion that is expanded; the sheet, the cell
  // position and the expected texts are passed on as written.
  p.path = VS_TRY(trace::expand_refs(a.path, captured, secrets));
  p.sheet = a.sheet;
  p.at = a.at;
  p.column = a.column;
  p.row_contains = a.row_contains;
  const trace::ValueExpectation e = trace::value_expectation_of(a.expect);
  p.equals = e.equals;
  p.contains = e.contains;
  return OobProbe(std::move(p));
}

// ---- Captures ----

CapturePaths capture_paths(const std::optional<json::Value>& expect) {
  return trace::api_expectation_of(expect).capture;
}

Result<std::vector<std::pair<std::string, std::string>>, std::string> capture_json(
    std::string_view body, const CapturePaths& paths) {
  std::vector<std::pair<std::string, std::string>> out;
  // Leaves before parsing, so a body that is not JSON is no error when there is nothing to
  // capture.
  if (paths.empty()) return out;
  auto doc = json::parse(body);
  if (!doc) return err(std::string("response body is not valid JSON, nothing to capture"));
  // All or nothing: the first path that fails ends the call, and the captures gathered before it
  // are dropped.
  for (const auto& [name, path] : paths) {
    auto leaf = resolve_json_path(*doc, path);
    if (!leaf)
      return err("capture '" + name + "': path '" + path + "' stops at segment '" + leaf.error() + "'");
    const json::Value& v = *leaf.value();
    if (v.is_array() || v.is_object())
      return err("capture '" + name + "': path '" + path + "' is " + std::string(json_kind(v)) +
                 ", capture a leaf value");
    out.emplace_back(name, json_leaf_as_text(v));
  }
  return out;
}

// ---- HTTP helpers ----

std::optional<std::string> joined_header(const http::Response& response, std::string_view name) {
  std::string joined;
  // Kept apart from `joined.empty()` because an empty value counts as present: the values "" and
  // "b" give ", b", and a lone empty value gives an empty text, not none.
  bool any = false;
  for (const std::string& value : response.header_values(name)) {
    bool visible = std::all_of(value.begin(), value.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return (c >= 32 && c <= 126) || c == '\t';
    });
    // One byte outside printable ASCII and tab drops that whole value, not just the byte. When no
    // value is left, the header reads as missing.
    if (!visible) continue;
    if (any) joined += ", ";
    joined += value;
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

std::optional<std::string> check_header(std::string_view name, const std::optional<std::string>& value,
                                        const std::optional<std::string>& equals,
                                        const std::optional<std::string>& contains, uint16_t status) {
  std::string st = std::to_string(status);
  if (!value) return "response has no '" + std::string(name) + "' header (status " + st + ")";
  if (equals) {
    if (*value != *equals)
      return "header '" + std::string(name) + "' is '" + *value + "', expected equals '" + *equals +
             "' (status " + st + ")";
    // `equals` decides alone, so `contains` is not looked at when both are given. With neither, it
    // is enough that the header is present.
    return std::nullopt;
  }
  if (contains && value->find(*contains) == std::string::npos)
    return "header '" + std::string(name) + "' is '" + *value + "', expected contains '" + *contains +
           "' (status " + st + ")";
  return std::nullopt;
}

// Walks one dot-separated segment at a time: "items.0.id" looks up the member `items`, then index
// 0, then the member `id`. The result points into `doc`, which must outlive it; the error is the
// segment that could not be followed. A path always has at least one segment, so an empty path
// looks for a member with an empty name.
Result<const json::Value*, std::string> resolve_json_path(const json::Value& doc, std::string_view path) {
  const json::Value* cur = &doc;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur->is_object()) {
      cur = cur->get(seg);
      if (cur == nullptr) return err(std::string(seg));
    } else if (cur->is_array()) {
      auto index = parse_u64(seg);
      // A segment that is not a number and an index past the end fail alike; in a list of two
      // elements "2" is already out of range.
      if (!index || *index >= cur->as_array().size()) return err(std::string(seg));
      cur = &cur->as_array()[*index];
    } else {
      // A scalar has nothing below it: "a.b.c" on {"a": 1} stops at "b".
      return err(std::string(seg));
    }
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::optional<std::string> compare_json_leaf(const json::Value& actual, const json::Value& expected,
                                             uint16_t status) {
  bool same;
  if (actual.is_number() && expected.is_number()) {
    // One floating-point side is enough to compare both as doubles, so 1 equals 1.0.
    if (actual.is_f64() || expected.is_f64()) {
      same = actual.to_f64() == expected.to_f64();
    } else if (actual.kind() != expected.kind()) {
      same = false;  // a non-negative integer is always held as u64
    } else {
      same = actual.is_u64() ? actual.as_u64() == expected.as_u64() : actual.as_i64() == expected.as_i64();
    }
  } else {
    // Anything but two numbers is compared by its text form. This lets an expected text, such as a
    // resolved reference, match a number or a boolean in the response.
    same = json_leaf_as_text(actual) == json_leaf_as_text(expected);
  }
  if (same) return std::nullopt;
  return "expected '" + json_leaf_as_text(expected) + "' at path, got '" + json_leaf_as_text(actual) +
         "' (status " + std::to_string(status) + ")";
}

std::string json_leaf_as_text(const json::Value& v) { return json::leaf_as_text(v); }

// The words carry their article so that they fit after "is " in a failure text, as in "path
// 'items' is an array".
std::string_view json_kind(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Null: return "null";
    case json::Value::Bool: return "a boolean";
    case json::Value::U64:
    case json::Value::I64:
    case json::Value::F64: return "a number";
    case json::Value::String: return "a string";
    case json::Value::Array: return "an array";
    case json::Value::Object: return "an object";
  }
  return "null";
}

// ---- SQL ----

std::string sql_connection_env_var(std::string_view connection) {
  return std::string(kSqlConnectionPrefix) + sql_connection_var(connection);
}

// For example, "my-db.é" becomes "MY_DB__", the two bytes of the last letter giving one
// underscore. The mapping is not unique: "my-db" and "my_db" share one variable.
std::string sql_connection_var(std::string_view connection) {
  std::string out;
  size_t pos = 0;
  while (pos < connection.size()) {
    auto c = static_cast<unsigned char>(connection[pos]);
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
      else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
      else out += '_';
      ++pos;
      continue;
    }
    // One "_" per character, however many bytes it takes (an invalid byte
    // counts as one character).
    char32_t cp;
    size_t before = pos;
    // The position is reset by hand when decoding fails or does not advance, so the loop moves on
    // by at least one byte and ends on invalid input.
    if (!decode_utf8(connection, pos, cp) || pos == before) pos = before + 1;
    out += '_';
  }
  return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URI component as the database client decodes it; none when an escape
// is not two hex digits (the client refuses the string then, echoing the
// component as written).
std::optional<std::string> percent_decoded(std::string_view text) {
  // "p%40ss" becomes "p@ss", as 4 * 16 + 0 is 64, the code of "@". The bounds tests below make a
  // "%" with fewer than two characters after it invalid.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

// The URI schemes the database client reads as its own.
constexpr std::string_view kPostgresSchemes[] = {"postgresql://", "postgres://"};

// What follows the scheme, as a view into `conninfo`; none means the string is not in the URI
// form. The prefix match is case-sensitive.
std::optional<std::string_view> uri_rest(std::string_view conninfo) {
  for (std::string_view scheme : kPostgresSchemes)
    if (conninfo.substr(0, scheme.size()) == scheme) return conninfo.substr(scheme.size());
  return std::nullopt;
}

// Keeps both spellings, since an error may echo either: "p%40ss" is added as written and as
// "p@ss". A value that reads the same both ways is added once, an undecodable one only as written.
void add_password(std::vector<std::string>& out, std::string_view raw, std::optional<std::string> read) {
  if (!raw.empty()) out.emplace_back(raw);
  if (read && !read->empty() && *read != raw) out.push_back(std::move(*read));
}

// A URI's password: in the user information ("user:password@host") and in
// a "password=" query parameter.
void uri_passwords(std::string_view rest, std::vector<std::string>& out) {
  // As the client reads it: the user information ends at the first "@"
  // met before any "/".
  size_t end = rest.find_first_of("@/");
  // Stays 0 without user information, so the search for the query then starts at the beginning.
  size_t netloc = 0;
  if (end != std::string_view::npos && rest[end] == '@') {
    std::string_view userinfo = rest.substr(0, end);
    // The first colon divides name and password, so the password may hold further ones:
    // "u:a:b@host" gives "a:b".
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      std::string_view raw = userinfo.substr(colon + 1);
      add_password(out, raw, percent_decoded(raw));
    }
    netloc = end + 1;
  }
  // The query starts at the first "?" after the user information (one
  // inside it belongs to the user name or the password).
  size_t query = rest.find('?', netloc);
  if (query == std::string_view::npos) return;
  std::string_view params = rest.substr(query + 1);
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    size_t eq = param.find('=');
    // The key is decoded before it is compared, so "pass%77ord=x" counts as a password too. A key
    // with a broken escape decodes to none and never matches.
    if (eq == std::string_view::npos || percent_decoded(param.substr(0, eq)) != std::optional<std::string>("password"))
      continue;
    std::string_view raw = param.substr(eq + 1);
    add_password(out, raw, percent_decoded(raw));
  }
}

// The `password` keyword's value in the keyword form: "key = value" pairs
// apart by white space; a value in single quotes, or bare up to white
// space, with a backslash escaping the next character in either.
void keyword_passwords(std::string_view text, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !is_space(text[i])) ++i;
    std::string_view key = text.substr(key_start, i - key_start);
    while (i < text.size() && is_space(text[i])) ++i;
    // A key without "=" ends the scan, as what follows can no longer be split into pairs;
    // passwords found earlier stay in `out`.
    if (i >= text.size() || text[i] != '=') return;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    // Marks the raw spelling, quotes and backslashes included, while `value` collects the text
    // they stand for: 'it\'s' is added as written and as it's.
    size_t value_start = i;
    std::string value;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') {
        // The increment inside the test steps over the backslash, so the next character is taken
        // literally, even a quote. It also stops the read when the backslash was the last
        // character.
        if (text[i] == '\\' && ++i == text.size()) break;
        value += text[i++];
      }
      // An unclosed quote has already run to the end of the text, and there is nothing to step
      // over.
      if (i < text.size()) ++i;
    } else {
      while (i < text.size() && !is_space(text[i])) {
        // A backslash that ends the string escapes nothing and is dropped.
        if (text[i] == '\\' && ++i == text.size()) break;
        value += text[i++];
      }
    }
    if (key == "password") add_password(out, text.substr(value_start, i - value_start), std::move(value));
  }
}

}  // namespace

// Lists the whole string first, then each password found in it; the same password given twice
// appears twice. An empty string gives an empty list.
std::vector<std::string> sql_connection_secrets(std::string_view conninfo) {
  std::vector<std::string> out;
  if (conninfo.empty()) return out;
  out.emplace_back(conninfo);
  if (auto rest = uri_rest(conninfo)) {
    uri_passwords(*rest, out);
  } else {
    keyword_passwords(conninfo, out);
  }
  return out;
}

std::optional<std::string> foreign_sql_scheme(std::string_view conninfo) {
  if (uri_rest(conninfo)) return std::nullopt;
  size_t sep = conninfo.find("://");
  // A separator at position 0 leaves no scheme; ruling it out also makes reading `scheme[0]` below
  // valid.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = conninfo.substr(0, sep);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return std::string(scheme);
}

}  // namespace vs::driver
