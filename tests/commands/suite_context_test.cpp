// The suite context: finding the governing suite.yaml, `env_from`, the
// suite `env`, the minimum version and the hooks, with real shells.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/env.h"
#include "commands/prepare.h"
#include "commands/suite_context.h"
#include "test_files.h"
#include "trace/leak_scan.h"

namespace vs::commands {
namespace {

using test::fresh_dir;
using test::write_file;

// A suite directory holding `manifest` and the path of a spec inside it.
std::string suite_with(const std::string& manifest) {
  std::string dir = fresh_dir("suite");
  write_file(dir + "/suite.yaml", manifest);
  return dir;
}

// A name is accepted by the ASCII rule the error messages quote, `[A-Za-z_][A-Za-z0-9_]*`, applied
// to the whole string: a lone underscore passes, while an empty name, a leading digit or a space
// fails. The bytes C3 89 are one accented letter in UTF-8 and are refused, so letters outside
// ASCII do not count.
TEST(SuiteContext, ValidEnvName) {
  for (auto name : {"_", "A1_b", "abc", "Z"}) EXPECT_TRUE(valid_env_name(name)) << name;
  for (auto name : {"", "1A", "A-B", "\xc3\x89", "A B", "A="}) EXPECT_FALSE(valid_env_name(name)) << name;
}

// Having no suite is a success that holds an empty optional, kept apart from an error, so callers
// must check ok() first and has_value() second. The "using suite context" notice must not appear
// either.
TEST(SuiteContext, NoSuiteMeansNoContextAndNoOutput) {
  trace::SecretSet secrets;
  std::string dir = fresh_dir("nosuite");
  testing::internal::CaptureStderr();
  auto ctx = apply_suite_context(Path(dir + "/a.flow.yaml"), secrets);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_FALSE(ctx->has_value());
}

TEST(SuiteContext, EnvFromLinesAreParsedAndSet) {
  trace::SecretSet secrets;
  EnvSaver restore;
  // The names are cleared first so that a value inherited from the caller's environment cannot
  // satisfy the checks below.
  for (auto n : {"VS_EF_A", "VS_EF_B", "VS_EF_C", "VS_EF_D", "VS_EF_CR"}) restore.unset(n);
  // The text is unescaped twice: C++ turns `\\n` into `\n`, and the double-quoted YAML scalar
  // turns that into a real line break, so printf receives actual newlines and one carriage return.
  std::string dir = suite_with(
      "env_from: \"printf 'VS_EF_A=1\\n\\n# note\\nVS_EF_B = two\\nVS_EF_C=\\nVS_EF_D=x=y\\nVS_EF_CR=1\\r\\n'\"\n");
  testing::internal::CaptureStderr();
  // The spec sits one folder below suite.yaml, so the manifest has to be found in a parent
  // directory. Neither the flows folder nor the spec is created; the path alone is enough for the
  // search.
  auto ctx = apply_suite_context(Path(dir + "/flows/a.flow.yaml"), secrets);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "using suite context from " + dir + "/suite.yaml\n");
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  ASSERT_TRUE(ctx->has_value());
  // Blank lines and `#` lines are skipped. A line is split at its first `=`, the name is trimmed
  // but the value is not, and a trailing carriage return is dropped: `VS_EF_B = two` gives " two",
  // and `VS_EF_D=x=y` gives "x=y".
  EXPECT_EQ(env_get("VS_EF_A"), "1");
  EXPECT_EQ(env_get("VS_EF_B"), " two");
  EXPECT_EQ(env_get("VS_EF_C"), "");
  EXPECT_EQ(env_get("VS_EF_D"), "x=y");
  EXPECT_EQ(env_get("VS_EF_CR"), "1");
}

TEST(SuiteContext, EnvFromFailuresSetNothing) {
  trace::SecretSet secrets;
  struct Case {
    std::string command;
    std::string error;
    std::string echoed;
  };
  const Case cases[] = {
      {"printf 'VS_EF_GOOD=1\\nexport A=1\\n'",
       "env_from output line 2 has invalid name 'export A' (must match [A-Za-z_][A-Za-z0-9_]*)", ""},
      {"printf '\\n\\nNO_EQUALS\\n'", "env_from output line 3 is not NAME=VALUE", ""},
      {"echo VS_EF_GOOD=1; echo boom >&2; exit 3", "env_from command exited with 3: boom", "boom\n"},
      {"echo VS_EF_GOOD=1; printf '  \\n' >&2; kill -9 $$", "env_from command exited with -1: ", ""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case starts from an unset VS_EF_GOOD, whatever the
    // case before it did.
    EnvSaver restore;
    restore.unset("VS_EF_GOOD");
    std::string dir = suite_with("env_from: \"" + c.command + "\"\n");
    testing::internal::CaptureStderr();
    auto ctx = apply_suite_context(Path(dir + "/a.flow.yaml"), secrets);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ctx.ok()) << c.command;
    EXPECT_EQ(ctx.error(), c.error);
    EXPECT_EQ(err, "using suite context from " + dir + "/suite.yaml\n" + c.echoed);
    // Three of the commands print a valid VS_EF_GOOD line before they fail. It must stay unset,
    // which means the exit status and every line are checked before the first variable is set.
    EXPECT_EQ(env_get("VS_EF_GOOD"), std::nullopt) << c.command;
  }
}

TEST(SuiteContext, SuiteEnvResolvesAgainstEnvFromAndWarnsOnMissingReferences) {
  trace::SecretSet secrets;
  EnvSaver restore;
  restore.unset("VS_SE_SEEN");
  restore.unset("VS_SE_HOST");
  restore.unset("VS_SE_URL");
  restore.unset("VS_SE_MISSING_HOST");
  // An earlier value is planted to show that an entry whose reference cannot be resolved leaves
  // the variable as it was, neither clearing it nor storing a half-expanded URL.
  restore.set("VS_SE_BROKEN", "previous");
  std::string dir = suite_with(
      "env_from: 'echo VS_SE_SEEN=${VS_SE_URL:-absent}; echo VS_SE_HOST=h1'\n"
      "env:\n"
      "  VS_SE_URL: http://${VS_SE_HOST}/x\n"
      "  VS_SE_BROKEN: http://${VS_SE_MISSING_HOST}/\n");
  testing::internal::CaptureStderr();
  auto ctx = apply_suite_context(Path(dir + "/a.flow.yaml"), secrets);
  std::string err = testing::internal::GetCapturedStderr();
  // An unresolved reference in the suite env is only a warning, unlike a failing env_from command,
  // because flows that do not use the variable can still run.
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  // The command ran before the suite env was set, without the entry that
  // depends on its own output.
  EXPECT_EQ(env_get("VS_SE_SEEN"), "absent");
  EXPECT_EQ(env_get("VS_SE_URL"), "http://h1/x");
  EXPECT_EQ(env_get("VS_SE_BROKEN"), "previous");
  EXPECT_EQ(err, "using suite context from " + dir +
                     "/suite.yaml\n"
                     "warning: suite env `VS_SE_BROKEN` not set \u2014 secret ${VS_SE_MISSING_HOST} is not set in the "
                     "environment; flows that reference ${VS_SE_BROKEN} will fail when they use it\n");
}

TEST(SuiteContext, MinimumVersionAboveTheEngineFails) {
  trace::SecretSet secrets;
  std::string dir = suite_with("min_version: 99.0.0\n");
  testing::internal::CaptureStderr();
  auto ctx = apply_suite_context(Path(dir + "/a.flow.yaml"), secrets);
  // The text is discarded, but the call is needed: it ends the capture before an ASSERT can leave
  // the test, and GoogleTest allows only one stderr capture at a time.
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ctx.ok());
  EXPECT_NE(ctx.error().find("99.0.0"), std::string::npos) << ctx.error();
}

TEST(SuiteContext, HooksSeeTheSpecAndReportTheirExit) {
  // The hook's shell gets the spec path in VORNSTEAD_SPEC exactly as the caller gave it, still
  // relative. The last argument only labels the error message here.
  EXPECT_TRUE(run_hook("test \"$VORNSTEAD_SPEC\" = flows/a.flow.yaml", Path("flows/a.flow.yaml"), "before_each").ok());
  auto failed = run_hook("exit 2", Path("flows/a.flow.yaml"), "before_each");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "before_each hook exited with 2 for flows/a.flow.yaml");
  // As with env_from, a hook killed by a signal has no exit code of its own and is reported as -1.
  auto killed = run_hook("kill -9 $$", Path("b.flow.yaml"), "after_each");
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error(), "after_each hook exited with -1 for b.flow.yaml");
}

}  // namespace
}  // namespace vs::commands

namespace vs::commands {
namespace {

TEST(PreparedSpec, BrowserInheritanceAndIdentitySessions) {
  std::string dir = suite_with("browser:\n  user_agent: suite-agent\n");
  write_file(dir + "/plain.flow.yaml", "name: plain\napp: web\nurl: http://h/\nsteps: [open]\n");
  write_file(dir + "/own.flow.yaml",
             "name: own\napp: web\nurl: http://h/\nbrowser: {user_agent: own-agent}\nsteps: [open]\n");
  // The suite manifest above declares no identities, so this session name has nothing to refer to
  // and the load must fail.
  write_file(dir + "/named.flow.yaml", "name: named\napp: web\nurl: http://h/\nsession: admin\nsteps: [open]\n");
  // The file is picked up by its name alone: named.flow.yaml is paired with named.values.yaml in
  // the same folder.
  write_file(dir + "/named.values.yaml", "VS_PREP_VALUE: set\n");
  testing::internal::CaptureStderr();
  // Each load gets its own context, so the single value counted at the end can only come from the
  // named spec.
  driver::RunContext plain_context, own_context, named_context;
  auto plain = load_prepared_spec(Path(dir + "/plain.flow.yaml"), {}, plain_context);
  auto own = load_prepared_spec(Path(dir + "/own.flow.yaml"), {}, own_context);
  auto named = load_prepared_spec(Path(dir + "/named.flow.yaml"), {}, named_context);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->spec.browser->user_agent, "suite-agent");
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(own->spec.browser->user_agent, "own-agent");
  ASSERT_FALSE(named.ok());
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // rest of the message free.
  EXPECT_EQ(named.error().rfind("`session: admin` names an identity the suite does not declare", 0), 0u)
      << named.error();
  // The values applied for the command are gone when the error is reported;
  // the command's context holds what was read.
  EXPECT_EQ(env_get("VS_PREP_VALUE"), std::nullopt);
  ASSERT_EQ(named_context.values.size(), 1u);
  EXPECT_EQ(named_context.values[0].name, "VS_PREP_VALUE");
  EXPECT_EQ(named_context.values[0].value, "set");
}

}  // namespace
}  // namespace vs::commands
