#include "trace/refs.h"

#include "base/env.h"
#include "trace/leak_scan.h"
#include "trace/setup.h"

namespace vs::trace {

namespace {

constexpr std::string_view kOpen = "${";
constexpr std::string_view kCapturedOpen = "${captured.";

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The value of one secret reference, remembered in the run's set for
// masking.
Result<std::string, MissingSecret> secret_value(std::string_view name, SecretSet& secrets) {
  auto v = env_get(name);
  if (!v) return err(MissingSecret{std::string(name)});
  secrets.add(*v, name);
  return std::move(*v);
}

std::string missing_capture(std::string_view name, const CaptureMap& captured) {
  std::string scope;
  if (captured.empty()) {
    scope = "no captures in scope";
  } else {
    scope = "in scope: ";
    bool first = true;
    for (const auto& [k, _] : captured) {  // std::map: ascending byte order
      if (!first) scope += ", ";
      first = false;
      scope += k;
    }
  }
  return "capture '" + std::string(name) + "' was never remembered (" + scope + ")";
}

std::string unterminated_capture(std::string_view whole) {
  return "unterminated ${captured.\u2026} reference in '" + std::string(whole) + "'";
}

// Looks up one capture reference whose NAME is `name`.
Result<const std::string*, std::string> capture_value(std::string_view name,
                                                      const CaptureMap& captured) {
  auto it = captured.find(std::string(name));
  if (it == captured.end()) return err(missing_capture(name, captured));
  return &it->second;
}

// Walks a JSON value, rewriting every text with `f`; keys stay unchanged.
template <class E, class F>
Result<json::Value, E> map_texts(const json::Value& v, const F& f) {
  switch (v.kind()) {
    case json::Value::String: {
      return json::Value(VS_TRY(f(v.as_string())));
    }
    case json::Value::Array: {
      json::Array out;
      out.reserve(v.as_array().size());
      for (const auto& item : v.as_array()) out.push_back(VS_TRY(map_texts<E>(item, f)));
      return json::Value(std::move(out));
    }
    case json::Value::Object: {
      json::Object out;
      // Ascending key order.
      for (const auto& [k, item] : v.as_object()) out.emplace(k, VS_TRY(map_texts<E>(item, f)));
      return json::Value(std::move(out));
    }
    default:
      return v;
  }
}

}  // namespace

std::string MissingSecret::display() const {
  return "secret ${" + name + "} is not set in the environment";
}

std::optional<ParsedRef> parse_ref(std::string_view after_open) {
  const size_t close = after_open.find('}');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  const std::string_view cand = after_open.substr(0, close);
  // Every NAME character is ASCII, so a byte test also refuses any
  // multi-byte character.
  if (!is_name_start(cand[0])) return std::nullopt;
  for (char c : cand) {
    if (!is_name_char(c)) return std::nullopt;
  }
  return ParsedRef{cand, close + 1};
}

Result<std::string, MissingSecret> resolve_refs(std::string_view text, SecretSet& secrets) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  for (;;) {
    const size_t at = rest.find(kOpen);
    if (at == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, at);
    const std::string_view after = rest.substr(at + kOpen.size());
    auto ref = parse_ref(after);
    if (!ref) {
      out += kOpen;
      rest = after;
      continue;
    }
    out += VS_TRY(secret_value(ref->name, secrets));
    rest = after.substr(ref->consumed);
  }
}

Result<json::Value, MissingSecret> resolve_refs_in_json(const json::Value& v, SecretSet& secrets) {
  return map_texts<MissingSecret>(v, [&](const std::string& s) { return resolve_refs(s, secrets); });
}

Result<std::optional<std::string>, MissingSecret> resolve_downloads_dir(
    const std::optional<std::string>& dir, SecretSet& secrets) {
  if (!dir) return std::optional<std::string>{};
  return std::optional<std::string>(VS_TRY(resolve_refs(*dir, secrets)));
}

Result<ResolvedSession, MissingSecret> SessionSetup::resolved(SecretSet& secrets) const {
  ResolvedSession out;
  out.cookies.reserve(cookies.size());
  for (const auto& c : cookies) {
    std::string value = VS_TRY(resolve_refs(c.value, secrets));
    out.cookies.push_back(ResolvedCookie{c.name, std::move(value), c.domain});
  }
  out.local_storage.reserve(local_storage.size());
  for (const auto& [key, raw] : local_storage) {  // ascending key order
    out.local_storage.emplace_back(key, VS_TRY(resolve_refs(raw, secrets)));
  }
  return out;
}

bool has_refs(std::string_view text) {
  size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    pos += kOpen.size();
    if (parse_ref(text.substr(pos))) return true;
  }
  return false;
}

std::vector<std::string_view> ref_names(std::string_view text) {
  std::vector<std::string_view> names;
  size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    pos += kOpen.size();
    if (auto ref = parse_ref(text.substr(pos))) {
      names.push_back(ref->name);
      pos += ref->consumed;
    }
  }
  return names;
}

namespace captures {

Result<std::string, std::string> substitute(std::string_view text, const CaptureMap& captured) {
  if (text.find(kCapturedOpen) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find(kCapturedOpen, pos);
    if (at == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, at - pos);
    const size_t name_at = at + kCapturedOpen.size();
    const size_t close = text.find('}', name_at);
    if (close == std::string_view::npos) return err(unterminated_capture(text));
    out += *VS_TRY(capture_value(text.substr(name_at, close - name_at), captured));
    pos = close + 1;
  }
}

Result<json::Value, std::string> substitute_json(const json::Value& v, const CaptureMap& captured) {
  return map_texts<std::string>(
      v, [&](const std::string& s) { return substitute(s, captured); });
}

}  // namespace captures

std::string ref_error_text(const RefError& e) {
  if (const auto* c = std::get_if<CaptureError>(&e)) return c->message;
  return std::get<MissingSecret>(e).display();
}

namespace {

// Where a URL template stands as it is read left to right, judged by the
// template's own text only (inserted values are never read): in its base
// (scheme and host), where a reference goes in as it is, since it stands
// for the whole address or its base; or past the base, where a reference
// is percent-encoded as the path segment or query value it sits in, so an
// inserted value cannot add parameters or change the path. The base ends
// at the first "/", "?" or "#" after the scheme's "://", or, when a
// reference stood for the scheme and host (no "://" written before it), at
// the first text written after that reference.
class UrlPlace {
 public:
  void literal(std::string_view text) {
    for (size_t i = 0; i < text.size() && !past_base_; ++i) {
      if (!scheme_seen_ && text.substr(i).starts_with("://")) {
        scheme_seen_ = true;
        i += 2;
        continue;
      }
      const char c = text[i];
      if (c == '/' || c == '?' || c == '#' || (base_ref_ && !scheme_seen_)) past_base_ = true;
    }
  }

  // Appends `value` as this place takes it; an encoded form that differs
  // from a secret's value joins the run's set too, so it is masked as well.
  void insert(std::string& out, const std::string& value, SecretSet* secrets, std::string_view name) {
    if (!past_base_) {
      out += value;
      base_ref_ = true;
      return;
    }
    std::string encoded = percent_encoded(value);
    if (secrets != nullptr && encoded != value) secrets->add(encoded, name);
    out += encoded;
  }

 private:
  // Every byte but the unreserved ones (letters, digits, "-", ".", "_",
  // "~") as "%XX": the form that is one path segment and one query value
  // alike.
  static std::string percent_encoded(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~';
      if (unreserved) {
        out += ch;
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
    return out;
  }

  bool scheme_seen_ = false;
  bool past_base_ = false;
  // A reference went into the base.
  bool base_ref_ = false;
};

// The single pass of expand_refs, after the capture references are known to
// resolve: a "${" opens a capture reference when "captured." follows it,
// else possibly a secret reference; inserted text is never scanned. With a
// `url` place, the text is a URL template and each value goes in as that
// place takes it.
Result<std::string, RefError> expand_checked(std::string_view text, const CaptureMap& captured,
                                             SecretSet& secrets, UrlPlace* url = nullptr) {
  std::string out;
  out.reserve(text.size());
  auto literal = [&](std::string_view part) {
    out += part;
    if (url != nullptr) url->literal(part);
  };
  auto insert = [&](const std::string& value, SecretSet* secret_of, std::string_view name) {
    if (url != nullptr)
      url->insert(out, value, secret_of, name);
    else
      out += value;
  };
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find(kOpen, pos);
    if (at == std::string_view::npos) {
      literal(text.substr(pos));
      return out;
    }
    literal(text.substr(pos, at - pos));
    if (text.substr(at).starts_with(kCapturedOpen)) {
      const size_t name_at = at + kCapturedOpen.size();
      const size_t close = text.find('}', name_at);
      if (close == std::string_view::npos) return err(capture_ref_error(unterminated_capture(text)));
      const std::string_view name = text.substr(name_at, close - name_at);
      insert(*VS_TRY(capture_value(name, captured).map_err(capture_ref_error)), nullptr, name);
      pos = close + 1;
      continue;
    }
    const size_t after = at + kOpen.size();
    auto ref = parse_ref(text.substr(after));
    if (!ref) {
      literal(kOpen);
      pos = after;
      continue;
    }
    insert(VS_TRY(secret_value(ref->name, secrets)), &secrets, ref->name);
    pos = after + ref->consumed;
  }
}

}  // namespace

Result<std::string, RefError> expand_refs(std::string_view text, const CaptureMap& captured,
                                          SecretSet& secrets) {
  // A capture error wins over a missing secret wherever the two stand, so
  // the capture references are checked on a scratch copy first.
  VS_TRY_VOID(captures::substitute(text, captured).map_err(capture_ref_error));
  return expand_checked(text, captured, secrets);
}

Result<std::string, RefError> expand_url_refs(std::string_view text, const CaptureMap& captured,
                                              SecretSet& secrets) {
  VS_TRY_VOID(captures::substitute(text, captured).map_err(capture_ref_error));
  UrlPlace place;
  return expand_checked(text, captured, secrets, &place);
}

Result<json::Value, RefError> expand_refs_in_json(const json::Value& v, const CaptureMap& captured,
                                                  SecretSet& secrets) {
  VS_TRY_VOID(captures::substitute_json(v, captured).map_err(capture_ref_error));
  return map_texts<RefError>(
      v, [&](const std::string& s) { return expand_checked(s, captured, secrets); });
}

}  // namespace vs::trace
