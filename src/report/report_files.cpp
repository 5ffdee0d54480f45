#include "report/report_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "report/html.h"
#include "report/report.h"

namespace vs::report {

namespace {

// Report files are created like any new file: readable by all, writable by
// the owner, before the umask.
constexpr unsigned kFileMode = 0666;

// Enough tries to step past any burst of runs started in the same instant.
constexpr int kNameAttempts = 10000;

}  // namespace

Path runs_dir_for(const Path& trace_path) {
  std::optional<Path> parent = trace_path.parent();
  Path base = parent && !parent->empty() ? *parent : Path(".");
  return base.join(".vornstead").join("runs");
}

Result<Path, RunDirError> create_run_dir(const Path& trace_path) {
  return create_run_dir_in(runs_dir_for(trace_path), std::chrono::system_clock::now());
}

Result<Path, RunDirError> create_run_dir_in(const Path& runs_dir, SysTime now) {
  Path candidate = runs_dir.join(format_run_dir_name(now));
  if (auto made = create_dir_all(runs_dir.str()); !made.ok())
    return err(RunDirError{std::move(candidate), std::move(made).error()});
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    candidate = runs_dir.join(format_run_dir_name(now));
    if (::mkdir(candidate.str().c_str(), 0777) == 0) return candidate;
    const int e = errno;
    if (e != EEXIST) return err(RunDirError{std::move(candidate), os_error_text(e)});
    now += std::chrono::milliseconds(1);
  }
  return err(RunDirError{std::move(candidate), os_error_text(EEXIST)});
}

Result<Path, std::string> RunReport::write_into(const Path& dir, const trace::SecretSet& secrets) const {
  if (auto made = create_dir_all(dir.str()); !made)
    return err(fmt("cannot create {}: {}", {dir.display(), made.error()}));
  // One masked copy feeds all three files. Each file's text is made and
  // written before the next one's, so one text is held at a time.
  RunReport report = scrubbed(secrets);
  const Path json_path = dir.join(kResultJson);
  const Path paths[] = {json_path, dir.join(kReportHtml), dir.join(kJunitXml)};
  for (size_t i = 0; i < std::size(paths); ++i) {
    std::string text;
    switch (i) {
      case 0: text = report.to_json_pretty_by_step(); break;
      case 1: text = render_html_report(report); break;
      default: text = report.to_junit_xml(secrets); break;
    }
    if (auto written = atomic_write(paths[i].str(), text, kFileMode); !written) {
      // The records are this run's whole or none.
      for (size_t j = 0; j < i; ++j) ::unlink(paths[j].str().c_str());
      return err(fmt("cannot write {}: {}", {paths[i].display(), written.error()}));
    }
  }
  return json_path;
}

}  // namespace vs::report
