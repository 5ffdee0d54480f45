// A form the page draws again between an element's lookup and the action
// on it (as a page rebuilds its form when a choice list changes): the
// action looks the element up again and acts on the live one, once, within
// the step's budget.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline_scope.h"
#include "base/fs.h"
#include "live_page.h"
#include "support/temp_dir.h"

namespace vs::web {
namespace {

using testing::css;
using testing::failure;
using testing::str;

// An issue form, and `redraw()`, which replaces it with an equal copy (the
// copy holds what the fields held). Clicks and presses on the live page are
// logged; an event on a node the page has replaced reaches no listener.
constexpr std::string_view kIssuePage = R"(<!doctype html><title>New issue</title>
<form id=issue>
  <select id=tracker aria-label=Tracker><option value=1>Bug</option><option value=2>Feature</option></select>
  <input id=subject name=Subject>
  <input id=due type=date>
  <textarea id=notes>old notes</textarea>
  <select id=watchers multiple><option value=a>Ann</option><option value=b>Bob</option><option value=c>Cid</option></select>
  <select id=priority><option value=1>Low</option><option value=2>Normal</option><option value=3>High</option></select>
  <input id=private type=checkbox>
  <input id=file type=file>
  <button type=button id=save>Save</button>
  <div id=preview style="width:90px;height:30px">Preview</div>
  <div id=bin style="width:90px;height:30px">Bin</div>
</form>
<script>
let redraws = 0;
const acts = [];
function redraw() {
  const form = document.getElementById('issue');
  form.replaceWith(form.cloneNode(true));
  redraws++;
}
for (const type of ['mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu'])
  document.addEventListener(type, e => { if (e.target.id) acts.push(type + ':' + e.target.id); }, true);
</script>)";

// When the page draws its form again: after every lookup, or after every
// other one (so that each lookup the page meets replaced has a next one
// that finds the form still). The lookup numbered `hold_at` (from 0), if
// any, is held until `hold_until`.
struct Redrawing {
  bool every = false;
  int lookups = 0;
  int hold_at = -1;
  std::chrono::steady_clock::time_point hold_until;
};

struct RedrawnForm : ::testing::Test {
  void SetUp() override {
    WebDriverOptions options;
    options.find_limit = std::chrono::seconds(60);
    options.after_lookup = [state = redrawing](const cdp::Tab& tab) {
      if (state->every || state->lookups % 2 == 0) (void)tab.evaluate("redraw()");
      if (state->lookups == state->hold_at) std::this_thread::sleep_until(state->hold_until);
      ++state->lookups;
    };
    page = std::make_unique<testing::LivePage>(
        "issue.html", std::nullopt,
        [](const test::RecordedRequest& req) -> std::optional<test::Reply> {
          if (req.target != "/issue.html") return std::nullopt;
          return test::Reply::make(200, std::string(kIssuePage), {}, "text/html");
        },
        std::move(options));
  }

  std::shared_ptr<Redrawing> redrawing = std::make_shared<Redrawing>();
  std::unique_ptr<testing::LivePage> page;
};

TEST_F(RedrawnForm, AnElementDrawnAgainAfterItsLookupIsActedOnOnceInItsNewDrawing) {
  ASSERT_TRUE(page->ok());
  test::TempDir dir;
  const std::string upload = dir / "notes.txt";
  ASSERT_TRUE(atomic_write(upload, "notes").ok());
  driver::UiaSelector tracker;
  tracker.role = "combobox";
  tracker.name = "Tracker";

  struct Case {
    std::string what;
    std::function<driver::DriverResult<void>(WebAppDriver&)> act;
    // What the live page shows after the action.
    std::string live;
    json::Value expected;
  };
  const std::string clicks = "acts.join(' ')";
  const std::vector<Case> cases = {
      {"typing", [](WebAppDriver& d) { return d.type_text(css("[name=Subject]"), "Printer jams"); },
       "document.getElementById('subject').value", str("Printer jams")},
      {"typing a date", [](WebAppDriver& d) { return d.type_text(css("#due"), "2027-03-15"); },
       "document.getElementById('due').value", str("2027-03-15")},
      {"choosing by typing its name",
       [&](WebAppDriver& d) { return d.type_text(tracker, "Feature"); },
       "document.getElementById('tracker').value", str("2")},
      {"clearing", [](WebAppDriver& d) { return d.clear_text(css("#notes")); },
       "document.getElementById('notes').value", str("")},
      {"clicking", [](WebAppDriver& d) { return d.invoke(css("#save")); }, clicks,
       str("mousedown:save mouseup:save click:save")},
      {"double-clicking", [](WebAppDriver& d) { return d.double_click(css("#save")); }, clicks,
       str("mousedown:save mouseup:save click:save mousedown:save mouseup:save click:save "
           "dblclick:save")},
      {"right-clicking", [](WebAppDriver& d) { return d.context_click(css("#save")); }, clicks,
       str("mousedown:save contextmenu:save mouseup:save")},
      {"clicking at a point", [](WebAppDriver& d) { return d.click_at(css("#save"), 25, 50); },
       clicks, str("mousedown:save mouseup:save click:save")},
      {"hovering", [](WebAppDriver& d) { return d.hover(css("#preview")); },
       "document.getElementById('preview').matches(':hover')", json::Value(true)},
      {"dragging", [](WebAppDriver& d) { return d.drag(css("#preview"), css("#bin")); }, clicks,
       str("mousedown:preview mouseup:bin click:issue")},
      {"selecting several options",
       [](WebAppDriver& d) { return d.select_options(css("#watchers"), {"Ann", "Cid"}); },
       "Array.from(document.getElementById('watchers').selectedOptions).map(o => o.value).join()",
       str("a,c")},
      {"choosing the recorded option",
       [](WebAppDriver& d) { return d.choose_options(css("#priority"), {{"3", "High"}}); },
       "document.getElementById('priority').value", str("3")},
      {"checking", [](WebAppDriver& d) { return d.set_checked(css("#private"), true); },
       "document.getElementById('private').checked + ' ' + acts.join(' ')",
       str("true mousedown:private mouseup:private click:private")},
      {"uploading", [&](WebAppDriver& d) { return d.set_files(css("#file"), {upload}); },
       "Array.from(document.getElementById('file').files).map(f => f.name).join()",
       str("notes.txt")},
  };
  for (const Case& c : cases) {
    page->js("acts.length = 0");
    const json::Value redraws_before = page->js("redraws");
    redrawing->lookups = 0;
    auto r = c.act(page->d());
    EXPECT_TRUE(r.ok()) << c.what << ": " << failure(r);
    EXPECT_EQ(page->js(c.live), c.expected) << c.what;
    // The page did draw the form again after a lookup of this action.
    EXPECT_NE(page->js("redraws"), redraws_before) << c.what;
  }
}

// A page that draws the element again after every lookup is looked up
// again only until the deadline of the wait the step is in; the action then
// fails, naming the replaced node, without waiting for the driver's own
// (here long) search limit. The second lookup is held past the deadline, so
// the count of lookups does not hang on the machine's speed.
TEST_F(RedrawnForm, AnElementDrawnAgainAfterEveryLookupFailsAtTheDeadline) {
  ASSERT_TRUE(page->ok());
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(5);
  redrawing->every = true;
  redrawing->hold_at = 1;
  redrawing->hold_until = deadline + std::chrono::milliseconds(100);
  driver::DriverResult<void> r = {};
  {
    DeadlineScope bound(deadline);
    r = page->d().type_text(css("[name=Subject]"), "Printer jams");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(failure(r).find("Node is detached from document"), std::string::npos) << failure(r);
  // Looked up again once before the deadline, not after it, and given up
  // long before the driver's sixty-second search limit.
  EXPECT_EQ(redrawing->lookups, 2);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(page->js("document.getElementById('subject').value"), str(""));
}

}  // namespace
}  // namespace vs::web
