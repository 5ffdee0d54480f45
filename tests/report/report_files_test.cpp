// Writing a run's report files and creating run directories, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "base/fs.h"
#include "report/html.h"
#include "report/report.h"
#include "report/report_files.h"
#include "report_fixtures.h"
#include "support/temp_dir.h"
#include "trace/leak_scan.h"

namespace vs::report {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::invoice_report;
using testing::no_secrets;
using vs::test::TempDir;

// Writes reports and creates run directories under temporary folders, then reads the results back
// from disk. write_into takes a directory and the run's secret set, and returns the path of
// result.json or an error text. create_run_dir makes a directory named by time in the
// .vornstead/runs folder beside the trace, and create_run_dir_in does the same for a given folder
// and instant. slurp turns a failed read into a placeholder with the path and error, so a missing
// file shows up as a clear mismatch in a comparison.
std::string slurp(const std::string& path) {
  auto r = read_file(path);
  return r.ok() ? *r : "<unreadable " + path + ": " + r.error() + ">";
}

// None of a, b and run exists beforehand. The report describes a recording, but write_into creates
// no files for it, so the directory holds exactly three entries.
TEST(WriteInto, CreatesMissingParentsAndWritesAllThreeFiles) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/run";
  auto written = invoice_report().write_into(dir, no_secrets());
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->str(), dir + "/result.json");
  EXPECT_EQ(slurp(dir + "/result.json"), fixture("full_result.json"));
  EXPECT_EQ(slurp(dir + "/junit.xml"), fixture("full_junit.xml"));
  EXPECT_EQ(slurp(dir + "/report.html"), render_html_report(invoice_report()));
  // Nothing but the three files (atomic writes leave no temporary behind).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

// The path is already a plain file, so creating the directory fails and nothing is written. The
// file must keep its content, and the error carries the system's own text for EEXIST, which is 17
// on Linux.
TEST(WriteInto, PlainFileInPlaceOfTheDirectoryFailsBeforeWriting) {
  TempDir tmp;
  const std::string file = tmp / "taken";
  ASSERT_TRUE(atomic_write(file, "x").ok());
  auto written = invoice_report().write_into(file, no_secrets());
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "cannot create " + file + ": File exists (os error 17)");
  EXPECT_EQ(slurp(file), "x");
  EXPECT_FALSE(fs::exists(file + "/result.json"));
}

// The records are the run's whole or none: a result.json saying the run
// passed never stands beside a report that could not be written.
TEST(WriteInto, StopsAtTheFirstFileThatCannotBeWritten) {
  TempDir tmp;
  const std::string dir = tmp / "run";
  // A directory where report.html should go makes that write fail.
  ASSERT_TRUE(fs::create_directories(dir + "/report.html/inner"));
  auto written = invoice_report().write_into(dir, no_secrets());
  ASSERT_FALSE(written.ok());
  // Searching backwards from position 0 makes this a prefix test, which leaves the system's reason
  // after the colon open.
  EXPECT_EQ(written.error().rfind("cannot write " + dir + "/report.html: ", 0), 0u) << written.error();
  // Writing result.json or junit.xml before report.html would leave them behind here unless they
  // were removed again.
  EXPECT_FALSE(fs::exists(dir + "/result.json"));
  EXPECT_FALSE(fs::exists(dir + "/junit.xml"));
}

// The second report has one step and no recording, so text left over from the longer first one
// would break the comparisons.
TEST(WriteInto, SecondReportReplacesAllThreeFiles) {
  TempDir tmp;
  const std::string dir = tmp / "run";
  ASSERT_TRUE(invoice_report().write_into(dir, no_secrets()).ok());
  const RunReport second = RunReport::skipped("checkout", "no trace recorded", no_secrets());
  ASSERT_TRUE(second.write_into(dir, no_secrets()).ok());
  EXPECT_EQ(slurp(dir + "/result.json"), fixture("skipped_result.json"));
  EXPECT_EQ(slurp(dir + "/junit.xml"), second.to_junit_xml(no_secrets()));
  EXPECT_EQ(slurp(dir + "/report.html"), render_html_report(second));
}

TEST(WriteInto, MasksResolvedSecretValuesInEveryFile) {
  trace::SecretSet secrets;  // the run\'s set
  secrets.add("Pa55word-in-files");
  // The constructor leaves the name unmasked, as the last check of this test confirms, so the name
  // tests masking at write time just as the detail does.
  RunReport r = RunReport::skipped("login as Pa55word-in-files", "reason", secrets);
  r.steps[0].detail = "the field kept Pa55word-in-files";  // set past the constructors
  TempDir tmp;
  ASSERT_TRUE(r.write_into(tmp.path(), secrets).ok());
  for (const char* name : {"result.json", "report.html", "junit.xml"}) {
    const std::string text = slurp(tmp / name);
    EXPECT_EQ(text.find("Pa55word-in-files"), std::string::npos) << name << "\n" << text;
    // A missing value alone would also fit an empty or unreadable file, so the mask must be found
    // too. The search leaves out its angle brackets because junit.xml escapes them.
    EXPECT_NE(text.find("masked"), std::string::npos) << name;
  }
  // The in-memory report the caller holds is left as it was.
  EXPECT_EQ(r.name, "login as Pa55word-in-files");
}

// A bare file name gives a path starting with a dot, and a trace in the root directory does not
// produce a double slash.
TEST(RunDirs, RunsFolderLiesBesideTheTrace) {
  const std::pair<const char*, const char*> cases[] = {
      {"flows/login.trace.jsonl", "flows/.vornstead/runs"},
      {"/srv/x/a.trace.jsonl", "/srv/x/.vornstead/runs"},
      {"login.trace.jsonl", "./.vornstead/runs"},
      {"/a.trace.jsonl", "/.vornstead/runs"},
  };
  for (const auto& [trace, runs] : cases) EXPECT_EQ(runs_dir_for(trace).str(), runs) << trace;
}

TEST(RunDirs, NamedByUtcMillisecondsAndNeverShared) {
  TempDir tmp;
  const std::string trace = tmp / "flows/login.trace.jsonl";
  // Just the flows folder is made here; create_run_dir has to add .vornstead and runs itself.
  ASSERT_TRUE(create_dir_all(tmp / "flows").ok());
  auto dir = create_run_dir(trace);
  ASSERT_TRUE(dir.ok()) << dir.error().error;
  const std::string runs = tmp / "flows/.vornstead/runs/";
  ASSERT_EQ(dir->str().rfind(runs, 0), 0u) << dir->str();
  EXPECT_TRUE(std::regex_match(dir->str().substr(runs.size()),
                               std::regex(R"(\d{8}T\d{6}\.\d{3}Z)")))
      << dir->str();
  EXPECT_TRUE(fs::is_directory(dir->str()));

  // Two runs started in the same millisecond get neighbouring names.
  const SysTime at = SysTime(std::chrono::milliseconds(1768467600067));  // 2026-01-15T09:00:00.067Z
  auto first = create_run_dir_in(runs, at);
  // The first call has taken the name ending in .067Z, so the same instant moves on one
  // millisecond to .068Z. The trailing slash in runs must not be doubled in either result.
  auto second = create_run_dir_in(runs, at);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->str(), runs + "20260115T090000.067Z");
  EXPECT_EQ(second->str(), runs + "20260115T090000.068Z");
}

// Here the parent is a plain file, which also reports that the file exists. The expected path
// still ends in .067Z, so this must not be handled like a taken name that moves to the next
// millisecond.
TEST(RunDirs, FailureNamesTheRunDirectory) {
  TempDir tmp;
  ASSERT_TRUE(atomic_write(tmp / "runs", "not a folder").ok());
  const SysTime at = SysTime(std::chrono::milliseconds(1768467600067));
  auto dir = create_run_dir_in(tmp / "runs", at);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().path.str(), tmp / "runs/20260115T090000.067Z");
  EXPECT_EQ(dir.error().error, "File exists (os error 17)");
}

}  // namespace
}  // namespace vs::report
