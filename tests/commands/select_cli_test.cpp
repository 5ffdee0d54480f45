// Record, then replay and heal, as real processes in headless Chromium
// against loopback pages: a select step chooses at replay the option its
// recording chose and no other, and checks and captures read a select as it
// shows.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.h"
#include "support/program.h"
#include "test_files.h"

namespace vs::commands {
namespace {

using test::fresh_dir;
using test::Ran;
using test::slurp;
using test::write_file;

const std::vector<std::string> kNotInherited = {"VORNSTEAD_AI_", "OPENAI_", "ANTHROPIC_", "VORNSTEAD_PROGRESS=",
                                                "VORNSTEAD_HEADED="};

Ran vornstead(const std::string& cwd, std::vector<std::string> args) {
  return test::run_program(VORNSTEAD_EXE, std::move(args), {.cwd = cwd, .drop = kNotInherited});
}

std::string html(const std::string& body) {
  return "<!doctype html><html><head><title>Page</title></head><body>" + body + "</body></html>";
}

// One page a test changes between commands; the bodies of the forms posted
// to it are noted.
class Site {
 public:
  Site()
      : server_([this](const test::RecordedRequest& req) {
          std::lock_guard<std::mutex> lock(mu_);
          if (req.method == "POST") {
            posted_.push_back(req.body);
            return test::Reply::make(200, html("<p>Created " + req.body + "</p>"), {}, "text/html");
          }
          return test::Reply::make(200, html(page_), {}, "text/html");
        }) {}

  void page(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    page_ = std::move(body);
  }
  std::vector<std::string> take_posted() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(posted_, {});
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  std::mutex mu_;
  std::string page_;
  std::vector<std::string> posted_;
  test::HttpServer server_;
};

std::string flow(const std::string& name, const std::string& url, const std::vector<std::string>& steps) {
  std::string out = "name: " + name + "\napp: web\nurl: " + url + "\nsteps:\n";
  for (const auto& s : steps) out += "  - " + s + "\n";
  return out;
}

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
  site.page(priority_form("<option value=\"2\">Normal</option><option value=\"3\">High</option>"));
  const std::string dir = fresh_dir("select-chosen");
  write_file(dir + "/ticket.flow.yaml",
             flow("ticket", site.url("/new"),
                  {"Select High from the \"Priority\" dropdown", "Click \"Create\"",
                   "assert: the page shows Created"}));
  Ran rec = vornstead(dir, {"record", "ticket.flow.yaml", "--author", "rules", "--headless", "--recording-detail", "off"});
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  EXPECT_EQ(site.take_posted(), std::vector<std::string>{"p=3"});
  const std::string trace = slurp(dir + "/ticket.trace.jsonl");
  EXPECT_NE(trace.find(R"("chosen":[{"text":"High","value":"3"}])"), std::string::npos) << trace;

  site.page(priority_form("<option value=\"2\">Normal</option><option value=\"3\">Major</option>"
                          "<option value=\"6\">High - customer</option>"));
  Ran changed = vornstead(dir, {"run", "ticket.flow.yaml", "--headless", "--recording-detail", "off"});
  EXPECT_EQ(changed.code, 1) << changed.out << changed.err;
  EXPECT_NE(changed.out.find("[FAIL] s0001 Select High from the \"Priority\" dropdown"), std::string::npos)
      << changed.out;
  EXPECT_NE(changed.out.find("the option 'High' (value '3') chosen when the flow was recorded is not in"),
            std::string::npos)
      << changed.out;
  EXPECT_NE(changed.out.find("it holds 'Normal', 'Major', 'High - customer' - nothing was selected"),
            std::string::npos)
      << changed.out;
  EXPECT_EQ(site.take_posted(), std::vector<std::string>{});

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
  site.page("<label for=\"sow\">Week Starts On</label><select id=\"sow\" name=\"start_of_week\">"
            "<option value=\"0\" selected>Sunday</option><option value=\"1\">Monday</option></select>"
            "<label for=\"copy\">Copy</label><input id=\"copy\">");
  const std::string dir = fresh_dir("select-read");
  write_file(dir + "/week.flow.yaml",
             flow("week", site.url("/options"),
                  {"assert: the \"Week Starts On\" field contains Sunday", "Remember the \"css:select#sow\" as day",
                   "Type ${captured.day} into the \"Copy\" field", "assert: the \"Copy\" field contains Sunday"}));
  Ran rec = vornstead(dir, {"record", "week.flow.yaml", "--author", "rules", "--headless", "--recording-detail", "off"});
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  Ran again = vornstead(dir, {"run", "week.flow.yaml", "--headless", "--recording-detail", "off"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
}

}  // namespace
}  // namespace vs::commands
