// Out-of-band assertions during replay, against a loopback HTTP server, a
// throwaway PostgreSQL cluster and a workbook on disk: what goes into the
// probe, how it is polled, and what an API check leaves for the rest of the
// run (captured values, the response body for the leak scan).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "codec/codec.h"
#include "replay/oob_assert.h"
#include "replay/steps.h"
#include "step_fixture.h"
#include "support/http_server.h"
#include "support/pg_fixture.h"
#include "support/scoped_env.h"
#include "support/sheet_writer.h"
#include "support/temp_dir.h"
#include "trace/leak_scan.h"

namespace vs::replay {
namespace {

using test::HttpServer;
using test::Reply;
using test::ScopedEnv;
using testing::Scripted;
using Clock = std::chrono::steady_clock;

// Reads an assertion from JSON text. A parse error is recorded with EXPECT, since gtest's ASSERT
// macros need a function that returns void, and a default assertion is handed back so that the
// calling test still runs on to its own checks.
trace::Assertion oob_assertion(const std::string& json) {
  auto a = codec::from_json_text<trace::Assertion>(json);
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error()) << "\n" << json;
  return a.ok() ? std::move(a).value() : trace::Assertion{};
}

// An api assertion: method, URL, and the rest of the record as JSON members.
trace::Assertion api(const std::string& method, const std::string& url, const std::string& rest = "") {
  // The arguments are pasted in as they are, with no JSON escaping, so a quote or backslash in
  // them must already be escaped. The comma depends on `rest`, because JSON allows no trailing
  // comma: with `"status":200` the record ends in `},"status":200}`, and without it in `}}`.
  return oob_assertion(R"({"kind":"api","request":{"method":")" + method + R"(","url":")" + url + R"("})" +
                   (rest.empty() ? "" : "," + rest) + "}");
}

// The outcome of one check together with the two lists that check_assertion fills through
// references, kept so that a test can look at them after the call.
struct OobChecked {
  // There are two ways to fail. An error here means that the check could not be run, while a
  // verdict with a failure text means that it ran and did not hold.
  Result<AssertionVerdict, ReplayError> result;
  std::vector<std::pair<std::string, std::string>> new_captures;
  trace::Corpus corpus;
};

// Runs one assertion through check_assertion, with fresh output lists for each call, so nothing
// carries over between two checks in the same test.
OobChecked check_oob(const trace::Assertion& a, const trace::CaptureMap& captures = {}) {
  Scripted t;  // out-of-band checks never touch the driver
  // The result starts as an empty verdict and is overwritten by the call below.
  OobChecked c{AssertionVerdict{}, {}, {}};
  trace::SecretSet secrets;
  c.result = check_assertion(t.driver, a, {}, captures, c.corpus, c.new_captures, secrets);
  // The script logs the calls made on the driver, so an empty log proves that the check went
  // around it.
  EXPECT_TRUE(t.script->log.empty());
  return c;
}

// Turns a check into one comparable string: empty when it held, else the failure text. A run error
// is recorded as a test failure here and gives a marker text, so a comparison with the empty
// string cannot pass by accident.
std::string oob_failure_of(const OobChecked& c) {
  EXPECT_TRUE(c.result.ok()) << (c.result.ok() ? "" : c.result.error().text());
  if (!c.result.ok()) return "<run error>";
  // A rung belongs to checks that look up an element. These checks have no ladder, so a verdict
  // that names one would be wrong.
  EXPECT_FALSE(c.result->rung.has_value());
  return c.result->failure.value_or("");
}

// ---- api ----------------------------------------------------------------------

TEST(ApiAssertion, HoldsCapturesAndFeedsTheLeakScan) {
  HttpServer server;
  server.push(Reply::make(200, R"({"order":{"id":4711,"state":"open"},"items":[1,2,3]})"));
  // The path `items` leads to an array of three elements, which meets count 3. `order.id` is a
  // JSON number, but captures are pairs of strings, so 4711 comes back as text.
  auto c = check_oob(api("GET", server.url("/orders/latest"),
                     R"("status":200,"expect":{"body_json":"items","count":3,"capture":{"order_id":"order.id","state":"order.state","skip":7}})"));
  EXPECT_EQ(oob_failure_of(c), "");
  // Name order; a path that is not text is left out.
  EXPECT_EQ(c.new_captures, (std::vector<std::pair<std::string, std::string>>{{"order_id", "4711"}, {"state", "open"}}));
  // This one is an ASSERT because the next lines read element 0.
  ASSERT_EQ(c.corpus.size(), 1u);
  EXPECT_EQ(c.corpus[0].label, "an assert_api response body");
  // The leak scan gets the body as it was received, not just the values that were captured from
  // it.
  EXPECT_EQ(c.corpus[0].text, R"({"order":{"id":4711,"state":"open"},"items":[1,2,3]})");
  EXPECT_EQ(server.request_count(), 1u);
}

// A status mismatch must leave both output lists empty, although the reply had a body. Later steps
// then cannot pick up a value from a check that failed.
TEST(ApiAssertion, AFailingCheckLeavesNothingBehind) {
  HttpServer server;
  // A handler answers however many requests arrive, so an unwanted repeat would get a normal reply
  // and show up in the request count.
  server.set_handler([](const test::RecordedRequest&) { return Reply::make(404, R"({"error":"none"})"); });
  // Neither `retry` nor a repeatable method is given, so the first 404 is final and the failure
  // text carries the hint about `retry`.
  auto c = check_oob(api("POST", server.url("/orders"), R"("status":201,"expect":{"capture":{"id":"id"}})"));
  EXPECT_EQ(oob_failure_of(c),
            "expected status 201, got 404 (this method is not retried, so it was sent once; add `retry: true` to "
            "the step to poll until the expectation holds)");
  EXPECT_TRUE(c.corpus.empty());
  EXPECT_TRUE(c.new_captures.empty());
  EXPECT_EQ(server.request_count(), 1u);
}

// A GET is repeated without being asked to. The two 503 replies have no `state` member and do not
// meet the expectation, and the third reply does.
TEST(ApiAssertion, GetIsPolledUntilItHolds) {
  HttpServer server;
  server.push(Reply::make(503, "{}"));
  server.push(Reply::make(503, "{}"));
  server.push(Reply::make(200, R"({"state":"done"})"));
  const auto start = Clock::now();
  auto c = check_oob(api("GET", server.url("/jobs/9"), R"("expect":{"body_json":"state","equals":"done","timeout_ms":3000})"));
  EXPECT_EQ(oob_failure_of(c), "");
  EXPECT_EQ(server.request_count(), 3u);
  // Three requests have two pauses between them, and together these must last at least 400 ms,
  // which is 200 ms for each on average.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
}

// With `retry` set to true even a POST is repeated. When the time runs out, the failure describes
// the reply that was read, here the state `running`.
TEST(ApiAssertion, RepeatedUntilTheDeadlineThenTheLastText) {
  HttpServer server;
  server.set_handler([](const test::RecordedRequest&) { return Reply::make(200, R"({"state":"running"})"); });
  auto c = check_oob(api("POST", server.url("/jobs"),
                     R"("expect":{"body_json":"state","equals":"done","retry":true,"timeout_ms":1500})"));
  const std::string failure = oob_failure_of(c);
  EXPECT_NE(failure.find("running"), std::string::npos) << failure;
  // The hint about sending once would be false here, so it must be missing from the text.
  EXPECT_EQ(failure.find("not retried"), std::string::npos) << failure;
  // How many requests fit into 1500 ms depends on the machine, so the test asks for a minimum and
  // not for an exact count.
  EXPECT_GE(server.request_count(), 2u);
}

// An explicit `retry` of false outweighs the default for GET. The timeout of 2000 ms leaves room
// for repeats, so a count of one shows that the setting, not the clock, stopped the polling.
TEST(ApiAssertion, GetWithRetryFalseIsSentOnce) {
  HttpServer server;
  server.set_handler([](const test::RecordedRequest&) { return Reply::make(500, "{}"); });
  // No status is given, and a reply of 500 still fails the check.
  auto c = check_oob(api("GET", server.url("/x"), R"("expect":{"retry":false,"timeout_ms":2000})"));
  EXPECT_NE(oob_failure_of(c).find("(this method is not retried"), std::string::npos);
  EXPECT_EQ(server.request_count(), 1u);
}

// `equals` takes a JSON number or a text. The number 42 is matched against a number in the body,
// and the text is expanded from the environment before it is compared, so the reference becomes
// `shipped`.
TEST(ApiAssertion, NumberAndTextEquals) {
  ScopedEnv v("VS_OOB_TEST_STATE", "shipped");
  HttpServer server;
  server.set_handler([](const test::RecordedRequest&) { return Reply::make(200, R"({"total":42,"state":"shipped"})"); });
  EXPECT_EQ(oob_failure_of(check_oob(api("GET", server.url("/o"), R"("expect":{"body_json":"total","equals":42})"))), "");
  EXPECT_EQ(oob_failure_of(check_oob(api("GET", server.url("/o"),
                                 R"("expect":{"body_json":"state","equals":"${VS_OOB_TEST_STATE}"})"))),
            "");
}

// References are replaced in the URL, in a header and inside the JSON body. Names that start with
// `captured.` come from the capture map and the other name comes from the environment.
TEST(ApiAssertion, ReferencesInTheRequest) {
  ScopedEnv v("VS_OOB_TEST_KEY", "k-12345");
  HttpServer server;
  server.set_handler([](const test::RecordedRequest&) { return Reply::make(200, "{}"); });
  // The value of `note` itself contains something that looks like a reference, which would turn
  // into k-12345 if the text were expanded a second time.
  auto c = check_oob(oob_assertion(R"({"kind":"api","request":{"method":"POST","url":")" + server.url("/orders/${captured.order}") +
                           R"(","headers":{"X-Key":"${VS_OOB_TEST_KEY}"},"body":{"note":"${captured.note}"}}})"),
                 {{"order", "4711"}, {"note", "literal ${VS_OOB_TEST_KEY}"}});
  EXPECT_EQ(oob_failure_of(c), "");
  auto requests = server.requests();
  // The checks below index the first request, so a missing one has to end the test here.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/orders/4711");
  EXPECT_EQ(requests[0].header("X-Key").value_or(""), "k-12345");
  // A captured value is inserted as it is, never expanded again.
  EXPECT_EQ(requests[0].body, R"({"note":"literal ${VS_OOB_TEST_KEY}"})");
}

TEST(ApiAssertion, CaptureErrorWinsAndNothingIsSent) {
  (void)env_unset("VS_OOB_TEST_UNSET");
  HttpServer server;
  // The header holds two references that cannot be resolved, and the environment one stands first
  // in the text. The missing capture is still the one reported, and as a failed check instead of a
  // run error.
  auto c = check_oob(oob_assertion(R"({"kind":"api","request":{"method":"GET","url":")" + server.url("/") +
                           R"(","headers":{"X-A":"${VS_OOB_TEST_UNSET}-${captured.token}"}}})"));
  EXPECT_EQ(oob_failure_of(c), "capture 'token' was never remembered (no captures in scope)");
  // References are resolved before anything goes out, so the server must not see a half-filled
  // request.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ApiAssertion, UnsetSecretIsARunError) {
  (void)env_unset("VS_OOB_TEST_UNSET");
  HttpServer server;
  // This uses the same unset name as the test above, but with no capture problem in front of it.
  // Now the check cannot be run at all, and the outcome is an error and not a verdict.
  auto c = check_oob(api("GET", server.url("/${VS_OOB_TEST_UNSET}")));
  ASSERT_FALSE(c.result.ok());
  // The kind is compared as well as the text, because other set-up problems, such as an unknown
  // SQL connection, are reported as Driver.
  EXPECT_EQ(c.result.error().kind, ReplayError::Kind::MissingSecret);
  EXPECT_EQ(c.result.error().text(), "secret ${VS_OOB_TEST_UNSET} is not set in the environment");
  EXPECT_EQ(server.request_count(), 0u);
}

// The reply itself is acceptable and the failure comes from the capture step. Compare the 404 case
// above: there the body is kept from the leak scan, while here it is handed over even though the
// check fails.
TEST(ApiAssertion, CaptureFromABodyThatIsNotJson) {
  HttpServer server;
  server.push(Reply::make(200, "plain words", {}, "text/plain"));
  auto c = check_oob(api("GET", server.url("/"), R"("expect":{"capture":{"id":"id"}})"));
  EXPECT_EQ(oob_failure_of(c), "response body is not valid JSON, nothing to capture");
  EXPECT_TRUE(c.new_captures.empty());
  ASSERT_EQ(c.corpus.size(), 1u);
  EXPECT_EQ(c.corpus[0].text, "plain words");
}

// Captures are asked for inside `expect`, so without it the id in the body is ignored. The body
// still goes to the leak scan, as the response was received all the same.
TEST(ApiAssertion, WithoutExpectNothingIsCaptured) {
  HttpServer server;
  server.push(Reply::make(200, R"({"id":1})"));
  auto c = check_oob(api("GET", server.url("/")));
  EXPECT_EQ(oob_failure_of(c), "");
  EXPECT_TRUE(c.new_captures.empty());
  EXPECT_EQ(c.corpus.size(), 1u);
}

// ---- sql ----------------------------------------------------------------------

TEST(SqlAssertion, UnsetSecretInTheQueryIsARunError) {
  (void)env_unset("VS_OOB_TEST_UNSET");
  // The test does not set up the connection `orders`. The unset name in the query has to be
  // reported as MissingSecret and not as a connection problem.
  auto c = check_oob(oob_assertion(R"({"kind":"sql","connection":"orders","query":"select '${VS_OOB_TEST_UNSET}'"})"));
  ASSERT_FALSE(c.result.ok());
  EXPECT_EQ(c.result.error().kind, ReplayError::Kind::MissingSecret);
}

TEST(SqlAssertion, UnconfiguredConnectionIsARunError) {
  (void)env_unset("VORNSTEAD_SQL_NOWHERE");
  // The connection name is turned into the name of an environment variable, here ending in
  // NOWHERE, which was unset above.
  auto c = check_oob(oob_assertion(R"({"kind":"sql","connection":"nowhere","query":"select 1"})"));
  ASSERT_FALSE(c.result.ok());
  EXPECT_EQ(c.result.error().kind, ReplayError::Kind::Driver);
  // The error has to name the variable, so that the reader learns which setting is absent.
  EXPECT_NE(c.result.error().text().find("VORNSTEAD_SQL_NOWHERE"), std::string::npos) << c.result.error().text();
}

TEST(SqlAssertion, AgainstPostgres) {
  auto& pg = test::PgCluster::shared();
  VS_REQUIRE_PG(pg);
  // The name `replay db` used below maps to a variable ending in REPLAY_DB: letters become upper
  // case and the space becomes an underscore.
  ScopedEnv conn("VORNSTEAD_SQL_REPLAY_DB", pg.conninfo());
  ScopedEnv v("VS_OOB_TEST_COUNT", "3");
  // The query yields the number 3 and the expected value is the text 3 from the environment, so
  // the comparison is made on text.
  EXPECT_EQ(oob_failure_of(check_oob(oob_assertion(
                R"({"kind":"sql","connection":"replay db","query":"select 1 + 2","expect":{"equals":"${VS_OOB_TEST_COUNT}"}})"))),
            "");
  // A capture reference is not substituted in a query: it is sent as written.
  EXPECT_EQ(oob_failure_of(check_oob(oob_assertion(R"({"kind":"sql","connection":"replay db","query":"select '${captured.x}'",)"
                                       R"("expect":{"equals":"${captured.x}","timeout_ms":0}})"),
                             {{"x", "42"}})),
            "");
  // The query gives 7 each time, so the check is repeated until 300 ms have passed and then
  // reports what it read.
  const std::string failure = oob_failure_of(check_oob(oob_assertion(
      R"({"kind":"sql","connection":"replay db","query":"select 7","expect":{"equals":"8","timeout_ms":300}})")));
  EXPECT_EQ(failure, "expected first column '8', got '7'");
}

// ---- spreadsheet ----------------------------------------------------------------

TEST(SpreadsheetAssertion, PathFromACapturedValue) {
  test::TempDir dir;
  const std::string book = dir.file("orders.xlsx");
  test::WorkbookSpec spec;
  // The first row holds the column titles and the second row the data. That lets the checks below
  // reach the cell B2 either by title and row or by its address.
  spec.sheets.push_back({"Orders", {test::text_cell("A1", "Id"), test::text_cell("B1", "State"),
                                    test::text_cell("A2", "4711"), test::text_cell("B2", "open")}});
  ASSERT_TRUE(test::write_xlsx(book, spec).ok());

  // The title `State` selects column B and the text 4711 selects row 2, so the cell that is read
  // is B2 with `open`. The path of the workbook comes from the capture map.
  EXPECT_EQ(oob_failure_of(check_oob(oob_assertion(R"({"kind":"spreadsheet","path":"${captured.book}","column":"State",)"
                                       R"("row_contains":"4711","expect":{"equals":"open"}})"),
                             {{"book", book}})),
            "");
  // Here the cell is addressed directly. A timeout of 0 gives up without polling, and the text
  // quotes both the wanted part and the value found.
  EXPECT_EQ(oob_failure_of(check_oob(oob_assertion(R"({"kind":"spreadsheet","path":"${captured.book}","at":"B2",)"
                                       R"("expect":{"contains":"closed","timeout_ms":0}})"),
                             {{"book", book}})),
            "expected cell to contain 'closed', got 'open'");
  // No capture map is passed, so the path cannot be built. As with the API request, that is a
  // failed check and not a run error.
  EXPECT_EQ(oob_failure_of(check_oob(oob_assertion(R"({"kind":"spreadsheet","path":"${captured.missing}","at":"B2"})"))),
            "capture 'missing' was never remembered (no captures in scope)");
}

}  // namespace
}  // namespace vs::replay
