// Record, rename, heal and replay, as real processes in headless Chromium
// against loopback pages: heal follows a control renamed since the
// recording into the checks on it, a link (which has no form name) by the
// one link whose text holds its old words, and a control named by an
// ordinal among several of the same caption; a caption left only on a
// control of another kind is taken with a warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program.h"
#include "test_files.h"
#include "web_cli.h"

namespace vs::commands {
namespace {

using test::fresh_dir;
using test::Ran;
using test::slurp;
using test::write_file;

// One renamed control: recorded, renamed, replayed into a failure that
// names the new caption, healed into a proposal that holds it (with the
// step's warning), applied, and replayed green.
struct Rename {
  std::string name;
  std::vector<std::string> steps;
  std::string before;  // the page body when recorded
  std::string after;   // the page body once renamed
  std::string hint;    // the replay's "did you mean" text
  std::vector<std::string> changed;   // heal's [CHANGED] lines
  std::vector<std::string> warnings;  // heal's warning lines
  std::string rung;                   // the proposal's text rung
  std::string post;                   // what the healed replay posts
};

void rename_and_heal(const Rename& c) {
  SCOPED_TRACE(c.name);
  Site site;
  site.page("/form", c.before);
  site.page("/form?filtered=1", "<p>Filtered issues</p>");
  const std::string dir = fresh_dir("heal-follow");
  write_file(dir + "/f.flow.yaml", flow("f", site.url("/form"), c.steps));
  Ran rec = record(dir, "f.flow.yaml", {}, kShortSteps);
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  const std::string trace = slurp(dir + "/f.trace.jsonl");

  site.page("/form", c.after);
  Ran failed = replay(dir, "f.flow.yaml", kShortSteps);
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  EXPECT_NE(failed.out.find(c.hint), std::string::npos) << failed.out;

  Ran heal = vornstead(dir, {"heal", "f.flow.yaml", "--author", "rules", "--headless"}, kShortSteps);
  ASSERT_EQ(heal.code, 1) << heal.out << heal.err;
  for (const std::string& line : c.changed) EXPECT_NE(heal.out.find(line), std::string::npos) << heal.out;
  for (const std::string& line : c.warnings) EXPECT_NE(heal.err.find(line), std::string::npos) << heal.err;
  EXPECT_NE(slurp(dir + "/f.proposed.jsonl").find(c.rung), std::string::npos) << slurp(dir + "/f.proposed.jsonl");
  EXPECT_EQ(slurp(dir + "/f.trace.jsonl"), trace);

  Ran applied = vornstead(dir, {"heal", "f.flow.yaml", "--apply-proposal"}, kShortSteps);
  ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
  const size_t posted = site.posts().size();
  Ran healed = replay(dir, "f.flow.yaml", kShortSteps);
  EXPECT_EQ(healed.code, 0) << healed.out << healed.err;
  if (!c.post.empty()) {
    ASSERT_EQ(site.posts().size(), posted + 1);
    EXPECT_EQ(site.posts().back().rfind(c.post, 0), 0u) << site.posts().back();
  }
}

const std::string kGone = "\" is no longer on the page; the control that showed it reads \"";

// A field's label renamed: the typing step and the check on the same field
// are both proposed on the new label.
TEST(HealFollowCli, ACheckOnARenamedFieldIsProposedLikeTheTypingIntoIt) {
  const auto form = [](const std::string& label) {
    return "<form method=\"post\" action=\"/options\"><label for=\"t\">" + label +
           "</label><input id=\"t\" name=\"blogname\"><input type=\"submit\" value=\"Save Changes\"></form>";
  };
  rename_and_heal({"a renamed label",
                   {"Type Hello into the \"Site Title\" field", "assert: the \"Site Title\" field contains Hello",
                    "Click \"Save Changes\"", "assert: the page shows Posted to /options"},
                   form("Site Title"),
                   form("Site Name"),
                   "did you mean 'Site Name'?",
                   {"  [CHANGED] s0001 Type Hello into the \"Site Title\" field (selectors)",
                    "  [CHANGED] s0002 the \"Site Title\" field contains Hello (selectors)"},
                   {"WARNING: step 1: \"Site Title" + kGone + "Site Name\" now",
                    "WARNING: step 2: \"Site Title" + kGone + "Site Name\" now"},
                   R"("match":"exact","text":"Site Name")",
                   "/options blogname=Hello"});
}

// A link has no form name: it is found again by the one link whose text
// holds its old words, named in the failure and proposed with its warning.
TEST(HealFollowCli, ARenamedLinkIsNamedAndProposedLikeARenamedButton) {
  const auto links = [](const std::string& apply) {
    return "<p><a href=\"/form?filtered=1\">" + apply + "</a> <a href=\"/form\">Clear</a></p><p>All issues</p>";
  };
  rename_and_heal({"a renamed link",
                   {"Click \"Apply\"", "assert: the page shows Filtered issues"},
                   links("Apply"),
                   links("Apply filters"),
                   "did you mean 'Apply filters'?",
                   {"  [CHANGED] s0001 Click \"Apply\" (selectors)"},
                   {"WARNING: step 1: \"Apply\" is no longer on the page; the only control of its kind whose text "
                    "holds those words reads \"Apply filters\" now"},
                   R"({"match":"exact","text":"Apply filters"})",
                   ""});
}

// The second of two "Go" buttons renamed: the control the recording
// observed (a submit input named SQL) is the one element bearing its name,
// and the proposal names it by its new caption, which alone needs no
// ordinal. The warning names the ordinal that is gone: a "Go" is still
// on the page.
TEST(HealFollowCli, AControlNamedByAnOrdinalIsFollowedUnderItsNewCaption) {
  const auto forms = [](const std::string& second) {
    return "<form method=\"post\" action=\"/db\"><input type=\"submit\" name=\"DB\" value=\"Go\"></form>"
           "<form method=\"post\" action=\"/sql\"><input type=\"submit\" name=\"SQL\" value=\"" +
           second + "\"></form>";
  };
  rename_and_heal({"a renamed second button",
                   {"Click the 2nd \"Go\"", "assert: the page shows Posted to /sql"},
                   forms("Go"),
                   forms("Execute"),
                   "did you mean 'Execute'?",
                   {"  [CHANGED] s0001 Click the 2nd \"Go\" (selectors)"},
                   {"WARNING: step 1: the 2nd \"Go" + kGone + "Execute\" now"},
                   R"({"match":"exact","text":"Execute"})",
                   "/sql SQL=Execute"});
}

// A button without a form name renamed to words of its own, beside a link
// that bears the button's old caption: the button is not found again, and
// heal, which records the step on the link as the flow's words name it,
// says so.
TEST(HealFollowCli, ACaptionLeftOnlyOnAControlOfAnotherKindIsSaid) {
  Site site;
  const auto login = [&](const std::string& caption) {
    site.page("/form", "<form method=\"post\" action=\"/login\"><button type=\"submit\">" + caption +
                           "</button></form><a href=\"/form?filtered=1\">Log in</a>");
  };
  login("Log in");
  site.page("/form?filtered=1", "<p>Filtered issues</p>");
  const std::string dir = fresh_dir("heal-other-kind");
  write_file(dir + "/f.flow.yaml", flow("f", site.url("/form"), {"Click \"Log in\""}));
  Ran rec = record(dir, "f.flow.yaml", {}, kShortSteps);
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  ASSERT_EQ(site.posts().size(), 1u);

  login("Sign in now");
  Ran heal = vornstead(dir, {"heal", "f.flow.yaml", "--author", "rules", "--headless"}, kShortSteps);
  EXPECT_EQ(heal.code, 1) << heal.out << heal.err;
  EXPECT_NE(heal.err.find("WARNING: step 1: \"Log in\" now names a control of another kind than the trace recorded "
                          "(a where it recorded button)"),
            std::string::npos)
      << heal.err;
}

}  // namespace
}  // namespace vs::commands
