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

// The single pass of expand_refs, after the capture references are known to
// resolve: a "${" opens a capture reference when "captured." follows it,
// else possibly a secret reference; inserted text is never scanned.
Result<std::string, RefError> expand_checked(std::string_view text, const CaptureMap& captured,
                                             SecretSet& secrets) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find(kOpen, pos);
    if (at == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, at - pos);
    if (text.substr(at).starts_with(kCapturedOpen)) {
      const size_t name_at = at + kCapturedOpen.size();
      const size_t close = text.find('}', name_at);
      if (close == std::string_view::npos) return err(capture_ref_error(unterminated_capture(text)));
      out += *VS_TRY(capture_value(text.substr(name_at, close - name_at), captured).map_err(capture_ref_error));
      pos = close + 1;
      continue;
    }
    const size_t after = at + kOpen.size();
    auto ref = parse_ref(text.substr(after));
    if (!ref) {
      out += kOpen;
      pos = after;
      continue;
    }
    out += VS_TRY(secret_value(ref->name, secrets));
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

Result<json::Value, RefError> expand_refs_in_json(const json::Value& v, const CaptureMap& captured,
                                                  SecretSet& secrets) {
  VS_TRY_VOID(captures::substitute_json(v, captured).map_err(capture_ref_error));
  return map_texts<RefError>(
      v, [&](const std::string& s) { return expand_checked(s, captured, secrets); });
}

}  // namespace vs::trace
