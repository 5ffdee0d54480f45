// Business-data values: the values file's typing and refusals, `--var`,
// their precedence, and the restoring of the environment.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "commands/values.h"
#include "test_files.h"

namespace vs::commands {
namespace {

using test::fresh_dir;
using test::write_file;

TEST(Values, FileValuesBecomeEnvironmentTextAndAreRestored) {
  std::string dir = fresh_dir("values");
  // Unquoted scalars are typed before they become text, so 2.50 is set as "2.5", while 1.0 keeps
  // its decimal and does not become "1". Quoting preserves the characters, which is how "007"
  // keeps its zeros.
  write_file(dir + "/order.values.yaml",
             "EXPRESS: true\nQUANTITY: 3\nDELTA: -4\nPRICE: 2.50\nRATE: 1.0\nHUGE: .inf\nNAME: 'alice'\n"
             "CODE: \"007\"\nVORNSTEAD_SQL_orders: postgres://localhost/orders\n");
  EnvSaver outer;
  outer.set("QUANTITY", "before");
  outer.unset("EXPRESS");
  {
    // The overlay owns the changes: the variables hold only while it lives, and the closing brace
    // of this block puts the old environment back. A caller must keep it until the values are no
    // longer needed.
    auto overlay = apply_values_context(Path(dir + "/order.flow.yaml"), {});
    ASSERT_TRUE(overlay.ok()) << overlay.error();
    EXPECT_EQ(env_get("EXPRESS"), "true");
    EXPECT_EQ(env_get("QUANTITY"), "3");
    EXPECT_EQ(env_get("DELTA"), "-4");
    EXPECT_EQ(env_get("PRICE"), "2.5");
    EXPECT_EQ(env_get("RATE"), "1.0");
    EXPECT_EQ(env_get("HUGE"), ".inf");
    EXPECT_EQ(env_get("NAME"), "alice");
    EXPECT_EQ(env_get("CODE"), "007");
    EXPECT_EQ(env_get("VORNSTEAD_SQL_orders"), "postgres://localhost/orders");
  }
  EXPECT_EQ(env_get("QUANTITY"), "before");
  // A variable that did not exist before is removed again, not left behind as an empty string.
  EXPECT_EQ(env_get("EXPRESS"), std::nullopt);
  EXPECT_EQ(env_get("PRICE"), std::nullopt);
}

TEST(Values, VarWinsOverTheFileAndEverythingIsPutBack) {
  std::string dir = fresh_dir("values");
  write_file(dir + "/login.values.yaml", "VS_T_USER: from-file\nVS_T_ONLY_FILE: kept\n");
  EnvSaver outer;
  outer.set("VS_T_USER", "from-environment");
  {
    ValuesArgs args;
    // Each argument is split at its first `=`, so `VS_T_EQ=b=c` gives "b=c", and nothing after the
    // sign is a valid, empty value.
    args.var = {"VS_T_USER=from-var", "VS_T_EQ=b=c", "VS_T_EMPTY="};
    auto overlay = apply_values_context(Path(dir + "/login.flow.yaml"), args);
    ASSERT_TRUE(overlay.ok()) << overlay.error();
    EXPECT_EQ(env_get("VS_T_USER"), "from-var");
    EXPECT_EQ(env_get("VS_T_ONLY_FILE"), "kept");
    EXPECT_EQ(env_get("VS_T_EQ"), "b=c");
    EXPECT_EQ(env_get("VS_T_EMPTY"), "");
    // Names come in the order they were first set, the file's entries before those of `--var`.
    // VS_T_USER is given by both and is listed once, in its file position.
    EXPECT_EQ(overlay->names(), (std::vector<std::string>{"VS_T_USER", "VS_T_ONLY_FILE", "VS_T_EQ", "VS_T_EMPTY"}));
  }
  // VS_T_USER was replaced twice, by the file and then by `--var`. What returns must be the value
  // from before both, not "from-file".
  EXPECT_EQ(env_get("VS_T_USER"), "from-environment");
  EXPECT_EQ(env_get("VS_T_ONLY_FILE"), std::nullopt);
  EXPECT_EQ(env_get("VS_T_EMPTY"), std::nullopt);
}

TEST(Values, VarsFileReplacesTheDefaultFile) {
  std::string dir = fresh_dir("values");
  write_file(dir + "/a.values.yaml", "VS_T_PICK: default\n");
  write_file(dir + "/other.yaml", "VS_T_PICK: named\n");
  ValuesArgs args;
  // Both files define the same key, so the result shows which was read: a file named explicitly is
  // used in place of the one beside the flow.
  args.vars = Path(dir + "/other.yaml");
  auto overlay = apply_values_context(Path(dir + "/a.flow.yaml"), args);
  ASSERT_TRUE(overlay.ok()) << overlay.error();
  EXPECT_EQ(env_get("VS_T_PICK"), "named");
}

TEST(Values, NothingGivenSetsNothing) {
  std::string dir = fresh_dir("values");
  auto overlay = apply_values_context(Path(dir + "/none.flow.yaml"), {});
  // A missing default file is not an error, whereas a missing file named through `vars` is
  // refused, as the first case of the next test shows.
  ASSERT_TRUE(overlay.ok());
  EXPECT_TRUE(overlay->empty());
}

// Each case: the values file's text (or none: no file at all) and the
// error, with FILE standing for the file's path.
TEST(Values, FileRefusals) {
  struct Case {
    std::optional<std::string> text;
    std::string error;
  };
  // An empty file and one with only comments fail as parse errors, not as empty mappings. Keys
  // must be strings, so the number 3 is refused before the name rule applies, and null, lists and
  // tagged values have no environment text.
  const std::vector<Case> cases = {
      {std::nullopt, "reading FILE: No such file or directory (os error 2)"},
      {"", "parsing FILE: EOF while parsing a value"},
      {"# only a comment\n", "parsing FILE: EOF while parsing a value"},
      {"- a\n- b\n", "values file FILE must be a YAML mapping"},
      {"3: x\n", "values file FILE has a non-string key"},
      {"1ST: x\n", "values file FILE key `1ST` is invalid (must match [A-Za-z_][A-Za-z0-9_]*)"},
      {"EMPTY:\n", "values file FILE key `EMPTY` must be a string, number, or bool"},
      {"LIST: [1]\n", "values file FILE key `LIST` must be a string, number, or bool"},
      {"REF: !ref X\n", "values file FILE key `REF` must be a string, number, or bool"},
      {"A: 1\nA: 2\n", "parsing FILE: duplicate entry with key \"A\" at line 1 column 1"},
  };
  for (const auto& c : cases) {
    std::string dir = fresh_dir("values");
    std::string file = dir + "/v.yaml";
    if (c.text) write_file(file, *c.text);
    ValuesArgs args;
    args.vars = Path(file);
    auto overlay = apply_values_context(Path(dir + "/x.flow.yaml"), args);
    ASSERT_FALSE(overlay.ok()) << c.error;
    std::string expected = c.error;
    // Only the first FILE is replaced, 4 being its length. Each new case must contain the word,
    // since replace throws when find returns npos.
    expected.replace(expected.find("FILE"), 4, file);
    EXPECT_EQ(overlay.error(), expected);
  }
}

TEST(Values, ADirectoryAtTheDefaultPathIsReadAndFails) {
  std::string dir = fresh_dir("values");
  // Only an absent default file is ignored. Something that exists but cannot be read as a file has
  // to surface as an error, or the flow would run without its values.
  ASSERT_EQ(mkdir((dir + "/x.values.yaml").c_str(), 0700), 0);
  auto overlay = apply_values_context(Path(dir + "/x.flow.yaml"), {});
  ASSERT_FALSE(overlay.ok());
  EXPECT_EQ(overlay.error(), "reading " + dir + "/x.values.yaml: Is a directory (os error 21)");
}

TEST(Values, ARefusedEntryLeavesNoEarlierEntrySet) {
  std::string dir = fresh_dir("values");
  // The list in the third entry is refused after two good entries, so nothing may be set until the
  // whole file has been checked.
  write_file(dir + "/x.values.yaml", "VS_T_FIRST: 1\nVS_T_SECOND: 2\nVS_T_THIRD: [3]\n");
  auto overlay = apply_values_context(Path(dir + "/x.flow.yaml"), {});
  ASSERT_FALSE(overlay.ok());
  EXPECT_EQ(env_get("VS_T_FIRST"), std::nullopt);
  EXPECT_EQ(env_get("VS_T_SECOND"), std::nullopt);
}

// Engine, provider and loader settings cannot come from a values file; a
// `--var` may set them.
TEST(Values, ValuesFilesMayNotSetEngineProviderOrLoaderVariables) {
  // The proxy names are given in lower, upper and mixed case because they are matched without
  // regard to case.
  for (std::string name : {"VORNSTEAD_HEADED", "VORNSTEAD_KEEP_BROWSER_OPEN", "OPENAI_API_KEY", "ANTHROPIC_BASE_URL",
                           "CHROME", "PATH", "HOME", "LD_PRELOAD", "PYTHONPATH", "http_proxy", "HTTPS_PROXY",
                           "No_Proxy", "SSL_CERT_FILE"}) {
    EXPECT_FALSE(values_file_may_set(name)) << name;
    std::string dir = fresh_dir("values");
    // A harmless key comes before the refused one, so the check at the end of the loop catches any
    // entry set too early.
    write_file(dir + "/x.values.yaml", "VS_T_BEFORE: ok\n" + name + ": x\n");
    auto overlay = apply_values_context(Path(dir + "/x.flow.yaml"), {});
    ASSERT_FALSE(overlay.ok()) << name;
    EXPECT_EQ(overlay.error(), "values file " + dir + "/x.values.yaml key `" + name +
                                   "` names an engine, provider or loader setting, which a values file may not "
                                   "set (pass it with --var or set it in the environment)");
    EXPECT_EQ(env_get("VS_T_BEFORE"), std::nullopt);
  }
  // These are near misses: PATHS, HOMEPAGE and CHROME_TAB merely begin with a refused name and
  // must pass. VORNSTEAD_SQL_orders is allowed although other VORNSTEAD_ names are refused.
  for (std::string name : {"VORNSTEAD_SQL_orders", "ORDER_ID", "PATHS", "HOMEPAGE", "PY_X", "CHROME_TAB", "proxy"})
    EXPECT_TRUE(values_file_may_set(name)) << name;

  ValuesArgs args;
  args.var = {"VORNSTEAD_NO_UPDATE_CHECK=1"};
  auto overlay = apply_values_context(Path("x.flow.yaml"), args);
  ASSERT_TRUE(overlay.ok());
  EXPECT_EQ(env_get("VORNSTEAD_NO_UPDATE_CHECK"), "1");
}

TEST(Values, VarRefusalsNameTheKeyNeverTheValue) {
  struct Case {
    std::vector<std::string> var;
    std::string error;
  };
  // The value is replaced by an ellipsis because it may be a secret. An argument without `=` is
  // shown whole, having no value part to hide. In the last case the valid first argument must not
  // be set either.
  const std::vector<Case> cases = {
      {{"A"}, "--var `A` must be KEY=VALUE"},
      {{"=x"}, "--var `=\u2026` has invalid key `` (must match [A-Za-z_][A-Za-z0-9_]*)"},
      {{"BAD-KEY=hunter2"}, "--var `BAD-KEY=\u2026` has invalid key `BAD-KEY` (must match [A-Za-z_][A-Za-z0-9_]*)"},
      {{"VS_T_OK=1", "1X=secret"}, "--var `1X=\u2026` has invalid key `1X` (must match [A-Za-z_][A-Za-z0-9_]*)"},
  };
  for (const auto& c : cases) {
    ValuesArgs args;
    args.var = c.var;
    auto overlay = apply_values_context(Path("x.flow.yaml"), args);
    ASSERT_FALSE(overlay.ok());
    EXPECT_EQ(overlay.error(), c.error);
    EXPECT_EQ(overlay.error().find("hunter2"), std::string::npos);
    EXPECT_EQ(env_get("VS_T_OK"), std::nullopt);
  }
}

}  // namespace
}  // namespace vs::commands
