// The Fiori reachability probe against loopback HTTP servers.
#include "web/fiori.h"

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "web_fixture.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RecordedRequest;
using test::Reply;

// Pins the values of a default-constructed FioriLimits, so changing either default fails here.
TEST(FioriProbe, TheProbeLimits) {
  FioriLimits limits;
  EXPECT_EQ(limits.total, 10s);
  EXPECT_EQ(limits.connect, 5s);
}

TEST(FioriProbe, AnyStatusIsAnAnswer) {
  // The launchpad path gets 401 and every other path 500, so the status alone shows which path a
  // probe asked for.
  HttpServer server([](const RecordedRequest& req) {
    if (req.target == "/sap/bc/ui2/flp") return Reply::make(401, "who are you?", {}, "text/plain");
    return Reply::make(500, "{}");
  });
  auto r = fiori_reachability(server.url("/sap/bc/ui2/flp"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.final_url, server.url("/sap/bc/ui2/flp"));
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_GT(r.elapsed.count(), 0);
  EXPECT_LT(r.elapsed, 5s);

  // A bare origin comes back with its path.
  std::string origin = server.url("/");
  // Dropping the trailing slash leaves scheme, host and port with no path; the probe must still
  // request "/" and report the URL with it.
  origin.pop_back();
  auto bare = fiori_reachability(origin);
  EXPECT_EQ(bare.status, 500);
  EXPECT_EQ(bare.final_url, server.url("/"));
  // Each probe sends one request, so index 1 below belongs to the bare origin; the assertion stops
  // the test before an index past the end.
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].method, "GET");
}

TEST(FioriProbe, RedirectsAreFollowedToTheLoginPage) {
  // Declared before launchpad, whose handler refers to it, so it is destroyed after it.
  HttpServer login([](const RecordedRequest&) {
    return Reply::make(200, "<html>log on</html>", {}, "text/html");
  });
  // The chain is "/" to a relative Location on this server (302), then an absolute one on the
  // login server (303), which answers 200.
  HttpServer launchpad([&](const RecordedRequest& req) {
    if (req.target == "/")
      return Reply::make(302, "", {{"Location", "/sap/bc/ui2/flp?sap-client=100"}});
    return Reply::make(303, "", {{"Location", login.url("/login")}});
  });
  auto r = fiori_reachability(launchpad.url("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.final_url, login.url("/login"));
  EXPECT_EQ(r.error, std::nullopt);
  ASSERT_EQ(launchpad.request_count(), 2u);
  // The query string of the Location must survive the hop.
  EXPECT_EQ(launchpad.requests()[1].target, "/sap/bc/ui2/flp?sap-client=100");
}

TEST(FioriProbe, FailuresAreReportedNotRaised) {
  // Redirects in a circle give up after ten.
  HttpServer circle([](const RecordedRequest&) {
    return Reply::make(302, "", {{"Location", "/again"}});
  });
  auto loop = fiori_reachability(circle.url("/"));
  EXPECT_EQ(loop.status, std::nullopt);
  EXPECT_EQ(loop.final_url, std::nullopt);
  ASSERT_TRUE(loop.error.has_value());
  EXPECT_NE(loop.error->find("redirects"), std::string::npos) << *loop.error;
  // The first request plus ten followed redirects make eleven; the eleventh 302 is not followed.
  EXPECT_EQ(circle.request_count(), 11u);

  // Nobody listening.
  auto refused =
      fiori_reachability("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/");
  EXPECT_EQ(refused.status, std::nullopt);
  ASSERT_TRUE(refused.error.has_value());

  // A malformed URL fails at once, well inside the 5 s connect limit.
  auto malformed = fiori_reachability("ht!tp://");
  EXPECT_EQ(malformed.status, std::nullopt);
  EXPECT_EQ(malformed.final_url, std::nullopt);
  ASSERT_TRUE(malformed.error.has_value());
  EXPECT_LT(malformed.elapsed, 2s);
}

TEST(FioriProbe, ASilentServerRunsIntoTheTotalLimit) {
  HttpServer silent;
  // The reply is held back 1500 ms, five times the 300 ms total limit passed below, while the 5 s
  // connect limit is too long to be what ends the probe.
  silent.push(Reply{Reply::make(200, "late").bytes, 1500ms});
  auto r = fiori_reachability(silent.url("/"), FioriLimits{300ms, 5s});
  EXPECT_EQ(r.status, std::nullopt);
  ASSERT_TRUE(r.error.has_value());
  // The lower bound shows the probe really waited, with 50 ms of slack; the upper one shows it
  // gave up before the reply was due.
  EXPECT_GE(r.elapsed, 250ms);
  EXPECT_LT(r.elapsed, 1200ms);
}

// Plain http to a remote host warns whatever the case of the scheme, the user part or the port.
// Loopback addresses, localhost and names under it do not, nor does https or text without a
// scheme.
TEST(FioriProbe, CleartextPasswordWarning) {
  struct Case {
    std::string url;
    bool warns;
  };
  const Case cases[] = {
      {"http://fiori.example.com/sap/bc/ui2/flp", true},
      {"HTTP://user@Fiori.Example.com:8000/", true},
      {"http://10.0.0.7", true},
      {"https://fiori.example.com/", false},
      {"http://localhost:8080/", false},
      {"http://127.0.0.5/", false},
      {"http://[::1]:8000/", false},
      {"http://app.localhost/", false},
      {"fiori.example.com", false},
  };
  for (const Case& c : cases) {
    auto w = cleartext_password_warning(c.url);
    EXPECT_EQ(w.has_value(), c.warns) << c.url;
    if (w) {
      // rfind from position 0 can match only at the start, so this is a prefix check.
      EXPECT_EQ(w->rfind("warning: ", 0), 0u) << *w;
    }
  }
  // The message names the host alone, in lower case, without port or path.
  EXPECT_EQ(cleartext_password_warning("http://Fiori.Example.com:8000/x"),
            "warning: the Fiori password is sent to fiori.example.com over plain http, readable by "
            "anyone on the way; use an https launchpad URL");
}

}  // namespace
}  // namespace vs::web
