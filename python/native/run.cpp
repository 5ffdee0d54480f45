// run(spec, trace=None, recording_detail="full", video=False,
// highlight_cursor=False): replays the trace recorded for a spec and
// returns {"report": ..., "report_path": ...} as one compact JSON text,
// every object's keys in byte order. The argument is always read as a flow
// spec: a directory is refused by the spec loader, and no suite runs here.
//
// The shortest road through the same parts as `vornstead run`: the suite
// context and the skip rule, the trace's driver, one replay with the flow's
// secret-leak checks, and the report files. No values files, retries,
// hooks, run records or multi-surface registry.

#include <optional>
#include <string>

#include "args.h"
#include "base/path.h"
#include "boundary.h"
#include "codec/json.h"
#include "ops/config.h"
#include "commands/driver_select.h"
#include "commands/context_from_env.h"
#include "commands/suite_context.h"
#include "evidence/frame_recorder.h"
#include "functions.h"
#include "replay/engine.h"
#include "replay/load_trace.h"
#include "report/report.h"
#include "flow/queries.h"
#include "flow/spec.h"
#include "trace/paths.h"

namespace vs::py {

const char kRunDoc[] =
    "run(spec, trace=None, recording_detail=\"full\", video=False, highlight_cursor=False)\n"
    "--\n"
    "\n"
    "Replay the trace recorded for `spec`. Returns JSON:\n"
    "`{\"report\": <RunReport>, \"report_path\": \xe2\x80\xa6}`. Raises RuntimeError only\n"
    "when the run cannot execute at all; test failures are data, not errors.\n"
    "\n"
    "`recording_detail` (`full` / `low` / `off`), `video` and\n"
    "`highlight_cursor` are the same visual-capture controls the CLI exposes.\n"
    "They change artifacts only, never the verdict.";

namespace {

const Signature kRunSignature{"run", {"spec", "trace", "recording_detail", "video", "highlight_cursor"}, 1};

Result<std::string, std::string> run_as_json(const Path& spec_path, const std::optional<Path>& trace_arg,
                                             const evidence::RecordingOptions& options) {
  // This call's run context: its own secret set, and the browser settings
  // of the environment once the suite context is applied.
  driver::RunContext context;
  const trace::SecretSet& secrets = *context.secrets;
  auto suite = commands::apply_suite_context(spec_path, *context.secrets);
  if (!suite) return err(std::move(suite).error());
  commands::read_settings(context);
  auto loaded = flow::FlowSpec::load(spec_path);
  if (!loaded) return err(loaded.error().text());
  const flow::FlowSpec& flow = *loaded;

  json::Object result;
  if (auto reason = flow::skip_reason(flow)) {
    result["report"] = report::RunReport::skipped(flow.name, *reason, secrets).scrubbed(secrets).to_value();
    result["report_path"] = json::Value();
    result["skipped"] = json::Value(secrets.scrub(*reason));
    return json::write(json::Value(std::move(result)), json::Style::Compact);
  }

  const Path trace_path = trace_arg ? *trace_arg : trace::default_trace_path(spec_path);
  auto trace = replay::load_trace(trace_path.str());
  if (!trace) return err(trace.error().text());
  auto made = commands::driver_for(trace->header.app.name, context);
  if (!made) return err(std::move(made).error());
  driver::BoxedDriver driver = std::move(*made);

  // The flow's secret-leak checks apply here exactly as on the command line.
  auto run = replay::run_trace(replay::RunRequest{.trace_path = trace_path,
                                                  .driver = *driver,
                                                  .context = context,
                                                  .scan = flow::secret_leak_assertions(flow),
                                                  .recording = options});
  if (!run) return err(run.error().text());
  driver.reset();
  auto written = run->report.write_into(run->run_dir, secrets);
  if (!written) return err(std::move(written).error());
  result["report"] = run->report.scrubbed(secrets).to_value();
  result["report_path"] = json::Value(written->display());
  return json::write(json::Value(std::move(result)), json::Style::Compact);
}

}  // namespace

PyObject* run(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    if (!bind_arguments(kRunSignature, args, kwargs, bound)) return nullptr;
    Path spec;
    if (!path_argument("spec", bound[0], spec)) return nullptr;
    std::optional<Path> trace;
    if (!optional_path_argument("trace", bound[1], trace)) return nullptr;
    std::string detail_text;
    if (!text_argument("recording_detail", bound[2], "full", detail_text)) return nullptr;
    evidence::RecordingOptions options;
    if (!bool_argument("video", bound[3], options.video)) return nullptr;
    if (!bool_argument("highlight_cursor", bound[4], options.highlight_cursor)) return nullptr;
    auto detail = evidence::parse_recording_detail(detail_text);
    if (!detail) return raise_runtime_error(detail.error());
    options.detail = *detail;
    // The suite context fills unset variables from the per-user config file.
    ops::install_seeder();
    return str_or_raise(without_lock<std::string>([&] {
      return run_as_json(spec, trace, options);
    }));
  });
}

}  // namespace vs::py
