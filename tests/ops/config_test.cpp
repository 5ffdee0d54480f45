// The configuration file: reading, writing, masking and environment
// seeding, against files in a private folder named by XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/env.h"
#include "ops/config.h"
#include "program.h"
#include "support/temp_dir.h"

namespace vs::ops {
namespace {

using test::mode_of;
using test::slurp;
using test::write_text;

// Points the per-user folder at a fresh temporary folder and clears every
// variable seeding writes, restoring all of them afterwards.
class ConfigHome : public ::testing::Test {
 protected:
  void SetUp() override {
    saver_.set("XDG_CONFIG_HOME", home_.path());
    // Seeding leaves a variable that is already set alone, so a key exported in the developer's
    // own shell would change what the seeding tests see.
    for (const char* v : {"SAP_USER", "SAP_PASSWORD", "SAP_CLIENT", "SAP_LANGUAGE", "SAP_CONNECTION", "FIORI_USER",
                          "FIORI_PASSWORD", "FIORI_CLIENT", "FIORI_LANGUAGE", "FIORI_BASE_URL", "VORNSTEAD_AI_PROVIDER",
                          "VORNSTEAD_AI_API_KEY", "VORNSTEAD_AI_MODEL", "VORNSTEAD_AI_WORKSPACE_ID", "OPENAI_API_KEY",
                          "ANTHROPIC_API_KEY"})
      saver_.unset(v);
  }
  std::string folder() const { return home_.path() + "/vornstead"; }
  std::string file() const { return folder() + "/config.yaml"; }
  // Can be called again within one test: the failed mkdir on an existing folder is ignored, and
  // write_text replaces the old content.
  void write_config(const std::string& text) {
    ::mkdir(folder().c_str(), 0700);
    write_text(file(), text);
  }

  test::TempDir home_;
  // Declared after home_ and so destroyed before it: the variables are restored while the folder
  // they name still exists.
  EnvSaver saver_;
};

TEST(ConfigText, ReadsAndRefusesAsTheFormatSays) {
  struct Case {
    std::string text;
    bool ok;
    // An empty string is found in every message, so a refusal with "" checks only that parsing
    // failed.
    std::string error_part;  // for refusals
  };
  // Unknown keys are accepted at the top level and inside a section, while a repeated key, a
  // variant in the wrong case, a list in place of a section and a second document are each
  // refused.
  const Case cases[] = {
      {"", true, ""},
      {"---\n", true, ""},
      {"sap:\n  user: u\n  favourite: x\n", true, ""},
      {"bogus: 1\n", true, ""},
      {"ai:\n  provider: Anthropic\n", false, "unknown variant `Anthropic`, expected `anthropic` or `openai`"},
      {"sap:\n  user: a\n  user: b\n", false, "duplicate field `user`"},
      {"sap: [1]\n", false, "invalid type"},
      {"a: b: c\n", false, "line 1 column"},
      {"sap: {}\n---\nfiori: {}\n", false, ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    // error() is read only when parsing really failed; a wrongly accepted text is already reported
    // by the line above.
    if (!c.ok && !parsed.ok()) {
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
  }
  EXPECT_EQ(*parse(""), Config{});
  // The unknown key leaves no trace: the result equals a Config holding the user alone.
  EXPECT_EQ(*parse("sap:\n  user: u\n  favourite: x\n"), (Config{SapProfile{.user = "u"}, {}, {}}));
}

TEST(ConfigText, ScalarsAreTextAndRoundTrip) {
  // Covers the difference between absent and empty: `~` gives no user at all, `{}` gives a section
  // with no fields, and '' gives a key that is present but empty.
  auto c = parse("sap:\n  client: 100\n  user: ~\n  language: 'true'\nfiori: {}\nai:\n  api_key: ''\n");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->sap->client, "100");
  EXPECT_FALSE(c->sap->user.has_value());
  EXPECT_EQ(c->sap->language, "true");
  EXPECT_EQ(c->fiori, FioriProfile{});
  EXPECT_EQ(c->ai->api_key, "");
  const std::string text = render(*c);
  // 100 and true are written in quotes, since plain they would read back as a number and a
  // boolean; the absent user gets no line.
  EXPECT_EQ(text, "sap:\n  client: '100'\n  language: 'true'\nfiori: {}\nai:\n  api_key: ''\n");
  EXPECT_EQ(*parse(text), *c);

  Config tricky;
  // Values that plain YAML would read differently: `~` is null, a leading `*` marks an alias, 017
  // looks like a number, `a: b` is a mapping, and ` #x` starts a comment.
  tricky.sap = SapProfile{.user = "~", .password = "********", .client = "017", .language = "a: b",
                          .connection = "Größe #x"};
  EXPECT_EQ(*parse(render(tricky)), tricky) << render(tricky);
}

TEST(ConfigText, MaskedHidesOnlyTheSecrets) {
  Config c;
  c.sap = SapProfile{.user = "u", .password = "p", .client = "100"};
  // Masking goes by presence, not length: the empty password also turns into eight asterisks, so
  // the output does not tell that it was empty.
  c.fiori = FioriProfile{.user = "f", .password = ""};
  c.ai = AiProfile{.provider = AiProvider::OpenAi, .api_key = "sk", .workspace_id = "w"};
  Config m = c.masked();
  EXPECT_EQ(m.sap->password, "********");
  EXPECT_EQ(m.fiori->password, "********");
  EXPECT_EQ(m.ai->api_key, "********");
  EXPECT_EQ(m.sap->user, "u");
  EXPECT_EQ(m.ai->workspace_id, "w");
  // An absent secret stays absent, so rendering the masked copy adds no password line.
  Config bare;
  bare.sap = SapProfile{.user = "u"};
  EXPECT_EQ(render(bare.masked()), "sap:\n  user: u\n");
}

TEST_F(ConfigHome, PathFollowsXdgThenHome) {
  EXPECT_EQ(config_path()->str(), file());
  EnvSaver more;
  // A relative XDG_CONFIG_HOME is passed over, and the path is built from HOME and .config
  // instead.
  more.set("XDG_CONFIG_HOME", "relative/dir");
  more.set("HOME", "/home/someone");
  EXPECT_EQ(config_path()->str(), "/home/someone/.config/vornstead/config.yaml");
}

TEST_F(ConfigHome, LoadReportsMissingUnreadableAndInvalidFiles) {
  // No file has been written yet: a missing file loads as an empty Config, not as an error.
  EXPECT_EQ(*load(), Config{});
  write_config("ai:\n  provider: OpenAI\n");
  auto bad = load();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ConfigError::Kind::Parse);
  // Columns count from 1: two spaces, the nine characters of `provider:` and one more space put
  // the value at column 13.
  EXPECT_EQ(bad.error().text, file() +
                                  " is not valid YAML: ai.provider: unknown variant `OpenAI`, expected `anthropic` "
                                  "or `openai` at line 2 column 13");
  // The byte 0xff never occurs in UTF-8, so loading stops at the reading stage and the message
  // differs from the YAML one above.
  write_config("sap:\n  user: \xff\n");
  auto binary = load();
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().text, "could not read " + file() + ": stream did not contain valid UTF-8");
}

TEST_F(ConfigHome, SaveIsPrivateFromTheStartAndNarrowsAnOldFile) {
  Config c;
  c.ai = AiProfile{.api_key = "sk"};
  // The folder does not exist yet, so save has to create it as well as the file.
  ASSERT_TRUE(save(c).ok());
  EXPECT_EQ(mode_of(folder()), 0700);
  EXPECT_EQ(mode_of(file()), 0600);
  EXPECT_EQ(*load(), c);
  ::chmod(file().c_str(), 0644);
  // An empty but present section is written as `sap: {}` and so survives the round trip.
  c.sap = SapProfile{};
  ASSERT_TRUE(save(c).ok());
  // The file was widened to 0644 just before; saving must not carry the old mode over.
  EXPECT_EQ(mode_of(file()), 0600);
  EXPECT_EQ(slurp(file()), "sap: {}\nai:\n  api_key: sk\n");
  EXPECT_EQ(*load(), c);
}

TEST_F(ConfigHome, AFailedSaveLeavesNoTemporaryFileBehind) {
  // A folder where the file should be: the rename over it fails.
  ::mkdir(folder().c_str(), 0700);
  ::mkdir(file().c_str(), 0700);
  Config c;
  c.sap = SapProfile{.user = "new"};
  auto saved = save(c);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, ConfigError::Kind::Write);
  // rfind with position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(saved.error().text.rfind("could not write " + file() + ": ", 0), 0u) << saved.error().text;
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder())) {
    (void)e;
    ++entries;
  }
  // The one entry is the folder standing at config.yaml, so a leftover temporary file would make
  // the count 2.
  EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigHome, SeedingFillsOnlyUnsetVariables) {
  write_config(
      "sap:\n  user: su\n  client: 100\nfiori:\n  password: fp\n  base_url: http://lp\n"
      "ai:\n  provider: openai\n  api_key: K\n  model: M\n");
  // Set to empty still counts as set: the file's `su` must not replace it.
  saver_.set("SAP_USER", "");
  saver_.set("FIORI_BASE_URL", "http://mine");
  saver_.set("ANTHROPIC_API_KEY", "other");
  seed_env();
  EXPECT_EQ(env_get("SAP_USER"), "");
  EXPECT_EQ(env_get("SAP_CLIENT"), "100");
  EXPECT_EQ(env_get("FIORI_PASSWORD"), "fp");
  EXPECT_EQ(env_get("FIORI_BASE_URL"), "http://mine");
  EXPECT_EQ(env_get("VORNSTEAD_AI_PROVIDER"), "openai");
  EXPECT_EQ(env_get("VORNSTEAD_AI_API_KEY"), "K");
  // With provider openai the one key fills two variables, the program's own and OPENAI_API_KEY.
  EXPECT_EQ(env_get("OPENAI_API_KEY"), "K");
  EXPECT_EQ(env_get("ANTHROPIC_API_KEY"), "other");
  EXPECT_EQ(env_get("VORNSTEAD_AI_MODEL"), "M");
  // A field missing from the file leaves its variable unset, not empty.
  EXPECT_FALSE(env_get("SAP_PASSWORD").has_value());
}

TEST_F(ConfigHome, SeedingWithoutProviderFillsTheAnthropicKey) {
  write_config("ai:\n  api_key: K\n");
  seed_env();
  EXPECT_EQ(env_get("VORNSTEAD_AI_API_KEY"), "K");
  EXPECT_EQ(env_get("ANTHROPIC_API_KEY"), "K");
  EXPECT_FALSE(env_get("OPENAI_API_KEY").has_value());
  // The Anthropic key is filled by default, but that default is not itself exported as a provider.
  EXPECT_FALSE(env_get("VORNSTEAD_AI_PROVIDER").has_value());
}

TEST_F(ConfigHome, AnUnreadableFileWarnsAndSeedsNothing) {
  // The sap section is valid on its own; the bad provider makes the whole file count as
  // unreadable, so SAP_USER stays unset too.
  write_config("sap:\n  user: su\nai:\n  provider: Anthropic\n");
  ::testing::internal::CaptureStderr();
  seed_env();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("warning: vornstead config unreadable, ignoring it (" + file() + " is not valid YAML: ", 0), 0u)
      << err;
  EXPECT_FALSE(env_get("SAP_USER").has_value());
}

TEST_F(ConfigHome, AValueWithANulByteIsSkipped) {
  // The doubled backslash reaches YAML as `\0`, a NUL byte. Environment values end at the first
  // NUL, so this one could not be stored whole; the client after it is still seeded.
  write_config("sap:\n  user: \"a\\0b\"\n  client: '7'\n");
  seed_env();
  EXPECT_FALSE(env_get("SAP_USER").has_value());
  EXPECT_EQ(env_get("SAP_CLIENT"), "7");
}

}  // namespace
}  // namespace vs::ops
