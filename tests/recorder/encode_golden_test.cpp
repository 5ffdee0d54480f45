// Every form of resolved action, on every kind of target and under the app
// kinds whose ladders differ, encoded as a trace line and compared with the
// stored lines in tests/fixtures/recorder/encoded_steps.jsonl: traces the
// recorder writes stay the same byte for byte whatever builds them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/fs.h"
#include "recorder/encode.h"
#include "support/fixtures.h"

namespace vs::recorder {
namespace {

namespace A = grammar::action;
using grammar::AttrCheck;
using grammar::ResolvedAction;
using grammar::ScrollTo;
using grammar::Target;
using grammar::TextMatch;

// An action paired with the app kind it is encoded under. `app` is only a view, so it must point
// at text that outlives the list; the entries below use string literals.
struct Case {
  std::string_view app;
  ResolvedAction action;
};

// Builds the list whose order is part of the test: entry i is compared with stored line i, and its
// position also sets the step id and the step's timeout. An entry put in the middle shifts the ids
// of all entries after it, so a new one at the end, with its line at the end of the stored file,
// disturbs the least.
std::vector<Case> cases() {
  using K = TextMatch::Kind;
  // The three dialogs differ in which optional parts they hold: this one has a message to match
  // and no fourth value, `prompt` has the fourth value and no message, and `dismiss` has neither.
  const trace::Dialog accept{trace::DialogDisposition::Accept, "Sure?", "contains", std::nullopt};
  const trace::Dialog prompt{trace::DialogDisposition::Accept, std::nullopt, "exact", "Bob"};
  const trace::Dialog dismiss{trace::DialogDisposition::Dismiss, std::nullopt, "contains",
                              std::nullopt};
  const Target css = Target::css("#f");
  const Target text = Target::text("Name");
  const Target id = Target::automation_id("15");
  // This target and `scoped` carry a filled list of extra texts; the scoped targets written out in
  // the list further down pass an empty one, so both shapes are encoded.
  const Target cell = Target::cell("Total", "Order 1", {"Paid", "EUR"});
  const Target scoped = Target::scoped("item", "Alice", {"Admin"}, Target::css(".edit"));
  const Target framed = Target::framed("Payment", Target::automation_id("pay"));
  // JSON has no number for NaN or infinity. The click position and the captured-value check below
  // take these values so that the stored lines fix what is written in their place.
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // The first two API checks divide the fields between them: `equals`, `header_contains` and
  // `count_at_least` are left out here and set in `api_scalar`, while `api_bare` sets hardly more
  // than the method and address.
  A::AssertApi api_full;
  api_full.method = "POST";
  api_full.url = "${API}/orders";
  // The names are not in alphabetical order, so the stored line also fixes the order in which
  // headers are written.
  api_full.headers = {{"x-key", "${KEY}"}, {"accept", "application/json"}};
  // A null member inside the body is content, not a missing field, and its line shows what becomes
  // of it.
  api_full.body = json::Value(json::Object{{"qty", 2}, {"note", json::Value()}});
  api_full.status = 201;
  api_full.body_contains = "ok";
  api_full.body_json = "items";
  api_full.header = "location";
  api_full.header_equals = "/orders/1";
  api_full.count = 3;
  // The flag is false here, true in `api_scalar` and untouched in `api_bare`, which covers each
  // state it can be left in.
  api_full.retry = false;
  api_full.capture = {{"order_id", "items.0.id"}, {"total", "total"}};
  api_full.timeout_ms = 2000;
  A::AssertApi api_scalar;
  api_scalar.method = "GET";
  api_scalar.url = "/x";
  api_scalar.body_json = "id";
  api_scalar.equals = json::Value(7.5);
  api_scalar.header = "etag";
  api_scalar.header_contains = "W/";
  // Zero is a value that was set, here and in the `timeout_ms` below. Encoding that tested for a
  // non-zero number instead of for presence would take it for a missing one.
  api_scalar.count_at_least = 0;
  api_scalar.retry = true;
  api_scalar.timeout_ms = 0;
  A::AssertApi api_bare;
  api_bare.method = "DELETE";
  api_bare.url = "/x/1";
  // Assigning an empty JSON value is not the same as leaving `equals` alone, as `api_full` does: a
  // check that the answer equals null must not turn into no check.
  api_bare.equals = json::Value();
  api_bare.timeout_ms = 10000;

  // Many entries repeat an action and change one thing, either the target or the app kind.
  // Pressing the same text target, for example, appears under web, sap, api and vision, because
  // the selectors written for it may depend on the app kind. The element checks mostly use small
  // timeouts that differ from group to group, so a value that ends up in the wrong line is easy to
  // see.
  return {
      // Pointer actions, with and without the dialog they open.
      {"web", A::Press{css, "  Save ", accept}},
      {"web", A::Press{text, "Name", prompt}},
      {"web", A::ContextClick{css, "", dismiss}},
      {"web", A::ContextClick{text, "Name", std::nullopt}},
      {"web", A::DoubleClick{Target::nth(2, text), "", accept}},
      {"web", A::DoubleClick{css, "", std::nullopt}},
      {"web", A::Hover{cell, "", std::nullopt}},
      {"web", A::Hover{text, "", prompt}},
      {"web", A::Drag{css, "Card", text, "Done"}},
      {"notepad", A::Drag{id, "Card", Target::automation_id("2"), "Lane"}},
      {"web", A::Drag{css, "", Target::surface(), ""}},
      {"web", A::ClickAt{css, 25.5, 50}},
      {"web", A::ClickAt{css, nan, -std::numeric_limits<double>::infinity()}},
      // Typing, choosing and files.
      {"web", A::TypeText{css, "${PASSWORD}"}},
      {"web", A::TypeText{scoped, "hello"}},
      {"web", A::TypeFocused{"hello"}},
      {"web", A::Clear{css}},
      {"web", A::SelectOptions{cell, {"Red", "Blue"}}},
      {"web", A::SelectOptions{css, {}}},
      {"web", A::Upload{css, "files/a.pdf"}},
      // Captures, checkboxes, keys, navigation and scrolling.
      {"web", A::Capture{scoped, "total", false}},
      {"web", A::Capture{css, "rows", true}},
      {"web", A::CaptureDownload{"report", 30000}},
      {"web", A::SetChecked{framed, true}},
      {"web", A::SetChecked{text, false}},
      {"web", A::PressKey{"Enter", {}}},
      {"web", A::PressKey{"a", {trace::KeyModifier::Ctrl, trace::KeyModifier::Shift}}},
      {"web", A::Navigate{"${BASE_URL}/login"}},
      {"web", A::Reload{}},
      {"web", A::Scroll{std::nullopt, ScrollTo::of(ScrollTo::Kind::Top)}},
      {"web", A::Scroll{std::nullopt, ScrollTo::of(ScrollTo::Kind::Bottom)}},
      {"web", A::Scroll{css, ScrollTo::of(ScrollTo::Kind::IntoView)}},
      {"web", A::Scroll{text, ScrollTo::pixels(300)}},
      // Element checks, one per matcher and expectation.
      {"web", A::AssertText{Target::surface(), "Welcome", TextMatch::of(K::Contains), 10000}},
      {"web", A::AssertText{css, "Error", TextMatch::of(K::NotContains), 1}},
      {"web", A::AssertText{css, "Row", TextMatch::count_equals(4), 2}},
      {"web", A::AssertText{text, "Done", TextMatch::of(K::Equals), 3}},
      {"web", A::AssertText{css, "3", TextMatch::of(K::NumericEquals), 4}},
      {"web", A::AssertText{Target::surface(), "/home", TextMatch::of(K::UrlEquals), 5}},
      {"web", A::AssertText{Target::surface(), "home", TextMatch::of(K::UrlContains), 6}},
      {"web", A::AssertText{Target::surface(), "Home", TextMatch::of(K::TitleEquals), 7}},
      {"web", A::AssertText{Target::surface(), "Ho", TextMatch::of(K::TitleContains), 8}},
      {"web", A::AssertText{Target::surface(), "sid", TextMatch::cookie_fact(grammar::CookieFact::Exists), 9}},
      {"web", A::AssertText{Target::surface(), "sid", TextMatch::cookie_fact(grammar::CookieFact::HttpOnly), 9}},
      {"web", A::AssertText{Target::surface(), "sid", TextMatch::cookie_fact(grammar::CookieFact::Secure), 9}},
      {"web", A::AssertText{Target::surface(), "sid", TextMatch::cookie_fact(grammar::CookieFact::Persistent), 9}},
      {"web", A::AssertText{css, "", TextMatch::empty_check(true), 10}},
      {"web", A::AssertText{css, "", TextMatch::empty_check(false), 10}},
      {"web", A::AssertCaptured{css, "total", std::nullopt, 11}},
      {"web", A::AssertCaptured{css, "total", 5.0, 11}},
      {"web", A::AssertCaptured{css, "total", -0.5, 11}},
      {"web", A::AssertCaptured{css, "total", nan, 11}},
      {"web", A::AssertCount{cell, 3, 12}},
      {"web", A::AssertChecked{text, true, 13}},
      {"web", A::AssertChecked{text, false, 13}},
      {"web", A::AssertEnabled{css, true, 14}},
      {"web", A::AssertEnabled{css, false, 14}},
      {"web", A::AssertPresence{framed, true, 15}},
      {"web", A::AssertPresence{Target::nth(3, scoped), false, 15}},
      {"web", A::AssertAttribute{css, "href", AttrCheck::presence(true), 16}},
      {"web", A::AssertAttribute{css, "href", AttrCheck::presence(false), 16}},
      {"web", A::AssertAttribute{css, "href", AttrCheck::equals("/a", false), 16}},
      {"web", A::AssertAttribute{css, "href", AttrCheck::equals("/a", true), 16}},
      {"web", A::AssertStyle{css, "color", "red", false, 17}},
      {"web", A::AssertStyle{css, "color", "red", true, 17}},
      {"web", A::AssertScreenshot{"home", {"css:.clock", "id:ad"}, 0.02}},
      {"web", A::AssertScreenshot{"home", {}, std::nullopt}},
      // Data checks.
      {"web", A::AssertSql{"main", "select 1", std::nullopt, 5000}},
      {"web", A::AssertSql{"erp", "select total from orders", "${TOTAL}", 0}},
      {"api", api_full},
      {"api", api_scalar},
      {"api", api_bare},
      {"web", A::AssertSpreadsheet{"out/a.xlsx", "Orders", "B2", std::nullopt, std::nullopt, "42",
                                   std::nullopt, 1000}},
      {"web", A::AssertSpreadsheet{"out/a.xlsx", std::nullopt, std::nullopt, "Total", "Order 1",
                                   std::nullopt, "4", 1000}},
      // Ladders that differ by app kind and by target.
      {"notepad", A::Press{id, "Text", std::nullopt}},
      {"notepad", A::Press{Target::automation_id("b"), "css:#b", std::nullopt}},
      {"windows", A::Press{Target::automation_id("b"), "  OK ", std::nullopt}},
      {"sap", A::Press{Target::automation_id("txtUser"), "User", std::nullopt}},
      {"sap", A::TypeText{Target::automation_id("txtUser"), "bob"}},
      {"sap", A::Press{text, "", std::nullopt}},
      {"api", A::Press{text, "", std::nullopt}},
      {"vision", A::Press{text, "", std::nullopt}},
      {"vision", A::TypeText{text, "bob"}},
      {"vision", A::Clear{Target::nth(2, text)}},
      {"vision", A::AssertText{text, "x", TextMatch::of(K::Contains), 1}},
      {"vision", A::Press{css, "", std::nullopt}},
      {"web", A::Press{Target::nth(2, cell), "", std::nullopt}},
      {"web", A::Press{Target::scoped("css:.row", "Bob", {}, Target::text("Edit")), "", std::nullopt}},
      {"web", A::Press{Target::scoped("item", "Bob", {}, Target::automation_id("e")), "", std::nullopt}},
      {"web", A::Press{Target::scoped("item", "Bob", {}, cell), "", std::nullopt}},
      {"web", A::Press{Target::framed("Pay", Target::text("Go")), "", std::nullopt}},
      {"web", A::Press{Target::framed("Pay", css), "", std::nullopt}},
      {"web", A::Press{Target::nth(4, framed), "", std::nullopt}},
  };
}

// Compares text, not parsed JSON, so a change in key order, number format or spacing fails as
// surely as a changed value. A wanted change of the format needs the stored lines changed with it.
TEST(StepEncoding, RecordedLinesMatchTheStoredOnes) {
  const std::string path = std::string(VS_FIXTURES) + "/recorder/encoded_steps.jsonl";
  auto stored = read_file(path);
  // This has to stop the test, since the loop below dereferences the result.
  ASSERT_TRUE(stored) << path;
  std::vector<std::string> want;
  // Cuts the file into lines without needing a newline at its end: "a\nb" and "a\nb\n" both give
  // two entries. A blank line in the middle would count as an entry and upset the pairing.
  for (std::string_view rest = *stored; !rest.empty();) {
    const size_t end = rest.find('\n');
    want.emplace_back(rest.substr(0, end));
    // Without a further newline the whole rest is removed. Adding 1 to npos would wrap to 0,
    // remove nothing and keep the loop running forever.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  const std::vector<Case> all = cases();
  // Must be fatal, because `want[i]` below is indexed by the length of the other list.
  ASSERT_EQ(all.size(), want.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // The app kind is passed twice, first as the step's intent and then as the app itself. Ids
    // count from 1 and the timeout grows with the index: the second entry gets s0002 and 5001 ms,
    // so lines that hold a wait for their element differ in that number too.
    const trace::Step step =
        step_for(i + 1, all[i].app, all[i].app, all[i].action, 5000 + i);
    // On a mismatch the app kind and the action are printed, since the index alone would mean
    // counting through the list.
    EXPECT_EQ(trace::step_line(step), want[i])
        << all[i].app << " " << grammar::debug_text(all[i].action);
  }
}

}  // namespace
}  // namespace vs::recorder
