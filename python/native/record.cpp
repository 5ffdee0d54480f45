// record(spec, out=None, author="auto", recording_detail="full",
// video=False, highlight_cursor=False): records a spec and returns one
// compact JSON text: the summary ("reused_steps", "routing", "steps",
// "trace_path"), {"needs_clarification": …} when a step could not be
// authored, or {"skipped": …}; any other recording error raises.
//
// The shortest road through the same parts as `vornstead record`: the
// suite context (its browser block for a web flow without one), the skip rule,
// the driver of the flow's app kind and the recorder. No values files,
// identity sessions, repair, verification or multi-surface registry.

#include <optional>
#include <string>

#include "args.h"
#include "base/path.h"
#include "boundary.h"
#include "codec/json.h"
#include "commands/driver_select.h"
#include "commands/record.h"
#include "commands/context_from_env.h"
#include "commands/suite_context.h"
#include "evidence/frame_recorder.h"
#include "flow/queries.h"
#include "flow/spec.h"
#include "functions.h"
#include "ops/config.h"
#include "recorder/record.h"
#include "trace/paths.h"

namespace vs::py {

const char kRecordDoc[] =
    "record(spec, out=None, author=\"auto\", recording_detail=\"full\", video=False, highlight_cursor=False)\n"
    "--\n"
    "\n"
    "Record `spec`. Returns JSON with the trace path, step counts, and per-step\n"
    "authoring routing on success,\n"
    "or `{\"needs_clarification\": \xe2\x80\xa6}` when a step could not be authored \xe2\x80\x94 the\n"
    "payload carries the stuck step and the live-screen inventory so the\n"
    "calling agent can rewrite the step and re-record. Only genuine execution\n"
    "errors raise.\n"
    "\n"
    "`recording_detail` (`full` / `low` / `off`), `video` and\n"
    "`highlight_cursor` are the same visual-capture controls the CLI exposes.\n"
    "They change artifacts only, never which actions run.";

namespace {

const Signature kRecordSignature{
    "record", {"spec", "out", "author", "recording_detail", "video", "highlight_cursor"}, 1};

// The authoring modes by name, exact and case-sensitive.
Result<std::string, std::string> record_as_json(const Path& spec_path, const std::optional<Path>& out,
                                                recorder::Author author, const evidence::RecordingOptions& options) {
  driver::RunContext context;
  const trace::SecretSet& secrets = *context.secrets;
  auto loaded = flow::FlowSpec::load(spec_path);
  if (!loaded) return err(loaded.error().text());
  flow::FlowSpec flow = std::move(*loaded);
  auto suite = commands::apply_suite_context(spec_path, *context.secrets);
  if (!suite) return err(std::move(suite).error());
  if (*suite) flow::adopt_suite_browser(flow, (*suite)->manifest.browser);
  commands::read_settings(context);

  json::Object result;
  if (auto reason = flow::skip_reason(flow)) {
    result["skipped"] = json::Value(secrets.scrub(*reason));
    return json::write(json::Value(std::move(result)), json::Style::Compact);
  }
  const Path trace_path = out ? *out : trace::default_trace_path(spec_path);
  auto made = commands::driver_for(commands::spec_app_kind(flow), context);
  if (!made) return err(std::move(made).error());
  driver::BoxedDriver driver = std::move(*made);

  const bool no_model = commands::no_authoring_model(flow, author);
  auto recorded =
      recorder::record_with_author_and_options(flow, *driver, trace_path.str(), author, commands::recorder_options(options),
                                               commands::read_record_setup(), context.secrets.get());
  driver.reset();
  if (!recorded) {
    if (auto doc = commands::record_failure_json(recorded.error(), &secrets))
      return json::write(*doc, json::Style::Compact);
    return err(commands::recording_failure_text(recorded.error(), no_model, secrets));
  }
  return json::write(secrets.scrub_value(recorder::summary_value(*recorded)), json::Style::Compact);
}

}  // namespace

PyObject* record(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    if (!bind_arguments(kRecordSignature, args, kwargs, bound)) return nullptr;
    Path spec;
    if (!path_argument("spec", bound[0], spec)) return nullptr;
    std::optional<Path> out;
    if (!optional_path_argument("out", bound[1], out)) return nullptr;
    std::string author_text, detail_text;
    if (!text_argument("author", bound[2], "auto", author_text)) return nullptr;
    if (!text_argument("recording_detail", bound[3], "full", detail_text)) return nullptr;
    evidence::RecordingOptions options;
    if (!bool_argument("video", bound[4], options.video)) return nullptr;
    if (!bool_argument("highlight_cursor", bound[5], options.highlight_cursor)) return nullptr;
    auto author = recorder::parse_author(author_text);
    if (!author) return raise_runtime_error(author.error());
    auto detail = evidence::parse_recording_detail(detail_text);
    if (!detail) return raise_runtime_error(detail.error());
    options.detail = *detail;
    // The preparation fills unset variables from the per-user config file.
    ops::install_seeder();
    return str_or_raise(without_lock<std::string>([&] { return record_as_json(spec, out, *author, options); }));
  });
}

}  // namespace vs::py
