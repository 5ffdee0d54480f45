// Record, then replay, as real processes in headless Chromium against a
// loopback admin-style page: a change form with two submit inputs ("Save"
// and "Save and add another") whose page title names the record shown, and
// a cart button whose caption carries a count. A text target is replayed by
// no looser a rule than it matched by when recorded, and the page title
// never becomes an accessibility rung's ancestor. A renamed button is named
// in the failure, and heal proposes its new caption, which a later heal
// keeps.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "codec/json.h"
#include "support/http_server.h"
#include "support/program.h"
#include "test_files.h"
#include "web_cli.h"

namespace vs::commands {
namespace {

using test::fresh_dir;
using test::Ran;
using test::slurp;
using test::write_file;

// Opens the cart, then saves the order.
const std::vector<std::string> kOrderSteps = {"Click \"Cart\"", "assert: the page shows Cart opened",
                                              "Click \"Save\"", "assert: the page shows Posted"};

// The change form of one order. Its captions and the order shown can be
// changed between commands; every form post and cart click is noted.
class ChangeForm {
 public:
  ChangeForm()
      : server_([this](const test::RecordedRequest& req) {
          std::lock_guard<std::mutex> lock(mu_);
          if (req.method == "POST" && req.target == "/order") {
            posts_.push_back(req.body);
            return test::Reply::make(200, "<!doctype html><html><head><title>Done</title></head><body>"
                                          "<p>Posted</p></body></html>",
                                     {}, "text/html");
          }
          if (req.target != "/order") return test::Reply::make(404, "not found", {}, "text/plain");
          return test::Reply::make(200, page(), {}, "text/html");
        }) {}

  void show(int order, std::string save, int cart) {
    std::lock_guard<std::mutex> lock(mu_);
    order_ = order;
    save_ = std::move(save);
    cart_ = cart;
    posts_.clear();
  }
  std::vector<std::string> posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  std::string url() const { return server_.url("/order"); }

 private:
  std::string page() const {
    const std::string n = std::to_string(order_);
    return "<!doctype html><html><head><title>Order " + n + " for Zebulon Quill | Change order | Admin site" +
           "</title></head><body><h1>Change order</h1>"
           "<button type=\"button\" onclick=\"document.getElementById('banner').textContent='Cart opened'\">Cart (" +
           std::to_string(cart_) + ")</button><p id=\"banner\">Cart closed</p>" +
           "<form method=\"post\" action=\"/order\"><input type=\"hidden\" name=\"order\" value=\"" + n +
           "\"><div class=\"submit-row\"><input type=\"submit\" name=\"_save\" value=\"" + save_ +
           "\"><input type=\"submit\" name=\"_addanother\" value=\"Save and add another\"></div></form>"
           "</body></html>";
  }

  std::mutex mu_;
  int order_ = 4;
  std::string save_ = "Save";
  int cart_ = 3;
  std::vector<std::string> posts_;
  test::HttpServer server_;
};

// The selector ladder of the trace's step `index` (0-based).
json::Array ladder(const std::string& trace, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i <= index; ++i) start = trace.find('\n', start) + 1;
  auto step = json::parse(trace.substr(start, trace.find('\n', start) - start));
  EXPECT_TRUE(step.ok()) << trace;
  if (!step.ok() || !step->get("selectors")) return {};
  return step->get("selectors")->as_array();
}

std::string member(const json::Value& rung, const char* key) {
  const json::Value* payload = rung.get("payload");
  const json::Value* v = payload ? payload->get(key) : nullptr;
  return v && v->is_string() ? v->as_string() : "<none>";
}

TEST(TextMatchCli, ACaptionRenamedBesideALongerOneFailsInsteadOfClickingIt) {
  ChangeForm form;
  const std::string dir = fresh_dir("text-match");
  write_file(dir + "/order.flow.yaml", flow("order", form.url(), kOrderSteps));
  Ran rec = record(dir, "order.flow.yaml", {}, kShortSteps);
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  ASSERT_EQ(form.posts().size(), 1u);
  EXPECT_NE(form.posts()[0].find("_save=Save"), std::string::npos) << form.posts()[0];

  // The submit input gets its accessibility rung although the click took
  // it away, without the page title as its ancestor; the text rung keeps
  // the rule it matched by: "Save" exactly, "Cart" as a prefix of "Cart (3)".
  const std::string trace = slurp(dir + "/order.trace.jsonl");
  const json::Array save = ladder(trace, 2);
  ASSERT_EQ(save.size(), 2u) << trace;
  EXPECT_EQ(member(save[0], "role"), "button");
  EXPECT_EQ(member(save[0], "name"), "Save");
  EXPECT_EQ(member(save[0], "ancestor_name"), "<none>") << trace;
  EXPECT_EQ(member(save[1], "text"), "Save");
  EXPECT_EQ(member(save[1], "match"), "exact");
  const json::Array cart = ladder(trace, 0);
  ASSERT_FALSE(cart.empty());
  EXPECT_EQ(member(cart.back(), "text"), "Cart");
  EXPECT_EQ(member(cart.back(), "match"), "prefix");
  // (The page title stays in the observed fingerprint, which replay reads
  // only for a failed step's hint, and never its title.)
  EXPECT_EQ(trace.find("\"ancestor_name\""), std::string::npos) << trace;

  // Another order, another count: the cart is still found by its prefix,
  // Save by its first rung; no drift is reported for the title.
  form.show(5, "Save", 4);
  Ran other = replay(dir, "order.flow.yaml", kShortSteps);
  EXPECT_EQ(other.code, 0) << other.out << other.err;
  ASSERT_EQ(form.posts().size(), 1u);
  EXPECT_NE(form.posts()[0].find("_save=Save"), std::string::npos) << form.posts()[0];
  EXPECT_NE(other.out.find("[PASS] s0003"), std::string::npos) << other.out;

  // "Save" now reads "Submit": the step fails, and "Save and add another"
  // (which only begins with "Save") is never clicked.
  form.show(5, "Submit", 4);
  Ran renamed = replay(dir, "order.flow.yaml", kShortSteps);
  EXPECT_NE(renamed.code, 0) << renamed.out << renamed.err;
  EXPECT_TRUE(form.posts().empty()) << form.posts()[0];
  EXPECT_NE(renamed.out.find("[FAIL] s0003"), std::string::npos) << renamed.out;
  // The failure names the control's new caption, found by its form name.
  EXPECT_NE(renamed.out.find("did you mean 'Submit'?"), std::string::npos) << renamed.out;

  // Heal holds "Save" to the exact caption it was recorded by, so the
  // neighbour is not pressed while re-recording either, and proposes the
  // control's new caption.
  Ran heal = vornstead(dir, {"heal", "order.flow.yaml", "--author", "rules", "--headless"}, kShortSteps);
  EXPECT_EQ(heal.code, 1) << heal.out << heal.err;
  ASSERT_EQ(form.posts().size(), 1u);
  EXPECT_NE(form.posts()[0].find("_save=Submit"), std::string::npos) << form.posts()[0];
  EXPECT_NE(heal.out.find("  [CHANGED] s0003 Click \"Save\" (selectors)"), std::string::npos) << heal.out;
  const std::string proposal = slurp(dir + "/order.proposed.jsonl");
  EXPECT_NE(proposal.find(R"({"match":"exact","text":"Submit"})"), std::string::npos) << proposal;
  EXPECT_EQ(slurp(dir + "/order.trace.jsonl"), trace);
}

// A caption a heal moved a step to stays the step's caption: a second heal,
// with the flow's words still the old caption, finds the applied trace
// healthy and never moves the step to the longer caption that begins with
// those words. A text that names its element only by the beginning of the
// element's text is said, with the whole text, in record and in heal.
TEST(TextMatchCli, HealKeepsTheCaptionItChoseAndAPartialMatchIsSaid) {
  ChangeForm form;
  const std::string dir = fresh_dir("text-match-heal");
  write_file(dir + "/order.flow.yaml", flow("order", form.url(), kOrderSteps));
  const std::vector<std::string> heal = {"heal", "order.flow.yaml", "--author", "rules", "--headless"};
  const std::string cart = "WARNING: step 1: \"Cart\" matches only part of the element's whole text \"Cart (3)\"";
  Ran rec = record(dir, "order.flow.yaml", {}, kShortSteps);
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  EXPECT_NE(rec.err.find(cart), std::string::npos) << rec.err;
  EXPECT_EQ(rec.err.find("WARNING: step 3"), std::string::npos) << rec.err;

  form.show(5, "Submit", 3);
  Ran first = vornstead(dir, heal, kShortSteps);
  EXPECT_EQ(first.code, 1) << first.out << first.err;
  EXPECT_NE(first.err.find(cart), std::string::npos) << first.err;
  Ran applied = vornstead(dir, {"heal", "order.flow.yaml", "--apply-proposal"}, kShortSteps);
  ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
  const std::string healed = slurp(dir + "/order.trace.jsonl");
  Ran replayed = replay(dir, "order.flow.yaml", kShortSteps);
  EXPECT_EQ(replayed.code, 0) << replayed.out << replayed.err;

  // Healed again, the flow still saying "Save": healthy, on the same button.
  form.show(5, "Submit", 3);
  Ran again = vornstead(dir, heal, kShortSteps);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("HEALTHY: order"), std::string::npos) << again.out;
  EXPECT_EQ(again.err.find("WARNING: step 3"), std::string::npos) << again.err;
  ASSERT_EQ(form.posts().size(), 1u);
  EXPECT_NE(form.posts()[0].find("_save=Submit"), std::string::npos) << form.posts()[0];
  EXPECT_EQ(slurp(dir + "/order.trace.jsonl"), healed);

  // Recorded afresh from the unchanged words, the step takes the caption
  // that begins with them, and says so.
  form.show(5, "Submit", 3);
  Ran fresh = record(dir, "order.flow.yaml", {}, kShortSteps);
  ASSERT_EQ(fresh.code, 0) << fresh.out << fresh.err;
  EXPECT_NE(fresh.err.find("WARNING: step 3: \"Save\" matches only part of the element's whole text \"Save and add "
                           "another\""),
            std::string::npos)
      << fresh.err;
}

}  // namespace
}  // namespace vs::commands
