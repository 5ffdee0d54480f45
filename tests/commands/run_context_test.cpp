// The run context read at the command boundary: browser settings from the
// environment as it stands after the values are placed, and business values
// read without touching the environment.
#include "commands/context_from_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "commands/values.h"
#include "test_files.h"

namespace vs::commands {
namespace {

using test::fresh_dir;
using test::write_file;

TEST(BrowserSettings, ReadFromTheEnvironmentAtTheBoundary) {
  EnvSaver env;
  for (const char* v : {"VORNSTEAD_HEADED", "VORNSTEAD_KEEP_BROWSER_OPEN", "VORNSTEAD_NO_SHARED_BROWSER", "CHROME"})
    env.unset(v);
  env.set("PATH", "/opt/a:/opt/b");
  env.set("TMPDIR", "/var/tmp/vs");
  driver::BrowserSettings s = read_browser_settings();
  EXPECT_FALSE(s.headed);
  EXPECT_FALSE(s.keep_open);
  EXPECT_FALSE(s.private_browser);
  EXPECT_EQ(s.chrome, std::nullopt);
  EXPECT_EQ(s.search_path, "/opt/a:/opt/b");
  EXPECT_EQ(s.temp_dir, "/var/tmp/vs");

  // Keeping the browser open asks for a visible one as well.
  env.set("VORNSTEAD_KEEP_BROWSER_OPEN", "1");
  s = read_browser_settings();
  EXPECT_TRUE(s.headed);
  EXPECT_TRUE(s.keep_open);
  env.unset("VORNSTEAD_KEEP_BROWSER_OPEN");

  // Set counts, whatever the value: the empty one included.
  env.set("VORNSTEAD_HEADED", "");
  env.set("VORNSTEAD_NO_SHARED_BROWSER", "");
  env.set("CHROME", "/opt/chromium/chrome");
  s = read_browser_settings();
  EXPECT_TRUE(s.headed);
  EXPECT_FALSE(s.keep_open);
  EXPECT_TRUE(s.private_browser);
  EXPECT_EQ(s.chrome, "/opt/chromium/chrome");

  // A value that is not UTF-8 reads as unset; a relative TMPDIR is not used.
  env.set("CHROME", "/opt/\xff");
  env.set("TMPDIR", "tmp");
  s = read_browser_settings();
  EXPECT_EQ(s.chrome, std::nullopt);
  EXPECT_EQ(s.temp_dir, std::nullopt);
}

// The MCP stand-in executable is read with the browser settings: set and
// not blank, else none (the engine finds its own).
TEST(McpStandIn, ReadFromTheEnvironmentAtTheBoundary) {
  EnvSaver env;
  for (const char* blank : {"", "   "}) {
    env.set("VORNSTEAD_MCP_EXE", blank);
    EXPECT_EQ(read_mcp_exe(), std::nullopt) << "[" << blank << "]";
  }
  env.unset("VORNSTEAD_MCP_EXE");
  driver::RunContext context;
  read_settings(context);
  EXPECT_EQ(context.mcp_exe, std::nullopt);
  env.set("VORNSTEAD_MCP_EXE", "/opt/vs/vornstead");
  env.set("CHROME", "/opt/chromium/chrome");
  read_settings(context);
  EXPECT_EQ(context.mcp_exe, "/opt/vs/vornstead");
  EXPECT_EQ(context.browser.chrome, "/opt/chromium/chrome");
}

// The temporary directory, an agent recording's real model and the
// recorder's settings are read at the boundary too; what the lower layers
// get is what was read then, whatever the environment holds afterwards.
TEST(RunSettings, TemporaryDirectoryAgentUpstreamAndRecorderSettings) {
  EnvSaver env;
  for (const char* v : {"VORNSTEAD_AGENT_UPSTREAM", "OPENAI_BASE_URL", "VORNSTEAD_AGENT_KEY", "ANTHROPIC_API_KEY",
                        "OPENAI_API_KEY", "VORNSTEAD_MCP_EXE"})
    env.unset(v);
  env.set("TMPDIR", "rel/tmp");
  env.set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  env.set("OPENAI_API_KEY", " sk-9 ");
  env.set("VORNSTEAD_PROGRESS", "1");
  env.set("VORNSTEAD_STEP_TIMEOUT_MS", "+250");
  driver::RunContext context;
  read_settings(context);
  const recorder::RecordSetup setup = read_record_setup();
  env.set("TMPDIR", "/elsewhere");
  env.unset("OPENAI_BASE_URL");
  env.unset("VORNSTEAD_PROGRESS");

  // A relative TMPDIR still names the scratch folders; a browser takes only
  // an absolute one.
  EXPECT_EQ(context.temp_root, "rel/tmp");
  EXPECT_EQ(context.browser.temp_dir, std::nullopt);
  const agentflow::AgentSettings agent = agent_settings(context);
  EXPECT_EQ(agent.temp_root, "rel/tmp");
  EXPECT_EQ(agent.upstream, "http://127.0.0.1:9/v1");
  EXPECT_EQ(agent.upstream_auth, "Bearer sk-9");
  EXPECT_EQ(agent.mcp_exe, std::nullopt);
  EXPECT_TRUE(setup.settings.progress);
  EXPECT_EQ(setup.settings.step_timeout_ms, 250u);

  env.set("TMPDIR", "");
  read_settings(context);
  EXPECT_EQ(context.temp_root, std::nullopt);
  EXPECT_EQ(context.agent_upstream, std::nullopt);
  EXPECT_FALSE(read_record_setup().settings.progress);
}

TEST(BusinessValues, AreReadWithoutTouchingTheEnvironmentThenPlacedAndPutBack) {
  std::string dir = fresh_dir("context");
  write_file(dir + "/order.values.yaml", "VS_RC_QTY: 3\nVS_RC_USER: from-file\n");
  EnvSaver outer;
  outer.unset("VS_RC_QTY");
  outer.set("VS_RC_USER", "before");
  ValuesArgs args;
  args.var = {"VS_RC_USER=from-var"};
  auto read = read_values(Path(dir + "/order.flow.yaml"), args);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].name, "VS_RC_QTY");
  EXPECT_EQ((*read)[0].value, "3");
  EXPECT_EQ((*read)[0].file, dir + "/order.values.yaml");
  EXPECT_EQ((*read)[2].value, "from-var");
  EXPECT_EQ((*read)[2].file, std::nullopt);
  // Reading placed nothing.
  EXPECT_EQ(env_get("VS_RC_QTY"), std::nullopt);
  EXPECT_EQ(env_get("VS_RC_USER"), "before");
  {
    auto overlay = place_values(*read);
    ASSERT_TRUE(overlay.ok()) << overlay.error();
    EXPECT_EQ(env_get("VS_RC_QTY"), "3");
    EXPECT_EQ(env_get("VS_RC_USER"), "from-var");
  }
  EXPECT_EQ(env_get("VS_RC_QTY"), std::nullopt);
  EXPECT_EQ(env_get("VS_RC_USER"), "before");
}

}  // namespace
}  // namespace vs::commands
