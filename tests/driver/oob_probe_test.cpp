// The out-of-band probe without a network: building probes from trace
// records, the JSON path walk, leaf comparison, captures, header checks and
// the helpers around them.

#include <gtest/gtest.h>

#include "base/env.h"
#include "driver/oob.h"
#include "driver/oob_detail.h"
#include "trace/leak_scan.h"

namespace vs::driver {
namespace {

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

TEST(OobJsonPath, WalksMembersAndIndexes) {
  const json::Value doc = J(R"({"data":{"items":[{"id":"a1"},{"id":"b2"}]},"n":null,"e":{"":5},"x":3})");
  struct Case {
    std::string path;
    std::string leaf;     // leaf as text, when it resolves
    std::string stopped;  // the stopping segment otherwise
  };
  const std::vector<Case> cases = {
      {"data.items.0.id", "a1", ""},
      {"data.items.+1.id", "b2", ""},
      {"data.items.1", R"({"id":"b2"})", ""},
      {"n", "null", ""},
      {"e.", "5", ""},  // an empty segment names the member ""
      {"data.items.2.id", "", "2"},
      {"data.items.-1", "", "-1"},
      {"data.items.", "", ""},
      {"data.items.1x", "", "1x"},
      {"data.items.+", "", "+"},
      {"data.items.99999999999999999999999", "", "99999999999999999999999"},
      {"x.y", "", "y"},
      {"missing", "", "missing"},
      {"", "", ""},  // one empty segment, no such member
      {"$.data", "", "$"},
      {"data[0]", "", "data[0]"},
  };
  for (const Case& c : cases) {
    auto r = resolve_json_path(doc, c.path);
    if (c.leaf.empty()) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.stopped) << c.path;
    } else {
      ASSERT_TRUE(r.ok()) << c.path << " stopped at " << r.error();
      EXPECT_EQ(json_leaf_as_text(*r.value()), c.leaf) << c.path;
    }
  }
}

TEST(OobCompareLeaf, NumbersByValueAndTextsByLeafText) {
  struct Case {
    std::string actual, expected;
    bool same;
  };
  const std::vector<Case> cases = {
      {"7", "7.0", true},
      {"1", "1.0", true},
      {"1.0", "1e0", true},
      {"7", R"("7")", true},
      {"true", R"("true")", true},
      {"null", R"("null")", true},
      {"-3", "-3", true},
      {"-3", "3", false},
      // Integers compare exactly, even beyond 2^53.
      {"9007199254740993", "9007199254740992", false},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "-1", false},
      // A fraction on one side makes both doubles.
      {"9007199254740993", "9007199254740992.0", true},
      {"0.30000000000000004", "0.3", false},
      {R"("7.0")", "7", false},
      {R"("a")", R"("b")", false},
  };
  for (const Case& c : cases) {
    auto msg = compare_json_leaf(J(c.actual), J(c.expected), 200);
    EXPECT_EQ(!msg.has_value(), c.same) << c.actual << " vs " << c.expected;
  }
  EXPECT_EQ(compare_json_leaf(J("41"), J("42"), 200),
            std::optional<std::string>("expected '42' at path, got '41' (status 200)"));
  EXPECT_EQ(compare_json_leaf(J(R"({"a":1})"), J(R"("x")"), 201),
            std::optional<std::string>(R"(expected 'x' at path, got '{"a":1}' (status 201))"));
}

TEST(OobCompareLeaf, KindsAndLeafTexts) {
  EXPECT_EQ(json_kind(J("null")), "null");
  EXPECT_EQ(json_kind(J("false")), "a boolean");
  EXPECT_EQ(json_kind(J("-1.5")), "a number");
  EXPECT_EQ(json_kind(J(R"("")")), "a string");
  EXPECT_EQ(json_kind(J("[]")), "an array");
  EXPECT_EQ(json_kind(J("{}")), "an object");
  EXPECT_EQ(json_leaf_as_text(J("2.0")), "2.0");
  EXPECT_EQ(json_leaf_as_text(J("1e21")), "1e21");
  EXPECT_EQ(json_leaf_as_text(J(R"("a\"b")")), "a\"b");
  EXPECT_EQ(json_leaf_as_text(J(R"({"b":[1, true],"a":null})")), R"({"a":null,"b":[1,true]})");
}

TEST(OobHeaders, CheckHeaderMessages) {
  using O = std::optional<std::string>;
  EXPECT_EQ(check_header("X-Id", std::nullopt, O("a"), O("b"), 200), O("response has no 'X-Id' header (status 200)"));
  EXPECT_EQ(check_header("X-Id", std::nullopt, std::nullopt, std::nullopt, 204),
            O("response has no 'X-Id' header (status 204)"));
  EXPECT_EQ(check_header("X-Id", O("a=1, b=2"), std::nullopt, std::nullopt, 200), std::nullopt);
  EXPECT_EQ(check_header("X-Id", O("a=1"), O("a=2"), O("a"), 200),
            O("header 'X-Id' is 'a=1', expected equals 'a=2' (status 200)"));
  // With equals set, contains is not looked at.
  EXPECT_EQ(check_header("X-Id", O("a=1"), O("a=1"), O("zzz"), 200), std::nullopt);
  EXPECT_EQ(check_header("X-Id", O("a=1"), std::nullopt, O("b="), 200),
            O("header 'X-Id' is 'a=1', expected contains 'b=' (status 200)"));
  EXPECT_EQ(check_header("X-Id", O("a=1"), std::nullopt, O("=1"), 200), std::nullopt);
}

TEST(OobHeaders, JoinedHeaderDropsInvisibleValues) {
  http::Response r;
  r.headers = {{"Set-Thing", "a=1"}, {"Other", "x"}, {"set-thing", "b=2"}, {"SET-THING", "bad\x01value"},
               {"Set-Thing", "caf\xc3\xa9"}, {"Tabbed", "a\tb"}};
  EXPECT_EQ(joined_header(r, "set-thing"), std::optional<std::string>("a=1, b=2"));
  EXPECT_EQ(joined_header(r, "Tabbed"), std::optional<std::string>("a\tb"));
  EXPECT_EQ(joined_header(r, "Missing"), std::nullopt);
  // Not a valid header name: never found.
  EXPECT_EQ(joined_header(r, "Set Thing"), std::nullopt);
  http::Response only_bad;
  only_bad.headers = {{"X", "\x7f"}};
  EXPECT_EQ(joined_header(only_bad, "x"), std::nullopt);
}

TEST(OobCaptures, PathsAndValues) {
  EXPECT_TRUE(capture_paths(std::nullopt).empty());
  EXPECT_TRUE(capture_paths(J(R"({"capture":["id"]})")).empty());
  EXPECT_TRUE(capture_paths(J(R"(["capture"])")).empty());
  // Members whose value is not text are skipped.
  CapturePaths paths = capture_paths(J(R"({"capture":{"n":5,"id":"data.id","b":"items.0"}})"));
  EXPECT_EQ(paths, (CapturePaths{{"b", "items.0"}, {"id", "data.id"}}));

  auto got = capture_json(R"({"data":{"id":17},"items":[null]})", paths);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), (std::vector<std::pair<std::string, std::string>>{{"b", "null"}, {"id", "17"}}));

  struct Case {
    std::string body;
    CapturePaths paths;
    std::string message;  // empty: passes
  };
  const std::vector<Case> cases = {
      // Without paths the body is not read at all.
      {"<html>not json", {}, ""},
      {"<html>not json", {{"id", "id"}}, "response body is not valid JSON, nothing to capture"},
      {R"({"a":{"b":1}})", {{"x", "a"}}, "capture 'x': path 'a' is an object, capture a leaf value"},
      {R"({"a":[1]})", {{"x", "a"}}, "capture 'x': path 'a' is an array, capture a leaf value"},
      {R"({"a":[1]})", {{"x", "a.1"}}, "capture 'x': path 'a.1' stops at segment '1'"},
      // The first failing name (in name order) ends the call.
      {R"({"a":1})", {{"z", "nope"}, {"b", "also.nope"}}, "capture 'b': path 'also.nope' stops at segment 'also'"},
  };
  for (const Case& c : cases) {
    auto r = capture_json(c.body, c.paths);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(OobProbeRules, RetryableByMethodUnlessSet) {
  struct Case {
    std::string method;
    std::optional<bool> retry;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, true},   {"get", std::nullopt, true},     {"Head", std::nullopt, true},
      {"POST", std::nullopt, false}, {"patch", std::nullopt, false},  {"DELETE", std::nullopt, false},
      {"POST", true, true},          {"GET", false, false},           {"OPTIONS", std::nullopt, false},
  };
  for (const Case& c : cases) {
    OobProbe::Api a;
    a.method = c.method;
    a.retry = c.retry;
    EXPECT_EQ(is_retryable(OobProbe(a)), c.retryable) << c.method;
  }
  EXPECT_TRUE(is_retryable(OobProbe(OobProbe::Sql{"db", "select 1", std::nullopt})));
  EXPECT_TRUE(is_retryable(OobProbe(OobProbe::Spreadsheet{"a.xlsx"})));
}

TEST(OobProbeRules, PollingBudget) {
  EXPECT_EQ(oob_timeout(std::nullopt), 10000u);
  EXPECT_EQ(oob_timeout(J(R"({"timeout_ms":2500})")), 2500u);
  EXPECT_EQ(oob_timeout(J(R"({"timeout_ms":0})")), 0u);
  for (const char* other : {R"({"timeout_ms":"5"})", R"({"timeout_ms":-1})", R"({"timeout_ms":2.0})",
                            R"("timeout_ms")", R"([1])", R"({})"})
    EXPECT_EQ(oob_timeout(J(other)), 10000u) << other;
}

TEST(OobProbeRules, AttemptTimeOutsFromTheRemainingBudget) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds remaining, connect, total;
  };
  const std::vector<Case> cases = {
      {milliseconds(0), milliseconds(10'000), milliseconds(30'000)},
      {milliseconds(-5), milliseconds(10'000), milliseconds(30'000)},
      {milliseconds(200), milliseconds(10'000), milliseconds(10'000)},
      {milliseconds(45'000), milliseconds(45'000), milliseconds(45'000)},
  };
  for (const Case& c : cases) {
    auto l = oob_detail::attempt_limits(c.remaining);
    EXPECT_EQ(l.connect, c.connect) << c.remaining.count();
    EXPECT_EQ(l.total, c.total) << c.remaining.count();
  }
}

TEST(OobProbeRules, SqlConnectionVariable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders db", "ORDERS_DB"}, {"orders-db", "ORDERS_DB"}, {"Main.v2", "MAIN_V2"},
      {"caf\xc3\xa9 1", "CAF__1"},  // one "_" per character, not per byte
      {"", ""},
  };
  for (const auto& [name, var] : cases) EXPECT_EQ(sql_connection_var(name), var) << name;
}

// ---- Building probes from trace records ----

class OobBuild : public ::testing::Test {
 protected:
  EnvSaver env;
  void SetUp() override {
    env.set("VS_OOB_TOKEN", "tok-12345");
    env.set("VS_OOB_HOST", "api.example");
    env.unset("VS_OOB_MISSING");
  }
};

TEST_F(OobBuild, ApiExpandsRequestAndExpectations) {
  trace::SecretSet secrets;
  trace::assertion::Api a;
  a.request.method = "post";
  a.request.url = "https://${VS_OOB_HOST}/orders/${captured.order}";
  a.request.headers = {{"Authorization", "Bearer ${VS_OOB_TOKEN}"}, {"X-Order", "${captured.order}"}};
  a.request.body = J(R"({"note":"${VS_OOB_TOKEN}","ids":["${captured.order}",1]})");
  a.status = 201;
  a.expect = J(R"({"body_contains":"${VS_OOB_TOKEN}","body_json":"data.id","equals":"${VS_OOB_HOST}",
                   "header":"X-Id","header_equals":"${VS_OOB_HOST}","header_contains":"x",
                   "count":2.0,"count_at_least":1,"retry":true,"timeout_ms":500,"unknown":1})");
  trace::CaptureMap captured{{"order", "o-7${VS_OOB_TOKEN}"}};

  auto r = build_probe(a, captured, secrets);
  ASSERT_TRUE(r.ok()) << trace::ref_error_text(r.error());
  const auto& p = std::get<OobProbe::Api>(r.value().v);
  EXPECT_EQ(p.method, "post");
  // A captured value is not scanned again; in a path segment it is
  // percent-encoded.
  EXPECT_EQ(p.url, "https://api.example/orders/o-7%24%7BVS_OOB_TOKEN%7D");
  EXPECT_EQ(p.headers.at("Authorization"), "Bearer tok-12345");
  EXPECT_EQ(p.headers.at("X-Order"), "o-7${VS_OOB_TOKEN}");
  EXPECT_EQ(json::write(*p.body), R"({"ids":["o-7${VS_OOB_TOKEN}",1],"note":"tok-12345"})");
  EXPECT_EQ(p.status, std::optional<uint16_t>(201));
  EXPECT_EQ(p.body_contains, std::optional<std::string>("tok-12345"));
  EXPECT_EQ(p.body_json, std::optional<std::string>("data.id"));
  EXPECT_EQ(json::write(*p.equals), R"("api.example")");
  EXPECT_EQ(p.header, std::optional<std::string>("X-Id"));
  EXPECT_EQ(p.header_equals, std::optional<std::string>("api.example"));
  EXPECT_EQ(p.header_contains, std::optional<std::string>("x"));
  // A fractional count does not count; count_at_least is used instead.
  EXPECT_EQ(p.count, std::optional<CountExpect>(CountExpect::at_least(1)));
  EXPECT_EQ(p.retry, std::optional<bool>(true));
  // Only headers written with a `${NAME}` reference are kept from other
  // origins on redirect (Authorization always is).
  EXPECT_EQ(p.secret_headers, (std::set<std::string>{"Authorization"}));
}

TEST_F(OobBuild, ApiTypesThatDoNotCountAreAbsent) {
  trace::SecretSet secrets;
  trace::assertion::Api a;
  a.request = {"GET", "http://h/", std::nullopt, {}};
  a.expect = J(R"({"body_contains":5,"body_json":["a"],"equals":7,"header":null,"count":-1,
                   "count_at_least":3,"retry":"yes"})");
  auto r = build_probe(a, {}, secrets);
  ASSERT_TRUE(r.ok());
  const auto& p = std::get<OobProbe::Api>(r.value().v);
  EXPECT_EQ(p.body_contains, std::nullopt);
  EXPECT_EQ(p.body_json, std::nullopt);
  EXPECT_EQ(json::write(*p.equals), "7");  // a non-text equals is taken unchanged
  EXPECT_EQ(p.header, std::nullopt);
  EXPECT_EQ(p.count, std::optional<CountExpect>(CountExpect::at_least(3)));
  EXPECT_EQ(p.retry, std::nullopt);

  a.expect = J(R"({"count":0,"count_at_least":3})");
  EXPECT_EQ(std::get<OobProbe::Api>(build_probe(a, {}, secrets).value().v).count,
            std::optional<CountExpect>(CountExpect::exactly(0)));
  a.expect = J(R"("count")");
  EXPECT_EQ(std::get<OobProbe::Api>(build_probe(a, {}, secrets).value().v), (OobProbe::Api{.method = "GET", .url = "http://h/"}));
}

TEST_F(OobBuild, ReferenceErrorsStopTheBuild) {
  trace::SecretSet secrets;
  trace::assertion::Api a;
  a.request = {"GET", "http://h/${VS_OOB_MISSING}", J(R"({"a":"${captured.nope}"})"), {}};
  // A capture error anywhere in the request wins over a missing secret.
  auto r = build_probe(a, {}, secrets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(trace::ref_error_text(r.error()), "capture 'nope' was never remembered (no captures in scope)");

  a.request.body.reset();
  r = build_probe(a, {}, secrets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(trace::ref_error_text(r.error()), "secret ${VS_OOB_MISSING} is not set in the environment");

  a.request.url = "http://h/";
  a.expect = J(R"({"header_contains":"${VS_OOB_MISSING}"})");
  r = build_probe(a, {}, secrets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(trace::ref_error_text(r.error()), "secret ${VS_OOB_MISSING} is not set in the environment");
}

TEST_F(OobBuild, SqlResolvesSecretsButNotCaptures) {
  trace::SecretSet secrets;
  trace::assertion::Sql a{"orders db", "select '${VS_OOB_TOKEN}', '${captured.x}'", J(R"({"equals":"${VS_OOB_HOST}"})")};
  auto r = build_probe(a, secrets);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), OobProbe(OobProbe::Sql{"orders db", "select 'tok-12345', '${captured.x}'", "api.example"}));

  a.expect = J(R"({"equals":42})");  // a number is no expected value
  EXPECT_EQ(std::get<OobProbe::Sql>(build_probe(a, secrets).value().v).equals, std::nullopt);

  a.query = "select ${VS_OOB_MISSING}";
  auto bad = build_probe(a, secrets);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(trace::ref_error_text(bad.error()), "secret ${VS_OOB_MISSING} is not set in the environment");
}

TEST_F(OobBuild, SpreadsheetExpandsOnlyThePath) {
  trace::SecretSet secrets;
  trace::assertion::Spreadsheet a;
  a.path = "/data/${VS_OOB_HOST}/${captured.file}.xlsx";
  a.sheet = "${VS_OOB_TOKEN}";
  a.at = " b2 ";
  a.expect = J(R"({"equals":"${VS_OOB_TOKEN}","contains":"x","timeout_ms":5})");
  auto r = build_probe(a, {{"file", "report"}}, secrets);
  ASSERT_TRUE(r.ok());
  OobProbe::Spreadsheet want{"/data/api.example/report.xlsx", "${VS_OOB_TOKEN}", " b2 ", std::nullopt,
                             std::nullopt, "${VS_OOB_TOKEN}", "x"};
  EXPECT_EQ(r.value(), OobProbe(want));
}

}  // namespace
}  // namespace vs::driver

namespace vs::driver {
namespace {

TEST(OobSpreadsheet, ReaderOutcomesBecomeVerdicts) {
  OobProbe::Spreadsheet p;
  p.path = "/nonexistent-vs-dir/book.xlsx";
  p.at = "B2";
  auto r = check(OobProbe(p));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_FALSE(r.value().passed());
  EXPECT_EQ(r.value().message.rfind("opening '/nonexistent-vs-dir/book.xlsx': ", 0), 0u) << r.value().message;
}

}  // namespace
}  // namespace vs::driver
