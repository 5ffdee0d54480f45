// A page whose image comes from a host that accepts the connection and
// never answers: its document is ready, its load event never fires. What
// a step needs of it (the document, its elements, its text) is there, so
// no wait of the driver, the recorder or the replay holds a step for the
// image. The tests show it by what happened, whatever the machine's speed:
// the steps passed while the load event had not fired and the image was
// still coming, and no wait ran out (a wait for the load event could only
// have ended so: by failing, or past its deadline).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flow/spec.h"
#include "live_page.h"
#include "quiet_replay.h"
#include "recorder/record.h"
#include "replay/engine.h"
#include "support/temp_dir.h"
#include "wait_watch.h"
#include "web/cdp_targets.h"
#include "web/page_events.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::css;

// A server that accepts every connection and answers none while the test
// runs (it serves one connection at a time, and the first never ends): an
// avatar host out of reach.
struct SilentHost {
  test::HttpServer server{[](const test::RecordedRequest&) {
    test::Reply r = test::Reply::make(200, "", {}, "image/png");
    r.delay = 600s;
    return r;
  }};
};

// /start.html links to /welcome.html, whose avatar comes from `silent`;
// its Go button writes a text. A query the start page is asked with goes
// on to the welcome page and from there to the avatar, so each case asks
// for an avatar of its own.
testing::FixtureServer::Route stalled_site(const SilentHost& silent) {
  const std::string avatar = silent.server.url("/avatar.png");
  return [avatar](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    auto page = [](std::string body) { return test::Reply::make(200, std::move(body), {}, "text/html"); };
    const size_t q = req.target.find('?');
    const std::string path = req.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : req.target.substr(q);
    if (path == "/start.html")
      return page("<!doctype html><title>Start</title><a href=\"/welcome.html" + query + "\">Next page</a>");
    if (path == "/welcome.html")
      return page("<!doctype html><title>Welcome</title><h1>Welcome back</h1><img src=\"" + avatar + query +
                  "\" alt=\"\"><button onclick=\"document.getElementById('out').textContent = 'Clicked it'\">"
                  "Go</button><p id=\"out\"></p>");
    return std::nullopt;
  };
}

cdp::Event event(std::string method, json::Object params) {
  return cdp::Event{std::move(method), "session", json::Value(std::move(params))};
}

// Network.requestWillBeSent of a request of `type` for `url`, sent by a
// document at `document` in the frame `frame`.
cdp::Event sent(std::string id, std::string type, std::string url,
                std::string document = "http://app.test/page.html", std::string frame = "main") {
  json::Object request;
  request["url"] = json::Value(std::move(url));
  json::Object p;
  p["requestId"] = json::Value(std::move(id));
  p["type"] = json::Value(std::move(type));
  p["documentURL"] = json::Value(std::move(document));
  p["frameId"] = json::Value(std::move(frame));
  p["request"] = json::Value(std::move(request));
  return event("Network.requestWillBeSent", std::move(p));
}

cdp::Event finished(std::string method, std::string id) {
  json::Object p;
  p["requestId"] = json::Value(std::move(id));
  return event(std::move(method), std::move(p));
}

cdp::Event frame_event(std::string method, std::string frame = "main") {
  json::Object p;
  if (method == "Page.frameNavigated") {
    json::Object f;
    f["id"] = json::Value(std::move(frame));
    p["frame"] = json::Value(std::move(f));
  } else {
    p["frameId"] = json::Value(std::move(frame));
  }
  return event(std::move(method), std::move(p));
}

// The resources a document names for its looks, and scripts of another
// origin, count as in flight for the load grace; what the page's code asks
// for, its documents and its own scripts for up to 5 seconds.
TEST(StalledSubresource, ARequestForAnImageFontOrStylesheetCountsOnlyBriefly) {
  struct Case {
    std::string type;
    std::string url;
    bool brief;
  };
  const Case cases[] = {
      {"Image", "http://avatars.test/a.png", true},
      {"Image", "http://app.test/logo.png", true},
      {"Font", "http://fonts.test/f.woff2", true},
      {"Stylesheet", "http://fonts.test/css", true},
      {"Ping", "http://stats.test/p", true},
      {"Script", "http://stats.test/tag.js", true},
      {"Script", "http://app.test/app.js", false},
      {"Fetch", "http://stats.test/api", false},
      {"XHR", "http://app.test/api", false},
      {"Document", "http://app.test/frame.html", false},
      {"Other", "http://app.test/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.url);
    NetworkActivity net("main");
    const auto t0 = Clock::now();
    net.on_event(sent("r", c.type, c.url, "http://app.test/page.html", "child"), t0);
    EXPECT_FALSE(net.idle_at(t0 + cdp::kLoadGrace - 1ms));
    EXPECT_EQ(net.idle_at(t0 + cdp::kLoadGrace), c.brief);
    EXPECT_TRUE(net.idle_at(t0 + 5s));

    // A document ready long before, still waiting for its load event,
    // counts as loaded while only a side request is in flight.
    NetworkActivity page("main");
    page.on_event(frame_event("Page.frameStartedLoading"), t0 - 2s);
    page.on_event(event("Page.domContentEventFired", {}), t0 - 2s);
    page.on_event(sent("r", c.type, c.url, "http://app.test/page.html", "child"), t0);
    EXPECT_EQ(page.navigating_at(t0 + 100ms), !c.brief);
  }
}

// The main frame's navigation counts as under way from its document request
// until its document has been ready for the load grace, whether or not its
// load event ever comes; a document request that fails before anything
// committed leaves the page as it was.
TEST(StalledSubresource, ANavigationEndsOnceItsDocumentHasBeenReadyForTheGrace) {
  NetworkActivity net("main");
  const auto t0 = Clock::now();
  net.on_event(frame_event("Page.frameStartedLoading"), t0);
  net.on_event(sent("doc1", "Document", "http://app.test/b.html"), t0);
  EXPECT_TRUE(net.navigating_at(t0 + 10s));
  net.on_event(frame_event("Page.frameNavigated"), t0 + 100ms);
  net.on_event(finished("Network.loadingFinished", "doc1"), t0 + 100ms);
  net.on_event(sent("img", "Image", "http://avatars.test/a.png"), t0 + 150ms);
  EXPECT_TRUE(net.navigating_at(t0 + 10s)) << "not ready yet";
  net.on_event(event("Page.domContentEventFired", {}), t0 + 200ms);
  EXPECT_TRUE(net.navigating_at(t0 + 200ms + cdp::kLoadGrace - 1ms));
  EXPECT_FALSE(net.navigating_at(t0 + 200ms + cdp::kLoadGrace));

  // The next navigation starts while the image still holds the frame
  // loading: its document request alone says so.
  const auto t1 = t0 + 2s;
  net.on_event(sent("doc2", "Document", "http://app.test/c.html"), t1);
  EXPECT_TRUE(net.navigating_at(t1 + 5s));
  // An iframe's document is no navigation of the page.
  NetworkActivity framed("main");
  framed.on_event(sent("f", "Document", "http://app.test/f.html", "http://app.test/page.html", "child"), t1);
  EXPECT_FALSE(framed.navigating_at(t1));
  // It committed nothing (a download, an answer with no content): the
  // page stays on its ready document, loaded once the grace after that
  // request has passed.
  net.on_event(finished("Network.loadingFailed", "doc2"), t1 + 50ms);
  EXPECT_FALSE(net.navigating_at(t1 + 50ms + cdp::kLoadGrace));

  // A navigation that commits and whose load ends as usual.
  const auto t2 = t0 + 4s;
  net.on_event(sent("doc3", "Document", "http://app.test/d.html"), t2);
  net.on_event(frame_event("Page.frameNavigated"), t2 + 10ms);
  EXPECT_TRUE(net.navigating_at(t2 + 10ms));
  net.on_event(frame_event("Page.frameStoppedLoading"), t2 + 20ms);
  EXPECT_FALSE(net.navigating_at(t2 + 20ms));
}

// A ready document whose own scripts load one another (a module loader:
// a request, its script runs, the next request) is not loaded while one of
// them is in flight, nor until the last has had the grace to run and ask
// for more; only then, with the image still out, does it count.
TEST(StalledSubresource, AReadyDocumentWaitsForItsOwnScriptsAndAMomentAfter) {
  NetworkActivity net("main");
  const auto t0 = Clock::now();
  net.on_event(sent("doc", "Document", "http://app.test/page.html"), t0);
  net.on_event(frame_event("Page.frameStartedLoading"), t0);
  net.on_event(frame_event("Page.frameNavigated"), t0 + 10ms);
  net.on_event(finished("Network.loadingFinished", "doc"), t0 + 10ms);
  net.on_event(sent("img", "Image", "http://avatars.test/a.png"), t0 + 20ms);
  net.on_event(event("Page.domContentEventFired", {}), t0 + 30ms);
  net.on_event(sent("loader", "Script", "http://app.test/load.php?modules=startup"), t0 + 30ms);
  EXPECT_TRUE(net.navigating_at(t0 + 1500ms)) << "its loader is in flight";
  net.on_event(finished("Network.loadingFinished", "loader"), t0 + 1500ms);
  EXPECT_TRUE(net.navigating_at(t0 + 1600ms)) << "its loader has just come";
  net.on_event(sent("modules", "Script", "http://app.test/load.php?modules=forms"), t0 + 1600ms);
  net.on_event(finished("Network.loadingFinished", "modules"), t0 + 1900ms);
  EXPECT_TRUE(net.navigating_at(t0 + 1900ms + cdp::kLoadGrace - 1ms));
  EXPECT_FALSE(net.navigating_at(t0 + 1900ms + cdp::kLoadGrace));
  // A fetch of the page's own code holds it again, at most as long as a
  // request counts.
  net.on_event(sent("api", "Fetch", "http://app.test/api/prefs"), t0 + 3s);
  EXPECT_TRUE(net.navigating_at(t0 + 3s + 4s));
  EXPECT_FALSE(net.navigating_at(t0 + 3s + 5s + cdp::kLoadGrace));
}

// The page-load wait counts a ready document as loaded only when its
// caller says nothing the page needs is loading, and never the document
// the navigation leaves: the browser may answer a navigation before the
// new document's events arrive, while the old one has long been ready
// (and, its image stalled, still has no load event).
TEST(StalledSubresource, APageLoadWaitCountsOnlyTheNewDocumentReadyAndOnlyWhenAsked) {
  using cdp::Targets;
  auto lifecycle = [](std::string name, std::string loader) {
    json::Object p;
    p["frameId"] = json::Value("T");
    p["loaderId"] = json::Value(std::move(loader));
    p["name"] = json::Value(std::move(name));
    return cdp::Event{"Page.lifecycleEvent", "s", json::Value(std::move(p))};
  };
  auto committed = [](std::string loader) {
    json::Object frame;
    frame["id"] = json::Value("T");
    frame["loaderId"] = json::Value(std::move(loader));
    frame["url"] = json::Value("http://app.test/next.html");
    json::Object p;
    p["frame"] = json::Value(std::move(frame));
    return cdp::Event{"Page.frameNavigated", "s", json::Value(std::move(p))};
  };
  struct Case {
    std::string name;
    Targets::Expect kind;
    std::string loader;
  };
  const Case cases[] = {{"navigate", Targets::Expect::Loader, "L1"}, {"reload", Targets::Expect::NewDocument, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Targets targets;
    json::Object info;
    info["targetId"] = json::Value("T");
    info["type"] = json::Value("page");
    json::Object attached;
    attached["sessionId"] = json::Value("s");
    attached["targetInfo"] = json::Value(std::move(info));
    (void)targets.apply(cdp::Event{"Target.attachedToTarget", "", json::Value(std::move(attached))});
    (void)targets.apply(committed("L0"));
    (void)targets.apply(lifecycle("init", "L0"));
    (void)targets.apply(lifecycle("DOMContentLoaded", "L0"));
    std::this_thread::sleep_for(cdp::kLoadGrace);
    targets.expect("s", c.kind, c.loader, targets.mark("s"));
    EXPECT_EQ(targets.wait_navigated("s", 100ms, true), Targets::Outcome::TimedOut) << "the old document";

    (void)targets.apply(committed("L1"));
    (void)targets.apply(lifecycle("init", "L1"));
    (void)targets.apply(lifecycle("DOMContentLoaded", "L1"));
    EXPECT_EQ(targets.wait_navigated("s", cdp::kLoadGrace + 200ms, false), Targets::Outcome::TimedOut)
        << "not asked to count it";
    EXPECT_EQ(targets.wait_navigated("s", 5s, true), Targets::Outcome::Done);
  }
}

// What the page says of its loading: its document's ready state, and
// whether its image is still coming. "interactive, image coming" on a page
// whose load event has not fired because its image never came.
std::string loading(WebAppDriver& d) {
  const json::Value state = testing::eval(
      d.tab().value(),
      "document.readyState + (document.images.length && !document.images[0].complete ? ', image coming' : '')");
  return state.is_string() ? state.as_string() : "no answer";
}

// Records the spec with the step grammar into `trace`, keeping no evidence.
template <class Driver>
auto record_flow(const flow::FlowSpec& spec, Driver& d, const std::string& trace) {
  return recorder::record_with_reuse_and_options(recorder::RecordRequest{
      .spec = spec,
      .driver = d,
      .trace_path = trace,
      .author = recorder::Author::Rules,
      .options = recorder::RecordingOptions::of(false, false, recorder::RecordingDetail::Off),
      .settings = {.progress = false}});
}


// A flow across that page, recorded with the rules author at the default
// step budget, then replayed: every step passes, and neither run is held
// by the image (the check after the click used to wait for the load
// event). The steps after the click run on the welcome page, whose load
// event has still not fired when each run ends (a document's ready state
// never goes back), and no wait of either run ran out.
TEST(StalledSubresource, AFlowAcrossAPageWithAnImageThatNeverComesIsNotHeldByIt) {
  SilentHost silent;
  testing::FixtureServer site(stalled_site(silent));
  test::TempDir dir;
  const std::string trace = dir / "flow.trace.jsonl";
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  auto spec = flow::FlowSpec::parse("name: stalled\napp: web\nurl: " + site.url("/start.html") +
                                    "\nsteps:\n"
                                    "  - Click \"Next page\"\n"
                                    "  - assert: page shows Welcome back\n"
                                    "  - Click \"Go\"\n"
                                    "  - assert: page shows Clicked it\n");
  ASSERT_TRUE(spec.ok()) << spec.error().text();

  testing::WaitWatch recording(*d);
  auto rec = record_flow(*spec, recording, trace);
  EXPECT_EQ(recording.finish(), std::vector<std::string>{}) << "recording";
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_EQ(loading(*d), "interactive, image coming") << "recording";

  testing::WaitWatch replaying(*d);
  auto r = testing::replay_quietly(replaying, trace);
  EXPECT_EQ(replaying.finish(), std::vector<std::string>{}) << "replay";
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(loading(*d), "interactive, image coming") << "replay";
  ASSERT_EQ(r->report.steps.size(), 4u);
  for (const auto& step : r->report.steps)
    EXPECT_EQ(step.status, report::StepStatus::Passed) << step.id << ": " << step.detail.value_or("");
}

// Each wait of the driver on that page ends once its document is ready:
// loading it (launch, navigate, reload: a load that waited for the load
// event would fail at the launch's limit), and settling after a click that
// leads to it (it would settle only at its deadline). The inventory's wait
// is the replay's check above.
TEST(StalledSubresource, TheDriversWaitsEndOnceTheDocumentIsReady) {
  SilentHost silent;
  testing::LivePage p("start.html", std::nullopt, stalled_site(silent));
  ASSERT_TRUE(p.ok());
  const std::string welcome = p.url("/welcome.html");
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::function<void()> wait;
  };
  const Case cases[] = {
      {"launch", nullptr, [&] {
         auto r = p->launch(welcome + "?launch", "", 30s);
         EXPECT_TRUE(r.ok()) << r.error().text();
       }},
      {"navigate", nullptr, [&] {
         auto r = p->navigate(welcome + "?navigate");
         EXPECT_TRUE(r.ok()) << r.error().text();
       }},
      {"reload", nullptr, [&] {
         auto r = p->reload();
         EXPECT_TRUE(r.ok()) << r.error().text();
       }},
      {"settle after a click", [&] { ASSERT_TRUE(p->navigate(p.url("/start.html?settle")).ok()); }, [&] {
         ASSERT_TRUE(p->invoke(css("a")).ok());
         const auto acted_at = Clock::now();
         const auto deadline = acted_at + 30s;
         EXPECT_EQ(p->settle_after(acted_at, deadline), driver::Settling::Settled);
         EXPECT_TRUE(Clock::now() < deadline) << "it settled only at its deadline";
         EXPECT_NE(p->surface_text().value_or("").find("Welcome back"), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    c.wait();
    EXPECT_EQ(loading(p.d()), "interactive, image coming");
  }
}

// A preferences page built the way MediaWiki builds its own: once the
// document is ready, a script of the page loads (1.5 s late) a loader that
// loads the widgets' script, which rebuilds the form's fields (a fresh
// select on its default option, a fresh empty field) and enables its Save
// button. A choice made before the rebuild is lost. With "?avatar" the page also shows an image from
// `silent` that never comes, so its load event never fires; without, it is
// the same page with nothing stalled. /saved echoes what the form sent.
testing::FixtureServer::Route late_widgets_site(const SilentHost& silent) {
  const std::string avatar = silent.server.url("/avatar.png");
  return [avatar](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    auto reply = [](std::string body, std::string type, std::chrono::milliseconds delay = {}) {
      test::Reply r = test::Reply::make(200, std::move(body), {}, std::move(type));
      r.delay = delay;
      return r;
    };
    const size_t q = req.target.find('?');
    const std::string path = req.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    if (path == "/home.html") return reply("<!doctype html><title>Home</title><p>Home</p>", "text/html");
    if (path == "/prefs.html") {
      const std::string image =
          query.starts_with("avatar") ? "<img src=\"" + avatar + "?" + query + "\" alt=\"\">" : "";
      return reply("<!doctype html><title>Preferences</title><h1>Preferences</h1>" + image +
                       "<form action=\"/saved\"><div id=\"widgets\">"
                       "<label for=\"colour\">Colour</label><select id=\"colour\" name=\"colour\">"
                       "<option>Red</option><option>Green</option><option>Blue</option></select>"
                       "<label for=\"nick\">Nickname</label><input id=\"nick\" name=\"nick\"></div>"
                       "<button type=\"submit\" disabled>Save</button></form>"
                       "<script>document.addEventListener('DOMContentLoaded', () => {"
                       " const s = document.createElement('script'); s.src = '/loader.js';"
                       " document.head.appendChild(s); });</script>",
                   "text/html");
    }
    if (path == "/loader.js")
      return reply("const s = document.createElement('script'); s.src = '/widgets.js';"
                   " document.head.appendChild(s);",
                   "text/javascript", 1500ms);
    if (path == "/widgets.js")
      return reply("const w = document.getElementById('widgets'); w.innerHTML = w.innerHTML;"
                   " document.querySelector('button').disabled = false;",
                   "text/javascript", 200ms);
    if (path == "/saved") {
      std::string shown = query;
      std::replace(shown.begin(), shown.end(), '&', ' ');
      return reply("<!doctype html><title>Saved</title><p>Saved " + shown + "</p>", "text/html");
    }
    return std::nullopt;
  };
}

// A flow that chooses and types on that page, recorded and replayed: the
// page counts as loaded only once its own scripts have come and run, with
// the image never coming as without it, so what the flow chose is what the
// form sends. Opened at launch, and gone to by a step.
TEST(StalledSubresource, AChoiceIsMadeOnlyOnceThePagesOwnScriptsHaveBuiltTheForm) {
  SilentHost silent;
  testing::FixtureServer site(late_widgets_site(silent));
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->launch(site.url("/home.html"), "", 10s).ok());
  struct Case {
    std::string name;
    std::string url;
    std::string first_steps;
  };
  const Case cases[] = {
      {"opened, the avatar never coming", "/prefs.html?avatar=opened", ""},
      {"gone to, the avatar never coming", "/home.html", "  - Go to " + site.url("/prefs.html?avatar=gone") + "\n"},
      {"opened, nothing stalled", "/prefs.html?plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string trace = dir / "flow.trace.jsonl";
    auto spec = flow::FlowSpec::parse("name: widgets\napp: web\nurl: " + site.url(c.url) + "\nsteps:\n" +
                                      c.first_steps +
                                      "  - Select Green from the \"Colour\" dropdown\n"
                                      "  - Type Ann into the \"Nickname\" field\n"
                                      "  - Click \"Save\"\n"
                                      "  - assert: page shows Saved colour=Green nick=Ann\n");
    ASSERT_TRUE(spec.ok()) << spec.error().text();
    auto rec = record_flow(*spec, *d, trace);
    ASSERT_TRUE(rec.ok()) << rec.error().display();

    auto r = testing::replay_quietly(*d, trace);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (const auto& step : r->report.steps)
      EXPECT_EQ(step.status, report::StepStatus::Passed) << step.id << ": " << step.detail.value_or("");
  }
}

}  // namespace
}  // namespace vs::web
