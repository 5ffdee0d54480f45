// The hidden `mcp-stdio` command end to end: the program replays a plan
// over its standard input and output and leaves its output file; a failure
// is "error: …" on standard error with exit status 2.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran stand_in(const std::string& dir, const std::string& mode, const std::string& server, const std::string& input) {
  spit(dir + "/stdin", input);
  std::string cmd = "VORNSTEAD_MCP_DIR='" + dir + "' VORNSTEAD_MCP_MODE=" + mode + " '" + VORNSTEAD_EXE +
                    "' mcp-stdio --server '" + server + "' < '" + dir + "/stdin' > '" + dir + "/stdout' 2> '" +
                    dir + "/stderr'";
  int status = std::system(cmd.c_str());
  return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/stdout"), slurp(dir + "/stderr")};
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

}  // namespace
