// Record, then replay and heal, as real processes in headless Chromium
// against loopback pages: a select step chooses at replay the option its
// recording chose and no other, and checks and captures read a select as it
// shows.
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

std::string priority_form(const std::string& options) {
  return "<form method=\"post\" action=\"/tickets\"><label for=\"p\">Priority</label><select id=\"p\" name=\"p\">" +
         options + "</select><button type=\"submit\">Create</button></form>";
}

// Recorded on Normal and High (value 3); replayed once the list reads
// Normal, Major (value 3) and High - customer: the replay fails naming the
// options and files nothing, and heal proposes the new option with its
// warning.
TEST(SelectCli, ReplayChoosesTheRecordedOptionOrFailsNamingTheOptions) {
  Site site;
  site.answer_posts([](const test::RecordedRequest& req) { return "<p>Created " + req.body + "</p>"; });
  site.page("/new", priority_form("<option value=\"2\">Normal</option><option value=\"3\">High</option>"));
  const std::string dir = fresh_dir("select-chosen");
  write_file(dir + "/ticket.flow.yaml",
             flow("ticket", site.url("/new"),
                  {"Select High from the \"Priority\" dropdown", "Click \"Create\"",
                   "assert: the page shows Created"}));
  Ran rec = record(dir, "ticket.flow.yaml");
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  EXPECT_EQ(site.posts(), std::vector<std::string>{"/tickets p=3"});
  site.forget();
  const std::string trace = slurp(dir + "/ticket.trace.jsonl");
  EXPECT_NE(trace.find(R"("chosen":[{"text":"High","value":"3"}])"), std::string::npos) << trace;

  site.page("/new", priority_form("<option value=\"2\">Normal</option><option value=\"3\">Major</option>"
                                  "<option value=\"6\">High - customer</option>"));
  Ran changed = replay(dir, "ticket.flow.yaml");
  EXPECT_EQ(changed.code, 1) << changed.out << changed.err;
  EXPECT_NE(changed.out.find("[FAIL] s0001 Select High from the \"Priority\" dropdown"), std::string::npos)
      << changed.out;
  EXPECT_NE(changed.out.find("the option 'High' (value '3') chosen when the flow was recorded is not in"),
            std::string::npos)
      << changed.out;
  EXPECT_NE(changed.out.find("it holds 'Normal', 'Major', 'High - customer' - nothing was selected"),
            std::string::npos)
      << changed.out;
  EXPECT_EQ(site.posts(), std::vector<std::string>{});

  Ran heal = vornstead(dir, {"heal", "ticket.flow.yaml", "--author", "rules", "--headless"});
  EXPECT_EQ(heal.code, 1) << heal.out << heal.err;
  EXPECT_NE(heal.err.find("WARNING: step 1: no option reads \"High\"; the option chosen reads \"High - customer\""),
            std::string::npos)
      << heal.err;
  EXPECT_NE(slurp(dir + "/ticket.proposed.jsonl").find(R"("chosen":[{"text":"High - customer","value":"6"}])"),
            std::string::npos);
  EXPECT_EQ(slurp(dir + "/ticket.trace.jsonl"), trace);
}

// A check and a capture read the select's chosen day, not the value the
// form sends, at recording and at replay.
TEST(SelectCli, ChecksAndCapturesReadTheSelectedOptionsText) {
  Site site;
  site.page("/options",
            "<label for=\"sow\">Week Starts On</label><select id=\"sow\" name=\"start_of_week\">"
            "<option value=\"0\" selected>Sunday</option><option value=\"1\">Monday</option></select>"
            "<label for=\"copy\">Copy</label><input id=\"copy\">");
  const std::string dir = fresh_dir("select-read");
  write_file(dir + "/week.flow.yaml",
             flow("week", site.url("/options"),
                  {"assert: the \"Week Starts On\" field contains Sunday", "Remember the \"css:select#sow\" as day",
                   "Type ${captured.day} into the \"Copy\" field", "assert: the \"Copy\" field contains Sunday"}));
  Ran rec = record(dir, "week.flow.yaml");
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  Ran again = replay(dir, "week.flow.yaml");
  EXPECT_EQ(again.code, 0) << again.out << again.err;
}

}  // namespace
}  // namespace vs::commands
