/*
 * Resolves its argument to a trace, loads it, converts it and emits the result; a failed load or
 * conversion ends the command before anything is printed or written.
 */
#include "commands/export.h"

#include "base/fs.h"
#include "base/path.h"
#include "codec/json.h"
#include "commands/console.h"
#include "replay/load_trace.h"
#include "trace/paths.h"
#include "trace/tosca.h"

namespace vs::commands {

Outcome cmd_export(const std::string& path, const std::optional<std::string>& out) {
  // A spec (".yaml"/".yml", case-sensitive) stands for the trace recorded from it.
  const Path given(path);
  auto ext = given.extension();
  std::string trace_path = path;
  // So login.yml leads to its default trace, while login.YML and login.jsonl are opened as given.
  if (ext && (*ext == "yaml" || *ext == "yml")) trace_path = trace::default_trace_path(given).str();

  auto loaded = replay::load_trace(trace_path);
  if (!loaded.ok()) return Outcome::error(loaded.error().text());
  auto exported = trace::tosca::export_trace(loaded->header, loaded->steps);
  if (!exported.ok()) return Outcome::error(exported.error());

  // Skipped steps do not fail the export; standard error keeps them out of the JSON on standard
  // output.
  for (const auto& skipped : exported->skipped) write_err("warning: " + skipped + "\n");
  std::string doc = json::write(exported->test_case, json::Style::Pretty) + "\n";
  if (out) {
    auto w = atomic_write(*out, doc);
    if (!w.ok()) return Outcome::error("cannot write " + *out + ": " + w.error());
  } else {
    write_out(doc);
  }
  return Outcome::code(0);
}

}  // namespace vs::commands
