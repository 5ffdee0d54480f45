// Waiting for a download: on a real directory that files land in, and
// through the driver with Chromium saving a linked file.
#include "web/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "live_page.h"
#include "replay/engine.h"
#include "support/temp_dir.h"
#include "web/web_driver.h"
#include "web_fixture.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed ASSERT leaves only this helper. The failure is recorded, but the calling test carries
// on with its next line.
void put(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(atomic_write(path, bytes).ok()) << path;
}

// Each test gets its own fixture object, so claims made in one test never reach another and
// claimed_ starts empty.
class DownloadsDir : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  // The timeout is passed as text because the error prints it in its own form: 250ms stays
  // "250ms", while a zero wait reads "0ns".
  std::string nothing_text(std::string_view timeout) const {
    return "browser driver failed: wait for download: no download landed in " + dir_.path() +
           " within " + std::string(timeout);
  }
  test::TempDir dir_;
  // Full paths already accounted for. The wait skips these and adds the path it returns, so the
  // same set must be handed to each call.
  std::set<std::string> claimed_;
};

TEST_F(DownloadsDir, OneNewFileIsReturnedOnceAndStaysClaimed) {
  put(path("old.csv"), "left by an earlier run");
  // Without this entry both files would count as new and the wait would fail with "2 files landed
  // at once".
  claimed_ = {path("old.csv")};
  put(path("new.csv"), "a,b\n");
  auto got = wait_for_new_download(dir_.path(), claimed_, 2s);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, path("new.csv"));
  EXPECT_EQ(claimed_, (std::set<std::string>{path("old.csv"), path("new.csv")}));

  // Both files are claimed by now, so the second wait runs out of time although the folder is not
  // empty.
  auto again = wait_for_new_download(dir_.path(), claimed_, 250ms);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), nothing_text("250ms"));
}

TEST_F(DownloadsDir, AFileStillBeingWrittenIsWaitedFor) {
  // Chromium writes into "*.crdownload" and renames the finished file.
  put(path("report.csv.crdownload"), "partial");
  // The partial file is the only entry, and it does not count as a landed download. It stays in
  // the folder for the second half too, where it must not be counted beside report.csv.
  auto none = wait_for_new_download(dir_.path(), claimed_, 0ms);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), nothing_text("0ns"));

  // A file that keeps growing is returned once it holds still.
  const std::string growing = path("report.csv");
  // Eight chunks of 1000 bytes, 40ms apart, keep the file growing for about 320ms. The flush after
  // each chunk matters: bytes left in the stream's buffer would not show in the file's size, and
  // the file could look finished too soon.
  std::thread writer([&] {
    std::ofstream out(growing, std::ios::binary);
    for (int i = 0; i < 8; ++i) {
      out << std::string(1000, 'x') << std::flush;
      std::this_thread::sleep_for(40ms);
    }
  });
  std::this_thread::sleep_for(10ms);
  auto got = wait_for_new_download(dir_.path(), claimed_, 5s);
  // The join has to come before the ASSERT. A failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the whole process.
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, growing);
  EXPECT_EQ(std::filesystem::file_size(growing), 8000u);
}

TEST_F(DownloadsDir, SeveralNewFilesAtOnceFailAndStayUnclaimed) {
  put(path("a.csv"), "a");
  put(path("b.csv"), "b");
  const auto t0 = Clock::now();
  auto got = wait_for_new_download(dir_.path(), claimed_, 5s);
  ASSERT_FALSE(got.ok());
  // Ending well under the 5s limit shows that the count of two files stops the wait, not the
  // clock.
  EXPECT_LT(Clock::now() - t0, 4s);
  EXPECT_EQ(got.error().text(),
            "browser driver failed: wait for download: 2 files landed at once - only one "
            "download was expected");
  // Claims are made only on success, so a later wait with this set would still meet both files.
  EXPECT_TRUE(claimed_.empty());
}

TEST_F(DownloadsDir, AStableFileBeatsAZeroTimeoutAndDirectoriesCount) {
  ASSERT_TRUE(create_dir_all(path("unpacked")).ok());
  // A zero timeout still looks at the folder, so an entry that is already there is returned and
  // not reported as a timeout.
  auto got = wait_for_new_download(dir_.path(), claimed_, 0ms);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, path("unpacked"));
}

TEST_F(DownloadsDir, AMissingDirectoryIsAnError) {
  // The folder is never created, so the caller gets the system's own reason and not the "no
  // download landed" text.
  auto got = wait_for_new_download(path("gone"), claimed_, 1s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "browser driver failed: reading the downloads directory: No such file or directory "
            "(os error 2)");
}

// What the browser says of its downloads, as events fed to the record in
// order: "begin G", "done G PATH" (completed into PATH; "-" gives no
// path), "cancel G", and "listed PATH" (the listing handed PATH out).
cdp::Event browser_event(std::string method, std::string params) {
  // EXPECT does not stop the function, so a script that fails to parse falls back to an empty
  // object below; reading *v would not be valid then.
  auto v = json::parse(params);
  EXPECT_TRUE(v.ok()) << params;
  return cdp::Event{std::move(method), "", v.ok() ? *v : json::Value::object()};
}

void feed(DownloadEvents& events, const std::vector<std::string>& script) {
  for (const std::string& line : script) {
    // Words are split at white space and pasted into the JSON unescaped, so a path used in a
    // script must hold no spaces, quotes or backslashes.
    std::istringstream in(line);
    std::string op, arg, path;
    in >> op >> arg >> path;
    // Each download suggests the same name "x", so the paths a case expects can only come from the
    // filePath of its completion.
    if (op == "begin")
      events.on_event(browser_event("Browser.downloadWillBegin",
                                    R"({"guid":")" + arg + R"(","suggestedFilename":"x"})"));
    else if (op == "done")
      events.on_event(browser_event(
          "Browser.downloadProgress",
          R"({"guid":")" + arg + R"(","state":"completed")" +
              (path == "-" ? std::string() : R"(,"filePath":")" + path + R"(")") + "}"));
    else if (op == "cancel")
      events.on_event(
          browser_event("Browser.downloadProgress", R"({"guid":")" + arg + R"(","state":"canceled"})"));
    else if (op == "listed")
      events.seen_in_listing(arg);
    else
      ADD_FAILURE() << "unknown step " << line;
  }
}

TEST_F(DownloadsDir, TheBrowsersEventsTellEachCompletedDownloadOnce) {
  ASSERT_TRUE(create_dir_all(path("other")).ok());
  // alias points back at the folder itself, so alias/report.csv and report.csv are one file under
  // two names. The reports themselves are never written in this test; the record is judged on its
  // events alone.
  std::filesystem::create_directory_symlink(dir_.path(), path("alias"));
  const std::string report = path("report.csv");
  struct Case {
    const char* what;
    std::vector<std::string> script;
    std::vector<std::string> landed;
  };
  // The order of "begin" and "listed" decides whether a completion is news. With begin g1, listed,
  // done g1, the listing already returned that download, so nothing is left. With listed, begin
  // g2, done g2, the save is a later one and is reported. In the last case b.csv completes through
  // g2 and again through g3, yet appears once, at its first place ahead of report.csv.
  const Case cases[] = {
      {"a download completed into the folder, over a file already there",
       {"begin g1", "done g1 " + report},
       {report}},
      {"one saved into another folder is not this folder's",
       {"begin g1", "done g1 " + path("other/report.csv")},
       {}},
      {"the folder reached by another path is named as the driver names it",
       {"begin g1", "done g1 " + path("alias/report.csv")},
       {report}},
      {"a canceled download, and a completion without a file",
       {"begin g1", "cancel g1", "begin g2", "done g2 -"},
       {}},
      {"the file the listing handed out while its download ran",
       {"begin g1", "listed " + report, "done g1 " + report},
       {}},
      {"a download begun after the listing handed its file out",
       {"listed " + report, "begin g2", "done g2 " + report},
       {report}},
      {"one completed before its begin was heard is taken as handed out",
       {"listed " + report, "done g1 " + report},
       {}},
      {"the same file twice, and two files in completion order",
       {"begin g1", "begin g2", "begin g3", "done g2 " + path("b.csv"), "done g1 " + report,
        "done g3 " + path("b.csv")},
       {path("b.csv"), report}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record for each case, since the scripts reuse ids such as g1.
    DownloadEvents events(dir_.path());
    feed(events, c.script);
    EXPECT_EQ(events.landed(), c.landed);
    // One take per path must empty the record, also for b.csv, which completed twice.
    for (const auto& file : c.landed) events.take(file);
    EXPECT_TRUE(events.landed().empty());
  }
}

TEST_F(DownloadsDir, AClaimedFileTheBrowserSavedAgainIsReturned) {
  put(path("report.csv"), "this run's report");
  // As the path is claimed, the listing alone would pass over it; only the completion event can
  // bring it back.
  claimed_ = {path("report.csv")};
  DownloadEvents events(dir_.path());
  feed(events, {"begin g1", "done g1 " + path("report.csv")});
  auto got = wait_for_new_download(dir_.path(), claimed_, 0ms, &events);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, path("report.csv"));
  // The wait took the file out of the record as it returned it. Otherwise the next call would
  // return the same download again.
  EXPECT_TRUE(events.landed().empty());
  auto again = wait_for_new_download(dir_.path(), claimed_, 250ms, &events);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), nothing_text("250ms"));

  // The browser's file and a new name in the listing are two downloads;
  // the browser's stays to be taken.
  put(path("new.csv"), "x");
  feed(events, {"begin g2", "done g2 " + path("report.csv")});
  // One download comes from the record (report.csv) and one from the listing (new.csv), which
  // makes the two in the message.
  auto two = wait_for_new_download(dir_.path(), claimed_, 1s, &events);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().text(),
            "browser driver failed: wait for download: 2 files landed at once - only one "
            "download was expected");
  // The failed wait changes neither side: the record keeps report.csv and new.csv stays unclaimed.
  EXPECT_EQ(events.landed(), std::vector<std::string>{path("report.csv")});
  EXPECT_FALSE(claimed_.count(path("new.csv")));
}

TEST(WebDownloads, ALinkedFileLandsInThePrivateFolder) {
  // The handler holds this counter by reference, so it is declared before the server and outlives
  // it.
  std::atomic<int> served{0};
  testing::FixtureServer pages([&](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/report.csv") return std::nullopt;
    // The attachment header makes the browser save the reply instead of showing it. The body
    // changes after the first request, so the content tells which download a file holds.
    return test::Reply::make(200, ++served == 1 ? "a,b\n1,2\n" : "a,b\n3,4\n",
                             {{"Content-Disposition", "attachment; filename=\"report.csv\""}},
                             "text/csv");
  });
  auto made = WebAppDriver::create();
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto d = std::move(made).value();

  // Before launch there is no page, and the error says so instead of reporting a timeout.
  auto before = d->wait_for_download(1s);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text(), "browser driver failed: no page open: call launch first");

  ASSERT_TRUE(d->launch(pages.url("/downloads.html"), "", 10s).ok());
  const std::string dir = d->downloads_dir().value();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits; 0700 leaves the folder open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The click returns before the file is saved, so the wait below does the waiting. The closing 0
  // gives the script a plain value to return.
  testing::eval(d->tab().value(), "document.getElementById('report').click(); 0");
  auto got = d->wait_for_download(10s);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, dir + "/report.csv");
  EXPECT_EQ(read_file(*got).value(), "a,b\n1,2\n");

  // The file is claimed: nothing new lands afterwards.
  auto next = d->wait_for_download(300ms);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(
      next.error().text(),
      "browser driver failed: wait for download: no download landed in " + dir + " within 300ms");

  // The same file again is saved over the first and returned once more,
  // once.
  testing::eval(d->tab().value(), "document.getElementById('report').click(); 0");
  auto second = d->wait_for_download(10s);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(read_file(*second).value(), "a,b\n3,4\n");
  auto after = d->wait_for_download(300ms);
  ASSERT_FALSE(after.ok());
  // Both waits used 300ms on the same folder, so the two messages must be equal.
  EXPECT_EQ(after.error().text(), next.error().text());
  // If both saves share one path, the second remove finds nothing and returns false without
  // throwing.
  std::filesystem::remove(*got);
  std::filesystem::remove(*second);
}

// A flow that downloads report.csv into a configured folder, replayed
// twice: the second run's file is already there from the first, and the
// server's report changes between runs. Every run sees its own download
// and captures the file that holds this run's report.
TEST(WebDownloads, ARepeatedDownloadIntoAKeptFolderIsSeenEveryRun) {
  std::atomic<int> served{0};
  testing::FixtureServer pages([&](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/report.csv") return std::nullopt;
    return test::Reply::make(200, "run," + std::to_string(++served) + "\n",
                             {{"Content-Disposition", "attachment; filename=\"report.csv\""}},
                             "text/csv");
  });
  // Declared outside the loop so that the folder and the first run's file are still there for the
  // second run.
  test::TempDir dir;
  const std::string files = dir / "downloads";
  const std::string trace = dir / "export.trace.jsonl";
  // One JSON object per line: the header, which sets the downloads folder, then the click, then
  // the capture. The name "report" in the capture step is what ${captured.report} reads later.
  ASSERT_TRUE(
      atomic_write(
          trace,
          R"({"format":"vornstead-trace","version":1,"trace_id":"7e1d2c3b-4a59-4687-9a8b-0c1d2e3f4a5b","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"export"},"app":{"name":"web","adapter":"web","url":")" +
              pages.url("/downloads.html") +
              R"("},"env":{"os":"linux","resolution":[1280,720]},"browser":{"downloads_dir":")" +
              files + R"("}}
{"id":"s0001","intent":"Click Download the report","action":{"type":"click","params":{}},"selectors":[{"tier":"native_id","provenance":"web","confidence":1.0,"payload":{"css":"#report"}}],"sync":{"pre":[{"kind":"element_exists","timeout_ms":5000}],"post":[]},"artifacts":{}}
{"id":"s0002","intent":"Wait until the download completes as report","action":{"type":"capture_download","params":{"name":"report","timeout_ms":10000}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}}
)")
          .ok());

  evidence::RecordingOptions quiet;
  quiet.detail = evidence::RecordingDetail::Off;
  // Runs count from 1 to match the server's counter, which is raised before use. This holds only
  // while each run requests the report exactly once.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A new driver for each run, so the second cannot lean on what the first one remembered.
    auto d = testing::new_driver();
    ASSERT_TRUE(d);
    const driver::RunContext context;
    auto r = replay::run_trace(replay::RunRequest{.trace_path = Path(trace),
                                                  .driver = *d,
                                                  .context = context,
                                                  .recording = quiet,
                                                  .exports = {{"file", "${captured.report}"}}});
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (const auto& step : r->report.steps)
      EXPECT_EQ(step.status, report::StepStatus::Passed) << step.id << ": " << step.detail.value_or("");
    ASSERT_EQ(r->exports.size(), 1u);
    const std::string& file = r->exports[0].second;
    // Searching backwards from position 0 can match only at the start, so this tests that the path
    // begins with the configured folder. The file's name is left open.
    EXPECT_EQ(file.rfind(files + "/", 0), 0u) << file;
    // In run 2 a file left from run 1 would read "run,1" and fail here.
    EXPECT_EQ(read_file(file).value_or("(unreadable)"), "run," + std::to_string(run) + "\n") << file;
  }
}

}  // namespace
}  // namespace vs::web
