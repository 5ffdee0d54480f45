// The HTTP client under the API checks: proxy choice from the environment,
// redirects and what they carry, the body cap.

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/http.h"
#include "support/http_server.h"

namespace vs::http {
namespace {

using test::HttpServer;
using test::Reply;

const char* const kProxyVars[] = {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy",
                                  "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

class HttpClient : public ::testing::Test {
 protected:
  EnvSaver env;
  void SetUp() override {
    for (const char* v : kProxyVars) env.unset(v);
  }
};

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
    for (const char* v : kProxyVars) env.unset(v);
    for (const auto& [k, v] : cases[i].vars) env.set(k, v);
    Request req;
    req.url = target.url("/via?case=" + std::to_string(i));
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error();
    // The test server answers 404 to everything: every status is a response.
    EXPECT_EQ(r->status, 404);
    HttpServer& expect_at = cases[i].via == 'A' ? proxy_a : cases[i].via == 'B' ? proxy_b : target;
    auto reqs = expect_at.requests();
    ASSERT_FALSE(reqs.empty()) << "case " << i;
    // Through a proxy the target is the absolute URL.
    EXPECT_EQ(reqs.back().target, cases[i].via == 'T' ? req.url.substr(req.url.find("/via")) : req.url) << i;
  }
  EXPECT_EQ(proxy_a.request_count() + proxy_b.request_count() + target.request_count(), cases.size());
}

TEST_F(HttpClient, ProxyChoiceByScheme) {
  env.set("HTTPS_PROXY", "http://secure:1");
  env.set("http_proxy", "http://plain:2");
  env.set("ALL_PROXY", "socks5://all:3");
  env.set("no_proxy", "localhost");
  EXPECT_EQ(proxy_from_env("HTTPS://x/").proxy, "http://secure:1");
  EXPECT_EQ(proxy_from_env("http://x/").proxy, "http://plain:2");
  EXPECT_EQ(proxy_from_env("http://x/").no_proxy, "localhost");
  env.unset("HTTPS_PROXY");
  EXPECT_EQ(proxy_from_env("https://x/").proxy, "socks5://all:3");
}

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
    s.push(Reply::make(c.status, "", {{"Location", "/next"}}));
    s.push(Reply::make(200, "done"));
    Request req;
    req.method = "POST";
    req.url = s.url("/first");
    req.headers = {{"content-type", "application/json"}, {"Authorization", "Bearer same-origin"}};
    req.body = "{}";
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "done");
    EXPECT_EQ(r->final_url, s.url("/next"));
    auto second = s.requests().back();
    EXPECT_EQ(second.target, "/next");
    EXPECT_EQ(second.method, c.method_after) << c.status;
    EXPECT_EQ(second.body, c.body_after) << c.status;
    EXPECT_EQ(second.header("content-type").has_value(), c.method_after == "POST") << c.status;
    // Same origin: credentials stay.
    EXPECT_EQ(second.header("authorization"), std::optional<std::string>("Bearer same-origin"));
  }
}

TEST_F(HttpClient, CredentialsNeverFollowToAnotherOrigin) {
  HttpServer first, second;
  first.push(Reply::make(307, "", {{"Location", second.url("/there?x=1")}}));
  second.push(Reply::make(200, "ok"));
  Request req;
  req.method = "PUT";
  req.url = first.url("/here");
  req.headers = {{"authorization", "Bearer t"}, {"COOKIE", "sid=1"}, {"Proxy-Authorization", "Basic p"},
                 {"X-Secret", "from-env"}, {"X-Plain", "kept"}};
  req.sensitive_headers = {"x-secret"};
  req.body = "payload";
  auto r = send(req);
  ASSERT_TRUE(r.ok()) << r.error();
  auto got = second.requests().at(0);
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, "payload");
  for (const char* h : {"authorization", "cookie", "proxy-authorization", "x-secret"})
    EXPECT_EQ(got.header(h), std::nullopt) << h;
  EXPECT_EQ(got.header("x-plain"), std::optional<std::string>("kept"));
}

TEST_F(HttpClient, RedirectLimits) {
  HttpServer s([&](const test::RecordedRequest&) { return Reply::make(302, "", {{"Location", "/again"}}); });
  Request req;
  req.url = s.url("/loop");
  auto r = send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "too many redirects (more than 10)");
  EXPECT_EQ(s.request_count(), 11u);

  // Not following: the redirect is the response.
  req.max_redirects = 0;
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
  req.body_cap = 10;
  auto r = send(req);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->body_over_cap);
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_EQ(r->header_values("x-multi"), (std::vector<std::string>{"1", "2"}));

  s.push(Reply::make(200, "0123456789A"));
  r = send(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->body_over_cap);
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpClient, HeaderValidation) {
  EXPECT_TRUE(valid_header_name("X-Api_Key.v2~!#$%&'*+^`|"));
  for (std::string bad : {"", "a b", "a:b", "a\tb", "caf\xc3\xa9", "(x)", "a/b"})
    EXPECT_FALSE(valid_header_name(bad)) << bad;
  EXPECT_TRUE(valid_header_value("a\tb c \xc3\xa9"));
  EXPECT_TRUE(valid_header_value(""));
  for (std::string bad : std::vector<std::string>{"a\rb", "a\nb", std::string(1, '\0'), "\x7f", "\x1f"})
    EXPECT_FALSE(valid_header_value(bad));
}

}  // namespace
}  // namespace vs::http
