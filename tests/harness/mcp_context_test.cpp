// The MCP wiring of a run: the run directory, plan files, HTTP stand-ins and
// the agent's variables; collecting the recorded lanes and checking a
// replay, with their failure texts; names refused before anything is
// written and a failed setup leaving no directory behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/http.h"
#include "harness/mcp_context.h"
#include "mcp_json.h"
#include "commands/test_files.h"
#include "support/fake_mcp_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vs::harness::mcp {
namespace {

flow::McpServerSpec stdio_server(std::string name, std::string command, std::vector<flow::ToolMock> tools = {}) {
  return flow::McpServerSpec{std::move(name), std::move(command), std::nullopt, std::nullopt, std::move(tools)};
}
flow::McpServerSpec http_server(std::string name, std::string url) {
  return flow::McpServerSpec{std::move(name), std::nullopt, std::move(url), std::nullopt, {}};
}

// A transport failure comes back as its message and does not fail the test. The callers here drop
// the result, so a lost request shows only in the later checks on recorded or served calls.
std::string post_json(const std::string& url, const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"content-type", "application/json"}};
  r.body = body;
  r.total_timeout = std::chrono::seconds(20);
  auto a = http::send(r);
  return a.ok() ? a->body : a.error().message;
}

TEST(McpContext, NoServersNoContext) {
  trace::SecretSet secrets;
  auto none = McpContext::setup({}, "record", std::nullopt, secrets);
  ASSERT_TRUE(none.ok());
  // Success with a null pointer, not an error: a caller has to test the pointer before using the
  // context.
  EXPECT_EQ(*none, nullptr);
}

TEST(McpContext, SetupWritesPrivatePlansAndNamesTheVariables) {
  test::TempDir tmp;
  // Set before `setup`, which expands `${...}` references while it writes the plan.
  test::ScopedEnv secret("VS_MCP_TEST_TOKEN", "s3cr3t-token-value");
  trace::SecretSet secrets;
  // The null mock for `live` is left out of the plan's `mocks` below; only `read` appears there.
  std::vector<flow::ToolMock> tools = {{"read", J(R"({"x":1})")}, {"live", J("null")}};
  auto ctx = McpContext::setup({stdio_server("issue-tracker", "srv --token ${VS_MCP_TEST_TOKEN}", tools),
                                stdio_server("my+files", "srv"), http_server("search", "http://127.0.0.1:1/mcp/")},
                               "record", std::nullopt, secrets, std::nullopt, tmp.path());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const std::string dir = (*ctx)->dir();
  // The prefix stops right before the process-wide counter, which `counter` below relies on.
  const std::string prefix = tmp.path() + "/vornstead-mcp-" + std::to_string(::getpid()) + "-";
  // `rfind(prefix, 0)` can match only at position 0, so this is a starts-with test.
  EXPECT_EQ(dir.rfind(prefix, 0), 0u) << dir;
  EXPECT_NE(dir.find("-record-"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Owner-only modes matter because the plan holds the expanded secret in clear text. The mask
  // drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string plan_path = dir + "/issue-tracker.plan.json";
  ASSERT_EQ(::stat(plan_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_text_file(plan_path),
            R"({"mode":"record","command":"srv --token s3cr3t-token-value","mocks":{"read":{"x":1}},"calls":[]})");

  auto vars = (*ctx)->env_vars();
  ASSERT_TRUE(vars.ok());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(vars->at("VORNSTEAD_MCP_DIR"), dir);
  EXPECT_EQ(vars->at("VORNSTEAD_MCP_MODE"), "record");
  EXPECT_EQ(vars->at("VORNSTEAD_MCP_SERVER_ISSUE_TRACKER"), "\"" + self + "\" mcp-stdio --server issue-tracker");
  // The `+` gets the name quoted on the command line; `issue-tracker` above stays bare.
  EXPECT_EQ(vars->at("VORNSTEAD_MCP_SERVER_MY_FILES"), "\"" + self + "\" mcp-stdio --server \"my+files\"");
  EXPECT_EQ(vars->at("VORNSTEAD_MCP_URL_SEARCH").rfind("http://127.0.0.1:", 0), 0u);
  // The directory, the mode and one variable for each of the three servers: an HTTP server gets a
  // URL variable and no command variable.
  EXPECT_EQ(vars->size(), 5u);

  // The next context of the process takes the next counter value.
  auto next = McpContext::setup({stdio_server("x", "srv")}, "replay", std::nullopt, secrets, std::nullopt, tmp.path());
  ASSERT_TRUE(next.ok());
  // `stoul` stops at the first character that is not a digit, so `3-record-...` gives 3.
  auto counter = [&](const std::string& d) { return std::stoul(d.substr(prefix.size())); };
  // Compared relative to the first directory, since other tests in the process may have used up
  // counter values already.
  EXPECT_EQ(counter((*next)->dir()), counter(dir) + 1);
  ctx->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Inside the program the stand-in is the program; inside the Python module
// (a shared object, run by the interpreter) it is the `vornstead` beside it.
TEST(McpContext, StandInExecutable) {
  const std::filesystem::path program = "/usr/bin/python3.11";
  EXPECT_EQ(stand_in_executable(std::nullopt, program), program);
  EXPECT_EQ(stand_in_executable(std::filesystem::path("/opt/py/site/vornstead/_native.abi3.so"), program),
            std::filesystem::path("/opt/py/site/vornstead/vornstead"));
  const std::filesystem::path relative = "pkg/vornstead/_native.abi3.so";
  // A relative module path is made absolute, so the command still works when the agent runs in
  // another working directory.
  EXPECT_EQ(stand_in_executable(relative, program), std::filesystem::current_path() / "pkg/vornstead/vornstead");
}

TEST(McpContext, RefusalsLeaveNothingBehind) {
  test::TempDir tmp;
  trace::SecretSet secrets;
  auto bad =
      McpContext::setup({stdio_server("../x", "srv")}, "record", std::nullopt, secrets, std::nullopt, tmp.path());
  // The name becomes part of a file name in the run directory, so `../x` would lead out of it.
  ASSERT_FALSE(bad.ok());
  // A stdio server's name goes into the agent's command line; an HTTP
  // server's does not.
  auto quoted = McpContext::setup({http_server("my docs", "http://127.0.0.1:1/mcp"), stdio_server("a\"b", "srv")},
                                  "record", std::nullopt, secrets, std::nullopt, tmp.path());
  EXPECT_EQ(quoted.error(),
            "mcp server `a\"b` cannot be handed to the agent as a command line: its name holds a double quote, which "
            "the agent's shell or argument splitter would read; name it with letters, digits, \".\", \"_\" or \"-\"");
  auto missing = McpContext::setup({stdio_server("a", "srv"), stdio_server("b", "srv ${VS_MCP_UNSET_VAR}")},
                                   "replay", std::nullopt, secrets, std::nullopt, tmp.path());
  // Server `a` is valid and comes first; the failure at `b` must also undo whatever was set up for
  // `a`.
  EXPECT_EQ(missing.error(), "secret ${VS_MCP_UNSET_VAR} is not set in the environment");
  // An unset reference in a URL matters only when recording.
  auto url = McpContext::setup({http_server("h", "http://${VS_MCP_UNSET_VAR}/mcp")}, "replay", std::nullopt, secrets,
                                std::nullopt, tmp.path());
  EXPECT_TRUE(url.ok());
  // This setup succeeded and owns a directory, so it has to be released before the root can be
  // expected empty.
  url->reset();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_EQ(env_suffix("db.v2"), "DB_V2");
  // The two bytes of the one non-ASCII character give a single underscore, not two.
  EXPECT_EQ(env_suffix("a-b\xC3\xA9Z9"), "A_B_Z9");
}

// The run folders of engines killed before they could remove them go at
// the next start: the engine gone, its pid now another process's, or (no
// owner file) the pid in the name gone. A live engine's folder, one whose
// named pid runs, a link, another user's folder and other names stay.
TEST(McpContext, RemovesTheRunFoldersOfEnginesThatNoLongerRun) {
  test::TempDir tmp;
  trace::SecretSet secrets;
  // Created before the fixture folders, so its own setup cannot touch them and the explicit call
  // below is what gets tested.
  auto live = McpContext::setup({stdio_server("x", "srv")}, "record", std::nullopt, secrets, std::nullopt, tmp.path());
  ASSERT_TRUE(live.ok()) << live.error();
  const std::string self = std::to_string(::getpid());
  EXPECT_EQ(test::slurp((*live)->dir() + "/.owner").rfind(self + " ", 0), 0u);
  const pid_t ended = ::fork();
  // `_exit` skips the exit handlers and stream flushing the child inherited from the test program.
  // The parent then reaps it, because an unreaped child would still hold its pid.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const std::string gone = std::to_string(ended);

  // The plan file makes the folder non-empty, so removal has to be recursive. Without `owner` no
  // `.owner` file is written, and only the pid in the folder's name is left to go by.
  auto folder = [&](const std::string& at, const std::optional<std::string>& owner) {
    std::filesystem::create_directories(at);
    test::write_file(at + "/x.plan.json", R"({"command":"srv --token t0k"})");
    if (owner) test::write_file(at + "/.owner", *owner);
  };
  // `bbbbbb` goes although its pid is running, because the second number in `.owner` does not fit
  // this process; `dddddd` has no such file, so the running pid in its name keeps it. `eeeeee` has
  // a dead owner but the wrong prefix.
  struct Case {
    std::string name;
    std::optional<std::string> owner;
    bool removed;
  } cases[] = {
      {"vornstead-mcp-" + gone + "-1-record-aaaaaa", gone + " 4242\n", true},
      {"vornstead-mcp-" + self + "-7-record-bbbbbb", self + " 1\n", true},
      {"vornstead-mcp-" + gone + "-2-replay-cccccc", std::nullopt, true},
      {"vornstead-mcp-" + self + "-8-replay-dddddd", std::nullopt, false},
      {"other-mcp-" + gone + "-1-record-eeeeee", gone + " 4242\n", false},
  };
  for (const Case& c : cases) folder(tmp.path() + "/" + c.name, c.owner);
  // A link to a folder of a gone engine is not followed.
  const std::string target = tmp.path() + "/target";
  // The target's own name lacks the prefix, so it could be deleted only by following the link.
  folder(target, gone + " 4242\n");
  const std::string link = tmp.path() + "/vornstead-mcp-" + gone + "-3-record-ffffff";
  std::filesystem::create_directory_symlink(target, link);
  // Another user's folder is theirs to remove (needs root to make here).
  const std::string foreign = tmp.path() + "/vornstead-mcp-" + gone + "-4-record-gggggg";
  if (::geteuid() == 0) {
    folder(foreign, gone + " 4242\n");
    // Root could still delete the folder after this, so its survival shows that ownership is
    // checked, not that a deletion was denied.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  remove_orphaned_run_dirs(tmp.path());
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(tmp.path() + "/" + c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::exists((*live)->dir() + "/x.plan.json"));
  // `is_symlink` looks at the link itself, where `exists` would follow it to the target.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(target + "/x.plan.json"));
  if (::geteuid() == 0) {
    EXPECT_TRUE(std::filesystem::exists(foreign + "/x.plan.json"));
  }
}

TEST(McpContext, StdioOutputsDecideTheRecordingAndTheReplay) {
  test::TempDir tmp;
  trace::SecretSet secrets;
  std::vector<flow::McpServerSpec> servers = {stdio_server("files", "srv", {{"read", J(R"("ok")")}})};
  auto ctx = McpContext::setup(servers, "record", std::nullopt, secrets, std::nullopt, tmp.path());
  ASSERT_TRUE(ctx.ok());
  McpContext& c = **ctx;
  // The first collection below expects no output file, so a short wait keeps it from holding up
  // the test.
  c.set_out_wait(std::chrono::milliseconds(100));
  const std::string out = c.dir() + "/files.out.json";
  EXPECT_EQ(c.collect_record(servers).error().rfind(
                "no recording appeared for the MCP server `files`: vornstead's stand-in wrote nothing to " + out +
                    ".\nMost likely its config still points at the real server, so the stand-in never ran (point it "
                    "at ${VORNSTEAD_MCP_SERVER_FILES}).",
                0),
            0u);
  // The output file is read afresh on each call, so one context can be taken through every outcome
  // by replacing the file.
  ASSERT_TRUE(atomic_write(out, R"({"error":"boom"})").ok());
  EXPECT_EQ(c.collect_record(servers).error(), "recording the MCP server `files` failed: boom");
  ASSERT_TRUE(atomic_write(out, "{}").ok());
  EXPECT_EQ(c.collect_record(servers).error().rfind("vornstead's MCP stand-in for `files` ran and wrote " + out +
                                                        ", but captured no calls",
                                                    0),
            0u);
  ASSERT_TRUE(atomic_write(out, R"({"calls":[{"method":"initialize","params":null,"result":{}},)"
                                R"({"method":"ping","params":null,"result":{}}]})")
                  .ok());
  auto lanes = c.collect_record(servers);
  ASSERT_TRUE(lanes.ok()) << lanes.error();
  ASSERT_EQ(lanes->at("files").calls.size(), 2u);
  // The output file above holds no mocks; they reach the lane from the server's spec.
  EXPECT_EQ(lanes->at("files").mocks.at("read"), J(R"("ok")"));

  // Replay verdicts over the same lanes.
  ASSERT_TRUE(atomic_write(out, R"({"served":1})").ok());
  EXPECT_EQ(*c.check_replay(*lanes), "the agent made 1 MCP calls to `files`, the recording has 2");
  // The divergence is reported ahead of the call count, though 0 served of 2 would fail as well.
  // Its index counts from 0 and the text from 1, so index 0 reads as call 1.
  ASSERT_TRUE(atomic_write(out, R"({"served":0,"divergence":{"index":0,"detail":"d"}})").ok());
  EXPECT_EQ(*c.check_replay(*lanes), "the MCP server `files` diverged at call 1: d");
  ASSERT_TRUE(atomic_write(out, R"({"served":2})").ok());
  EXPECT_EQ(c.check_replay(*lanes), std::nullopt);
}

TEST(McpContext, HttpServersRecordAndReplayThroughTheirStandIns) {
  test::TempDir tmp;
  test::FakeMcpHttp real;
  trace::SecretSet secrets;
  std::vector<flow::McpServerSpec> servers = {http_server("search", real.url())};
  // Declared outside the block because the lanes must outlive the recording context, which is gone
  // before the replay starts.
  std::map<std::string, McpServerTrace> lanes;
  {
    auto ctx = McpContext::setup(servers, "record", std::nullopt, secrets, std::nullopt, tmp.path());
    ASSERT_TRUE(ctx.ok());
    // Collecting before any contact fails but spoils nothing: the same context collects
    // successfully after the two posts.
    EXPECT_EQ((*ctx)->collect_record(servers).error(),
              "the agent never contacted vornstead's MCP listener for `search`; its config still points at the real "
              "server (point it at ${VORNSTEAD_MCP_URL_SEARCH})");
    const std::string url = (*ctx)->env_vars()->at("VORNSTEAD_MCP_URL_SEARCH");
    post_json(url, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"v1"}})");
    post_json(url, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
    auto got = (*ctx)->collect_record(servers);
    ASSERT_TRUE(got.ok()) << got.error();
    lanes = *got;
  }
  EXPECT_EQ(lanes.at("search").calls.size(), 2u);
  // Both events are the progress notifications the fake server sends with its `echo` answer.
  EXPECT_EQ(lanes.at("search").events.size(), 2u);

  auto ctx = McpContext::setup(servers, "replay", lanes, secrets, std::nullopt, tmp.path());
  ASSERT_TRUE(ctx.ok());
  const std::string url = (*ctx)->env_vars()->at("VORNSTEAD_MCP_URL_SEARCH");
  post_json(url, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"v1"}})");
  // The check can be repeated as the conversation goes on: short by one call here, complete after
  // the next post.
  EXPECT_EQ(*(*ctx)->check_replay(lanes), "the agent made 1 MCP calls to `search`, the recording has 2");
  post_json(url, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ((*ctx)->check_replay(lanes), std::nullopt);
  // Both recorded calls are already served, so this third one has nothing to match and turns the
  // passing verdict into a divergence at index 2, shown as call 3.
  post_json(url, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(*(*ctx)->check_replay(lanes),
            "the MCP server `search` diverged at call 3: the agent made more MCP calls than the recording has (2 "
            "recorded)");
}

}  // namespace
}  // namespace vs::harness::mcp
