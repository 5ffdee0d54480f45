// The descriptions of the trace header and the setup records. Heavy: include
// only from .cpp files that read or write these records through the codec
// templates.
//
// Array forms: a field that the array form may leave off at its end is
// `def()` (an optional one also `opt()`, so null and a missing key read as
// absent); an `opt()` field without `def()` must be present in the array.
#pragma once

#include "trace/describe.h"
#include "trace/header.h"
#include "trace/setup.h"

namespace vs::codec {

// ---------------------------------------------------------------- setup records

template <>
struct Record<trace::SessionCookie> {
  using T = trace::SessionCookie;
  static constexpr std::string_view name = "SessionCookie";
  // `domain` may be missing in both forms, so an array of just name and value is a complete
  // cookie.
  static constexpr auto fields = std::tuple{field("name", &T::name), field("value", &T::value),
                                            field("domain", &T::domain).opt().def()};
};

template <>
struct Record<trace::SessionSetup> {
  using T = trace::SessionSetup;
  static constexpr std::string_view name = "SessionSetup";
  // A setup with neither key reads as two empty collections, and empty ones are not written. "No
  // cookies" and "cookies not mentioned" are therefore the same state.
  static constexpr auto fields =
      std::tuple{field("cookies", &T::cookies).def().skip_empty(),
                 field("local_storage", &T::local_storage).def().skip_empty()};
};

template <>
struct Record<trace::MockRule> {
  using T = trace::MockRule;
  static constexpr std::string_view name = "MockRule";
  // A misspelt key is an error. Otherwise a typo in "status" would go unnoticed and the rule would
  // answer with the default 200.
  static constexpr Unknown unknown = Unknown::Refuse;
  // Only `url_contains` is required: a rule with nothing else reads with status 200 and no method,
  // content type or body. The braces in uint16_t{200} fix the lambda's return type to that of a
  // 16-bit status; a bare 200 would make it return int.
  static constexpr auto fields = std::tuple{
      field("url_contains", &T::url_contains), field("method", &T::method).opt().def(),
      field("status", &T::status).def(+[] { return uint16_t{200}; }),
      field("content_type", &T::content_type).opt().def(), field("body", &T::body).opt().def()};
};

template <>
struct Record<trace::ViewportSetup> {
  using T = trace::ViewportSetup;
  static constexpr std::string_view name = "ViewportSetup";
  static constexpr Unknown unknown = Unknown::Refuse;
  // An array of two numbers is enough, width first: [800, 600]. Scale, `mobile` and `touch` stay
  // absent when not given, so "not stated" can be told from false.
  static constexpr auto fields = std::tuple{
      field("width", &T::width), field("height", &T::height),
      field("device_scale_factor", &T::device_scale_factor).opt().def(),
      field("mobile", &T::mobile).opt().def(), field("touch", &T::touch).opt().def()};
};

template <>
struct Record<trace::ClockSetup> {
  using T = trace::ClockSetup;
  static constexpr std::string_view name = "ClockSetup";
  static constexpr Unknown unknown = Unknown::Refuse;
  // `at` has no default, so a clock block that gives only a timezone does not read.
  static constexpr auto fields =
      std::tuple{field("at", &T::at), field("timezone", &T::timezone).opt().def()};
};

template <>
struct Record<trace::RandomSetup> {
  using T = trace::RandomSetup;
  static constexpr std::string_view name = "RandomSetup";
  // `seed` is required: an empty `random` block is an error and not a request for some default
  // seed.
  static constexpr auto fields = std::tuple{field("seed", &T::seed)};
};

template <>
struct Record<trace::BrowserSetup> {
  using T = trace::BrowserSetup;
  static constexpr std::string_view name = "BrowserSetup";
  // Applies to the keys of this block. ViewportSetup, ClockSetup and the others state their own
  // policy, so a new nested record does not inherit this one.
  static constexpr Unknown unknown = Unknown::Refuse;
  // All parts may be missing, so an empty block is valid. `args` is the exception among them: it
  // is a list with no absent state, and an empty one is not written.
  static constexpr auto fields = std::tuple{
      field("viewport", &T::viewport).opt().def(), field("user_agent", &T::user_agent).opt().def(),
      field("args", &T::args).def().skip_empty(),  field("clock", &T::clock).opt().def(),
      field("random", &T::random).opt().def(),     field("downloads_dir", &T::downloads_dir).opt().def()};
};

template <>
struct Record<trace::Control> {
  using T = trace::Control;
  static constexpr std::string_view name = "Control";
  static constexpr Unknown unknown = Unknown::Refuse;
  // `id` alone identifies a control when read; an array with one entry is enough.
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("title", &T::title).opt().def(),
                 field("description", &T::description).opt().def()};
};

// ---------------------------------------------------------------- header records

template <>
struct Record<trace::SpecRef> {
  using T = trace::SpecRef;
  static constexpr std::string_view name = "SpecRef";
  // `path` and `hash` are optional but not `def()`, so they may be missing as keys but need their
  // places in an array: a name without the two is [name, null, null].
  static constexpr auto fields = std::tuple{field("name", &T::name), field("path", &T::path).opt(),
                                            field("hash", &T::hash).opt()};
};

template <>
struct Record<trace::WindowGeometry> {
  using T = trace::WindowGeometry;
  static constexpr std::string_view name = "WindowGeometry";
  // Size comes before position, so an array [800, 600, 10, 20] is 800 wide and 600 high at x 10, y
  // 20. Swapping the fields would still compile and would misread stored arrays.
  static constexpr auto fields = std::tuple{field("width", &T::width), field("height", &T::height),
                                            field("x", &T::x), field("y", &T::y)};
};

template <>
struct Record<trace::AppInfo> {
  using T = trace::AppInfo;
  static constexpr std::string_view name = "AppInfo";
  // Only `name` and `adapter` need a value, but an array must have all nine entries, with null for
  // the unused ones, since none of them is `def()`. Adding a tenth member without `def()` would
  // make arrays of nine unreadable.
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("adapter", &T::adapter),
      field("window_title", &T::window_title).opt(),
      field("command", &T::command).opt(),
      field("geometry", &T::geometry).opt(),
      field("url", &T::url).opt(),
      field("login_user", &T::login_user).opt(),
      field("browser", &T::browser).opt(),
      field("version", &T::version).opt()};
};

template <>
struct UnitEnum<trace::AgentBackend> {
  static constexpr std::string_view name = "AgentBackend";
  // The hyphen in "openai-compatible" belongs to the stored text. Order must match
  // trace::AgentBackend, as for the other enums.
  static constexpr std::array<std::string_view, 2> names = {"anthropic", "openai-compatible"};
  static constexpr std::array<std::string_view, 2> debug_names = {"Anthropic", "OpenaiCompatible"};
  static constexpr bool one_key = true;
};

template <>
struct Record<trace::AgentInfo> {
  using T = trace::AgentInfo;
  static constexpr std::string_view name = "AgentInfo";
  static constexpr auto fields =
      std::tuple{field("backend", &T::backend), field("model", &T::model).opt()};
};

template <>
struct Record<trace::EnvInfo> {
  using T = trace::EnvInfo;
  static constexpr std::string_view name = "EnvInfo";
  // `dpi_scale` and `locale` may be null but not left off an array, which therefore has four
  // entries.
  static constexpr auto fields =
      std::tuple{field("os", &T::os), field("resolution", &T::resolution),
                 field("dpi_scale", &T::dpi_scale).opt(), field("locale", &T::locale).opt()};
};

template <>
struct Record<trace::RecordingRef> {
  using T = trace::RecordingRef;
  static constexpr std::string_view name = "RecordingRef";
  static constexpr auto fields = std::tuple{field("format", &T::format), field("dir", &T::dir),
                                            field("started_at", &T::started_at).opt()};
};

// The array form needs the first nine members (`format` to `env`); the rest
// may be left off.
template <>
struct Record<trace::Header> {
  using T = trace::Header;
  static constexpr std::string_view name = "Header";
  // `apps` has a default, yet `agent` and `env` after it have none, so the default helps only
  // where the key is missing from an object. In an array `apps` needs its seventh place even when
  // empty. A new member must go after `control` and be `def()`, so that shorter arrays still read.
  static constexpr auto fields = std::tuple{
      field("format", &T::format),
      field("version", &T::version),
      field("trace_id", &T::trace_id),
      field("recorded_at", &T::recorded_at),
      field("spec", &T::spec).opt(),
      field("app", &T::app),
      field("apps", &T::apps).def().skip_empty(),
      field("agent", &T::agent).opt(),
      field("env", &T::env),
      field("recording", &T::recording).opt().def(),
      field("redaction", &T::redaction).def().skip_empty(),
      field("session", &T::session).opt().def(),
      field("mock", &T::mock).def().skip_empty(),
      field("browser", &T::browser).opt().def(),
      field("control", &T::control).opt().def()};
};

}  // namespace vs::codec

// The records whose codecs trace/header.cpp instantiates.
#define VS_TRACE_HEADER_RECORDS(R) \
  R(vs::trace::SpecRef) \
  R(vs::trace::WindowGeometry) \
  R(vs::trace::AppInfo) \
  R(vs::trace::AgentBackend) \
  R(vs::trace::AgentInfo) \
  R(vs::trace::EnvInfo) \
  R(vs::trace::RecordingRef) \
  R(vs::trace::Header)
// Lists header types only. Those shared with steps, such as trace::Adapter inside AppInfo, are
// already covered by the list in trace/describe.h, and the setup blocks have their own list below.
VS_TRACE_HEADER_RECORDS(VS_CODEC_EXTERN)

// The records whose codecs trace/setup.cpp instantiates (with the optional blocks of flow specs and manifests).
#define VS_TRACE_SETUP_RECORDS(R) \
  R(vs::trace::SessionCookie) \
  R(vs::trace::SessionSetup) \
  R(vs::trace::Identities) \
  R(vs::trace::MockRule) \
  R(std::vector<vs::trace::MockRule>) \
  R(vs::trace::ViewportSetup) \
  R(vs::trace::ClockSetup) \
  R(vs::trace::RandomSetup) \
  R(vs::trace::BrowserSetup) \
  R(vs::trace::Control) \
  R(std::optional<vs::trace::SessionSetup>) \
  R(std::optional<vs::trace::BrowserSetup>) \
  R(std::optional<vs::trace::Control>)
VS_TRACE_SETUP_RECORDS(VS_CODEC_EXTERN)
