// Out-of-band checks: verifying what a flow did without looking at the
// application's screen. A probe sends an HTTP request and judges the
// response, runs a PostgreSQL query and judges its first value, or reads one
// cell of a spreadsheet file.
//
// Traces carry these checks as the `sql`, `api` and `spreadsheet` kinds of
// `Assertion`; the builders below turn such a record (with its `${NAME}` and
// `${captured.NAME}` references expanded) into an `OobProbe`. Callers then
// poll: `check` makes one attempt, `is_retryable` says whether a failing
// attempt may be repeated, and after a passing API attempt `capture_paths`
// and `capture_json` pull named values out of the response.
//
// Nothing is kept between calls: every attempt builds its own HTTP client,
// database connection or workbook and releases it before returning.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http.h"
#include "base/result.h"
#include "codec/json.h"
#include "driver/driver_error.h"
#include "trace/assertion.h"
#include "trace/refs.h"

namespace vs::trace {
class SecretSet;
}

namespace vs::driver {

// The expected number of elements of an array: exactly n or at least n.
struct CountExpect {
  enum class Kind : uint8_t { Exactly, AtLeast };
  Kind kind = Kind::Exactly;
  uint64_t n = 0;

  static CountExpect exactly(uint64_t n) { return {Kind::Exactly, n}; }
  static CountExpect at_least(uint64_t n) { return {Kind::AtLeast, n}; }
  // "exactly 3" / "at least 3".
  std::string text() const;
  bool operator==(const CountExpect&) const = default;
};

// One out-of-band check, references already expanded.
struct OobProbe {
  struct Sql {
    // The connection's name as written; `sql_connection_var` derives the
    // environment variable that holds its connection string.
    std::string connection;
    std::string query;
    // The expected text of the first column of the first row.
    std::optional<std::string> equals;
    bool operator==(const Sql&) const = default;
  };

  struct Api {
    // As written (any letter case).
    std::string method;
    std::string url;
    // Request headers in ascending byte order of the names.
    std::map<std::string, std::string> headers;
    std::optional<json::Value> body;
    std::optional<uint16_t> status;
    std::optional<std::string> body_contains;
    // A path into the response body read as JSON (see resolve_json_path).
    std::optional<std::string> body_json;
    // The expected leaf at `body_json`.
    std::optional<json::Value> equals;
    // A response header's name and what its value must be.
    std::optional<std::string> header;
    std::optional<std::string> header_equals;
    std::optional<std::string> header_contains;
    // The expected number of elements of the array at `body_json`.
    std::optional<CountExpect> count;
    // Whether a failing attempt may be repeated; unset: by method.
    std::optional<bool> retry;
    // Names of request headers whose value came from a `${NAME}` reference:
    // like Authorization and Cookie they are never sent on to another origin
    // when the server redirects.
    std::set<std::string> secret_headers;
    bool operator==(const Api&) const = default;
  };

  struct Spreadsheet {
    std::string path;
    std::optional<std::string> sheet;
    std::optional<std::string> at;
    std::optional<std::string> column;
    std::optional<std::string> row_contains;
    std::optional<std::string> equals;
    std::optional<std::string> contains;
    bool operator==(const Spreadsheet&) const = default;
  };

  std::variant<Sql, Api, Spreadsheet> v;

  OobProbe() = default;
  OobProbe(Sql s) : v(std::move(s)) {}
  OobProbe(Api a) : v(std::move(a)) {}
  OobProbe(Spreadsheet s) : v(std::move(s)) {}
  bool operator==(const OobProbe&) const = default;
};

// The outcome of one attempt that ran.
struct OobVerdict {
  enum class Kind : uint8_t { Pass, Fail };
  Kind kind = Kind::Pass;
  // Pass of an API probe: the response body as text (empty when the body
  // was longer than the cap). Nothing for the other probes.
  std::optional<std::string> body;
  // Fail: what did not hold.
  std::string message;

  static OobVerdict pass(std::optional<std::string> body = std::nullopt) {
    return {Kind::Pass, std::move(body), {}};
  }
  static OobVerdict fail(std::string message) { return {Kind::Fail, std::nullopt, std::move(message)}; }
  bool passed() const { return kind == Kind::Pass; }
  bool operator==(const OobVerdict&) const = default;
};

struct CheckOptions {
  // What is left of the caller's polling budget. One attempt may take this
  // long, but never less than 10 s; when nothing is left (a budget of 0) an
  // attempt may take 30 s. Connecting may take at least 10 s.
  std::chrono::milliseconds remaining{0};
  // The run's secret values, masked ("<masked>") in failure messages and
  // errors; null masks nothing.
  const trace::SecretSet* secrets = nullptr;
};

// One attempt, blocking. A Fail is anything the system under test answered,
// including a refused connection, a transport fault or an unreadable file; a
// DriverError (kind ElementQuery) is a probe that cannot pass as written or
// whose setting is missing, and is never worth repeating.
Result<OobVerdict, DriverError> check(const OobProbe& probe, const CheckOptions& options = {});

// Sql and Spreadsheet probes: true. Api probes: `retry` when set, else
// whether the method is GET or HEAD (in any letter case).
bool is_retryable(const OobProbe& probe);

// Sent once, a failing probe's message is followed by this (with a space
// before it).
inline constexpr std::string_view kNotRetriedNote =
    "(this method is not retried, so it was sent once; add `retry: true` to the step to poll "
    "until the expectation holds)";

// The polling budget of a data assertion in milliseconds: `expect`'s
// `timeout_ms` when it is a non-negative integer, else 10000.
uint64_t oob_timeout(const std::optional<json::Value>& expect);

// ---- Building probes from trace records ----

// Every `${NAME}` value a builder resolves joins `secrets`, the run's set.

// `connection` as written; `query` and a text `expect.equals` with their
// `${NAME}` references resolved (captured values are not substituted).
Result<OobProbe, trace::RefError> build_probe(const trace::assertion::Sql& a, trace::SecretSet& secrets);
// URL, header values and every text of `body`: `${captured.NAME}` and
// `${NAME}` expanded (every capture reference is checked before any secret);
// `body_contains`, `header_equals`, `header_contains` and a text `equals`:
// `${NAME}` resolved; the rest as written.
Result<OobProbe, trace::RefError> build_probe(const trace::assertion::Api& a,
                                              const trace::CaptureMap& captured, trace::SecretSet& secrets);
// `path`: `${captured.NAME}` and `${NAME}` expanded; the rest as written.
Result<OobProbe, trace::RefError> build_probe(const trace::assertion::Spreadsheet& a,
                                              const trace::CaptureMap& captured, trace::SecretSet& secrets);

// ---- Captures ----

using CapturePaths = std::map<std::string, std::string>;

// `expect.capture`'s text members (name to path) in name order; empty when
// `expect` or `capture` is not an object.
CapturePaths capture_paths(const std::optional<json::Value>& expect);

// The (name, value) pairs read from the body, in name order, or the first
// message. With no paths the body is not read.
Result<std::vector<std::pair<std::string, std::string>>, std::string> capture_json(
    std::string_view body, const CapturePaths& paths);

// ---- Helpers of the HTTP check ----

// All values of the header `name` (case does not matter) in arrival order,
// values holding bytes other than visible ASCII or tab dropped, joined with
// ", "; nothing when none remain.
std::optional<std::string> joined_header(const http::Response& response, std::string_view name);

// The message of a failed header expectation, if any.
std::optional<std::string> check_header(std::string_view name, const std::optional<std::string>& value,
                                        const std::optional<std::string>& equals,
                                        const std::optional<std::string>& contains, uint16_t status);

// Walks a path of "."-separated segments (member names, or decimal indexes
// with an optional "+" into arrays) from the document's root. The leaf, or
// the error holding the segment at which the walk stopped.
Result<const json::Value*, std::string> resolve_json_path(const json::Value& doc, std::string_view path);

// Numbers compare by value (integers exactly, through doubles only when a
// side has a fraction: 1 equals 1.0); anything else compares by
// json_leaf_as_text. The mismatch message, if any.
std::optional<std::string> compare_json_leaf(const json::Value& actual, const json::Value& expected,
                                             uint16_t status);

// null as "null", a text as its characters, others as compact JSON.
std::string json_leaf_as_text(const json::Value& v);

// "null", "a boolean", "a number", "a string", "an array", "an object".
std::string_view json_kind(const json::Value& v);

// ---- SQL ----

// The text after "VORNSTEAD_SQL_" in the name of the variable holding the
// connection string: ASCII letters upper-cased, ASCII digits kept, every
// other character "_".
std::string sql_connection_var(std::string_view connection);

// The prefix of the variables that hold connection strings, and the whole
// name of the variable for one connection.
inline constexpr std::string_view kSqlConnectionPrefix = "VORNSTEAD_SQL_";
std::string sql_connection_env_var(std::string_view connection);

// The texts of a connection string that are secrets, for the run's set of
// masked values: the whole string, and its password as written (a URI's
// user information after the first ":", or the `password` keyword's value
// as written, quotes included) and as the server reads it (percent-decoded,
// or unquoted). The database client echoes any of these in its errors.
// Never fails; a string it cannot read yields the whole string alone.
std::vector<std::string> sql_connection_secrets(std::string_view conninfo);

// The scheme of a URI-form connection string that is not PostgreSQL's
// ("mysql" for "mysql://…"); none for "postgresql://", "postgres://" and
// the keyword form ("host=… dbname=…").
std::optional<std::string> foreign_sql_scheme(std::string_view conninfo);

}  // namespace vs::driver
