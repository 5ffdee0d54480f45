// Replays of an unchanged page stay on the rung they were recorded with,
// whatever the page's timing: a blank accessible name is no hint, and a
// rung tried while the page was still being drawn is tried again before a
// lower rung counts. Page loads are waited for within the launch's limit,
// and a load that never completes names its address and the time waited.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flow/spec.h"
#include "live_page.h"
#include "quiet_replay.h"
#include "recorder/record.h"
#include "replay/engine.h"
#include "replay/steps.h"
#include "support/temp_dir.h"

namespace vs::web {
namespace {

using testing::css;

// The step budget of these recordings, and so of their replays' waits.
constexpr uint64_t kSteadyStepMs = 5000;

// A page whose timing the test sets: how long a background request takes
// and how long the page then takes to finish drawing.
struct Timing {
  std::atomic<int> request_ms{0};
  std::atomic<int> draw_ms{0};
};

// A sign-in dialog built after a background request: its fields are laid
// out hidden first and the dialog (titled by a non-breaking space, as a
// widget library leaves an untitled dialog) opens around them later.
constexpr std::string_view kLoginPage = R"(<!doctype html><title>Editor</title><h1>Editor</h1>
<script>
fetch('/auth').then(r => r.json()).then(cfg => {
  const form = document.createElement('form');
  form.style.display = 'none';
  form.innerHTML = '<label for=u>Username</label> <input id=u><br>' +
                   '<label for=p>Password</label> <input id=p type=password>';
  document.body.appendChild(form);
  setTimeout(() => {
    const dialog = document.createElement('div');
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-labelledby', 'title');
    dialog.innerHTML = '<span id=title>&nbsp;</span>';
    dialog.appendChild(form);
    form.style.display = '';
    document.body.appendChild(dialog);
  }, cfg.draw_ms);
});
</script>)";

testing::FixtureServer::Route routes(std::shared_ptr<Timing> timing) {
  return [timing](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target == "/login.html") return test::Reply::make(200, std::string(kLoginPage), {}, "text/html");
    if (req.target == "/auth") {
      test::Reply r = test::Reply::make(200, "{\"draw_ms\":" + std::to_string(timing->draw_ms.load()) + "}");
      r.delay = std::chrono::milliseconds(timing->request_ms.load());
      return r;
    }
    return std::nullopt;
  };
}

struct SteadyBench {
  test::TempDir dir;
  std::string trace = dir / "flow.trace.jsonl";
  std::unique_ptr<WebAppDriver> d = testing::new_driver();

  bool record(const std::string& url, const std::string& steps) {
    auto spec = flow::FlowSpec::parse("name: flow\napp: web\nurl: " + url + "\nsteps:\n" + steps);
    EXPECT_TRUE(spec.ok()) << spec.error().text();
    if (!spec.ok()) return false;
    recorder::RecordRequest request{
        .spec = *spec,
        .driver = *d,
        .trace_path = trace,
        .author = recorder::Author::Rules,
        .options = recorder::RecordingOptions::of(false, false, recorder::RecordingDetail::Off),
        .settings = {.progress = false, .step_timeout_ms = kSteadyStepMs}};
    auto r = recorder::record_with_reuse_and_options(request);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok();
  }

  // The replayed steps as "id status" with " DEGRADED" after a step found
  // through a fallback rung, and the detail of a step that did not pass.
  std::vector<std::string> replay() {
    auto r = testing::replay_quietly(*d, trace);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? testing::step_lines(r->report, true) : std::vector<std::string>();
  }
};

// A blank accessible name names nothing: neither the element nor an
// ancestor is hinted by one.
TEST(SteadyReplay, ABlankNameIsNoHint) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/blank.html") return std::nullopt;
    return test::Reply::make(200,
                             R"(<!doctype html><title>Blank</title>
<div role=dialog aria-labelledby=t1><span id=t1>&nbsp;</span><label for=a>Username</label><input id=a></div>
<section aria-label="Sign in"><div role=group aria-label=" "><label for=b>Password</label><input id=b></div></section>)",
                             {}, "text/html");
  });
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->launch(pages.url("/blank.html"), "", std::chrono::seconds(10)).ok());
  struct Case {
    std::string field;
    std::optional<std::string> ancestor;
  };
  for (const Case& c : {Case{"#a", std::nullopt}, Case{"#b", "Sign in"}}) {
    auto hint = d->a11y_hint(css(c.field));
    ASSERT_TRUE(hint.ok()) << hint.error().text();
    ASSERT_TRUE(hint->has_value()) << c.field;
    EXPECT_EQ((*hint)->ancestor_name, c.ancestor) << c.field;
  }
}

// Fields that a dialog shows only once a background request has answered:
// recorded on a quick day, replayed on a slow one, the step stays on its
// accessibility rung every time.
TEST(SteadyReplay, FieldsThatArriveLateInADialogKeepTheirRung) {
  auto timing = std::make_shared<Timing>();
  testing::FixtureServer pages(routes(timing));
  SteadyBench b;
  ASSERT_TRUE(b.d);
  ASSERT_TRUE(b.record(pages.url("/login.html"), "  - Type admin into the \"Username\" field\n"
                                                 "  - Type hunter2 into the \"Password\" field\n"));
  timing->request_ms = 300;
  timing->draw_ms = 400;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed"}));
}

// A tab list that the page draws again and again, each time as new nodes
// equal to the old ones, as a widget library redraws its tabs while they
// are clicked: every way of naming a tab finds it ready within the step's
// budget, and no reading of a node the page has just replaced counts as a
// tab that is covered, moving, missing a box for good, or a driver failure.
TEST(SteadyReplay, ATabDrawnAgainAsItIsReadIsReadWhole) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/tabs.html") return std::nullopt;
    return test::Reply::make(200, R"(<!doctype html><title>Preferences</title>
<div role=tablist id=tabs><div role=tab id=profile>User profile</div><div role=tab id=look>Appearance</div></div>
<script>
let timer;
function redraw(ms) {
  clearInterval(timer);
  timer = setInterval(() => {
    const tabs = document.getElementById('tabs');
    tabs.replaceWith(tabs.cloneNode(true));
  }, ms);
}
</script>)",
                             {}, "text/html");
  });
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->launch(pages.url("/tabs.html"), "", std::chrono::seconds(10)).ok());
  driver::UiaSelector by_role;
  by_role.role = "tab";
  by_role.name = "Appearance";
  // How often the page draws the tabs again: a lookup by role and name
  // takes several round trips to the browser, each slower on a loaded
  // machine, so its page draws them less often than the pages read by a
  // lookup inside the page itself.
  struct Case {
    std::string what;
    driver::UiaSelector sel;
    int redraw_ms;
  };
  for (const Case& c : {Case{"role and name", by_role, 200}, Case{"css", css("#look"), 25},
                        Case{"text", driver::UiaSelector::by_name("Appearance"), 25}}) {
    testing::eval(d->tab().value(), "redraw(" + std::to_string(c.redraw_ms) + ")");
    std::map<std::string, int> answers;
    for (int i = 0; i < 8; ++i) {
      auto gate = d->actionability_gate(c.sel);
      if (!gate.ok())
        ++answers["error: " + gate.error().text().substr(0, 60)];
      else if (gate->has_value() && (*gate)->code != driver::GateCode::NotRendered)
        ++answers[(*gate)->text];
    }
    EXPECT_EQ(answers, (std::map<std::string, int>{})) << c.what;
    auto waited = replay::wait_actionable(*d, c.sel, kSteadyStepMs);
    ASSERT_TRUE(waited.ok()) << c.what << ": " << waited.error().text();
    EXPECT_EQ(*waited, std::nullopt) << c.what;
  }
}

// The milliseconds of "{context} (waited {duration}): " in a driver
// error's text, the duration written as 701ms or 1.25s; 0 when the text has
// no such part.
uint64_t waited_ms(const std::string& text, const std::string& context) {
  const std::string head = context + " (waited ";
  const size_t at = text.find(head);
  if (at == std::string::npos) return 0;
  const size_t from = at + head.size();
  const size_t end = text.find("): ", from);
  if (end == std::string::npos) return 0;
  const std::string duration = text.substr(from, end - from);
  try {
    if (duration.ends_with("ms")) return static_cast<uint64_t>(std::stod(duration.substr(0, duration.size() - 2)));
    if (duration.ends_with("s")) return static_cast<uint64_t>(std::stod(duration.substr(0, duration.size() - 1)) * 1000);
  } catch (...) {
  }
  return 0;
}

// A page whose load event comes late is waited for up to the launch's
// limit; one that comes later still fails naming the address and the time
// waited. What holds its load event is a script of its own, loaded without
// holding the document back: a picture would not hold the wait, which
// takes a ready document with only side resources outstanding as loaded
// half a second after it is ready.
TEST(PageLoad, ALateLoadEventIsWaitedForAndATooLateOneIsNamed) {
  // Each page asks for a script of its own, so none comes from a cache.
  auto served = std::make_shared<std::atomic<int>>(0);
  testing::FixtureServer pages([served](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target.starts_with("/late.html"))
      return test::Reply::make(200,
                               "<!doctype html><title>Late</title><p>Welcome</p><script async src=/slow.js?" +
                                   std::to_string(++*served) + "></script>",
                               {}, "text/html");
    if (req.target.starts_with("/slow.js")) {
      test::Reply r = test::Reply::make(200, "void 0;", {}, "text/javascript");
      r.delay = std::chrono::milliseconds(1500);
      return r;
    }
    return std::nullopt;
  });
  WebDriverOptions options;
  options.page_load_floor = std::chrono::milliseconds(500);
  auto d = testing::new_driver(options);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->launch(pages.url("/late.html"), "", std::chrono::seconds(30)).ok());
  EXPECT_EQ(d->page_title().value_or("?"), "Late");

  auto late = d->launch(pages.url("/late.html"), "", std::chrono::milliseconds(700));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, driver::DriverError::Kind::TransportFault) << late.error().text();
  EXPECT_GE(waited_ms(late.error().text(), "waiting for page load of " + pages.url("/late.html")), 700)
      << late.error().text();
  // A later navigation keeps the launch's limit.
  auto again = d->navigate(pages.url("/late.html?again"));
  ASSERT_FALSE(again.ok());
  const uint64_t waited = waited_ms(again.error().text(), "waiting for page load of " + pages.url("/late.html?again"));
  EXPECT_GE(waited, 700) << again.error().text();
}

// A page whose server never answers is waited for as long as a late one,
// by a launch and by a later navigation, and named the same way: its
// address and the time waited. The page the driver shows first has a
// limit no loaded machine reaches; the short limit is only ever given to
// loads that cannot end before it, whatever the machine's speed.
TEST(PageLoad, APageWhoseServerNeverAnswersIsNamedWithTheTimeWaited) {
  test::HttpServer silent([](const test::RecordedRequest&) {
    test::Reply r = test::Reply::make(200, "<p>Too late</p>", {}, "text/html");
    r.delay = std::chrono::seconds(120);
    return r;
  });
  testing::FixtureServer pages;
  WebDriverOptions options;
  options.page_load_floor = std::chrono::milliseconds(500);
  auto d = testing::new_driver(options);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->launch(pages.url("/page.html"), "", std::chrono::seconds(30)).ok());

  auto launched = d->launch(silent.url("/never"), "", std::chrono::milliseconds(1500));
  ASSERT_FALSE(launched.ok());
  EXPECT_GE(waited_ms(launched.error().text(), "waiting for page load of " + silent.url("/never")), 1500)
      << launched.error().text();
  EXPECT_EQ(launched.error().text().find("navigating to"), std::string::npos) << launched.error().text();

  // The page shown before stays; its navigation to the silent server
  // keeps the last launch's limit.
  auto moved = d->navigate(silent.url("/never-again"));
  ASSERT_FALSE(moved.ok());
  EXPECT_GE(waited_ms(moved.error().text(), "waiting for page load of " + silent.url("/never-again")), 1500)
      << moved.error().text();
}

}  // namespace
}  // namespace vs::web
