// The HTTP model client against the fake model server on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/client.h"
#include "support/fake_model_server.h"
#include "support/scoped_env.h"

namespace vs::model {
namespace {

using test::FakeModelServer;
using test::ModelReply;
using test::ModelRequest;

// A client whose environment lookup sees only `env` and whose warnings are
// collected.
struct Harness {
  // Both members are reached through the captured this pointer in client(), so the harness has to
  // stay in place and outlive every client it makes.
  std::vector<std::string> warnings;
  // Read at each lookup and not copied, so entries added after a client is built are still seen by
  // it.
  std::map<std::string, std::string> env;

  // The default of 20 seconds only keeps a stuck call from hanging the run; the time-out test
  // passes a much shorter one.
  std::unique_ptr<HttpModelClient> client(BackendConfig cfg,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    ClientOptions opts;
    opts.timeout = timeout;
    opts.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    opts.warn = [this](std::string_view line) { warnings.emplace_back(line); };
    return std::make_unique<HttpModelClient>(std::move(cfg), std::move(opts));
  }
};

// An absent base or key and an empty one are different inputs here: "" as a key still produces an
// authorization header, while nullopt produces none.
BackendConfig config(ModelProvider p, std::optional<std::string> base, std::optional<std::string> key,
                     std::optional<std::string> model = std::nullopt) {
  BackendConfig cfg;
  cfg.provider = p;
  cfg.base_url = std::move(base);
  cfg.api_key = std::move(key);
  cfg.model = std::move(model);
  return cfg;
}

// The header lines of a request head, after the request line.
std::vector<std::string> head_lines(const ModelRequest& r) {
  std::vector<std::string> out;
  // Each pass takes the text between two line ends, starting at the one that closes the request
  // line. For "POST / HTTP/1.1\r\nHost: h\r\nA: b", pos is 15 and next is 24, so substr(17, 7)
  // gives "Host: h"; then next is npos and the rest, "A: b", is the last line. A head without a
  // line end gives an empty list.
  size_t pos = r.head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = r.head.find("\r\n", pos + 2);
    out.push_back(r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2));
    pos = next;
  }
  return out;
}

const char* kSystem = "You author steps.";
// Mixes non-ASCII letters, quotes, a newline and a tab, so the expected bodies show that UTF-8 is
// sent as it is while the other characters are escaped.
const char* kUser = "Größe \"x\"\n\ttab";

// Bodies are compared byte for byte, so key order counts. Anthropic takes the system text as a
// top-level field, and the other two as a first message. The output limit is max_tokens 16384 for
// anthropic, max_completion_tokens 16384 for openai, and max_tokens 1024 with temperature 0 for
// openai-compatible. Trailing slashes of the base are stripped for the OpenAI forms ("/v1///"
// becomes "/v1/chat/completions") but kept for anthropic, where "/" leads to "//v1/messages".
TEST(HttpModelClient, SendsEachProtocolsExactRequest) {
  struct Case {
    const char* what;
    BackendConfig cfg;
    std::string path;
    std::string body;
    // Our own header lines, in the order sent (the HTTP client adds Host,
    // Accept and Content-Length).
    std::vector<std::string> lines;
  } cases[] = {
      {"anthropic",
       [] {
         // config() has no workspace parameter, so the field is set afterwards. This is the one
         // row that expects the anthropic-workspace-id header; the other anthropic row shows that
         // it is left out when unset.
         auto c = config(ModelProvider::Anthropic, std::nullopt, "sk-ant");
         c.workspace_id = "ws-1";
         return c;
       }(),
       "/v1/messages",
       R"({"max_tokens":16384,"messages":[{"content":"Größe \"x\"\n\ttab","role":"user"}],)"
       R"("model":"claude-sonnet-5","system":"You author steps."})",
       {"x-api-key: sk-ant", "anthropic-version: 2023-06-01", "anthropic-workspace-id: ws-1",
        "content-type: application/json; charset=utf-8"}},
      {"openai", config(ModelProvider::OpenAi, "/v1///", "sk-oai", "gpt-x"), "/v1/chat/completions",
       R"({"max_completion_tokens":16384,"messages":[{"content":"You author steps.","role":"system"},)"
       R"({"content":"Größe \"x\"\n\ttab","role":"user"}],"model":"gpt-x"})",
       {"authorization: Bearer sk-oai", "content-type: application/json; charset=utf-8"}},
      {"openai with an empty key", config(ModelProvider::OpenAi, "/v1", ""), "/v1/chat/completions",
       R"({"max_completion_tokens":16384,"messages":[{"content":"You author steps.","role":"system"},)"
       R"({"content":"Größe \"x\"\n\ttab","role":"user"}],"model":"gpt-5"})",
       {"authorization: Bearer ", "content-type: application/json; charset=utf-8"}},
      {"openai-compatible without a key", config(ModelProvider::OpenAiCompatible, "/", std::nullopt),
       "/chat/completions",
       R"({"max_tokens":1024,"messages":[{"content":"You author steps.","role":"system"},)"
       R"({"content":"Größe \"x\"\n\ttab","role":"user"}],"model":"gpt-5","temperature":0})",
       {"content-type: application/json; charset=utf-8"}},
      {"anthropic keeps a trailing slash", config(ModelProvider::Anthropic, "/", "k"), "//v1/messages",
       R"({"max_tokens":16384,"messages":[{"content":"Größe \"x\"\n\ttab","role":"user"}],)"
       R"("model":"claude-sonnet-5","system":"You author steps."})",
       {"x-api-key: k", "anthropic-version: 2023-06-01", "content-type: application/json; charset=utf-8"}},
  };
  // The reference is not const because a row's base_url holds only a path until its server exists;
  // the loop then replaces it with the full URL.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModelServer server;
    server.push(ModelReply::answer("fine"));
    Harness h;
    // Without a configured base URL anthropic reads ANTHROPIC_BASE_URL at the call.
    if (c.cfg.base_url) c.cfg.base_url = server.url(*c.cfg.base_url);
    else h.env["ANTHROPIC_BASE_URL"] = server.url();
    auto answer = h.client(c.cfg)->complete(kSystem, kUser);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(*answer, "fine");
    // Guards the index below, and also shows that one complete() call sends one request.
    ASSERT_EQ(server.request_count(), 1u);
    ModelRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.body);
    std::vector<std::string> ours;
    for (const std::string& line : head_lines(r)) {
      std::string name = line.substr(0, line.find(':'));
      // The comparison is case-sensitive and drops just the three headers the HTTP client adds.
      // Any other unexpected header stays in the list and fails the row.
      if (name != "Host" && name != "Accept" && name != "Content-Length") ours.push_back(line);
    }
    EXPECT_EQ(ours, c.lines);
    EXPECT_TRUE(h.warnings.empty());
  }
}

// If the environment won, the call would go to the dead port and the ASSERT would report the
// failed connection.
TEST(HttpModelClient, ConfiguredBaseUrlWinsOverAnthropicBaseUrl) {
  FakeModelServer server;
  server.push(ModelReply::answer("ok"));
  Harness h;
  h.env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:1";  // nothing listens there
  auto answer = h.client(config(ModelProvider::Anthropic, server.url(), "k"))->complete("s", "u");
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(server.request_count(), 1u);
}

// Replies are handed out in the order they are pushed, one per request. The connection can be
// reused only after the chunked first reply has been read to its end, so the shared connection
// also shows that nothing was left unread.
TEST(HttpModelClient, ReusesItsConnectionAndReadsChunkedReplies) {
  FakeModelServer server;
  server.push(ModelReply::answer(std::string(70'000, 'a')).in_chunks());
  server.push(ModelReply::answer("second"));
  server.push(ModelReply::answer("third").closing());
  server.push(ModelReply::answer("fourth"));
  Harness h;
  auto client = h.client(config(ModelProvider::OpenAi, server.url("/v1"), "k"));
  std::vector<std::string> answers;
  // The calls run one after another on a single client; a new client per call could not show any
  // reuse.
  for (int i = 0; i < 4; ++i) {
    auto a = client->complete("s", "u");
    ASSERT_TRUE(a.ok()) << a.error().display();
    answers.push_back(*a);
  }
  EXPECT_EQ(answers[0], std::string(70'000, 'a'));
  EXPECT_EQ(answers[1], "second");
  EXPECT_EQ(answers[3], "fourth");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The first three share one connection; the server closed it after the third.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  // The third reply closes the connection only after being sent, so that request still travels on
  // the shared one.
  EXPECT_EQ(reqs[1].connection, reqs[2].connection);
  // The client opens a new connection by itself, and the caller sees no failure. That makes two in
  // all: one for the first three calls and one for the fourth.
  EXPECT_NE(reqs[3].connection, reqs[2].connection);
  EXPECT_EQ(server.connection_count(), 2u);
}

// The quoted body is trimmed, every echo of the configured key is replaced, and invalid UTF-8
// becomes U+FFFD. A blank body, or one longer than kReplyCap, is reported as "no response body"
// while the status is kept. Failures of the openai provider carry the label openai-compatible, so
// the label in the message does not tell those two apart.
TEST(HttpModelClient, QuotesErrorBodiesCutAndWithTheKeyRedacted) {
  const std::string key = "sk-secret-123";
  // This is 1000 characters but 1001 bytes, as é takes two in UTF-8. The limit counts characters:
  // this text is quoted whole, and adding "z" makes 1001, which cuts it back to k1000 followed by
  // "…".
  const std::string k1000 = std::string(999, 'x') + "é";
  struct Case {
    const char* what;
    ModelProvider provider;
    std::optional<std::string> key;
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"key echoed", ModelProvider::Anthropic, key, 401,
       "  {\"error\":\"invalid x-api-key sk-secret-123 (sk-secret-123)\"}\n",
       "backend configuration error: model call failed (anthropic): http status 401: "
       "{\"error\":\"invalid x-api-key <redacted> (<redacted>)\"}"},
      {"white space only", ModelProvider::OpenAi, key, 503, " \r\n\t ",
       "backend configuration error: model call failed (openai-compatible): http status 503 (no response body)"},
      {"exactly 1000 characters", ModelProvider::OpenAi, key, 500, k1000,
       "backend configuration error: model call failed (openai-compatible): http status 500: " + k1000},
      {"1001 characters", ModelProvider::OpenAi, key, 500, k1000 + "z",
       "backend configuration error: model call failed (openai-compatible): http status 500: " + k1000 + "…"},
      {"no key, nothing hidden", ModelProvider::OpenAiCompatible, std::nullopt, 400, "sk-secret-123",
       "backend configuration error: model call failed (openai-compatible): http status 400: sk-secret-123"},
      {"invalid UTF-8 replaced", ModelProvider::Anthropic, key, 500, "bad \xff byte",
       "backend configuration error: model call failed (anthropic): http status 500: bad \xEF\xBF\xBD byte"},
      {"longer than the cap reads as empty", ModelProvider::Anthropic, key, 500,
       std::string(kReplyCap + 1, 'e'),
       "backend configuration error: model call failed (anthropic): http status 500 (no response body)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModelServer server;
    server.push(ModelReply::raw(c.status, c.body));
    Harness h;
    // The client adds /v1/messages for anthropic but only /chat/completions for the others, so
    // their base has to bring its own /v1.
    std::string base = c.provider == ModelProvider::Anthropic ? server.url() : server.url("/v1");
    auto a = h.client(config(c.provider, base, c.key))->complete("s", "u");
    ASSERT_FALSE(a.ok());
    // The fault is the same for every row, whatever could be read of the body, so callers can rely
    // on it without parsing the message.
    EXPECT_EQ(a.error().fault, AgentError::Fault::HttpStatus);
    EXPECT_EQ(a.error().display(), c.expected);
  }
}

// Every reply here has status 200, so the errors come from reading the body. For anthropic, items
// before the first text item are skipped, but that item is final: with "text":5 the later valid
// text is not used. Shape errors quote the reply as parsed and written again, which is why its
// keys appear sorted, and with the key redacted. An anthropic reply that stopped at max_tokens
// without text gets its own message naming the budget.
TEST(HttpModelClient, ReadsTheAnswerOrNamesTheReplysShape) {
  const std::string key = "sk-echo-42";
  struct Case {
    const char* what;
    ModelProvider provider;
    std::string body;
    // When this is set the call must succeed and error is ignored; when it is nullopt, error holds
    // the full expected message.
    std::optional<std::string> answer;
    std::string error;
  } cases[] = {
      {"anthropic skips items before the first text", ModelProvider::Anthropic,
       R"({"content":[{"type":"tool_use","id":"t"},7,{"type":"text","text":"hello"},{"type":"text","text":"later"}]})",
       "hello", ""},
      {"anthropic stops at the first text item", ModelProvider::Anthropic,
       R"({"content":[{"type":"text","text":5},{"type":"text","text":"later"}],"stop_reason":"end_turn"})",
       std::nullopt,
       R"(backend configuration error: unexpected anthropic response shape: {"content":[{"text":5,"type":"text"},{"text":"later","type":"text"}],"stop_reason":"end_turn"})"},
      {"anthropic out of budget", ModelProvider::Anthropic,
       R"({"content":[{"type":"thinking"}],"stop_reason":"max_tokens"})", std::nullopt,
       "backend configuration error: anthropic model 'claude-sonnet-5' exhausted its 16384-token output "
       "budget before producing a text answer"},
      {"anthropic shape quotes the reply, key redacted", ModelProvider::Anthropic,
       R"({"content":[],"echo":"sk-echo-42"})", std::nullopt,
       R"(backend configuration error: unexpected anthropic response shape: {"content":[],"echo":"<redacted>"})"},
      {"openai answer", ModelProvider::OpenAi, R"({"choices":[{"message":{"content":"[]"}}]})", "[]", ""},
      {"openai null content", ModelProvider::OpenAi,
       R"({"choices":[{"message":{"content":null,"role":"assistant"}}],"key":"sk-echo-42"})", std::nullopt,
       R"(backend configuration error: unexpected completion response shape: {"choices":[{"message":{"content":null,"role":"assistant"}}],"key":"<redacted>"})"},
      {"openai empty choices", ModelProvider::OpenAi, R"({"choices":[]})", std::nullopt,
       R"(backend configuration error: unexpected completion response shape: {"choices":[]})"},
      {"2xx body that is not JSON", ModelProvider::Anthropic, "[1,", std::nullopt,
       "backend configuration error: model call failed (anthropic response): EOF while parsing a value at "
       "line 1 column 3"},
      {"2xx body nested too deeply", ModelProvider::OpenAi, std::string(200, '[') + std::string(200, ']'),
       std::nullopt,
       "backend configuration error: model call failed (openai-compatible response): recursion limit exceeded "
       "at line 1 column 129"},
      {"2xx body over the cap", ModelProvider::OpenAi, "\"" + std::string(kReplyCap, 'a') + "\"", std::nullopt,
       "backend configuration error: model call failed (openai-compatible response): response body is longer "
       "than 10485760 bytes"},
  };
  // Positions in the expected messages can be checked by hand: "[1," ends at column 3, and of the
  // 200 opening brackets the 129th is the one refused. The oversized body is kReplyCap letters
  // plus two quotes, so it is two bytes over the limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModelServer server;
    server.push(ModelReply::raw(200, c.body));
    Harness h;
    std::string base = c.provider == ModelProvider::Anthropic ? server.url() : server.url("/v1");
    auto a = h.client(config(c.provider, base, key))->complete("s", "u");
    if (c.answer) {
      ASSERT_TRUE(a.ok()) << a.error().display();
      // The answer is returned as plain text: the "[]" of the openai row comes back as those two
      // characters and is not parsed.
      EXPECT_EQ(*a, *c.answer);
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().display(), c.error);
    }
  }
}

// Both failures come back as error results with the Transport fault, which separates them from a
// server that answered with a bad status.
TEST(HttpModelClient, ReportsADroppedConnectionAndATimeOutAsFailedCalls) {
  FakeModelServer server;
  server.push(ModelReply::drop());
  server.push(ModelReply::answer("late").after(std::chrono::seconds(3)));
  Harness h;
  // The time-out of 800 ms lies well below the 3 second delay of the second reply, so the call has
  // to give up before that reply arrives.
  auto client = h.client(config(ModelProvider::Anthropic, server.url(), "sk-k"), std::chrono::milliseconds(800));
  auto dropped = client->complete("s", "u");
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, AgentError::Kind::Backend);
  EXPECT_EQ(dropped.error().fault, AgentError::Fault::Transport);
  // Only the start of the message is fixed here; the detail after it is left open and printed if
  // the check fails.
  EXPECT_TRUE(dropped.error().display().starts_with("backend configuration error: model call failed (anthropic): "))
      << dropped.error().display();

  auto t0 = std::chrono::steady_clock::now();
  auto late = client->complete("s", "u");
  ASSERT_FALSE(late.ok());
  // The bound is the reply's delay and not the time-out itself, which leaves about 2.2 seconds of
  // slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(late.error().fault, AgentError::Fault::Transport);
  EXPECT_TRUE(late.error().display().starts_with("backend configuration error: model call failed (anthropic): "))
      << late.error().display();
  // Two calls made two requests, so neither failure was retried. A retry after the drop would also
  // have used up the late reply meant for the second call.
  EXPECT_EQ(server.request_count(), 2u);
}

// Three refusals share one server, and the counts at the end cover all of them.
TEST(HttpModelClient, RefusesBeforeAnyRequest) {
  FakeModelServer server;
  // A provider name in the wrong case never reaches the server.
  auto bad = HttpModelClient::from_env_result([&](std::string_view name) -> std::optional<std::string> {
    // The lookup supplies a working base URL and a key, so the spelling of the provider name is
    // the only reason left for the refusal.
    if (name == "VORNSTEAD_AI_PROVIDER") return std::string("OpenAI");
    if (name == "VORNSTEAD_AI_BASE_URL") return server.url("/v1");
    if (name == "VORNSTEAD_AI_API_KEY") return std::string("k");
    return std::nullopt;
  });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().fault, AgentError::Fault::UnknownProvider);

  Harness h;
  // The harness environment is empty and the base URL is valid, so just the key is missing.
  auto no_key = h.client(config(ModelProvider::Anthropic, server.url(), std::nullopt))->complete("s", "u");
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().display(), "backend configuration error: no API key for anthropic backend");
  // The default openai base URL is filled in by BackendConfig::from_env. A config built by hand
  // does not get it, so the client has to refuse the call itself.
  auto no_base = h.client(config(ModelProvider::OpenAi, std::nullopt, "k"))->complete("s", "u");
  ASSERT_FALSE(no_base.ok());
  EXPECT_EQ(no_base.error().display(), "backend configuration error: openai backend needs a base url");
  EXPECT_EQ(server.request_count(), 0u);
  // Stronger than the request count: not even a connection was opened before the refusals.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(HttpModelClient, WarnsOnceWhenAKeyTravelsOverPlainHttp) {
  // A warning needs a non-empty key, the http scheme and a host that is not loopback. Scheme case,
  // user name and port make no difference, and loopback covers localhost, [::1] and 127.x
  // addresses such as 127.8.9.10.
  const std::tuple<const char*, std::optional<std::string>, bool> rows[] = {
      {"http://models.example.com:8080/v1", "k", true},
      {"HTTP://user@Models.Example.com/v1", "k", true},
      {"https://models.example.com/v1", "k", false},
      {"http://127.0.0.1:9/v1", "k", false},
      {"http://127.8.9.10/v1", "k", false},
      {"http://localhost:9", "k", false},
      {"http://[::1]:9/v1", "k", false},
      {"http://models.example.com/v1", "", false},
      {"http://models.example.com/v1", std::nullopt, false},
  };
  for (const auto& [url, key, warns] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(plain_http_key_warning(url, key).has_value(), warns);
  }
  // The message names the host alone, without the port or path of the URL.
  EXPECT_EQ(*plain_http_key_warning("http://models.example.com:8080/v1", "k"),
            "warning: the model API key is sent to models.example.com over plain http, readable by anyone on "
            "the way; use an https base URL");

  // Through a proxy on loopback (the fake server), so no traffic leaves the
  // machine: two calls, one warning.
  FakeModelServer proxy;
  proxy.push(ModelReply::answer("one"));
  proxy.push(ModelReply::answer("two"));
  // These change the real process environment, which the harness map does not touch, and are set
  // before the client is built. Both spellings of NO_PROXY are emptied so that an exclusion
  // already set on the machine cannot send the calls past the proxy.
  test::ScopedEnv http_proxy("HTTP_PROXY", proxy.url());
  test::ScopedEnv no_proxy("NO_PROXY", "");
  test::ScopedEnv no_proxy_lower("no_proxy", "");
  Harness h;
  auto client = h.client(config(ModelProvider::Anthropic, "http://models.example.com", "sk-plain"));
  ASSERT_TRUE(client->complete("s", "u").ok());
  ASSERT_TRUE(client->complete("s", "u").ok());
  // The same client made both calls, so the warning is given once per client and not once per
  // request.
  ASSERT_EQ(h.warnings.size(), 1u);
  EXPECT_EQ(h.warnings[0],
            "warning: the model API key is sent to models.example.com over plain http, readable by anyone on "
            "the way; use an https base URL");
  ASSERT_EQ(proxy.request_count(), 2u);
  // A plain HTTP proxy receives the full URL in the request line, so this path shows that the call
  // went through the proxy and still named the original host.
  EXPECT_EQ(proxy.requests()[0].path, "http://models.example.com/v1/messages");
}

}  // namespace
}  // namespace vs::model
