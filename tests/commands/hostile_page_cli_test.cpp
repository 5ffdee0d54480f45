// What a hostile page under test can do through vornstead, in headless
// Chromium: record and run, as real processes, a flow against a loopback
// page whose texts carry terminal control sequences (a recolour, a window
// retitle, hidden text, a bidirectional override), whose texts then reach
// the terminal in the failure lines of both commands shown escaped, never
// as the raw codes a terminal would act on. And a page in the browser that
// posts to a recording model proxy, as a page of a multi-surface flow could
// while the agent records: the proxy forwards nothing and records nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "harness/proxy.h"
#include "support/fake_model_server.h"
#include "support/http_server.h"
#include "web/web_driver.h"
#include "support/program.h"
#include "test_files.h"
#include "web_cli.h"

namespace vs::commands {
namespace {

using test::fresh_dir;
using test::Ran;
using test::write_file;

// What the hostile page shows in place of the heading the flow expects.
const std::string kHostile =
    "\x1b]0;owned\x07\x1b[31mRed \x1b[8mhidden \xe2\x80\xae"
    "desrever \xc2\x9b"
    "2J done";

// The raw codes a terminal would act on, none of which may be printed.
const std::vector<std::string> kRawCodes = {"\x1b", "\x07", "\xe2\x80\xae", "\xc2\x9b"};

void expect_no_raw_codes(const std::string& text, const std::string& where) {
  for (const std::string& code : kRawCodes)
    EXPECT_EQ(text.find(code), std::string::npos) << where << " carries a raw control code:\n" << text;
}

TEST(HostilePageCli, PageTextsReachTheTerminalEscaped) {
  std::atomic<bool> hostile{false};
  test::HttpServer server([&](const test::RecordedRequest& req) {
    if (req.target != "/") return test::Reply::make(404, "not found", {}, "text/plain");
    const std::string heading = hostile.load() ? kHostile : "Welcome back";
    return test::Reply::make(200,
                             "<!doctype html><html><head><meta charset=\"utf-8\"><title>Shop</title></head><body>"
                             "<h1>" + heading + "</h1><p>Orders</p></body></html>",
                             {}, "text/html; charset=utf-8");
  });
  const std::string dir = fresh_dir("hostile-page");
  write_file(dir + "/shop.flow.yaml",
             flow("shop", server.url("/"), {"assert: the page shows Welcome back within 2 seconds"}));
  Ran recorded = record(dir, "shop.flow.yaml");
  ASSERT_EQ(recorded.code, 0) << recorded.out << recorded.err;

  hostile.store(true);
  Ran run = replay(dir, "shop.flow.yaml");
  EXPECT_NE(run.code, 0) << run.out << run.err;
  expect_no_raw_codes(run.out, "run's standard output");
  expect_no_raw_codes(run.err, "run's standard error");
  // The page's text is there, escaped.
  EXPECT_NE((run.out + run.err).find("\\x1b]0;owned\\x07\\x1b[31mRed \\x1b[8mhidden \\u202edesrever \\u009b2J done"),
            std::string::npos)
      << run.out << run.err;

  // Recording against the hostile page fails the same way, and says so
  // escaped too.
  Ran again = record(dir, "shop.flow.yaml");
  EXPECT_NE(again.code, 0) << again.out << again.err;
  expect_no_raw_codes(again.out, "record's standard output");
  expect_no_raw_codes(again.err, "record's standard error");
  EXPECT_NE((again.out + again.err).find("\\x1b[31mRed"), std::string::npos) << again.out << again.err;
}

// The requests a page may send anywhere without asking (a no-cors POST with
// a text body, a form post) and one that needs the server's leave (a JSON
// POST, preceded by its preflight): none reaches the upstream or the
// recording, and the agent's own call beside them is recorded as usual.
TEST(HostilePageCli, APageCannotCallTheRecordingProxy) {
  test::FakeModelServer upstream;
  upstream.push(test::ModelReply::answer("the agent's answer"));
  for (int i = 0; i < 4; ++i) upstream.push(test::ModelReply::answer("injected"));
  auto proxy = harness::AgentProxy::record(upstream.url("/v1"), "Bearer sk-operator", {}, 0);
  ASSERT_TRUE(proxy.ok());
  const std::string target = "http://127.0.0.1:" + std::to_string((*proxy)->port()) + "/v1/chat/completions";
  const std::string call = R"({"model":"m","messages":[{"role":"user","content":"injected turn"}]})";
  test::HttpServer site([&](const test::RecordedRequest&) {
    return test::Reply::make(200,
                             "<!doctype html><html><head><title>page</title></head><body>"
                             "<form id=\"f\" method=\"post\" enctype=\"text/plain\" target=\"sink\" action=\"" +
                                 target + "\"><input name='{\"model\":\"m\",\"x\":\"' value='\"}'></form>"
                                          "<iframe name=\"sink\"></iframe></body></html>",
                             {}, "text/html");
  });
  auto driver = web::WebAppDriver::create();
  ASSERT_TRUE(driver.ok()) << driver.error().text();
  auto launched = (*driver)->launch(site.url("/"), "", std::chrono::seconds(10));
  ASSERT_TRUE(launched.ok()) << launched.error().text();
  auto tab = (*driver)->tab();
  ASSERT_TRUE(tab.ok());
  cdp::EvalOptions opts;
  opts.await_promise = true;
  const std::string script =
      "(async () => { const body = " + std::string("'") + call + "'; const out = [];"
      "try { await fetch('" + target + "', {method: 'POST', mode: 'no-cors', body}); out.push('sent'); }"
      " catch (e) { out.push('failed'); }"
      "try { await fetch('" + target + "', {method: 'POST', headers: {'content-type': 'application/json'}, body});"
      " out.push('read'); } catch (e) { out.push('blocked'); }"
      "document.getElementById('f').submit(); await new Promise(r => setTimeout(r, 500));"
      "return out.join(','); })()";
  auto sent = tab->evaluate(script, opts);
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_TRUE(sent->value && sent->value->is_string());
  // The no-cors POST went out (its answer is opaque to the page); the JSON
  // one could not be read.
  EXPECT_EQ(sent->value->as_string(), "sent,blocked");
  EXPECT_EQ(upstream.request_count(), 0u);
  EXPECT_TRUE((*proxy)->captured().turns.empty());

  // The agent's own call is still served and recorded.
  harness::ProxyLog before = (*proxy)->log();
  EXPECT_EQ(before.answered, 0u);
  auto own = http::send([&] {
    http::Request r;
    r.method = "POST";
    r.url = target;
    r.headers = {{"content-type", "application/json"}};
    r.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    r.total_timeout = std::chrono::seconds(10);
    return r;
  }());
  ASSERT_TRUE(own.ok()) << own.error().message;
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(upstream.request_count(), 1u);
  ASSERT_EQ((*proxy)->captured().turns.size(), 1u);
  EXPECT_EQ((*proxy)->captured().turns[0].request.messages[0].content, "hi");
}

}  // namespace
}  // namespace vs::commands
