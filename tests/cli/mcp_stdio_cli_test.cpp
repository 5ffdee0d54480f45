// The hidden `mcp-stdio` command end to end: the program replays a plan
// over its standard input and output and leaves its output file; a failure
// is "error: …" on standard error with exit status 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "harness/mcp_context.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace {

using vs::test::slurp;

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using vs::test::Ran;

Ran stand_in(const std::string& dir, const std::string& mode, const std::string& server, const std::string& input) {
  return vs::test::run_program(VORNSTEAD_EXE, {"mcp-stdio", "--server", server},
                               {.env = {"VORNSTEAD_MCP_DIR=" + dir, "VORNSTEAD_MCP_MODE=" + mode}, .input = input});
}

TEST(McpStdioCli, ReplaysThePlanAndWritesTheOutputFile) {
  vs::test::TempDir dir;
  spit(dir.path() + "/files.plan.json",
       R"({"mode":"replay","command":"","mocks":{},"calls":[{"method":"tools/list","params":null,"result":{"tools":[]}}]})");
  Ran r = stand_in(dir.path(), "replay", "files", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[]}}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(dir.path() + "/files.out.json"), R"({"served":1})");
}

TEST(McpStdioCli, RefusesABadServerNameBeforeWritingAnything) {
  vs::test::TempDir dir;
  std::string inner = dir.path() + "/run";
  ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
  spit(dir.path() + "/x.plan.json", R"({"mode":"replay"})");
  Ran r = stand_in(inner, "replay", "../x", "");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("error: the MCP server name `../x`", 0), 0u) << r.err;
  EXPECT_EQ(slurp(dir.path() + "/x.out.json"), "");
  EXPECT_EQ(r.out, "");
}

// The wiring end to end: the agent's variables start the program as the
// stand-in, which records through the fake stdio server; the collected lane
// then replays through a fresh context.
TEST(McpStdioCli, WiredRecordingReplays) {
  vs::test::TempDir tmp;
  using namespace vs::harness::mcp;
  std::vector<vs::flow::McpServerSpec> servers = {
      {"files", "python3 \"" + vs::test::fixtures_dir() + "/../support/fake_mcp_stdio.py\"", std::nullopt,
       std::nullopt, {{"mocked", vs::json::Value("ok")}}}};
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"v1\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"mocked\"}}\n";
  auto agent = [&](const McpContext& ctx) {
    auto vars = ctx.env_vars();
    EXPECT_TRUE(vars.ok());
    // The agent starts the stand-in by its command line, through the shell.
    Ran r = vs::test::run_program("/bin/sh", {"-c", vars->at("VORNSTEAD_MCP_SERVER_FILES")},
                                  {.env = {"VORNSTEAD_MCP_DIR=" + vars->at("VORNSTEAD_MCP_DIR"),
                                           "VORNSTEAD_MCP_MODE=" + vars->at("VORNSTEAD_MCP_MODE")},
                                   .input = input});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  vs::trace::SecretSet secrets;
  std::map<std::string, vs::harness::McpServerTrace> lanes;
  {
    auto ctx = McpContext::setup(servers, "record", std::nullopt, secrets, VORNSTEAD_EXE, tmp.path());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    std::string said = agent(**ctx);
    EXPECT_NE(said.find("{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"ok\",\"type\":\"text\"}],"
                        "\"isError\":false}}\n"),
              std::string::npos)
        << said;
    auto got = (*ctx)->collect_record(servers);
    ASSERT_TRUE(got.ok()) << got.error();
    lanes = *got;
  }
  ASSERT_EQ(lanes.at("files").calls.size(), 2u);
  auto ctx = McpContext::setup(servers, "replay", lanes, secrets, VORNSTEAD_EXE, tmp.path());
  ASSERT_TRUE(ctx.ok());
  std::string said = agent(**ctx);
  EXPECT_NE(said.find("\"result\":{\"protocolVersion\":\"v1\""), std::string::npos) << said;
  EXPECT_EQ((*ctx)->check_replay(lanes), std::nullopt);
}

}  // namespace
