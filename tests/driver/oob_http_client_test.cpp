// The HTTP client under the API checks: proxy choice from the environment,
// redirects and what they carry, the body cap, the error codes, and the
// streamed read of a body that has not ended.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/env.h"
#include "base/http.h"
#include "support/http_server.h"

namespace vs::http {
namespace {

using test::HttpServer;
using test::Reply;

// Both spellings are listed because the client reads both. A variable missing here could leak from
// the shell into a test.
const char* const kProxyVars[] = {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy",
                                  "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

class HttpClient : public ::testing::Test {
 protected:
  EnvSaver env;
  void SetUp() override {
    // A proxy set in the developer's environment would otherwise catch the loopback requests and
    // change where they arrive.
    for (const char* v : kProxyVars) env.unset(v);
  }
};

// Three servers stand for two proxies and the target, and the one that records the request shows
// which route was taken. No variable is read by the test itself, so the outcome depends on the
// client's choice alone.
TEST_F(HttpClient, ProxyVariablePrecedence) {
  HttpServer target, proxy_a, proxy_b;
  auto a = proxy_a.url("");
  auto b = proxy_b.url("");
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    char via;  // 'A', 'B' or 'T' (straight to the target)
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", a}, {"http_proxy", b}}, 'A'},
      {{{"http_proxy", b}}, 'B'},
      {{{"ALL_PROXY", a}, {"HTTP_PROXY", b}}, 'B'},
      {{{"all_proxy", a}, {"http_proxy", b}}, 'B'},
      {{{"ALL_PROXY", a}, {"all_proxy", b}}, 'A'},
      {{{"all_proxy", b}}, 'B'},
      {{{"HTTP_PROXY", ""}, {"http_proxy", b}}, 'B'},  // empty counts as unset
      {{{"HTTPS_PROXY", a}}, 'T'},                     // another scheme's variable
      {{{"HTTP_PROXY", a}, {"NO_PROXY", "127.0.0.1"}}, 'T'},
      {{{"HTTP_PROXY", a}, {"no_proxy", "127.0.0.1"}}, 'T'},
      {{{"HTTP_PROXY", a}, {"NO_PROXY", "example.org"}, {"no_proxy", "127.0.0.1"}}, 'A'},
      {{}, 'T'},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // SetUp runs once per test and not once per case, so the variables of the previous case have
    // to go before the next ones are set.
    for (const char* v : kProxyVars) env.unset(v);
    for (const auto& [k, v] : cases[i].vars) env.set(k, v);
    Request req;
    // The case number in the URL makes each request distinct, so an older request recorded by the
    // same server cannot satisfy the check on the last one.
    req.url = target.url("/via?case=" + std::to_string(i));
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message;
    // The test server answers 404 to everything: every status is a response.
    EXPECT_EQ(r->status, 404);
    HttpServer& expect_at = cases[i].via == 'A' ? proxy_a : cases[i].via == 'B' ? proxy_b : target;
    auto reqs = expect_at.requests();
    ASSERT_FALSE(reqs.empty()) << "case " << i;
    // Through a proxy the target is the absolute URL.
    EXPECT_EQ(reqs.back().target, cases[i].via == 'T' ? req.url.substr(req.url.find("/via")) : req.url) << i;
  }
  // Twelve cases must give twelve requests in total. A request sent twice, or sent to a proxy and
  // then to the target as well, would break the sum.
  EXPECT_EQ(proxy_a.request_count() + proxy_b.request_count() + target.request_count(), cases.size());
}

// This asks for the choice without sending anything, so the proxy hosts need not exist. The scheme
// is matched in any letter case, and ALL_PROXY takes over for https once HTTPS_PROXY is gone.
TEST_F(HttpClient, ProxyChoiceByScheme) {
  env.set("HTTPS_PROXY", "http://secure:1");
  env.set("http_proxy", "http://plain:2");
  env.set("ALL_PROXY", "socks5://all:3");
  env.set("no_proxy", "localhost");
  EXPECT_EQ(proxy_from_env("HTTPS://x/").proxy, "http://secure:1");
  EXPECT_EQ(proxy_from_env("http://x/").proxy, "http://plain:2");
  // The exemption list is handed back as written, next to the proxy.
  EXPECT_EQ(proxy_from_env("http://x/").no_proxy, "localhost");
  env.unset("HTTPS_PROXY");
  EXPECT_EQ(proxy_from_env("https://x/").proxy, "socks5://all:3");
}

// After 301, 302 and 303 a POST continues as a GET without its body, while 307 and 308 repeat the
// method and the body unchanged.
TEST_F(HttpClient, RedirectsChangeMethodAsBrowsersDo) {
  HttpServer s;
  struct Case {
    int status;
    std::string method_after, body_after;
  };
  const std::vector<Case> cases = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{}"}, {308, "POST", "{}"},
  };
  for (const Case& c : cases) {
    // Queued replies are used in order, so the redirect has to be pushed before the final answer.
    s.push(Reply::make(c.status, "", {{"Location", "/next"}}));
    s.push(Reply::make(200, "done"));
    Request req;
    req.method = "POST";
    req.url = s.url("/first");
    req.headers = {{"content-type", "application/json"}, {"Authorization", "Bearer same-origin"}};
    req.body = "{}";
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "done");
    // The Location header held just a path. The reported URL is the absolute one it resolves to.
    EXPECT_EQ(r->final_url, s.url("/next"));
    auto second = s.requests().back();
    EXPECT_EQ(second.target, "/next");
    EXPECT_EQ(second.method, c.method_after) << c.status;
    EXPECT_EQ(second.body, c.body_after) << c.status;
    // The content type describes the body, so it has to disappear together with it when the method
    // turns into GET.
    EXPECT_EQ(second.header("content-type").has_value(), c.method_after == "POST") << c.status;
    // Same origin: credentials stay.
    EXPECT_EQ(second.header("authorization"), std::optional<std::string>("Bearer same-origin"));
  }
}

// The two servers are separate origins. A 307 keeps the method and the body, so the payload still
// crosses over and the test can show that the credentials alone are removed.
TEST_F(HttpClient, CredentialsNeverFollowToAnotherOrigin) {
  HttpServer first, second;
  first.push(Reply::make(307, "", {{"Location", second.url("/there?x=1")}}));
  second.push(Reply::make(200, "ok"));
  Request req;
  req.method = "PUT";
  req.url = first.url("/here");
  req.headers = {{"authorization", "Bearer t"}, {"COOKIE", "sid=1"}, {"Proxy-Authorization", "Basic p"},
                 {"X-Secret", "from-env"}, {"X-Plain", "kept"}};
  // The entry is in lower case and the header is sent as "X-Secret", so the match must ignore
  // case. The other three headers are dropped without being listed.
  req.sensitive_headers = {"x-secret"};
  req.body = "payload";
  auto r = send(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto got = second.requests().at(0);
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, "payload");
  for (const char* h : {"authorization", "cookie", "proxy-authorization", "x-secret"})
    EXPECT_EQ(got.header(h), std::nullopt) << h;
  EXPECT_EQ(got.header("x-plain"), std::optional<std::string>("kept"));
}

// The server answers each request with a redirect. Eleven requests are the first one plus ten
// followed redirects; the redirect in the eleventh answer exceeds the limit and makes the call
// fail.
TEST_F(HttpClient, RedirectLimits) {
  HttpServer s([&](const test::RecordedRequest&) { return Reply::make(302, "", {{"Location", "/again"}}); });
  Request req;
  req.url = s.url("/loop");
  auto r = send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "too many redirects (more than 10)");
  EXPECT_EQ(s.request_count(), 11u);

  // Not following: the redirect is the response.
  req.max_redirects = 0;
  // With a limit of zero a redirect is not an excess but the answer itself, so the call succeeds
  // and the caller can read the Location header.
  auto direct = send(req);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(direct->header_values("LOCATION"), std::vector<std::string>{"/again"});
}

TEST_F(HttpClient, BodyCapAndHeaders) {
  HttpServer s;
  s.push(Reply::make(200, "0123456789", {{"X-Multi", "1"}, {"x-multi", " 2 "}}));
  Request req;
  req.url = s.url("/cap");
  // The cap is inclusive: ten bytes pass whole, eleven do not.
  req.body_cap = 10;
  auto r = send(req);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->body_over_cap);
  EXPECT_EQ(r->body, "0123456789");
  // Repeated headers are collected under one name in any letter case, in the order they came, with
  // the blanks around each value removed.
  EXPECT_EQ(r->header_values("x-multi"), (std::vector<std::string>{"1", "2"}));

  s.push(Reply::make(200, "0123456789A"));
  r = send(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Going over the cap is not an error. The body is emptied and not cut short, so a caller needs
  // this flag to tell an oversized body from an empty one.
  EXPECT_TRUE(r->body_over_cap);
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpClient, ErrorsCarryACode) {
  HttpServer slow;
  // The answer waits 2000 ms against a limit of 200 ms, which leaves a wide margin on a slow
  // machine.
  slow.push(Reply{Reply::make(200, "late").bytes, std::chrono::milliseconds(2000), {}});
  // The other limits of 5000 ms are far longer than a refused connection or a rejected URL should
  // take, so a time-out does not stand in for the code under test.
  struct Case {
    std::string url;
    std::chrono::milliseconds total;
    Error::Code code;
  } cases[] = {
      {slow.url("/slow"), std::chrono::milliseconds(200), Error::Code::TimedOut},
      {"http://127.0.0.1:1/refused", std::chrono::milliseconds(5000), Error::Code::Transport},
      {"ftp://127.0.0.1/x", std::chrono::milliseconds(5000), Error::Code::Invalid},
      {"no scheme", std::chrono::milliseconds(5000), Error::Code::Invalid},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    req.total_timeout = c.total;
    auto r = send(req);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().code, c.code) << c.url << ": " << r.error().message;
  }
  Request unbounded;
  unbounded.url = slow.url("/never-sent");
  // A stream need not end by itself. Without a total limit or a stop callback nothing would bound
  // the read, so the call is rejected as Invalid.
  auto refused = send_streaming(unbounded, [](const Response&, std::string_view) { return true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, Error::Code::Invalid);
}

// The server writes the first part of a stream and keeps it open far beyond
// the call's limit: only a read that hands pieces on as they come can finish.
TEST_F(HttpClient, StreamedBodyArrivesBeforeTheStreamEnds) {
  HttpServer s;
  // The callback must not see the body of the redirect: `got` is compared with the text of the
  // final answer alone.
  s.push(Reply::make(302, "not handed on", {{"Location", "/stream"}}));
  Reply open = Reply::raw("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\nfirst\n");
  // The connection stays open for 60 seconds while the call may take 15. A client that collected
  // the whole body first would time out and return an error.
  open.hold = std::chrono::seconds(60);
  s.push(open);
  Request req;
  req.url = s.url("/start");
  req.total_timeout = std::chrono::seconds(15);
  std::string got;
  uint16_t status_seen = 0;
  std::vector<std::string> type_seen;
  // Returning false ends the read and still counts as success. A piece may end anywhere, so the
  // text is gathered and searched for the newline as a whole.
  auto r = send_streaming(req, [&](const Response& head, std::string_view chunk) {
    status_seen = head.status;
    type_seen = head.header_values("content-type");
    got += chunk;
    return got.find('\n') == std::string::npos;
  });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(got, "first\n");
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(type_seen, std::vector<std::string>{"text/event-stream"});
  EXPECT_EQ(r->status, 200);
  // The pieces went to the callback, so the returned response carries the status and URL but no
  // body.
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->final_url, s.url("/stream"));

  // A silent stream ends when the caller says stop, also before any byte.
  Reply silent = Reply::raw("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n");
  silent.hold = std::chrono::seconds(60);
  s.push(silent);
  req.url = s.url("/silent");
  // The flag is written by one thread while the client reads it from another, so it has to be
  // atomic.
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
  });
  size_t chunks = 0;
  // With no body bytes the chunk callback never runs, and it would ask for more anyway. The last
  // argument must therefore be polled while the client waits, or the call would last until the 15
  // second limit.
  auto quiet = send_streaming(
      req,
      [&](const Response&, std::string_view) {
        ++chunks;
        return true;
      },
      [&] { return stop.load(); });
  // The join comes before the assertions: a failing ASSERT leaves the function, and destroying a
  // thread that is still joinable terminates the program.
  stopper.join();
  ASSERT_TRUE(quiet.ok()) << quiet.error().message;
  EXPECT_EQ(quiet->status, 200);
  EXPECT_EQ(chunks, 0u);
}

TEST_F(HttpClient, HeaderValidation) {
  EXPECT_TRUE(valid_header_name("X-Api_Key.v2~!#$%&'*+^`|"));
  // Blanks, separators and bytes outside ASCII are refused in a name, and so is the empty name. A
  // colon or a blank would blur where the name ends.
  for (std::string bad : {"", "a b", "a:b", "a\tb", "caf\xc3\xa9", "(x)", "a/b"})
    EXPECT_FALSE(valid_header_name(bad)) << bad;
  // Values are looser than names: tabs, blanks, non-ASCII bytes and the empty value are accepted.
  EXPECT_TRUE(valid_header_value("a\tb c \xc3\xa9"));
  EXPECT_TRUE(valid_header_value(""));
  // A line break would start a new header line, so control characters other than tab are refused.
  // The NUL is built with an explicit length because a literal would end before it.
  for (std::string bad : std::vector<std::string>{"a\rb", "a\nb", std::string(1, '\0'), "\x7f", "\x1f"})
    EXPECT_FALSE(valid_header_value(bad));
}

}  // namespace
}  // namespace vs::http
