/*
 * Checks that the path is a directory, loads one or two run records, builds a report or a
 * comparison from them and prints it as YAML or JSON. cmd_audit() drives this, and both of its
 * branches use latest_record() when the newest record is needed. Output is written only after
 * every load has succeeded, so a failure leaves standard output empty. The exit code then comes
 * from the verdict in the printed result.
 */
#include "commands/audit.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "base/unicode.h"
#include "commands/console.h"
#include "report/audit.h"
#include "report/run_diff.h"
#include "report/run_record.h"

namespace vs::commands {

namespace {

std::string no_such_record(std::string_view id, const Path& dir, const report::StoreError& e) {
  return "no run record '" + std::string(id) + "' under " + dir.display() + "/.vornstead/runs: " + e.text;
}

// The latest record, or the error text when there is none or it cannot be read.
Result<report::RunRecord, std::string> latest_record(const Path& dir) {
  // Two layers are unwrapped: the outer one fails when reading fails, the inner one is empty when
  // there is no record. Each has its own error text.
  auto latest = report::RunRecord::latest(dir);
  if (!latest.ok()) return err(latest.error().text);
  if (!latest->has_value()) return err(no_record_error(dir));
  return std::move(**latest);
}

}  // namespace

std::string no_record_error(const Path& dir) {
  const std::string d = dir.display();
  return "no run record under " + d + "/.vornstead/runs - run `vornstead run " + d +
         "` first, then audit reads the record it wrote";
}

std::string suite_name(const Path& dir) {
  // c_str() would end at an embedded NUL and resolve a different, shorter path.
  if (dir.str().find('\0') == std::string::npos) {
    // With a null buffer realpath() allocates the result, which is copied into `canonical` before
    // being freed. Passing "." inside /srv/shop gives "shop"; "/" has no final component and falls
    // through to the path as passed.
    if (char* resolved = ::realpath(dir.str().c_str(), nullptr)) {
      Path canonical{std::string(resolved)};
      ::free(resolved);
      if (auto name = canonical.file_name()) return lossy_utf8(*name);
    }
  }
  return dir.display();
}

Outcome cmd_audit(const Path& dir, bool json, const std::optional<std::string>& run,
                  const std::optional<std::string>& since) {
  struct stat st {};
  // The NUL test must come first, before stat() sees a shortened path. stat() follows symbolic
  // links, so a link to a directory is accepted.
  if (dir.str().find('\0') != std::string::npos || ::stat(dir.str().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Outcome::error("audit runs over a suite directory; " + dir.display() + " is not a directory");

  // This branch comes first and does not look at `run`: the newer side is the latest record, and
  // `since` names the base.
  if (since) {
    auto head = latest_record(dir);
    if (!head.ok()) return Outcome::error(std::move(head).error());
    auto base = report::RunRecord::load(dir, *since);
    if (!base.ok()) return Outcome::error(no_such_record(*since, dir, base.error()));
    const report::RunDiff diff = report::RunDiff::between(*base, *head);
    write_out((json ? diff.to_json_pretty() : diff.to_yaml()) + "\n");
    return Outcome::code(diff.regressed() ? 1 : 0);
  }

  report::RunRecord record;
  if (run) {
    auto loaded = report::RunRecord::load(dir, *run);
    if (!loaded.ok()) return Outcome::error(no_such_record(*run, dir, loaded.error()));
    record = std::move(*loaded);
  } else {
    auto latest = latest_record(dir);
    if (!latest.ok()) return Outcome::error(std::move(latest).error());
    record = std::move(*latest);
  }
  const report::AuditReport audit = report::AuditReport::of(suite_name(dir), record);
  write_out((json ? audit.to_json_pretty() : audit.to_yaml()) + "\n");
  return Outcome::code(audit.failed() ? 1 : 0);
}

}  // namespace vs::commands
