// The HTTP out-of-band check against a real loopback server: how requests
// are sent, and every verdict text.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/env.h"
#include "driver/oob.h"
#include "driver/oob_detail.h"
#include "support/http_server.h"
#include "trace/leak_scan.h"

namespace vs::driver {
namespace {

using vs::test::HttpServer;
using vs::test::Reply;

// For fixed JSON texts written in the tests. The parse result is unwrapped without a check, so the
// text must be valid.
json::Value parse_json(std::string_view text) { return json::parse(text).value(); }

// No proxy from the surroundings may reach these requests.
class OobHttp : public ::testing::Test {
 protected:
  EnvSaver env;
  HttpServer server;
  void SetUp() override {
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                          "NO_PROXY", "no_proxy"})
      env.unset(v);
  }

  // Aims the probe at the fixture's own server and leaves the optional expectations unset, so each
  // test adds just the ones it is about.
  OobProbe::Api probe(std::string method, std::string path = "/r") {
    OobProbe::Api p;
    p.method = std::move(method);
    p.url = server.url(path);
    return p;
  }

  OobVerdict run(const OobProbe::Api& p) {
    auto r = check(OobProbe(p));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? r.value() : OobVerdict::fail("<driver error>");
  }

  // The message of a failing attempt (empty when it passed).
  std::string fail_text(const OobProbe::Api& p) {
    // Each call sends the request again, so one reply has to be queued for each call.
    OobVerdict v = run(p);
    return v.passed() ? "" : v.message;
  }
};

// Methods are accepted in any letter case and sent in upper case. Whether a body goes out depends
// on the method: GET and DELETE drop it, while POST, PUT and PATCH send it.
TEST_F(OobHttp, MethodsBodiesAndContentTypes) {
  struct Case {
    std::string method;
    std::optional<std::string> body;  // JSON text
    std::map<std::string, std::string> headers;
    std::string sent_method;
    std::string sent_body;
    // Empty means that the header must be absent, not that it has an empty value.
    std::optional<std::string> content_type;
  };
  // JSON bodies are written out afresh: in the "post" case the keys come out sorted and the blanks
  // are gone, but 2.0 keeps its decimal. A JSON null is still a body and is sent as "null", unlike
  // a body that is not set.
  const std::vector<Case> cases = {
      {"get", std::nullopt, {}, "GET", "", std::nullopt},
      // A GET ignores the body.
      {"GET", R"({"a":1})", {}, "GET", "", std::nullopt},
      {"DELETE", R"({"a":1})", {}, "DELETE", "", std::nullopt},
      {"post", R"({"b": [1, 2.0], "a": "x"})", {}, "POST", R"({"a":"x","b":[1,2.0]})", "application/json"},
      // A text body goes out as written: plain text unless the step names
      // its type, and a form stays a form.
      {"patch", R"("s")", {}, "PATCH", "s", "text/plain"},
      {"POST", R"("action=login&lgname=Ann+B&lgtoken=a%2Bb%5C")",
       {{"content-type", "application/x-www-form-urlencoded"}}, "POST", "action=login&lgname=Ann+B&lgtoken=a%2Bb%5C",
       "application/x-www-form-urlencoded"},
      {"PUT", R"([1, "a"])", {}, "PUT", R"([1,"a"])", "application/json"},
      {"PUT", R"(null)", {}, "PUT", "null", "application/json"},
      // The caller's content type wins, in any letter case.
      {"POST", R"({"a":1})", {{"Content-Type", "text/plain"}}, "POST", R"({"a":1})", "text/plain"},
      // Without a body: an empty one and no content type.
      {"POST", std::nullopt, {}, "POST", "", std::nullopt},
  };
  for (const Case& c : cases) {
    server.push(Reply::make(200, "{}"));
    OobProbe::Api p = probe(c.method);
    // The quotes belong to the JSON text of the case. For "s" the probe holds the one-letter text,
    // which is sent without quotes.
    if (c.body) p.body = parse_json(*c.body);
    p.headers = c.headers;
    EXPECT_TRUE(run(p).passed()) << c.method;
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    const auto& req = reqs.back();
    EXPECT_EQ(req.method, c.sent_method);
    EXPECT_EQ(req.body, c.sent_body) << c.method;
    EXPECT_EQ(req.header("content-type"), c.content_type) << c.method;
    // The count catches a default content type sent next to the caller's own, which a lookup by
    // name could miss.
    EXPECT_EQ(req.header_count("content-type"), c.content_type ? 1u : 0u) << c.method;
    // With an Expect header the client would wait for an interim answer before sending the body,
    // which the checks do not want.
    EXPECT_EQ(req.header("expect"), std::nullopt);
  }

  server.push(Reply::make(200, "{}"));
  auto head = probe("head");
  // The answer to a HEAD request has no body, and the empty text is contained in the empty body,
  // so this expectation holds.
  head.body_contains = "";
  EXPECT_TRUE(run(head).passed());
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

// What the server receives when references fill the URL of a request: a
// reference in a path segment or a query value is percent-encoded, so a
// captured token holding "+ \ & # / ? %" arrives as the one value it is;
// one that stands for the whole address or its base goes in as it is.
TEST_F(OobHttp, ReferencesInTheUrlArriveAsTheComponentTheyFill) {
  const std::string token = "+\\&a=b#c/d?e%f \u00e9";
  // Each reserved character becomes its escape, for example "+" gives %2B and "/" gives %2F. The
  // percent sign is escaped too, so "%f" turns into "%25f" and cannot be taken for an escape, and
  // the accented letter becomes its two UTF-8 bytes.
  const std::string encoded = "%2B%5C%26a%3Db%23c%2Fd%3Fe%25f%20%C3%A9";
  // Values from the environment follow the same rule as captured ones. Left as it is, the "&"
  // would start a second query parameter.
  env.set("VS_OOB_QUERY", "x&y=z");
  std::string base = server.url("/");
  // The trailing slash is removed because the cases add their own, and "//" would change the path
  // that is received.
  base.pop_back();
  const trace::CaptureMap captured{{"tok", token}, {"base", base}, {"next", server.url("/more?page=2&size=10")}};
  struct Case {
    std::string url;
    std::string received;
  };
  const std::vector<Case> cases = {
      {base + "/check/${captured.tok}?token=${captured.tok}&format=json",
       "/check/" + encoded + "?token=" + encoded + "&format=json"},
      {base + "/q?v=${VS_OOB_QUERY}&w=1", "/q?v=x%26y%3Dz&w=1"},
      {base + "/id-${captured.tok}-x", "/id-" + encoded + "-x"},
      // The whole address, or its base, is taken as it is.
      {"${captured.next}", "/more?page=2&size=10"},
      {"${captured.base}/api?t=${captured.tok}", "/api?t=" + encoded},
  };
  // One set serves all cases. build_probe adds the value taken from the environment to it, which
  // the masking check after the loop relies on.
  trace::SecretSet secrets;
  for (const Case& c : cases) {
    trace::assertion::Api a;
    a.request.method = "GET";
    a.request.url = c.url;
    auto built = build_probe(a, captured, secrets);
    ASSERT_TRUE(built.ok()) << trace::ref_error_text(built.error());
    server.push(Reply::make(200, "{}"));
    EXPECT_TRUE(run(std::get<OobProbe::Api>(built->v)).passed()) << c.url;
    ASSERT_FALSE(server.requests().empty());
    // The server records the target without decoding it, so this compares the exact bytes that
    // were sent.
    EXPECT_EQ(server.requests().back().target, c.received) << c.url;
  }
  // The encoded form of a secret is masked like the secret itself.
  EXPECT_EQ(secrets.scrub("x%26y%3Dz").find("x%26y"), std::string::npos);
}

// An unsupported method is a mistake in the step and not an answer from the service, so it comes
// back as a driver error. The count at the end shows that it is caught before anything is sent.
TEST_F(OobHttp, UnsupportedMethodsAreErrorsWithoutARequest) {
  for (const char* m : {"options", "", "TRACE", "CONNECT"}) {
    auto r = check(OobProbe(probe(m)));
    ASSERT_FALSE(r.ok()) << m;
    std::string upper = m;
    // The message names the method in upper case. The cast matters because toupper is undefined
    // for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(r.error().kind, DriverError::Kind::ElementQuery);
    EXPECT_EQ(r.error().text(), "UIA query failed: unsupported http method '" + upper + "' in api assertion");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OobHttp, HeadersAreSentAsGiven) {
  server.push(Reply::make(200, "{}"));
  auto p = probe("GET", "/h?q=1");
  // An empty value must arrive as a header that is present and empty, not be dropped. A tab inside
  // a value is legal and must survive unchanged.
  p.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}, {"X-Tab", "a\tb"}};
  EXPECT_TRUE(run(p).passed());
  auto req = server.requests().back();
  EXPECT_EQ(req.target, "/h?q=1");
  EXPECT_EQ(req.header("x-a"), std::optional<std::string>("1"));
  EXPECT_EQ(req.header("x-b"), std::optional<std::string>("2"));
  EXPECT_EQ(req.header("x-empty"), std::optional<std::string>(""));
  EXPECT_EQ(req.header("x-tab"), std::optional<std::string>("a\tb"));
}

TEST_F(OobHttp, StatusVerdicts) {
  struct Case {
    int served;
    // Unset accepts any 2xx status, while a set value must match exactly. Zero is a value like any
    // other and does not mean unset, as the last case shows.
    std::optional<uint16_t> expected;
    std::string message;
  };
  const std::vector<Case> cases = {
      {404, 404, ""},
      {204, std::nullopt, ""},
      {299, std::nullopt, ""},
      {500, std::nullopt, "expected a 2xx status, got 500"},
      {302, std::nullopt, "expected a 2xx status, got 302"},  // no Location: the redirect itself
      {500, 201, "expected status 201, got 500"},
      {200, 0, "expected status 0, got 200"},
  };
  for (const Case& c : cases) {
    // A 204 answer may not carry a body, so none is served with it.
    server.push(Reply::make(c.served, c.served == 204 ? "" : "{}"));
    auto p = probe("POST");
    p.status = c.expected;
    EXPECT_EQ(fail_text(p), c.message) << c.served;
  }
  // What the polling callers make of a POST tried once.
  server.push(Reply::make(500, "{}"));
  auto p = probe("POST");
  p.status = 201;
  ASSERT_FALSE(is_retryable(OobProbe(p)));
  // The note is not part of the verdict. It is joined here in the way a caller would do it after a
  // single attempt.
  EXPECT_EQ(fail_text(p) + " " + std::string(kNotRetriedNote),
            "expected status 201, got 500 (this method is not retried, so it was sent once; add `retry: true` "
            "to the step to poll until the expectation holds)");
}

// The expectations can be combined, so the cases also fix which one is judged first and which one
// wins.
TEST_F(OobHttp, BodyVerdicts) {
  struct Case {
    std::string body;
    std::optional<std::string> contains, path;
    // With a path but neither this nor a count, it is enough that the path leads to a leaf. A null
    // counts as a leaf; an object does not.
    std::optional<std::string> equals;  // JSON text
    // When a count is set, `equals` is not looked at: the empty array passes exactly(0) although
    // the case also expects 1.
    std::optional<CountExpect> count;
    std::string message;
  };
  // The comparison is looser than JSON types: the number 7 equals both 7.0 and the text "7". A
  // segment "+1" is read as index 1, while "-1" is not an index and stops the path. A count needs
  // an array and does not measure the length of a string.
  const std::vector<Case> cases = {
      {R"({"ok":true})", "\"ok\"", {}, {}, {}, ""},
      {R"({"ok":true})", "OK", {}, {}, {}, "response body does not contain 'OK' (status 200)"},
      {R"({"items":[5,7]})", {}, "items.1", "7.0", {}, ""},
      {R"({"items":[5,7]})", {}, "items.1", R"("7")", {}, ""},
      {R"({"items":[5,7]})", {}, "items.+1", "7", {}, ""},
      {R"({"items":[5,7]})", {}, "items.1", "8", {}, "expected '8' at path, got '7' (status 200)"},
      {R"({"items":[5]})", {}, "items.1", "7", {}, "path 'items.1' stops at segment '1' (status 200)"},
      {R"({"items":[5,7]})", {}, "items.-1", {}, {}, "path 'items.-1' stops at segment '-1' (status 200)"},
      {R"({"a":{"b":1}})", {}, "a", {}, {}, "path resolves to a non-scalar; assert a leaf value"},
      {R"({"a":null})", {}, "a", {}, {}, ""},
      {R"({"a":[]})", {}, "a", "1", CountExpect::exactly(0), ""},
      {R"({"a":[1,2]})", {}, "a", {}, CountExpect::at_least(3), "path 'a' has 2 elements, expected at least 3 (status 200)"},
      {R"({"a":[1,2]})", {}, "a", {}, CountExpect::exactly(1), "path 'a' has 2 elements, expected exactly 1 (status 200)"},
      {R"({"a":[1,2,3]})", {}, "a", {}, CountExpect::at_least(3), ""},
      {R"({"a":"xyz"})", {}, "a", {}, CountExpect::exactly(3), "path 'a' is a string, count requires an array (status 200)"},
      {"not json", {}, "a", {}, {}, "response body is not valid JSON (status 200)"},
      // body_contains is judged before the JSON path.
      {"not json", "nope", "a", {}, {}, "response body does not contain 'nope' (status 200)"},
  };
  for (const Case& c : cases) {
    server.push(Reply::make(200, c.body));
    auto p = probe("GET");
    p.body_contains = c.contains;
    p.body_json = c.path;
    // Left unset unless the case gives a value, because a JSON null would be an expectation of its
    // own.
    if (c.equals) p.equals = parse_json(*c.equals);
    p.count = c.count;
    EXPECT_EQ(fail_text(p), c.message) << c.body << " " << c.path.value_or("");
  }
}

TEST_F(OobHttp, ResponseNestingIsBounded) {
  // These brackets are well-formed JSON, so the verdict below can come only from the limit on
  // depth. The limit keeps a hostile or broken answer from driving the parser too deep.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  server.push(Reply::make(200, "{\"a\":" + deep + "}"));
  auto p = probe("GET");
  // The path is what makes the check parse the body. Without one, a body that is not JSON can
  // pass.
  p.body_json = "a";
  EXPECT_EQ(fail_text(p), "response body is not valid JSON (status 200)");
}

TEST_F(OobHttp, HeaderVerdictsComeLast) {
  auto served = [&] {
    // The header is served twice in different letter case, with another one in between. The values
    // are joined with a comma and a blank in the order they came.
    server.push(Reply::make(200, R"({"a":1})", {{"X-Id", "a=1"}, {"Set-Thing", "s"}, {"x-id", "b=2"}}));
  };
  struct Case {
    std::string header;
    std::optional<std::string> equals, contains;
    std::string message;
  };
  // Both expectations are judged on the joined value "a=1, b=2". Therefore equals "a=1" fails
  // although one of the two headers has exactly that value, while contains "b=2" holds. Naming a
  // header with no expectation still requires it to be present.
  const std::vector<Case> cases = {
      {"x-ID", "a=1, b=2", {}, ""},
      {"X-Id", {}, "b=2", ""},
      {"X-Id", {}, "c=3", "header 'X-Id' is 'a=1, b=2', expected contains 'c=3' (status 200)"},
      {"X-Id", "a=1", "a=1", "header 'X-Id' is 'a=1, b=2', expected equals 'a=1' (status 200)"},
      {"X-Missing", {}, {}, "response has no 'X-Missing' header (status 200)"},
  };
  for (const Case& c : cases) {
    served();
    auto p = probe("GET");
    p.header = c.header;
    p.header_equals = c.equals;
    p.header_contains = c.contains;
    EXPECT_EQ(fail_text(p), c.message) << c.header;
  }
  // A failing JSON path is reported before a failing header.
  served();
  auto p = probe("GET");
  p.body_json = "b";
  p.header = "X-Missing";
  EXPECT_EQ(fail_text(p), "path 'b' stops at segment 'b' (status 200)");
}

TEST_F(OobHttp, PassCarriesTheBodyText) {
  // The byte 0xFF cannot occur in UTF-8. It becomes the replacement character, whose three bytes
  // are EF BF BD, while the valid two-byte letter before it is kept.
  server.push(Reply::make(200, "caf\xc3\xa9 \xff!", {}, "text/plain"));
  OobVerdict v = run(probe("GET"));
  ASSERT_TRUE(v.passed());
  // Bytes that are not UTF-8 are replaced.
  EXPECT_EQ(v.body, std::optional<std::string>("caf\xc3\xa9 \xef\xbf\xbd!"));
}

TEST_F(OobHttp, BodyCapOfTenMebibytes) {
  // This is 10 * 1024 * 1024 bytes. A body of exactly this size is still kept whole.
  const size_t cap = 10'485'760;
  server.push(Reply::make(200, std::string(cap, 'a')));
  OobVerdict full = run(probe("GET"));
  ASSERT_TRUE(full.passed());
  EXPECT_EQ(full.body->size(), cap);

  // One byte more: the body reads as the empty text, the status still counts.
  server.push(Reply::make(200, std::string(cap + 1, 'a')));
  OobVerdict over = run(probe("GET"));
  ASSERT_TRUE(over.passed()) << over.message;
  EXPECT_EQ(over.body, std::optional<std::string>(""));

  server.push(Reply::make(200, std::string(cap + 1, 'a')));
  auto p = probe("GET");
  p.body_contains = "a";
  // The served body is full of this letter, yet the search fails because it runs on the empty text
  // that replaces an oversized body.
  EXPECT_EQ(fail_text(p), "response body does not contain 'a' (status 200)");
}

TEST_F(OobHttp, TransportFaultsAreFailures) {
  // Cut off in the middle of the body: a failure, never an empty body.
  server.push(Reply::raw("HTTP/1.1 200 OK\r\ncontent-length: 100\r\nconnection: close\r\n\r\n{\"a\":"));
  // The header promises 100 bytes and the connection closes after five. The missing rest has to
  // surface as a failed request, or later checks would judge a fragment.
  std::string cut = fail_text(probe("GET"));
  EXPECT_EQ(cut.rfind("request failed: ", 0), 0u) << cut;

  // Nothing listening: the port of a socket that was bound and closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, which lets the system choose a free port. getsockname reads
  // that port back before the socket is closed.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  OobProbe::Api p;
  p.method = "GET";
  // The port is stored in network byte order, so it is converted before it is printed. The query
  // carries a secret-looking value for the check on the message below.
  p.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x?token=hunter2-secret";
  std::string refused = fail_text(p);
  EXPECT_EQ(refused.rfind("request failed: ", 0), 0u) << refused;
  // The URL may carry credentials: it is never part of the text.
  EXPECT_EQ(refused.find("hunter2"), std::string::npos) << refused;

  p.url = "not a url";
  // An unusable URL is a failing verdict and not a driver error, unlike an unsupported method. No
  // server is involved in these last two attempts.
  EXPECT_EQ(fail_text(p).rfind("request failed: invalid URL", 0), 0u) << fail_text(p);
  p.url = "ftp://127.0.0.1/x";
  EXPECT_EQ(fail_text(p).rfind("request failed: ", 0), 0u);
}

TEST_F(OobHttp, AnAttemptEndsAtItsTimeOut) {
  Reply slow = Reply::make(200, "{}");
  slow.delay = std::chrono::milliseconds(1500);
  server.push(slow);
  using std::chrono::milliseconds;
  auto started = std::chrono::steady_clock::now();
  // check_api takes its time limits as arguments, so the attempt can be cut at 300 ms while the
  // reply waits 1500 ms.
  auto r = oob_detail::check_api(probe("GET"), {milliseconds(300), milliseconds(300)});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().message.rfind("request failed: ", 0), 0u) << r.value().message;
  // The failing message is what proves the time-out, since the late reply would have passed. This
  // wide bound merely catches a call that hangs.
  EXPECT_LT(took, milliseconds(4000));
}

TEST_F(OobHttp, InvalidHeadersFailBeforeSending) {
  // The length of 3 is given because a plain literal would stop at the NUL, leaving the valid
  // value "a". The first four pairs have a bad value, the others a bad name.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Key", "abc\r\nInjected: yes"}, {"X-Key", "abc\ndef"}, {"X-Key", std::string("a\0b", 3)},
      {"X-Key", "del\x7f"},              {"Bad Name", "v"},     {"", "v"},
      {"X-Key:", "v"},
  };
  for (const auto& [name, value] : bad) {
    auto p = probe("GET");
    p.headers = {{name, value}};
    std::string msg = fail_text(p);
    EXPECT_EQ(msg.rfind("request failed: invalid ", 0), 0u) << msg;
    // The pairs with a bad name use the value "v", which also occurs in the word "invalid", so
    // searching the message for it would prove nothing.
    if (value != "v") {
      EXPECT_EQ(msg.find(value), std::string::npos) << msg;  // the value may be a secret
    }
  }
  // No reply was queued and no request arrived: validation ends the attempt before a connection is
  // used.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OobHttp, SecretsAreMaskedInFailureTexts) {
  trace::SecretSet secrets;
  // Masking works on known values, so the secret has to be registered before the check runs.
  secrets.add("s3cr3t-value");
  server.push(Reply::make(200, R"({"token":"s3cr3t-value"})"));
  auto p = probe("GET");
  p.body_json = "token";
  p.equals = json::Value("other");
  // The set is passed by address and has to stay alive during the call.
  auto r = check(OobProbe(p), CheckOptions{.secrets = &secrets});
  ASSERT_TRUE(r.ok());
  // The mask replaces the secret inside the finished text. The expected value is not a secret and
  // stays readable.
  EXPECT_EQ(r.value().message, "expected 'other' at path, got '<masked>' (status 200)");

  // A pass keeps the body as it came: the leak scan reads it.
  server.push(Reply::make(200, R"({"token":"s3cr3t-value"})"));
  // Without an expected value it is enough that the path leads to a leaf, so the same response now
  // passes.
  p.equals.reset();
  r = check(OobProbe(p), CheckOptions{.secrets = &secrets});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().body, std::optional<std::string>(R"({"token":"s3cr3t-value"})"));
}

TEST_F(OobHttp, SecretHeadersStayWithTheirOrigin) {
  trace::SecretSet secrets;
  // End to end from a trace record: a header whose value came from a
  // `${NAME}` reference is not sent on when the server redirects elsewhere.
  HttpServer other;
  // This second server is a different origin from the fixture's server, and its reply answers the
  // redirected request.
  other.push(Reply::make(200, R"({"id":"o-1"})"));
  server.push(Reply::make(302, "", {{"Location", other.url("/landing")}}));
  env.set("VS_OOB_API_KEY", "key-0123456789");

  trace::assertion::Api a;
  a.request = {"GET", server.url("/start"), std::nullopt,
               {{"X-Api-Key", "${VS_OOB_API_KEY}"}, {"Authorization", "Basic abc"}, {"Cookie", "c=1"},
                {"X-Trace", "plain"}}};
  // The expectations are judged on the response after the redirect, which comes from the other
  // server. The capture entry maps the name "order" to the path "id".
  a.expect = parse_json(R"({"body_json":"id","equals":"o-1","capture":{"order":"id"}})");
  // Building the probe fills in the reference and marks its header as secret. X-Api-Key is dropped
  // at the redirect while X-Trace stays, so it is the reference that decides and not the position
  // in the list.
  auto built = build_probe(a, {}, secrets);
  ASSERT_TRUE(built.ok());
  OobVerdict v = run(std::get<OobProbe::Api>(built.value().v));
  ASSERT_TRUE(v.passed()) << v.message;

  auto first = server.requests().at(0);
  // The first origin still receives the real value, so the header is held back at the redirect and
  // not left out from the start.
  EXPECT_EQ(first.header("x-api-key"), std::optional<std::string>("key-0123456789"));
  EXPECT_EQ(first.header("authorization"), std::optional<std::string>("Basic abc"));
  auto landed = other.requests().at(0);
  EXPECT_EQ(landed.target, "/landing");
  EXPECT_EQ(landed.header("x-api-key"), std::nullopt);
  EXPECT_EQ(landed.header("authorization"), std::nullopt);
  EXPECT_EQ(landed.header("cookie"), std::nullopt);
  EXPECT_EQ(landed.header("x-trace"), std::optional<std::string>("plain"));

  // The passing verdict hands on the body, and the captures are read from it afterwards. The path
  // "id" yields "o-1", stored under "order".
  auto captured = capture_json(*v.body, capture_paths(a.expect));
  ASSERT_TRUE(captured.ok());
  EXPECT_EQ(captured.value(), (std::vector<std::pair<std::string, std::string>>{{"order", "o-1"}}));
}

}  // namespace
}  // namespace vs::driver
