// The recorder's waits and checks against the scripted driver, and its
// out-of-band poll against a loopback HTTP server.

#include "recorder/waits.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/env.h"
#include "driver/verdicts.h"
#include "support/http_server.h"
#include "support/scripted_driver.h"

namespace vs::recorder {
namespace {

using driver::DriverError;
using driver::UiaSelector;
using grammar::TextMatch;
using test_support::Script;
using test_support::ScriptedDriver;

// Counts the logged calls of one driver operation. The opening parenthesis belongs to the prefix,
// so an operation whose name merely starts with `op` is not counted.
size_t calls(const Script& s, std::string_view op) {
  return static_cast<size_t>(std::count_if(s.log.begin(), s.log.end(), [&](const std::string& l) {
    return l.starts_with(std::string(op) + "(");
  }));
}

TEST(RecorderWaits, ReceivesEvents) {
  struct Case {
    std::optional<bool> answer;
    uint64_t budget_ms;
    bool receives;
    size_t asked;
  };
  const Case cases[] = {
      {true, 5000, true, 1},    // yes at once
      {std::nullopt, 0, true, 1},  // the driver cannot tell: counts as yes
      {false, 0, false, 1},     // a budget of 0 asks once
      {false, 100, false, 2},   // asked again after one pause, then out of budget
  };
  for (const Case& c : cases) {
    // Each case gets its own script, so the log starts empty and the call count belongs to that
    // case alone.
    auto script = std::make_shared<Script>();
    script->add(UiaSelector::by_css("#b"), {.receives_events = c.answer});
    ScriptedDriver d(script);
    auto r = wait_until_receives_events(d, UiaSelector::by_css("#b"), Clock::now(), c.budget_ms);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.receives) << c.budget_ms;
    EXPECT_EQ(calls(*script, "element_receives_events"), c.asked) << c.budget_ms;
  }
  auto script = std::make_shared<Script>();
  script->add(UiaSelector::by_css("#b"), {.receives_events = false});
  // The element itself would answer no. The queued driver error must come back unchanged and not
  // be taken for one more no that is asked again until the budget ends.
  script->fail_next("element_receives_events", DriverError::browser("gone"));
  ScriptedDriver d(script);
  auto r = wait_until_receives_events(d, UiaSelector::by_css("#b"), Clock::now(), 5000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DriverError::browser("gone"));
}

// The page shared by the condition tests. Count is padded with spaces and must still compare as 7,
// Price has a thousands separator that must not read as a number, and Gone is known to the script
// but not present.
std::shared_ptr<Script> condition_page() {
  auto s = std::make_shared<Script>();
  s->surface_text = "Welcome back, Ada";
  s->add(UiaSelector::by_name("Total"), {.text = "42"});
  s->add(UiaSelector::by_name("Count"), {.text = " 7 "});
  s->add(UiaSelector::by_name("Price"), {.text = "1,200"});
  s->add(UiaSelector::by_name("Banner"), {.text = "Hi", .visible = true});
  s->add(UiaSelector::by_name("Gone"), {.text = "x", .present = false});
  return s;
}

TEST(RecorderWaits, ConditionsThatHoldOrNot) {
  struct Case {
    std::string condition;
    bool holds;
    // The read counts show the route a condition takes and that it does not poll: a page text
    // condition reads the surface once even when it fails, a comparison reads one text per side,
    // and a visibility condition reads no text.
    size_t surface_reads;
    size_t text_reads;
  };
  // Total 42 is greater than Count 7 once the padding is dropped. Gone is not present, so "shows
  // x" is simply false, without a text read and without an error.
  const Case cases[] = {
      {"page shows welcome", true, 1, 0},
      {"  the page shows Ada  ", true, 1, 0},
      {"page does not show Bob", true, 1, 0},
      {"the page does not show Ada", false, 1, 0},
      // A capital "The" is no page-text form: the grammar reads it as a
      // page check, which has no element to read.
      {"The page shows Ada", false, 0, 0},
      {"page url is /home", false, 0, 0},
      {"page title is Home", false, 0, 0},
      {"the \"Total\" is greater than the \"Count\"", true, 0, 2},
      {"the \"Total\" is less than the \"Count\"", false, 0, 2},
      {"the \"Total\" shows 42", true, 0, 1},
      {"the \"Total\" shows 43", false, 0, 1},
      {"the \"Gone\" shows x", false, 0, 0},
      {"the \"Banner\" is visible", true, 0, 0},
      {"the \"Gone\" is not visible", true, 0, 0},
      {"the \"Banner\" is not visible", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto script = condition_page();
    ScriptedDriver d(script);
    auto r = condition_holds(d, "web", c.condition);
    ASSERT_TRUE(r.ok()) << c.condition << ": " << r.error().display();
    EXPECT_EQ(*r, c.holds) << c.condition;
    EXPECT_EQ(calls(*script, "surface_text"), c.surface_reads) << c.condition;
    EXPECT_EQ(calls(*script, "read_text"), c.text_reads) << c.condition;
  }
}

TEST(RecorderWaits, ConditionErrors) {
  const std::string forms =
      "a condition that reads state without waiting: `page [does not] show <text>`, `the "
      "\"<target>\" shows <text>`, `the \"<target>\" is [not] visible`, or `the \"<a>\" is "
      "greater/less than the \"<b>\"`";
  // The text above is pieced together from several literals; its length catches a space lost or
  // doubled where they join.
  EXPECT_EQ(forms.size(), 188u);
  struct Case {
    std::string condition;
    RecordError error;
    // Tells how far the evaluation got. Price is read and does not parse, so the count stays at 1
    // and Count is not read; `page` names no element, so nothing is read at all.
    size_t text_reads;
  };
  const Case cases[] = {
      {"the \"Price\" is greater than the \"Count\"",
       RecordError::assertion_failed("the \"Price\" is greater than the \"Count\"",
                                     "`the \"Price\"` to read as a number",
                                     "it reads \"1,200\", which cannot be compared numerically"),
       1},
      // The left side's failure comes before the right side is read.
      {"page is less than the \"Total\"",
       RecordError::assertion_failed("page", "one side of the comparison to name an element",
                                     "it names nothing that can be read"),
       0},
      {"the \"Total\" is enabled",
       RecordError::assertion_failed("the \"Total\" is enabled", forms,
                                     "this assertion form is not usable as a condition"),
       0},
  };
  for (const Case& c : cases) {
    auto script = condition_page();
    ScriptedDriver d(script);
    auto r = condition_holds(d, "web", c.condition);
    ASSERT_FALSE(r.ok()) << c.condition;
    EXPECT_EQ(r.error(), c.error) << c.condition << ": " << r.error().display();
    EXPECT_EQ(calls(*script, "read_text"), c.text_reads) << c.condition;
  }

  auto script = condition_page();
  ScriptedDriver d(script);
  // A sentence the grammar cannot read is a Rules error. That is a different kind from `is
  // enabled` above, which parses but is no condition and so gives an assertion failure.
  auto grammar = condition_holds(d, "web", "the weather is fine");
  ASSERT_FALSE(grammar.ok());
  EXPECT_EQ(grammar.error().kind(), RecordError::Kind::Rules);

  // The script is shared from here on. Each fail_next has to be queued just before the call that
  // is meant to meet it.
  script->fail_next("surface_text", DriverError::browser("tab crashed"));
  auto page = condition_holds(d, "web", "page shows Ada");
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error(), RecordError::driver(DriverError::browser("tab crashed")));

  // A driver fault while reading a side must stay a driver error and not be reported as a text
  // that is no number.
  script->fail_next("read_text", DriverError::browser("tab crashed"));
  auto side = condition_holds(d, "web", "the \"Total\" is greater than the \"Count\"");
  ASSERT_FALSE(side.ok());
  EXPECT_EQ(side.error().kind(), RecordError::Kind::Driver);
}

// Judges a text already read against a matcher, with no driver involved, so each row is a pure
// input and answer.
TEST(RecorderWaits, AssertHolds) {
  using K = TextMatch::Kind;
  struct Case {
    std::string actual;
    std::string expected;
    TextMatch matcher;
    bool holds;
  };
  const Case cases[] = {
      {"Total: 42 EUR", "42", TextMatch::of(K::Contains), true},
      {"Hello WORLD", "world", TextMatch::of(K::Contains), true},
      {"Hello", "bye", TextMatch::of(K::Contains), false},
      {"Hello WORLD", "world", TextMatch::of(K::NotContains), true},  // case counts here
      {"Hel\u00adlo", "Hello", TextMatch::of(K::NotContains), false},
      {"a b a", "a", TextMatch::count_equals(2), true},
      {"A b A", "a", TextMatch::count_equals(2), true},
      {"a b a", "a", TextMatch::count_equals(3), false},
      {"Done", "done", TextMatch::of(K::Equals), true},
      {"Done!", "done", TextMatch::of(K::Equals), false},
      {"Total $1,200", "1200", TextMatch::of(K::NumericEquals), true},
      {"Total 12", "twelve", TextMatch::of(K::NumericEquals), false},
      {"http://h/orders?x=1", "/orders", TextMatch::of(K::UrlEquals), true},
      {"http://h/orders/7", "/orders", TextMatch::of(K::UrlEquals), false},
      {"http://h/orders/7", "/orders", TextMatch::of(K::UrlContains), true},
      {"sid", "sid", TextMatch::cookie_fact(grammar::CookieFact::Exists), false},
      {" Home ", "Home", TextMatch::of(K::TitleEquals), true},
      {"home", "Home", TextMatch::of(K::TitleEquals), false},
      {"My Home", "home", TextMatch::of(K::TitleContains), true},
      {" \u00ad ", "", TextMatch::empty_check(true), true},
      {"x", "", TextMatch::empty_check(true), false},
      {"x", "", TextMatch::empty_check(false), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(assert_holds(c.actual, c.expected, c.matcher), c.holds)
        << c.actual << " / " << c.expected << " / " << static_cast<int>(c.matcher.kind);
}

TEST(RecorderWaits, RejectedFields) {
  struct Case {
    std::optional<std::string> scene;
    std::vector<RejectedField> fields;
  };
  // A missing scene, text that is not JSON and an object in place of an array all give an empty
  // list, not an error. In the array, an entry counts when `invalid` is the boolean true and
  // `target` is a string: the "true" in quotes, the entry without a target, the one marked false
  // and the bare 7 are skipped. A value of the wrong type costs just its own part of the text, so
  // Name stays in the list with no "holds".
  const Case cases[] = {
      {std::nullopt, {}},
      {"not json", {}},
      {R"({"invalid": true, "target": "Email"})", {}},
      {R"([{"invalid": true, "target": "Email", "value": "a@", "rule": "typeMismatch"},
          {"invalid": true, "target": "Age", "rule": "rangeUnderflow"},
          {"invalid": true, "target": "Zip", "value": "1"},
          {"invalid": true, "target": "Name", "value": 3},
          {"invalid": "true", "target": "City"},
          {"invalid": true, "value": "x"},
          {"invalid": false, "target": "Phone"},
          7])",
       {{"Email", "Email holds \"a@\" (typeMismatch)"},
        {"Age", "Age (rangeUnderflow)"},
        {"Zip", "Zip holds \"1\""},
        {"Name", "Name"}}},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    script->scene = c.scene;
    ScriptedDriver d(script);
    auto r = rejected_fields(d);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.fields) << c.scene.value_or("<none>");
  }
  auto script = std::make_shared<Script>();
  // Unlike an unreadable scene, a scene call that fails is reported, so that a lost driver does
  // not look like a page without rejected fields.
  script->fail_next("scene", DriverError::browser("gone"));
  ScriptedDriver d(script);
  auto r = rejected_fields(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RecordError::Kind::Driver);
}

TEST(RecorderWaits, FrameMissDetail) {
  auto script = std::make_shared<Script>();
  script->frames["Payment"] = {.cross_origin = true};
  ScriptedDriver d(script);
  UiaSelector framed;
  framed.frame = driver::FrameQuery{"Payment", "#card", std::nullopt, std::nullopt};
  UiaSelector elsewhere;
  elsewhere.frame = driver::FrameQuery{"Ads", "#x", std::nullopt, std::nullopt};

  // A selector with no frame gets the general text, as there is no frame to explain.
  EXPECT_EQ(frame_miss_detail(d, UiaSelector::by_css("#card")), "element not found");
  EXPECT_EQ(frame_miss_detail(d, framed),
            driver::frame_miss("Payment", driver::FrameProbe::cross_origin()));
  // Payment is the one frame on the page, so the text for the missing Ads frame has to list it.
  EXPECT_EQ(frame_miss_detail(d, elsewhere),
            driver::frame_miss("Ads", driver::FrameProbe::no_frame({"Payment"})));
  // The detail is extra help for a failure already being reported. When the probe itself fails,
  // the general text is used and the probe's error is dropped.
  script->fail_next("probe_frame", DriverError::browser("gone"));
  EXPECT_EQ(frame_miss_detail(d, framed), "element not found");
}

TEST(RecorderWaits, OobTimeoutFrom) {
  struct Case {
    std::optional<std::string> expect;
    uint64_t ms;
  };
  // Just a whole, non-negative JSON number under timeout_ms is taken. A missing key, a negative, a
  // fraction, a number in quotes or an expectation that is no object gives 10000, while 0 is kept
  // as a real timeout.
  const Case cases[] = {{std::nullopt, 10000},           {"3", 10000},
                        {R"({})", 10000},                {R"({"timeout_ms": 2500})", 2500},
                        {R"({"timeout_ms": 0})", 0},     {R"({"timeout_ms": -1})", 10000},
                        {R"({"timeout_ms": 1.5})", 10000}, {R"({"timeout_ms": "9"})", 10000}};
  for (const Case& c : cases) {
    // Stays empty when the case has no expectation, so that "none given" and "given but unusable"
    // are both covered.
    std::optional<json::Value> v;
    if (c.expect) v = json::parse(*c.expect).value();
    EXPECT_EQ(oob_timeout_from(v), c.ms) << c.expect.value_or("<none>");
  }
}

// No proxy from the surroundings may reach these requests.
class RecorderOob : public ::testing::Test {
 protected:
  EnvSaver env;
  test::HttpServer server;
  // Both spellings of each name are cleared, since HTTP clients differ in which one they read. It
  // runs before each test, ahead of the first request.
  void SetUp() override {
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                          "https_proxy", "NO_PROXY", "no_proxy"})
      env.unset(v);
  }
  // Expects status 200 from the test server. With `retry` left unset the method decides: the tests
  // below show a GET being polled again and a POST being sent once.
  driver::OobProbe probe(std::string method, std::optional<bool> retry = std::nullopt) {
    driver::OobProbe::Api p;
    p.method = std::move(method);
    p.url = server.url("/r");
    p.status = 200;
    p.retry = retry;
    return driver::OobProbe(p);
  }
};

TEST_F(RecorderOob, PollsUntilItHoldsOrGivesUp) {
  // A GET that fails once and then holds.
  server.push(test::Reply::make(500, "{}"));
  // Replies go out in the order they were pushed, so the first request gets the 500 and the second
  // this one.
  server.push(test::Reply::make(200, R"({"ok":true})"));
  auto passed = poll_oob(probe("GET"), 5000, "orders exist");
  ASSERT_TRUE(passed.ok()) << passed.error().display();
  // The body must be that of the passing reply, not of the failed one before it. The count of 2
  // below shows that polling stops once the check holds.
  EXPECT_EQ(passed->body, std::optional<std::string>(R"({"ok":true})"));
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(RecorderOob, FailureTexts) {
  struct Case {
    std::string method;
    std::optional<bool> retry;
    uint64_t timeout_ms;
    // Taken as an exact number when it is 1 and as a lower bound otherwise.
    size_t sent;
    // Whether the text ends with the hint about not retrying. The GET with a timeout of 0 is also
    // sent once, but there the budget ended it, so it has no hint.
    bool note;
  };
  const Case cases[] = {
      {"POST", std::nullopt, 5000, 1, true},  // not retried: sent once, with the hint
      {"GET", std::nullopt, 0, 1, false},     // a timeout of 0 runs once
      {"POST", true, 300, 2, false},          // retried until the budget is spent
  };
  for (const Case& c : cases) {
    server.set_handler([](const test::RecordedRequest&) { return test::Reply::make(503, "{}"); });
    // The server and its request count live through all the cases, so each case measures from its
    // own starting point.
    const size_t before = server.request_count();
    auto r = poll_oob(probe(c.method, c.retry), c.timeout_ms, "the order is stored");
    ASSERT_FALSE(r.ok());
    const auto* failed = r.error().get<record_error::AssertionFailed>();
    ASSERT_NE(failed, nullptr) << r.error().display();
    EXPECT_EQ(failed->assertion, "the order is stored");
    EXPECT_EQ(failed->expected, "the order is stored");
    EXPECT_EQ(failed->actual.ends_with(" " + std::string(driver::kNotRetriedNote)), c.note)
        << failed->actual;
    EXPECT_FALSE(failed->actual.empty());
    // How many tries fit into 300 ms depends on the machine, so the retried case asks for at least
    // two. A single send must be exact, because a repeated POST could act twice on the server.
    if (c.sent == 1) {
      EXPECT_EQ(server.request_count() - before, 1u) << c.method;
    } else {
      EXPECT_GE(server.request_count() - before, c.sent) << c.method;
    }
  }
}

}  // namespace
}  // namespace vs::recorder
