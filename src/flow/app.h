// The values of a flow spec's `app:`, `window:`, `login:` and `session:`
// keys (also of every `apps:` entry for the first three).
//
// Three of them accept either a scalar or a mapping and are read as untagged
// enumerations: the forms are tried in order and a value no form accepts is
// refused with "data did not match any variant of untagged enum {}" and no
// further detail. Their descriptions are in flow/describe_records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "trace/refs.h"
#include "trace/setup.h"

namespace vs::flow {

// The launch form of `app:`: a desktop program started by `command` whose
// window is then found by `window_title`. Further keys of the mapping are
// ignored. Both texts must be YAML strings.
struct LaunchApp {
  std::string command;
  std::string window_title;
  bool operator==(const LaunchApp&) const = default;
};

// The `app:` value as read, before normalisation: a name (a YAML string,
// taken exactly as written) or the launch form.
struct AppSpecSource {
  std::variant<std::string, LaunchApp> form;
  bool operator==(const AppSpecSource&) const = default;
};

// The application a flow (or a surface) drives. The empty name means that no
// app was given; it is the value of a flow without an `app:` key.
struct AppSpec {
  std::variant<std::string, LaunchApp> form;

  // Normalises what was read: the name "fiori" (exactly) becomes "web";
  // every other name and the launch form pass through.
  static AppSpec from(AppSpecSource source);
  static AppSpec named(std::string name) { return AppSpec{std::move(name)}; }
  static AppSpec launch(std::string command, std::string window_title) {
    return AppSpec{LaunchApp{std::move(command), std::move(window_title)}};
  }

  bool is_launch() const { return std::holds_alternative<LaunchApp>(form); }
  // The name of the name form; nullptr for the launch form.
  const std::string* name() const { return std::get_if<std::string>(&form); }
  const LaunchApp* launch_form() const { return std::get_if<LaunchApp>(&form); }

  // The text the spec rules compare against and quote: the name, or
  // "windows" for the launch form.
  std::string kind() const;
  // The launch form, or a name that is not empty.
  bool given() const;
  // Not given: the writers leave such an app out.
  bool empty() const { return !given(); }
  // The name form with exactly this name.
  bool is(std::string_view name) const;

  bool operator==(const AppSpec&) const = default;
};

// The geometry (and the attach title) of a desktop window.
struct WindowConfig {
  std::optional<std::string> title;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<int32_t> x;
  std::optional<int32_t> y;
  bool operator==(const WindowConfig&) const = default;
};

// The `window:` value: a title alone, or a mapping of the five keys of
// WindowConfig (no others).
struct WindowSpec {
  std::variant<std::string, WindowConfig> form;

  static WindowSpec titled(std::string title) { return WindowSpec{std::move(title)}; }
  static WindowSpec mapping(WindowConfig c) { return WindowSpec{std::move(c)}; }

  // Either form as a WindowConfig (the title form has no geometry).
  WindowConfig config() const;
  // The title of either form, when there is one.
  std::optional<std::string> title() const;

  bool operator==(const WindowSpec&) const = default;
};

// The SAP logon of an `app: sap` flow. `user` and `password` may hold
// `${NAME}` references (the password normally is one).
struct LoginSpec {
  std::string user;
  std::string password;
  std::optional<std::string> client;
  std::optional<std::string> language;

  // A copy with every `${NAME}` resolved, in the order user, password,
  // client, language; the first unresolvable reference fails the whole.
  // Resolved values join `secrets`.
  Result<LoginSpec, trace::MissingSecret> resolved(trace::SecretSet& secrets) const;

  bool operator==(const LoginSpec&) const = default;
};

// The `session:` value: the name of an identity of the governing suite
// manifest, or an inline session block.
struct SessionRef {
  std::variant<std::string, trace::SessionSetup> form;

  static SessionRef identity(std::string name) { return SessionRef{std::move(name)}; }
  static SessionRef inline_setup(trace::SessionSetup s) { return SessionRef{std::move(s)}; }

  // The identity name, or nullptr for the inline form.
  const std::string* identity_name() const { return std::get_if<std::string>(&form); }
  const trace::SessionSetup* setup() const { return std::get_if<trace::SessionSetup>(&form); }

  bool operator==(const SessionRef&) const = default;
};

}  // namespace vs::flow
