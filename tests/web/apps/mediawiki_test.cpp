// MediaWiki of Debian's `mediawiki` package as the application under test
// (support/mediawiki.h: SQLite, served by `php -S` on loopback), driven by
// the built `vornstead` in headless Chromium. A flow written in the step
// grammar logs in, sets a preference through a native select that the
// wiki's widget library covers with its own dropdown, counts the cells of a
// wiki table whose cells are named differently, and types into the search
// field whose label shares its caption with the search button. It replays
// as recorded; then the login button is renamed through its system message
// (MediaWiki:Pt-login-button), and the replay must fail on it rather than
// follow the header's "Log in" link, heal --from-run must say the run
// failed, and a live heal must propose the new caption (applying a proposal
// is left to the Django admin test, to keep this one short).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/mediawiki.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace vs::test {
namespace {

// Parts of the environment that would change what a recording or a replay
// does.
const std::vector<std::string> kWikiNotInherited = {"VORNSTEAD_AI_", "OPENAI_", "ANTHROPIC_", "VORNSTEAD_PROGRESS=",
                                                "VORNSTEAD_HEADED=", "VORNSTEAD_STEP_TIMEOUT_MS="};

constexpr const char* kWikiFlow = R"(name: wiki
app: web
url: ${WIKI_URL}/index.php?title=Special:UserLogin
steps:
  - Type Admin into the "Username" field
  - Type ${WIKI_PASSWORD} into the "Password" field
  - Click "Log in"
  - assert: the page shows Log out
  - Go to ${WIKI_URL}/index.php?title=Special:Preferences
  - Select 200px from the "css:#mw-input-wpthumbsize select" dropdown
  - Click "Save"
  - assert: the page shows Your preferences have been saved
  - Go to ${WIKI_URL}/index.php?title=Cells
  - assert: the "css:table.t td" appears 2 times
  - Type hello into the "Search" field
  - assert: the "css:#searchInput" field contains hello
)";

TEST(MediaWiki, AFlowReplaysAsRecordedAndARenamedLoginButtonFailsAndHeals) {
  MediaWiki wiki;
  wiki.edit_page("Cells", "{| class=\"t\"\n| Widget\n| Gadget\n|}\n");
  TempDir flows;
  std::ofstream(flows / "wiki.flow.yaml") << kWikiFlow;
  const std::vector<std::string> env = {"WIKI_URL=" + wiki.url(), std::string("WIKI_PASSWORD=") + MediaWiki::kPassword};
  const auto vornstead = [&](std::vector<std::string> args) {
    return run_program(VORNSTEAD_EXE, std::move(args),
                       {.cwd = flows.path(), .env = env, .drop = kWikiNotInherited, .deadline = std::chrono::minutes(3)});
  };
  // The preference as the wiki stored it.
  const auto thumb_size = [&] {
    return wiki.maintenance("sql.php", {"--query", "SELECT up_value FROM user_properties WHERE up_property = 'thumbsize'"})
        .out;
  };

  // Forgets the preference, so that the form's Save has a change to save
  // on the next pass.
  const auto reset_thumb_size = [&] {
    Ran reset = wiki.maintenance("sql.php", {"--query", "DELETE FROM user_properties WHERE up_property = 'thumbsize'"});
    ASSERT_EQ(reset.code, 0) << reset.out << reset.err;
  };

  Ran rec = vornstead({"record", "wiki.flow.yaml", "--author", "rules", "--headless", "--recording-detail", "off"});
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  EXPECT_NE(thumb_size().find("=> 3"), std::string::npos) << thumb_size();
  const std::string trace = slurp(flows / "wiki.trace.jsonl");
  EXPECT_EQ(trace.find(MediaWiki::kPassword), std::string::npos) << trace;

  reset_thumb_size();
  Ran again = vornstead({"run", "wiki.flow.yaml", "--recording-detail", "off"});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("PASS: wiki"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("DEGRADED"), std::string::npos) << again.out;

  // "Log in" becomes "Sign in now" on the form; the header's link keeps
  // "Log in".
  wiki.edit_page("MediaWiki:Pt-login-button", "Sign in now");
  Ran broken = vornstead({"run", "wiki.flow.yaml", "--recording-detail", "off"});
  EXPECT_EQ(broken.code, 1) << broken.out << broken.err;
  EXPECT_NE(broken.out.find("  [FAIL] s0003 Click \"Log in\""), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("did you mean 'Sign in now'?"), std::string::npos) << broken.out;

  // The failed run has no fallback to promote.
  std::vector<std::string> runs;
  for (const auto& e : std::filesystem::directory_iterator(flows / ".vornstead/runs"))
    runs.push_back(e.path().filename().string());
  std::sort(runs.begin(), runs.end());
  ASSERT_FALSE(runs.empty());
  Ran from_run = vornstead({"heal", "wiki.flow.yaml", "--from-run", ".vornstead/runs/" + runs.back()});
  EXPECT_EQ(from_run.code, 1) << from_run.out << from_run.err;
  EXPECT_NE(from_run.out.find("FAILED: s0003 Click \"Log in\""), std::string::npos) << from_run.out;

  // Heal records the button under its new caption, with a warning.
  reset_thumb_size();
  Ran heal = vornstead({"heal", "wiki.flow.yaml", "--author", "rules", "--headless"});
  ASSERT_EQ(heal.code, 1) << heal.out << heal.err;
  EXPECT_NE(heal.out.find("  [CHANGED] s0003 Click \"Log in\" (selectors)"), std::string::npos) << heal.out;
  EXPECT_NE(heal.err.find("WARNING: step 3: \"Log in\" is no longer on the page"), std::string::npos) << heal.err;
  EXPECT_NE(slurp(flows / "wiki.proposed.jsonl").find(R"({"match":"exact","text":"Sign in now"})"),
            std::string::npos);
}

}  // namespace
}  // namespace vs::test
