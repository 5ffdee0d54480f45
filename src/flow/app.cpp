/*
 * Normalises app names, answers questions about an app or window whichever form it was written in,
 * and resolves the secret references in a login.
 */
#include "flow/app.h"

#include "flow/describe_records.h"
#include "trace/app_kind.h"

VS_FLOW_APP_RECORDS(VS_CODEC_DEFINE)

namespace vs::flow {

AppSpec AppSpec::from(AppSpecSource source) {
  if (auto* n = std::get_if<std::string>(&source.form)) {
    // The Fiori launchpad runs in the browser: it is a web app.
    if (*n == "fiori") return named("web");
    return named(std::move(*n));
  }
  return AppSpec{std::move(std::get<LaunchApp>(source.form))};
}

std::string AppSpec::kind() const {
  if (const auto* n = name()) return *n;
  return std::string(trace::app_kind(trace::AppKind::Id::Windows).name);
}

bool AppSpec::given() const {
  // A null name means the launch form, which counts as given even if its texts are empty.
  const auto* n = name();
  return !n || !n->empty();
}

bool AppSpec::is(std::string_view want) const {
  const auto* n = name();
  // The launch form matches no name: kind() answers `windows` for it, yet is("windows") is false.
  return n && *n == want;
}

WindowConfig WindowSpec::config() const {
  if (const auto* t = std::get_if<std::string>(&form)) {
    WindowConfig c;
    c.title = *t;
    return c;
  }
  return std::get<WindowConfig>(form);
}

std::optional<std::string> WindowSpec::title() const {
  if (const auto* t = std::get_if<std::string>(&form)) return *t;
  return std::get<WindowConfig>(form).title;
}

// Each VS_TRY returns on the first missing secret, so a half-filled copy is never handed out, and
// this object keeps its references.
Result<LoginSpec, trace::MissingSecret> LoginSpec::resolved(trace::SecretSet& secrets) const {
  LoginSpec out;
  out.user = VS_TRY(trace::resolve_refs(user, secrets));
  out.password = VS_TRY(trace::resolve_refs(password, secrets));
  if (client) out.client = VS_TRY(trace::resolve_refs(*client, secrets));
  if (language) out.language = VS_TRY(trace::resolve_refs(*language, secrets));
  return out;
}

}  // namespace vs::flow
