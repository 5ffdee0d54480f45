// Waiting for the page to settle after an action: a navigation or a fetch
// that the page's script starts a moment after the action is waited for,
// and a navigation still loading at the deadline is told apart; a form the
// last action submitted reaches the server though the page closes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "live_page.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using testing::css;

std::string search_page(const std::string& on_enter) {
  return "<!doctype html><title>Search</title>"
         "<form id=\"f\" action=\"/results\"><label for=\"q\">Search</label><input id=\"q\" name=\"q\"></form>"
         "<p id=\"out\"></p><script>document.getElementById('q').addEventListener('keydown', function (e) {"
         "  if (e.key !== 'Enter') return;"
         "  e.preventDefault();" +
         on_enter + "});</script>";
}

// Inline pages by path; the slow results page keeps the browser waiting.
std::optional<test::Reply> routes(const test::RecordedRequest& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  auto page = [](std::string body) { return test::Reply::make(200, std::move(body), {}, "text/html"); };
  const std::string submit_later = "setTimeout(function () { document.getElementById('f').submit(); }, 400);";
  if (path == "/deferred.html") return page(search_page(submit_later));
  if (path == "/slow.html")
    return page(search_page("document.getElementById('f').action = '/slow-results'; " + submit_later));
  if (path == "/fetching.html")
    return page(search_page("setTimeout(function () { fetch('/count').then(function (r) { return r.text(); })"
                            ".then(function (t) { document.getElementById('out').textContent = t; }); }, 400);"));
  if (path == "/inert.html") return page(search_page(""));
  if (path == "/results") return page("<!doctype html><title>Results</title><p>Search results for shoes</p>");
  if (path == "/count") {
    test::Reply r = test::Reply::make(200, "3 results", {}, "text/plain");
    r.delay = 300ms;
    return r;
  }
  if (path == "/slow-results") {
    test::Reply r = page("<!doctype html><p>Search results for shoes</p>");
    r.delay = 6000ms;
    return r;
  }
  return std::nullopt;
}

TEST(SettleAfter, WaitsForWhatThePageStartsAMomentAfterTheAction) {
  struct Case {
    std::string page;
    std::chrono::milliseconds wait;
    driver::Settling settling;
    // What the page shows once the wait is over, and what it must not
    // (nothing is read of a page still navigating).
    std::string shows;
    std::string lacks;
  };
  const Case cases[] = {
      {"deferred.html", 8000ms, driver::Settling::Settled, "Search results for shoes", ""},
      {"fetching.html", 8000ms, driver::Settling::Settled, "3 results", ""},
      {"inert.html", 8000ms, driver::Settling::Settled, "Search", "Search results"},
      {"slow.html", 2000ms, driver::Settling::StillNavigating, "", ""},
  };
  for (const Case& c : cases) {
    testing::LivePage p(c.page, std::nullopt, routes);
    ASSERT_TRUE(p.ok()) << c.page;
    ASSERT_TRUE(p->type_text(css("#q"), "shoes").ok()) << c.page;
    ASSERT_TRUE(p->press_key("Enter", {}).ok()) << c.page;
    const auto acted_at = std::chrono::steady_clock::now();
    EXPECT_EQ(p->settle_after(acted_at, acted_at + c.wait), c.settling) << c.page;
    if (c.shows.empty()) continue;
    const std::string text = p->surface_text().value_or("(unreadable)");
    EXPECT_NE(text.find(c.shows), std::string::npos) << c.page << ": " << text;
    if (!c.lacks.empty()) {
      EXPECT_EQ(text.find(c.lacks), std::string::npos) << c.page << ": " << text;
    }
  }
}

// The driver closes its page right after a click that submits a form (as
// at the end of a flow whose last step it is): the form still reaches the
// server, and the close waits for its answer no longer than that.
TEST(SettleAfter, AFormTheLastClickSubmittedIsSentBeforeThePageCloses) {
  auto posted = std::make_shared<std::atomic<int>>(0);
  const auto site = [posted](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target == "/save.html")
      return test::Reply::make(200,
                               "<!doctype html><title>Edit</title><form method=\"post\" action=\"/saved\">"
                               "<input name=\"n\" value=\"1\"><button id=\"save\">Save</button></form>",
                               {}, "text/html");
    if (req.target != "/saved") return std::nullopt;
    if (req.method == "POST") ++*posted;
    test::Reply r = test::Reply::make(200, "<!doctype html><p>Saved</p>", {}, "text/html");
    r.delay = 300ms;
    return r;
  };
  for (int round = 0; round < 3; ++round) {
    {
      testing::LivePage p("save.html", std::nullopt, site);
      ASSERT_TRUE(p.ok());
      ASSERT_TRUE(p->invoke(css("#save")).ok());
    }
    EXPECT_EQ(posted->load(), round + 1) << "round " << round;
  }
}

}  // namespace
}  // namespace vs::web
