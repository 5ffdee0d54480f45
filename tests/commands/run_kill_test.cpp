// `vornstead run` killed with SIGKILL at random moments while it replays a
// flow and writes its report files and its run record: whatever it leaves
// behind is absent or whole, never part of a file, and the run record store
// never takes a leftover temporary file (or a folder without its record) for
// a record.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "report/report.h"
#include "report/run_record.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "test_files.h"

extern char** environ;

namespace vs::commands {
namespace {

using Clock = std::chrono::steady_clock;
using test::entries;

// The order service of the example flow.
test::Reply one_order_service(const test::RecordedRequest& req) {
  if (req.target == "/health") return test::Reply::make(200, R"({"status":"ok","version":"1.4.2"})");
  if (req.target == "/orders") return test::Reply::make(200, R"({"orders":[{"id":"A-17","status":"open"}]})");
  if (req.target == "/orders/A-17") return test::Reply::make(200, R"({"id":"A-17","status":"open"})");
  return test::Reply::make(404, R"({"error":"not found"})");
}

// Starts `vornstead run` on the example flow in `dir`, its output thrown
// away; returns the pid, or -1.
pid_t start_run(const std::string& dir, const std::string& url) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::string exe = VORNSTEAD_EXE;
  std::vector<std::string> args{exe, "run", "health.flow.yaml", "--var", "HEALTH_URL=" + url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for the process; its exit code, or -1 when a signal ended it.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What the runs folder held after one kill.
struct Left {
  size_t temporaries = 0;  // temporary files the kill left behind
  size_t partial = 0;      // run and record folders without all their files
};

// A temporary file of an atomic write, by its name: ".<file name>.<pid>.<salt>.tmp".
bool is_temporary(const std::string& name) { return name.size() > 5 && name[0] == '.' && ends_with(name, ".tmp"); }

// Checks the files of a run or record folder (and of the folders in it):
// every report file, record, frame and recording is whole, and anything
// else is a temporary file by its name. Returns the names directly in it.
std::vector<std::string> check_folder(const std::string& path, Left& left) {
  const std::vector<std::string> names = entries(path);
  for (const std::string& name : names) {
    const std::string file = path + "/" + name;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot stat " << file;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      check_folder(file, left);
      continue;
    }
    const std::string text = test::slurp(file);
    if (name == "result.json") {
      EXPECT_TRUE(report::RunReport::from_json_text(text).ok()) << file << "\n" << text;
    } else if (name == "report.html") {
      EXPECT_TRUE(ends_with(text, "</html>\n")) << file << "\n" << text;
    } else if (name == "junit.xml") {
      EXPECT_TRUE(text.rfind("<?xml", 0) == 0 && ends_with(text, "</testsuites>\n")) << file << "\n" << text;
    } else if (name == "report.json") {
      EXPECT_TRUE(report::RunRecord::load_file(Path(file)).ok()) << file << "\n" << text;
    } else if (ends_with(name, ".png")) {
      EXPECT_TRUE(ends_with(text, std::string("IEND\xAE\x42\x60\x82", 8))) << file;
    } else if (ends_with(name, ".gif")) {
      EXPECT_TRUE(text.rfind("GIF89a", 0) == 0 && ends_with(text, ";")) << file;
    } else {
      EXPECT_TRUE(is_temporary(name)) << "unexpected file " << file;
      ++left.temporaries;
    }
  }
  return names;
}

// Checks everything below `root`/.vornstead/runs (check_folder), and that
// the record store lists exactly the folders that hold a record.
Left check_runs(const std::string& root) {
  Left left;
  const std::string runs = root + "/.vornstead/runs";
  std::set<std::string> with_record;
  for (const std::string& folder : entries(runs)) {
    const std::vector<std::string> names = check_folder(runs + "/" + folder, left);
    auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (has("report.json")) {
      with_record.insert(folder);
    } else if (!(has("result.json") && has("report.html") && has("junit.xml"))) {
      ++left.partial;
    }
  }
  auto ids = report::record_run_ids(Path(root));
  EXPECT_TRUE(ids.ok());
  if (ids) {
    EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), with_record);
  }
  auto latest = report::RunRecord::latest(Path(root));
  EXPECT_TRUE(latest.ok()) << (latest ? "" : latest.error().text);
  if (latest) {
    EXPECT_EQ(latest->has_value(), !with_record.empty());
  }
  return left;
}

TEST(RunKilled, LeavesOnlyWholeReportsAndRecords) {
  test::HttpServer server(one_order_service);
  test::TempDir dir;
  const std::string examples = std::string(VS_FIXTURES) + "/../../examples/";
  test::write_file(dir / "health.flow.yaml", test::slurp(examples + "health.flow.yaml"));
  test::write_file(dir / "health.trace.jsonl", test::slurp(examples + "health.trace.jsonl"));

  // One run to its end gives the time a run takes here.
  const auto t0 = Clock::now();
  pid_t pid = start_run(dir.path(), server.url(""));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(reap(pid), 0);
  const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", a whole run " + std::to_string(run_time.count()) + " us");
  std::mt19937 rng(seed);
  // Kills spread over the later four fifths of a run, where it replays and
  // writes, and a little beyond.
  std::uniform_int_distribution<int64_t> when(run_time.count() / 5, run_time.count() * 11 / 10);
  Left last;
  for (int i = 0; i < 36; ++i) {
    pid = start_run(dir.path(), server.url(""));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    kill(pid, SIGKILL);
    reap(pid);
    const Left left = check_runs(dir.path());
    last = left;
    if (HasFailure()) break;
  }
  std::printf("after the kills: %zu temporary file(s) left, %zu folder(s) without all their files\n",
              last.temporaries, last.partial);

  // A run after the kills ends normally, and the store keeps its bound.
  pid = start_run(dir.path(), server.url(""));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(reap(pid), 0);
  check_runs(dir.path());
  auto ids = report::record_run_ids(Path(dir.path()));
  ASSERT_TRUE(ids.ok());
  EXPECT_LE(ids->size(), report::kKeptRunRecords);
}

}  // namespace
}  // namespace vs::commands
