// WebAppDriver's launch and staging against headless Chromium and pages
// served on loopback: emulation, session, mocks, downloads, the page-level
// operations and their failure texts.
#include "web/web_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/mutex.h"
#include "live_page.h"
#include "support/temp_dir.h"
#include "web/downloads.h"
#include "web/mocks.h"
#include "web/page_events.h"
#include "web_fixture.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using driver::DriverError;
using testing::eval;
using testing::PageServer;

// Launches and fails the test with the driver's text when that fails.
void launch(WebAppDriver& d, const std::string& url) {
  // ASSERT_TRUE returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop their own test as well.
  auto r = d.launch(url, "", 10s);
  ASSERT_TRUE(r.ok()) << r.error().text();
}

// Needs a launched page, since tab() holds an error before that. A promise is awaited, and a
// failed evaluation fails the test and yields null. Some callers drop the value and use the call
// for its effect on the page.
json::Value page(WebAppDriver& d, std::string_view expr) { return eval(d.tab().value(), expr); }

TEST(WebDriverLaunch, PinsClockTimeZoneRandomnessAndViewport) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  driver::WebBrowserConfig config;
  // Auckland is 13 hours ahead of UTC in December, so this instant is 12:30 on 1 January 2031
  // there. The year differs between the two zones, which shows whether the page used the staged
  // zone or UTC.
  config.clock = driver::WebClock{"2030-12-31T23:30:00Z", "Pacific/Auckland"};
  config.random_seed = 42;
  config.viewport = driver::WebViewport{390, 844, 2.0, true, true};
  config.user_agent = "VornsteadAgent/2.0";
  ASSERT_TRUE(d->stage_browser(config).ok());
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  EXPECT_EQ(page(*d, "navigator.userAgent"), json::Value("VornsteadAgent/2.0"));
  // The script's view above does not prove what went over the wire. The first recorded request
  // shows that the override was in place before the page was asked for.
  EXPECT_EQ(pages.requests().front().header("user-agent"), "VornsteadAgent/2.0");

  // 23:30 UTC on New Year's Eve is already the next year in Auckland, as
  // the page's own scripts see it while the document starts.
  EXPECT_EQ(page(*d, "window.loadDate"), json::Value("2031-01-01"));
  EXPECT_EQ(page(*d, "Intl.DateTimeFormat().resolvedOptions().timeZone"),
            json::Value("Pacific/Auckland"));
  // toISOString gives UTC whatever the zone, so this checks the instant apart from the zone.
  // Sixteen characters end at the minutes, so seconds that pass after the load do not matter.
  EXPECT_EQ(page(*d, "new Date().toISOString().slice(0, 16)"), json::Value("2030-12-31T23:30"));
  // Mulberry32 seeded with 42, from the first document on.
  EXPECT_EQ(page(*d, "window.firstRandom"), json::Value(0.6011037519201636));
  EXPECT_EQ(page(*d, "window.__vornsteadRandomPinned"), json::Value(true));
  // 390 and 2 are the staged width and scale as the page's scripts see them.
  EXPECT_EQ(page(*d, "[innerWidth, devicePixelRatio, navigator.maxTouchPoints]"),
            json::Value(json::Array{json::Value(390), json::Value(2), json::Value(1)}));
  // The driver's screen size does not follow the emulated viewport: it stays 1280 by 720 although
  // 390 by 844 was staged.
  auto size = d->screen_size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, (driver::ScreenSize{1280, 720}));

  // Every new document restarts the sequence.
  ASSERT_TRUE(d->reload().ok());
  EXPECT_EQ(page(*d, "window.firstRandom"), json::Value(0.6011037519201636));
  // The page's own script drew the first number of the restarted sequence, so this call gets the
  // second one for seed 42.
  EXPECT_EQ(page(*d, "Math.random()"), json::Value(0.44829055899754167));
}

// The two halves of a staged clock work separately: an instant that cannot be read is no launch
// failure and does not stop the zone from being applied.
TEST(WebDriverLaunch, AnUnreadableInstantLeavesDateAloneButPinsTheZone) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  driver::WebBrowserConfig config;
  config.clock = driver::WebClock{"not a date", "Asia/Tokyo"};
  ASSERT_TRUE(d->stage_browser(config).ok());
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The page's clock is compared with this process's clock. The 60000 ms margin covers a slow
  // evaluation, while a clock pinned to some other time would normally be far outside it.
  EXPECT_LT(std::abs(page(*d, "Date.now()").to_f64() - static_cast<double>(now_ms)), 60000.0);
  EXPECT_EQ(page(*d, "Intl.DateTimeFormat().resolvedOptions().timeZone"),
            json::Value("Asia/Tokyo"));
  // No seed was staged here, so the marker that the seeded test finds as true must be absent.
  // typeof turns a missing global into a string that can be compared.
  EXPECT_EQ(page(*d, "typeof window.__vornsteadRandomPinned"), json::Value("undefined"));
}

TEST(WebDriverLaunch, SeedsCookiesAndLocalStorageForTheFirstPageOnly) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  driver::WebSession session;
  // The cookies differ in their third field, unset for one and the loopback address for the other.
  // Both forms must reach the page and the server.
  session.cookies = {{"sid", "abc", std::nullopt}, {"region", "eu", std::string("127.0.0.1")}};
  session.local_storage = {{"seeded", "from the session"}, {"second", "2"}};
  ASSERT_TRUE(d->stage_session(session).ok());
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));

  // The page's script recorded this value while it loaded, so the storage must have been filled
  // before that script ran. Seeding after the load would leave getItem right and this check
  // failing.
  EXPECT_EQ(page(*d, "window.seenStorage"), json::Value("from the session"));
  EXPECT_EQ(page(*d, "localStorage.getItem('second')"), json::Value("2"));
  // Sorting makes the check independent of the order in which the browser lists the cookies.
  EXPECT_EQ(page(*d, "document.cookie.split('; ').sort().join(';')"),
            json::Value("region=eu;sid=abc"));
  // The cookies went out with the very first request.
  auto reqs = pages.requests();
  // front() on an empty list is undefined, so the test has to stop here if no request was
  // recorded.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().target, "/page.html");
  auto cookie = reqs.front().header("cookie");
  ASSERT_TRUE(cookie.has_value());
  EXPECT_NE(cookie->find("sid=abc"), std::string::npos);
  EXPECT_NE(cookie->find("region=eu"), std::string::npos);

  // A later page of the same origin sees what the first page stored.
  ASSERT_TRUE(d->navigate(pages.url("/other.html")).ok());
  // The server sends the same page for any path ending in .html, so the same script runs again.
  // Seeding on this load too would bring back "from the session".
  EXPECT_EQ(page(*d, "window.seenStorage"), json::Value("changed by the page"));

  // The session was taken by the launch: a second launch seeds nothing.
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  // The storage outlives the relaunch of the same driver, so the page's own change is still there.
  // A session applied twice would have overwritten it.
  EXPECT_EQ(page(*d, "window.seenStorage"), json::Value("changed by the page"));
}

TEST(WebDriverLaunch, MocksAnswerMatchingRequests) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  // The order and spelling of these rows matter. "/api/over" is also found inside "/api/overlap"
  // and comes first, so it wins. The lower-case "post" matches no request, because a request's
  // method is compared in upper case.
  ASSERT_TRUE(
      d->stage_mocks({
                         {"/api/items", "POST", 201, "application/json", R"({"mocked":true})"},
                         {"/api/lower", "post", 200, "text/plain", "never"},
                         {"/api/empty", std::nullopt, 404, "text/plain", ""},
                         {"/api/over", std::nullopt, 200, "text/plain", "first"},
                         {"/api/overlap", std::nullopt, 200, "text/plain", "second"},
                     })
          .ok());
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  // Folds status, content type and body into one string, with "-" for a missing content type. An
  // empty body therefore leaves a trailing space, as in "404 text/plain ".
  auto fetch = [&](std::string path, std::string method) {
    return page(
        *d,
        "fetch('" + path + "', {method: '" + method +
            "'}).then(async r => r.status + ' ' + (r.headers.get('content-type') || '-') + ' ' + "
            "(await r.text()))");
  };
  EXPECT_EQ(fetch("/api/items", "POST"), json::Value(R"(201 application/json {"mocked":true})"));
  // The address matches the first mock, query string included, but its method is POST, so this GET
  // goes on to the real server.
  EXPECT_EQ(fetch("/api/items?page=2", "GET"),
            json::Value(R"(200 application/json {"served":"real"})"));
  // No mock names OPTIONS, yet one whose address matches gets the request answered with 204,
  // without content type or body, as a cross-origin preflight needs.
  EXPECT_EQ(fetch("/api/items", "OPTIONS"), json::Value("204 - "));
  EXPECT_EQ(fetch("/api/lower", "POST"), json::Value(R"(200 application/json {"served":"real"})"));
  EXPECT_EQ(fetch("/api/empty", "GET"), json::Value("404 text/plain "));
  EXPECT_EQ(fetch("/api/overlap", "GET"), json::Value("200 text/plain first"));
  // Mocked answers carry this header so that a page of another origin may read them.
  EXPECT_EQ(page(*d,
                 "fetch('/api/items', {method: 'POST'}).then(r => "
                 "r.headers.get('access-control-allow-origin'))"),
            json::Value("*"));

  // Of the seven fetches above only two may show up at the server: the GET that missed on method
  // and the POST whose mock is spelled in lower case. The mocked ones must not leave the browser.
  std::vector<std::string> reached;
  for (const auto& r : pages.requests())
    if (r.target.rfind("/api/", 0) == 0) reached.push_back(r.method + " " + r.target);
  EXPECT_EQ(reached, (std::vector<std::string>{"GET /api/items?page=2", "POST /api/lower"}));
}

// Checks the matching rules on mock_decision directly, without a browser, including method
// spellings that a fetch would not pass on unchanged.
TEST(WebDriverLaunch, MockDecisions) {
  const std::vector<driver::WebMock> mocks = {
      {"/api/items", "POST", 201, "application/json", "{}"},
      {"/api/items", std::nullopt, 200, "text/plain", "any"},
      {"/x", "get", 200, "text/plain", "lower"},
  };
  // Writes a decision as text: "continue" when the request goes on to the server, otherwise
  // status, headers in their order, and body. A missing body reads " no body", which keeps it
  // apart from an empty one.
  auto decide = [&](std::string url, std::string method) -> std::string {
    auto d = mock_decision(mocks, {"1", url, method, "Fetch"});
    if (std::holds_alternative<cdp::ContinueRequest>(d)) return "continue";
    const auto& f = std::get<cdp::FulfillRequest>(d);
    std::string s = std::to_string(f.status);
    for (const auto& [k, v] : f.headers) s += " " + k + "=" + v;
    return s + (f.body ? " body=" + *f.body : " no body");
  };
  const std::string cors =
      " access-control-allow-origin=* access-control-allow-methods=* "
      "access-control-allow-headers=*";
  // The mock's address is only a part of this one, and the request's "post" is raised to upper
  // case before it is compared with "POST".
  EXPECT_EQ(decide("http://h/api/items/7", "post"),
            "201" + cors + " content-type=application/json body={}");
  // The first mock has the right address but the wrong method, so the search goes on to the
  // second, which has no method and takes any.
  EXPECT_EQ(decide("http://h/api/items", "GET"),
            "200" + cors + " content-type=text/plain body=any");
  // The second mock accepts any method, yet its 200 is not used: OPTIONS is settled by address
  // alone, before methods are compared.
  EXPECT_EQ(decide("http://h/api/items", "OPTIONS"), "204" + cors + " no body");
  // Only the request's method is raised, not the mock's, so "GET" does not equal "get" and the
  // request goes on. The OPTIONS check below still finds this mock, since the method plays no part
  // there.
  EXPECT_EQ(decide("http://h/x", "GET"), "continue");
  EXPECT_EQ(decide("http://h/x", "OPTIONS"), "204" + cors + " no body");
  EXPECT_EQ(decide("http://h/other", "GET"), "continue");
}

TEST(WebDriverSharing, TwoDriversShareOneBrowserWithSeparateStorage) {
  PageServer pages;
  auto a = testing::new_driver();
  auto b = testing::new_driver();
  ASSERT_TRUE(a && b);
  // One process serves both drivers, and the separate contexts are what keeps their cookies and
  // storage apart.
  EXPECT_EQ(a->browser().pid(), b->browser().pid());
  ASSERT_TRUE(a->context_id() && b->context_id());
  EXPECT_NE(*a->context_id(), *b->context_id());
  ASSERT_TRUE(a->stage_session({{{"who", "a", std::nullopt}}, {}}).ok());
  ASSERT_TRUE(b->stage_session({{{"who", "b", std::nullopt}}, {}}).ok());
  ASSERT_NO_FATAL_FAILURE(launch(*a, pages.url("/page.html")));
  ASSERT_NO_FATAL_FAILURE(launch(*b, pages.url("/page.html")));
  // Both pages come from the same origin, so in a common context the second cookie would have
  // replaced the first.
  EXPECT_EQ(page(*a, "document.cookie"), json::Value("who=a"));
  EXPECT_EQ(page(*b, "document.cookie"), json::Value("who=b"));
  page(*a, "localStorage.setItem('only', 'a')");
  // getItem gives null for a key that was not stored, which is what a default json::Value stands
  // for.
  EXPECT_EQ(page(*b, "localStorage.getItem('only')"), json::Value());
}

// Private browsers: the setting the command boundary reads from
// VORNSTEAD_NO_SHARED_BROWSER.
WebDriverOptions private_browser() {
  // Returns a fresh copy, so a test can add settings such as keep_open or temp_dir without
  // touching other drivers.
  WebDriverOptions o;
  o.browser.private_browser = true;
  return o;
}

TEST(WebDriverSharing, NoSharedBrowserGivesEachDriverItsOwnProcess) {
  PageServer pages;
  auto a = testing::new_driver(private_browser());
  auto b = testing::new_driver(private_browser());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->browser().pid(), b->browser().pid());
  // Separate contexts are for drivers that share a process. A driver with its own process has no
  // context id.
  EXPECT_FALSE(a->context_id().has_value());
  // The private browser's own first tab is used for the page.
  ASSERT_NO_FATAL_FAILURE(launch(*a, pages.url("/page.html")));
  EXPECT_EQ(a->browser().tabs().size(), 1u);
  EXPECT_EQ(page(*a, "document.title"), json::Value("Fixture page"));
  // A second launch opens a tab beside the loaded one and closes the old.
  std::string first = a->tab().value().target_id();
  ASSERT_NO_FATAL_FAILURE(launch(*a, pages.url("/other.html")));
  EXPECT_NE(a->tab().value().target_id(), first);
  // The old tab closes in the browser's own time, so its absence is polled for, 100 times 20 ms or
  // about two seconds at most.
  for (int i = 0; i < 100 && a->browser().has_target(first); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(a->browser().has_target(first));

  // The id has to be copied before the reset, because the driver that knows it is gone afterwards.
  pid_t pid = *a->browser().pid();
  a.reset();
  EXPECT_TRUE(testing::process_ends(pid)) << "a private browser ends with its driver";
}

TEST(WebDriverSharing, KeepOpenHoldsTheReleaseUntilTheTabIsClosed) {
  PageServer pages;
  // Keeping open without a visible window (the boundary asks for both
  // together): a window is not needed to show the wait.
  WebDriverOptions keep_open = private_browser();
  keep_open.browser.keep_open = true;
  auto d = testing::new_driver(keep_open);
  ASSERT_TRUE(d);
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  // This handle and the pid below are taken before the release starts. Another thread resets d
  // from then on, so this thread must not use d again until it has joined.
  std::optional<cdp::Tab> tab = d->tab().value();
  pid_t pid = *d->browser().pid();
  std::atomic<bool> released{false};
  ::testing::internal::CaptureStderr();
  // The reset blocks until the tab is closed, so it runs on a thread of its own while this one
  // closes the tab.
  std::thread release([&] {
    d.reset();
    released = true;
  });
  // Gives a release that does not wait time to finish and set the flag, which the next check would
  // then catch.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(released);
  ASSERT_TRUE(tab->close().ok());
  release.join();
  tab.reset();  // the last handle: the private browser ends
  // Read after the join, when the release has written its message. The exact text also shows that
  // nothing else was printed to stderr meanwhile.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "flow finished; keeping Chromium open (--keep-open). Close its window to exit.\n");
  EXPECT_TRUE(released);
  EXPECT_TRUE(testing::process_ends(pid));

  // Without a tab there is nothing to wait for.
  auto unlaunched = testing::new_driver(keep_open);
  ASSERT_TRUE(unlaunched);
  auto t0 = std::chrono::steady_clock::now();
  unlaunched.reset();
  // A release that waited for a tab here would have nothing to end it, as this driver was not
  // launched.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// Settings come with each driver, not from the process: two drivers of one
// process, built with different settings, each follow their own.
TEST(WebDriverSharing, TwoDriversInOneProcessFollowTheirOwnSettings) {
  PageServer pages;
  test::TempDir tmp;
  WebDriverOptions own = private_browser();
  own.browser.temp_dir = tmp.path();
  auto a = testing::new_driver(own);
  auto b = testing::new_driver();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->context_id().has_value());
  EXPECT_TRUE(b->context_id().has_value());
  EXPECT_NE(a->browser().pid(), b->browser().pid());
  // The driver with default settings is on the process-wide shared browser, although a private one
  // was started before it in the same process.
  EXPECT_EQ(b->browser().pid(), shared_browser_pid());
  // The private browser's profile and the downloads directory of its launch
  // are made in its own temporary directory; the other driver's are not.
  EXPECT_EQ(a->browser().user_data_dir().rfind(tmp.path() + "/vornstead-chromium-", 0), 0u)
      << a->browser().user_data_dir();
  ASSERT_NO_FATAL_FAILURE(launch(*a, pages.url("/page.html")));
  ASSERT_NO_FATAL_FAILURE(launch(*b, pages.url("/page.html")));
  ASSERT_TRUE(a->downloads_dir() && b->downloads_dir());
  // rfind with position 0 can only match at the start, so a result of 0 means that the path begins
  // with this prefix.
  EXPECT_EQ(a->downloads_dir()->rfind(tmp.path() + "/vornstead-downloads-", 0), 0u) << *a->downloads_dir();
  EXPECT_NE(b->downloads_dir()->rfind(tmp.path(), 0), 0u) << *b->downloads_dir();
  // The private browser's profile lies under tmp, so its driver is released while tmp still
  // exists.
  a.reset();
  b.reset();
}

TEST(WebDriverSharing, ReleaseAndRelaunchCloseTheDriversTabs) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  // A handle of its own, because the tabs are still looked up after the driver has been released.
  cdp::Browser browser = d->browser();
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  std::string first = d->tab().value().target_id();
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/other.html")));
  std::string second = d->tab().value().target_id();
  EXPECT_NE(first, second);
  // Tabs close asynchronously, so this polls for up to about two seconds and then reports whether
  // the target is really gone.
  auto gone = [&](const std::string& id) {
    for (int i = 0; i < 100 && browser.has_target(id); ++i) std::this_thread::sleep_for(20ms);
    return !browser.has_target(id);
  };
  EXPECT_TRUE(gone(first));
  // Only the earlier tab may be closed by the relaunch, not the one now in use.
  EXPECT_TRUE(browser.has_target(second));
  d.reset();
  EXPECT_TRUE(gone(second));
  // The shared browser itself stays.
  EXPECT_TRUE(browser.call("Browser.getVersion").ok());
}

TEST(WebDriverSharing, ReleaseDoesNotWaitForTheBrowsersAnswers) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  // The browser handle and the tab's id are copied here because both are needed after the driver
  // is gone.
  cdp::Browser browser = d->browser();
  const std::string tab = d->tab().value().target_id();
  // A browser that answers nothing (its main process stopped) does not
  // hold the release for a call limit per command.
  const pid_t pid = *browser.pid();
  // SIGSTOP cannot be caught or ignored, so the browser's main process answers nothing until
  // SIGCONT.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  d.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The browser is resumed right after the timing and before the check on it, because other
  // drivers of this process use the same browser.
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // Waiting out even one unanswered command would take the whole call limit, so staying below it
  // shows that no such wait took place.
  EXPECT_LT(took, browser.call_timeout()) << "the release waited for an answer";
  // Once it runs again, it closes the tab, and the shared browser stays.
  for (int i = 0; i < 250 && browser.has_target(tab); ++i) std::this_thread::sleep_for(20ms);
  // The close request was sent while the process was stopped and is carried out once it runs
  // again.
  EXPECT_FALSE(browser.has_target(tab));
  EXPECT_TRUE(browser.call("Browser.getVersion").ok());
}

TEST(WebDriverPage, OperationsBeforeLaunchAndKeptRefusals) {
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  // text() puts the prefix for the error's kind before the message, while the refusals below
  // compare the bare message field.
  const std::string no_page = "browser driver failed: no page open: call launch first";
  EXPECT_EQ(d->tab().error().text(), no_page);
  EXPECT_EQ(d->navigate("about:blank").error().text(), no_page);
  EXPECT_EQ(d->reload().error().text(), no_page);
  EXPECT_EQ(d->tab().error().kind, DriverError::Kind::Browser);

  struct Case {
    driver::DriverResult<void> r;
    std::string text;
  };
  // The calls run while this array is built, and the loop below only inspects their results.
  // Refusals of the driver itself have the kind ElementQuery, unlike the Browser kind of a missing
  // page.
  Case cases[] = {
      {d->activate_surface("crm", {}),
       "this driver drives one surface; `in: crm` needs a multi-surface run"},
      {d->stage_credentials({"u", "p", std::nullopt, std::nullopt}),
       "this app does not log in at launch: `user:`/`password:` are for `app: sap`"},
      {d->stage_surface_credentials("crm", {"u", "p", std::nullopt, std::nullopt}),
       "this driver does not support named surface credentials"},
      {d->set_window_geometry(800, 600, std::nullopt),
       "window geometry is not supported by this driver"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.r.ok());
    EXPECT_EQ(c.r.error().kind, DriverError::Kind::ElementQuery);
    EXPECT_EQ(c.r.error().message, c.text);
  }
  auto agent = d->agent_segment(json::Value::array(), std::nullopt, {});
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error().message, "This surface cannot run agent steps");
}

// Once the page's renderer crashes, reads, lookups (which otherwise take a
// failed call for "not there") and actions fail at once, naming the crash.
TEST(WebDriverPage, OperationsOnACrashedPageNameTheCrashAtOnce) {
  testing::LivePage page("page.html");
  ASSERT_TRUE(page.ok());
  WebAppDriver& d = page.d();
  (void)d.tab().value().send("Page.crash");
  // A lookup by role and name is tried beside the one by css, since both kinds have to report the
  // crash rather than answer "not there".
  driver::UiaSelector heading;
  heading.role = "heading";
  heading.name = "Fixture";
  // Taken before the array, because building it is what makes the calls.
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    std::string what;
    std::optional<DriverError> error;
  };
  // The operations return results with different value types, so each is reduced to its error, or
  // to nothing when it succeeded.
  auto error_of = [](const auto& r) { return r.ok() ? std::nullopt : std::optional<DriverError>(r.error()); };
  Case cases[] = {
      {"surface_text", error_of(d.surface_text())},
      {"element_exists by css", error_of(d.element_exists(testing::css("h1")))},
      {"element_exists by role and name", error_of(d.element_exists(heading))},
      {"read_text", error_of(d.read_text(testing::css("h1")))},
      {"invoke", error_of(d.invoke(testing::css("h1")))},
      {"scene", error_of(d.scene())},
  };
  // One limit for the six calls together, so none of them may wait long for an answer from the
  // dead renderer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For element_exists a plain "no" is a successful result without an error, so it fails here.
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->kind, DriverError::Kind::Browser) << c.error->text();
    EXPECT_NE(c.error->text().find(std::string(cdp::kPageCrashed)), std::string::npos) << c.error->text();
  }
}

TEST(WebDriverPage, LaunchFailuresNameTheirStep) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  // The port was bound and released just before, so a connection to it is refused at once instead
  // of timing out.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  // With a cookie staged for an address that nobody serves, the failure must still be reported for
  // the navigation and not for the seeding.
  ASSERT_TRUE(d->stage_session({{{"sid", "1", std::nullopt}}, {}}).ok());
  auto r = d->launch(dead, "", 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DriverError::Kind::Browser);
  EXPECT_EQ(r.error().text(),
            "browser driver failed: navigating to " + dead + ": net::ERR_CONNECTION_REFUSED");
  EXPECT_FALSE(d->tab().ok()) << "a failed launch keeps no tab";

  // A refused browser argument fails the launch and is used up with the
  // configuration; the next launch runs without it.
  driver::WebBrowserConfig config;
  // The launch is refused as a whole for one bad argument, and the error names that argument
  // although another stands before it.
  config.args = {"--lang=de", "--remote-debugging-port=9222"};
  ASSERT_TRUE(d->stage_browser(config).ok());
  r = d->launch(pages.url("/page.html"), "", 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "browser driver failed: web adapter: building launch options: browser argument "
            "`--remote-debugging-port=9222` is refused: it opens a debugging endpoint");
  // A configuration kept after the failure would be refused again here.
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  // Extra arguments would have moved the driver to a private browser, which has no context id.
  // Having one shows that none were left over.
  EXPECT_TRUE(d->context_id().has_value());

  ASSERT_TRUE(d->navigate(pages.url("/other.html")).ok());
  r = d->navigate(dead);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "browser driver failed: navigating to " + dead + ": net::ERR_CONNECTION_REFUSED");
}

TEST(WebDriverPage, ExtraArgumentsMoveTheDriverToAPrivateBrowser) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  // Kept from before the launch, because the launch replaces the driver's browser.
  auto shared_pid = d->browser().pid();
  driver::WebBrowserConfig config;
  // Command-line switches take effect when a process starts, so they cannot be given to the shared
  // browser that is already running.
  config.args = {"--user-agent=VornsteadTest/1.0"};
  ASSERT_TRUE(d->stage_browser(config).ok());
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  EXPECT_NE(d->browser().pid(), shared_pid);
  EXPECT_FALSE(d->context_id().has_value());
  EXPECT_EQ(page(*d, "navigator.userAgent"), json::Value("VornsteadTest/1.0"));
}

TEST(WebDriverPage, DownloadsDirectory) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  // A fresh private directory when none is configured.
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  ASSERT_TRUE(d->downloads_dir().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(d->downloads_dir()->c_str(), &st), 0);
  // The mask leaves only the permission bits: 0700 lets the owner alone read, write and enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(d->claimed_downloads().empty());
  // A navigation that downloads completes at once and the file lands there.
  auto t0 = std::chrono::steady_clock::now();
  // The server marks this answer as an attachment, so no new document loads. navigate() must take
  // that as success and not wait for a load event.
  auto nav = d->navigate(pages.url("/report.csv"));
  ASSERT_TRUE(nav.ok()) << nav.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  std::vector<std::string> landed;
  // The file may be finished only after navigate() has returned, so the directory is polled, 100
  // times 50 ms or about five seconds at most.
  for (int i = 0; i < 100 && landed.empty(); ++i) {
    landed = list_finished_downloads(*d->downloads_dir()).value();
    if (landed.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(landed, std::vector<std::string>{*d->downloads_dir() + "/report.csv"});
  // A download leaves the page that was open before it in place.
  EXPECT_EQ(page(*d, "document.title"), json::Value("Fixture page"));

  // A configured one is made with its parents; what it already holds is
  // claimed, files still being written are not counted.
  std::string root = ::testing::TempDir() + "/web-downloads-" + std::to_string(::getpid());
  std::string dir = root + "/a/b";
  // Only the parent is made here, so the last part, "b", is left for the launch to create.
  ASSERT_TRUE(create_dir_all(root + "/a").ok());
  driver::WebBrowserConfig config;
  config.downloads_dir = dir;
  ASSERT_TRUE(d->stage_browser(config).ok());
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  EXPECT_EQ(d->downloads_dir(), dir);
  // These entries are added after the first launch, so it is the second launch that finds them
  // already present and claims them.
  ASSERT_TRUE(atomic_write(dir + "/old.csv", "x").ok());
  ASSERT_TRUE(atomic_write(dir + "/part.csv.crdownload", "x").ok());
  ASSERT_TRUE(create_dir_all(dir + "/sub").ok());
  config.downloads_dir = dir;
  // A launch uses up the staged configuration, so it has to be staged again to keep the same
  // directory.
  ASSERT_TRUE(d->stage_browser(config).ok());
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  // The subdirectory is claimed like a file. The entry ending in .crdownload is left out, as
  // Chromium gives that ending to downloads in progress.
  EXPECT_EQ(d->claimed_downloads(), (std::set<std::string>{dir + "/old.csv", dir + "/sub"}));
  std::error_code ec;
  // The overload with an error code does not throw, so a failed cleanup does not fail the test.
  std::filesystem::remove_all(root, ec);
}

TEST(WebDriverPage, ListenersRecordConsoleLinesAndUnexpectedDialogs) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  ASSERT_NO_FATAL_FAILURE(launch(*d, pages.url("/page.html")));
  // A 404 does not reject a fetch, so the promise resolves and the evaluation succeeds. Waiting
  // for it also puts this console line ahead of the exception below.
  page(*d, "fetch('/missing.png').then(() => 0)");
  // Thrown from a timer, the error is uncaught in the page instead of failing the evaluation,
  // which ends with the value 0.
  page(*d, "setTimeout(() => { throw new Error('late') }, 0); 0");
  // alert() holds the script until the dialog is closed, so the evaluation can return only because
  // the driver's listener answers it.
  page(*d, "alert('careful'); 'after'");
  std::vector<std::string> lines;
  // Console events arrive on their own time, so the snapshot is repeated until two lines are there
  // or about two seconds have passed.
  for (int i = 0; i < 100; ++i) {
    lines = d->console()->snapshot();
    if (lines.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  // Stops the test before the indexing below if a line is missing. Exactly two also means that the
  // alert left no console line.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind(
                "[Error] Failed to load resource: the server responded with a status of 404", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("[exception] Uncaught", 0), 0u) << lines[1];
  SharedDialogs& dialogs = *d->dialogs();
  // The dialog state is shared with the listener that records dialogs, so it is read under its
  // mutex.
  MutexLock lk(dialogs.mu);
  EXPECT_EQ(dialogs.state.unexpected,
            (driver::FiredDialog{"alert", "careful", std::nullopt, false}));
}

}  // namespace
}  // namespace vs::web
