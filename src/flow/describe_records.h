// The descriptions of the app, window, login and session values, the agent
// records, the surface entries and the suite manifest. Heavy: include only
// from .cpp files (and from flow/describe_spec.h) that read or write these
// records through the codec templates.
#pragma once

#include "codec/describe.h"
#include "flow/agent.h"
#include "flow/app.h"
#include "flow/apps.h"
#include "flow/suite.h"
#include "trace/describe_header.h"

namespace vs::codec {

namespace spec_detail {

// The forms of an untagged value are tried on the same content. Their texts
// take YAML strings only, on the direct road too (a bare 5 is no name), so
// the forms are read by the rules of the generic road there; nothing else
// differs for them, and an untagged refusal carries no position anyway.
inline Road strict_texts(const Road& r) {
  // Each road gets `kept`, but only YamlText changes its kind, to YamlValue. The launch, window
  // and session mappings below are read under this road, so in `window: {title: 5}` the title is
  // refused rather than taken as the text 5.
  Road s = r;
  if (s.kind == Road::YamlText) s.kind = Road::YamlValue;
  s.kept = true;
  return s;
}

}  // namespace spec_detail

// ---------------------------------------------------------------- app

template <>
struct Record<flow::LaunchApp> {
  using T = flow::LaunchApp;
  // No `unknown` member is set, unlike in the other records here, which is why extra keys in a
  // launch mapping pass. Neither field is optional: a mapping with `command` alone does not read.
  static constexpr std::string_view name = "LaunchApp";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::tuple{field("command", &T::command), field("window_title", &T::window_title)};
};

// Untagged: a YAML string is a name, a mapping with `command` and
// `window_title` (strings; other keys ignored) the launch form.
template <>
struct Codec<flow::AppSpecSource> {
  using T = flow::AppSpecSource;
  static Result<T, DeError> read(const Content& c, const Road& r) {
    if (c.kind == Content::Str) return T{c.s};
    if (c.kind == Content::Map) {
      // The record's own error is dropped when the mapping does not fit, so a missing
      // `window_title` ends in the same refusal as a number or a list in place of the app.
      auto l = read_record_map<flow::LaunchApp>(c, spec_detail::strict_texts(r));
      if (l.ok()) return T{std::move(l).value()};
    }
    return err(no_variant_matched("AppSpecSource"));
  }
  static Content write(const T& v) {
    // What is not a string is taken to be a LaunchApp; std::get would throw on a third
    // alternative, so a new form needs its own branch here and in debug.
    if (const auto* n = std::get_if<std::string>(&v.form)) return Content::str(*n);
    return write_record(std::get<flow::LaunchApp>(v.form));
  }
  static void debug(std::string& out, const T& v) {
    if (const auto* n = std::get_if<std::string>(&v.form)) {
      out += "Name(";
      out += debug_quote(*n);
      out += ")";
    } else {
      debug_record(out, std::get<flow::LaunchApp>(v.form), "Launch");
    }
  }
};

// Read through AppSpecSource, then normalised ("fiori" → "web"). Written
// as the normalised name or the launch object.
template <>
struct Codec<flow::AppSpec> {
  using T = flow::AppSpec;
  static Result<T, DeError> read(const Content& c, const Road& r) {
    return T::from(VS_TRY(Codec<flow::AppSpecSource>::read(c, r)));
  }
  // Wraps the normalised form in a temporary AppSpecSource, so the two types must keep compatible
  // `form` members. The spelling first read is gone by now and cannot be written back.
  static Content write(const T& v) { return Codec<flow::AppSpecSource>::write({v.form}); }
  static void debug(std::string& out, const T& v) { Codec<flow::AppSpecSource>::debug(out, {v.form}); }
};

// ---------------------------------------------------------------- window

template <>
struct Record<flow::WindowConfig> {
  using T = flow::WindowConfig;
  static constexpr std::string_view name = "WindowConfig";
  // A misspelt key such as `widht` fails the whole mapping; WindowSpec then reports only that no
  // form matched, without the record's own error.
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  // Every key may be left out, so `{}` reads as a config with nothing set. The rules that tie
  // width to height, and x and y to each other and to a size, are applied by check_surface in
  // apps.cpp.
  static constexpr auto fields =
      std::tuple{field("title", &T::title).opt(), field("width", &T::width).opt(),
                 field("height", &T::height).opt(), field("x", &T::x).opt(), field("y", &T::y).opt()};
};

// Untagged: a YAML string is the title form, a mapping the WindowConfig.
template <>
struct Codec<flow::WindowSpec> {
  using T = flow::WindowSpec;
  static Result<T, DeError> read(const Content& c, const Road& r) {
    if (c.kind == Content::Str) return T{c.s};
    if (c.kind == Content::Map) {
      auto w = read_record_map<flow::WindowConfig>(c, spec_detail::strict_texts(r));
      if (w.ok()) return T{std::move(w).value()};
    }
    return err(no_variant_matched("WindowSpec"));
  }
  static Content write(const T& v) {
    if (const auto* t = std::get_if<std::string>(&v.form)) return Content::str(*t);
    return write_record(std::get<flow::WindowConfig>(v.form));
  }
  static void debug(std::string& out, const T& v) {
    if (const auto* t = std::get_if<std::string>(&v.form)) {
      out += "Title(";
      out += debug_quote(*t);
      out += ")";
    } else {
      out += "Config(";
      // `Config` names the form and the label inside it names the record, whereas a launch app
      // prints the single label `Launch` for both.
      debug_record(out, std::get<flow::WindowConfig>(v.form), "WindowConfig");
      out += ")";
    }
  }
};

// ---------------------------------------------------------------- login

template <>
struct Record<flow::LoginSpec> {
  using T = flow::LoginSpec;
  static constexpr std::string_view name = "LoginSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::tuple{field("user", &T::user), field("password", &T::password), field("client", &T::client).opt(),
                 field("language", &T::language).opt()};
};

// ---------------------------------------------------------------- session

// Untagged: a YAML string names an identity; any mapping is an inline
// session block (its undeclared keys are ignored).
template <>
struct Codec<flow::SessionRef> {
  using T = flow::SessionRef;
  static Result<T, DeError> read(const Content& c, const Road& r) {
    // Only the name is stored. Nothing here looks the identity up, so a name that no identity
    // carries still reads.
    if (c.kind == Content::Str) return T{c.s};
    if (c.kind == Content::Map) {
      auto s = read_record_map<trace::SessionSetup>(c, spec_detail::strict_texts(r));
      if (s.ok()) return T{std::move(s).value()};
    }
    return err(no_variant_matched("SessionRef"));
  }
  static Content write(const T& v) {
    if (const auto* n = std::get_if<std::string>(&v.form)) return Content::str(*n);
    // Goes through SessionSetup's own codec, where the launch and window forms call write_record,
    // so a change to that codec also changes how an inline session is written.
    return Codec<trace::SessionSetup>::write(std::get<trace::SessionSetup>(v.form));
  }
  static void debug(std::string& out, const T& v) {
    if (const auto* n = std::get_if<std::string>(&v.form)) {
      out += "Identity(";
      out += debug_quote(*n);
      out += ")";
    } else {
      out += "Inline(";
      Codec<trace::SessionSetup>::debug(out, std::get<trace::SessionSetup>(v.form));
      out += ")";
    }
  }
};

// ---------------------------------------------------------------- agent

template <>
struct Record<flow::AgentSpec> {
  using T = flow::AgentSpec;
  static constexpr std::string_view name = "AgentSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  // Keys can be absent in two ways: `.opt()` keys stay unset, while `.def().skip_empty()` keys
  // read as empty and are left out when written, so `env: {}` and no `env` at all come out the
  // same. No key is required, so `agent: {}` reads; the record itself does not ask for a command
  // or a url.
  static constexpr auto fields = std::tuple{field("command", &T::command).opt(),
                                            field("url", &T::url).opt(),
                                            field("proxy_port", &T::proxy_port).opt(),
                                            field("env", &T::env).def().skip_empty(),
                                            field("headers", &T::headers).def().skip_empty(),
                                            field("allow_egress", &T::allow_egress).def().skip_empty(),
                                            field("timeout_seconds", &T::timeout_seconds).opt()};
};

template <>
struct Record<flow::ToolMock> {
  using T = flow::ToolMock;
  static constexpr std::string_view name = "ToolMock";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  // `result` may be missing and then takes its default. It has no skip rule, so `{name: a}` is
  // written back with both keys.
  static constexpr auto fields = std::tuple{field("name", &T::name), field("result", &T::result).def()};
};

template <>
struct Record<flow::McpServerSpec> {
  using T = flow::McpServerSpec;
  static constexpr std::string_view name = "McpServerSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  // Only `name` is required. The record accepts `command`, `url` and `port` in any mix and does
  // not decide which may stand together.
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("command", &T::command).opt(), field("url", &T::url).opt(),
                 field("port", &T::port).opt(), field("tools", &T::tools).def().skip_empty()};
};

// ---------------------------------------------------------------- surfaces

template <>
struct Record<flow::SurfaceSpec> {
  using T = flow::SurfaceSpec;
  static constexpr std::string_view name = "SurfaceSpec";
  // Keys that a flow has but this list lacks, such as `session`, `mock` and `redact`, are refused
  // inside an `apps:` entry.
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  // The tuple's order is the order of the written keys, so moving a field changes the output.
  // `app` is the one required key; whether `url`, `connection`, `browser` and `window` suit it
  // depends on the app kind and is checked later by check_surface. `strict: false` is the default
  // and is dropped on writing.
  static constexpr auto fields = std::tuple{field("app", &T::app),
                                            field("url", &T::url).opt(),
                                            field("connection", &T::connection).opt(),
                                            field("login", &T::login).opt(),
                                            field("browser", &T::browser).opt(),
                                            field("window", &T::window).opt(),
                                            field("agent", &T::agent).opt(),
                                            field("tools", &T::tools).def().skip_empty(),
                                            field("mcp", &T::mcp).def().skip_empty(),
                                            field("strict", &T::strict).def().skip_false()};
};

// ---------------------------------------------------------------- suite manifest

template <>
struct Record<flow::SuiteManifest> {
  using T = flow::SuiteManifest;
  static constexpr std::string_view name = "SuiteManifest";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  // No key is required, so an empty mapping reads as a manifest. `flows` uses `.opt()` where
  // `order` uses `.def().skip_empty()`: a missing `flows` stays apart from an empty list, while a
  // missing `order` and an empty one are the same.
  static constexpr auto fields = std::tuple{field("min_version", &T::min_version).opt(),
                                            field("env", &T::env).def().skip_empty(),
                                            field("env_from", &T::env_from).opt(),
                                            field("before_each", &T::before_each).opt(),
                                            field("after_each", &T::after_each).opt(),
                                            field("order", &T::order).def().skip_empty(),
                                            field("flows", &T::flows).opt(),
                                            field("depends_on", &T::depends_on).def().skip_empty(),
                                            field("stop_on_failure", &T::stop_on_failure).def().skip_false(),
                                            field("browser", &T::browser).opt(),
                                            field("identities", &T::identities).def().skip_empty()};
};

}  // namespace vs::codec

// The records whose codecs flow/app.cpp instantiates.
#define VS_FLOW_APP_RECORDS(R) \
  R(vs::flow::AppSpecSource) \
  R(vs::flow::AppSpec) \
  R(vs::flow::WindowConfig) \
  R(vs::flow::WindowSpec) \
  R(vs::flow::LoginSpec) \
  R(vs::flow::SessionRef) \
  R(std::optional<vs::flow::WindowSpec>) \
  R(std::optional<vs::flow::LoginSpec>) \
  R(std::optional<vs::flow::SessionRef>)
// Stands after the specialisations, because C++ requires a specialisation to be declared before
// the first use that would instantiate it. The optional forms are listed in their own right, since
// an optional WindowSpec is a separate type with its own codec. A new record belongs in one of
// these lists, so that the .cpp file named above the list instantiates it.
VS_FLOW_APP_RECORDS(VS_CODEC_EXTERN)

// The records whose codecs flow/agent.cpp instantiates.
#define VS_FLOW_AGENT_RECORDS(R) \
  R(vs::flow::AgentSpec) \
  R(vs::flow::ToolMock) \
  R(vs::flow::McpServerSpec) \
  R(std::optional<vs::flow::AgentSpec>) \
  R(std::vector<vs::flow::ToolMock>) \
  R(std::vector<vs::flow::McpServerSpec>)
VS_FLOW_AGENT_RECORDS(VS_CODEC_EXTERN)

// The records whose codecs flow/apps.cpp instantiates.
#define VS_FLOW_SURFACE_RECORDS(R) \
  R(vs::flow::SurfaceSpec) \
  R(vs::flow::Surfaces)
VS_FLOW_SURFACE_RECORDS(VS_CODEC_EXTERN)

// The records whose codecs flow/suite.cpp instantiates.
#define VS_FLOW_SUITE_RECORDS(R) \
  R(vs::flow::SuiteManifest)
VS_FLOW_SUITE_RECORDS(VS_CODEC_EXTERN)
