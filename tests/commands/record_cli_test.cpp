// `vornstead record`, run as a real process: an API flow against a loopback
// HTTP service (no browser), a web form in headless Chromium recorded by
// the step grammar and verified by replaying it, a plain step authored by a
// fake model server speaking the model protocol on loopback (and skipped by
// `--reuse` the second time), and the refusals that end with exit code 2.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_model_server.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/program.h"
#include "test_files.h"

namespace vs::commands {
namespace {

using test::fresh_dir;
using test::path_exists;
using test::slurp;
using test::write_file;

using test::Ran;

// Variables of the caller's environment that would change what a
// recording does: the model backend and the progress lines.
const std::vector<std::string> kNotInherited = {"VORNSTEAD_AI_", "OPENAI_", "ANTHROPIC_", "VORNSTEAD_PROGRESS=",
                                                "VORNSTEAD_HEADED=", "HEALTH_URL=", "FORM_URL="};

// Each command starts as a separate process in `cwd`, so the tests can name flows relative to
// their own directory. The caller's model and progress settings go in as the list to drop, while
// `env` carries what a case sets on purpose. Some cases pass names that are on that list, such as
// VORNSTEAD_HEADED=1, and expect them to take effect, so dropping must not touch the items in
// `env`.
Ran vornstead(const std::string& cwd, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  return test::run_program(VORNSTEAD_EXE, std::move(args), {.cwd = cwd, .env = env, .drop = kNotInherited});
}

// Targets are compared whole, query string included, so "/health?x=1" would get the 404. Of the
// two orders listed, A-17 alone has a page of its own: a flow that followed B-02 would fail on its
// third request.
test::Reply record_order_service(const test::RecordedRequest& req) {
  if (req.target == "/health") return test::Reply::make(200, R"({"status":"ok","version":"1.4.2"})");
  if (req.target == "/orders")
    return test::Reply::make(200, R"({"orders":[{"id":"A-17","status":"open"},{"id":"B-02","status":"shipped"}]})");
  if (req.target == "/orders/A-17") return test::Reply::make(200, R"({"id":"A-17","status":"open"})");
  return test::Reply::make(404, R"({"error":"not found"})");
}

// Records a flow and replays it against the same live server. The server's address reaches both
// commands through HEALTH_URL alone, which is what lets the checks on the trace look for the
// reference and for the absence of the address.
TEST(RecordCli, AnApiFlowRecordsWithoutABrowserAndReplays) {
  test::HttpServer server(record_order_service);
  const std::string dir = fresh_dir("record-api");
  // The flow is the one in the examples directory, found by going up from the fixtures, and not a
  // copy kept here. Editing that example changes the step lines and the trace text expected below.
  const std::string examples = std::string(VS_FIXTURES) + "/../../examples/";
  write_file(dir + "/health.flow.yaml", slurp(examples + "health.flow.yaml"));
  const std::string var = "HEALTH_URL=" + server.url("").substr(0, server.url("").size());

  Ran rec = vornstead(dir, {"record", "health.flow.yaml", "--headless", "--author", "rules"}, {var});
  ASSERT_EQ(rec.code, 0) << rec.err;
  // The whole of standard output is compared, so one extra line fails the test. The step lines
  // must show the references as the flow writes them, not the address or the order id they stand
  // for.
  EXPECT_EQ(rec.out,
            "  [AUTHOR rules] 1: api GET ${HEALTH_URL}/health\n"
            "  [AUTHOR rules] 2: api GET ${HEALTH_URL}/orders\n"
            "  [AUTHOR rules] 3: api GET ${HEALTH_URL}/orders/${captured.first_order}\n"
            "Recorded 'health': 3 steps -> health.trace.jsonl\n");
  const std::string trace = slurp(dir + "/health.trace.jsonl");
  // The third request depends on a value captured during the flow. The trace has to keep the
  // reference, so that a replay uses the id it captures itself and not the one seen while
  // recording.
  EXPECT_NE(trace.find("\"url\":\"${HEALTH_URL}/orders/${captured.first_order}\""), std::string::npos) << trace;
  // A loopback address written into the trace would tie the recording to this one server, so it
  // may not appear anywhere in the file, not just in the url fields.
  EXPECT_EQ(trace.find("127.0.0.1"), std::string::npos) << trace;

  // The trace is not named here: `run` is given the flow and has to find the health.trace.jsonl
  // that `record` put beside it.
  Ran run = vornstead(dir, {"run", "health.flow.yaml"}, {var});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("PASS: health"), std::string::npos) << run.out;

  // With progress on: the command's two phases, then one live line per
  // recorded spec step.
  Ran progress = vornstead(dir, {"record", "health.flow.yaml", "--headless", "--author", "rules", "-o", "p.trace.jsonl"},
                           {var, "VORNSTEAD_PROGRESS=1"});
  ASSERT_EQ(progress.code, 0) << progress.err;
  // A search with rfind from position 0 that must return 0 is a prefix test: standard error has to
  // begin with these lines, with no warning ahead of them. The text stops at the opening
  // parenthesis, so what is printed inside it is left open.
  EXPECT_EQ(progress.err.rfind("[PROGRESS] Preparing recording\n[PROGRESS] Recording steps\n"
                               "  [PASS] s0001 api GET ${HEALTH_URL}/health (",
                               0),
            0u)
      << progress.err;
  EXPECT_NE(progress.err.find("  [PASS] s0003 api GET ${HEALTH_URL}/orders/${captured.first_order} ("),
            std::string::npos)
      << progress.err;
}

// A value given with --var that the flow also writes literally into an
// expectation: the trace holds the variable's reference there (never the
// value, never a mask), so the recording replays as it was recorded.
TEST(RecordCli, AVariablesValueInAnExpectationIsStoredAsItsReference) {
  // Two answers carry the customer's value in different places. "/echo?c=CUST-1001" returns the
  // text "customer CUST-1001", where the value is part of the body; "/keyed?..." returns JSON in
  // which CUST-1001 is a key, so an expectation must name it as a path.
  test::HttpServer server([](const test::RecordedRequest& req) {
    if (req.target.rfind("/keyed?", 0) == 0) return test::Reply::make(200, R"({"CUST-1001":"open"})");
    const std::string prefix = "/echo?c=";
    if (req.target.rfind(prefix, 0) == 0)
      return test::Reply::make(200, "customer " + req.target.substr(prefix.size()), {}, "text/plain");
    return test::Reply::make(404, "not found", {}, "text/plain");
  });
  const std::string dir = fresh_dir("record-var-expect");
  // The request spells the value as ${CUST} and the expectation spells it out as CUST-1001. The
  // two agree just because --var gives CUST that same value, and this is the overlap the recorder
  // has to notice.
  write_file(dir + "/echo.flow.yaml", "name: echo\napp: api\nsteps:\n"
                                      "  - assert_api:\n      request: GET " + server.url("") +
                                      "/echo?c=${CUST}\n      body_contains: CUST-1001\n");
  const std::vector<std::string> var = {"--var", "CUST=CUST-1001"};
  std::vector<std::string> args = {"record", "echo.flow.yaml", "--headless", "--author", "rules"};
  args.insert(args.end(), var.begin(), var.end());
  Ran rec = vornstead(dir, args);
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  const std::string trace = slurp(dir + "/echo.trace.jsonl");
  // The three checks belong together. The reference must be in the expectation, the plain value
  // must be nowhere in the file, and no mask may have taken its place: a body reading "customer
  // CUST-1001" does not contain "<masked>", so a masked expectation could not pass on replay.
  EXPECT_NE(trace.find("\"body_contains\":\"${CUST}\""), std::string::npos) << trace;
  EXPECT_EQ(trace.find("CUST-1001"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("<masked>"), std::string::npos) << trace;

  // The replay gets the same --var, since the trace holds a reference and no value to fall back
  // on.
  args = {"run", "echo.flow.yaml"};
  args.insert(args.end(), var.begin(), var.end());
  Ran run = vornstead(dir, args);
  EXPECT_EQ(run.code, 0) << run.out << run.err;

  // A path into a JSON answer is followed as written: the value cannot be
  // stored there, and the recording says which variable it is.
  write_file(dir + "/path.flow.yaml", "name: path\napp: api\nsteps:\n"
                                      "  - assert_api:\n      request: GET " + server.url("") +
                                      "/keyed?c=${CUST}\n      body_json: CUST-1001\n      equals: open\n");
  args = {"record", "path.flow.yaml", "--headless", "--author", "rules"};
  args.insert(args.end(), var.begin(), var.end());
  Ran refused = vornstead(dir, args);
  // Any failing status is accepted here. What matters is that the message names ${CUST}, so the
  // user knows which variable collides with the path, and that no trace is left behind.
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_NE(refused.err.find("holds the value of ${CUST}"), std::string::npos) << refused.err;
  EXPECT_FALSE(path_exists(dir + "/path.trace.jsonl"));
}

// One flow is refused in three ways. Its app is 'api' and its step is a plain click, which the
// rules cannot author for that app, so recording cannot succeed without a model. The cases share a
// directory and their order counts: the second needs the first to have left no trace.
TEST(RecordCli, RefusalsExitWithTwoAndWriteNoTrace) {
  const std::string dir = fresh_dir("record-refused");
  write_file(dir + "/plain.flow.yaml", "name: plain\napp: api\nsteps:\n  - Click \"Save\"\n");
  Ran r = vornstead(dir, {"record", "plain.flow.yaml", "--author", "rules", "--headless"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  // Standard error is compared whole, so asking for the rules by name must not print the
  // missing-model warning that the last case expects.
  EXPECT_EQ(r.err, "error: no rules for app 'api' (supported: calc, notepad, web, sap, vision, windows)\n");
  EXPECT_FALSE(path_exists(dir + "/plain.trace.jsonl"));

  // With --reuse a missing trace is an error, not a reason to record from scratch. The reason
  // after "cannot read trace " is left open.
  Ran reuse = vornstead(dir, {"record", "plain.flow.yaml", "--reuse", "--headless"});
  EXPECT_EQ(reuse.code, 2);
  EXPECT_NE(reuse.err.find("error: --reuse needs an existing trace at plain.trace.jsonl: cannot read trace "),
            std::string::npos)
      << reuse.err;

  // Auto mode with a plain step and no model warns once, then falls back.
  Ran fallback = vornstead(dir, {"record", "plain.flow.yaml", "--headless", "--json"});
  // No --author is given and no model is set up. This holds on a developer's machine too, because
  // the model variables of the caller's environment are dropped; with one of them let through, the
  // warning might not appear.
  EXPECT_EQ(fallback.code, 2);
  EXPECT_EQ(fallback.err.rfind("WARNING: no authoring model is configured; plain steps will try deterministic grammar "
                               "fallback\n",
                               0),
            0u)
      << fallback.err;
  // With --json the clarification goes to standard output although the command fails, and the
  // warning goes to standard error.
  EXPECT_NE(fallback.out.find("\"needs_clarification\": {"), std::string::npos) << fallback.out;
}

// A browser that cannot start: the launch failure's note names what asked
// for a visible window, and says nothing of a variable or option that was
// not given.
TEST(RecordCli, AFailedLaunchNamesWhatAskedForTheWindow) {
  const std::string dir = fresh_dir("record-window");
  write_file(dir + "/web.flow.yaml", "name: web\napp: web\nurl: http://127.0.0.1:9/\nsteps:\n  - Click \"Go\"\n");
  const std::string asked = "note: Chromium was asked for a VISIBLE window by VORNSTEAD_HEADED or --keep-open.";
  const std::string by_default = "note: `record` shows Chromium in a VISIBLE window unless --headless is given.";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string note;  // empty: none
  };
  // Each row gives the extra arguments, the extra environment and the note expected. The row with
  // --headless expects none, since no visible window was wanted there.
  const std::vector<Case> cases = {
      {{}, {}, by_default},
      {{"--headed"}, {}, asked},
      {{}, {"VORNSTEAD_HEADED=1"}, asked},
      {{"--headless"}, {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"record", "web.flow.yaml", "--author", "rules"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = c.env;
    env.push_back("CHROME=/nonexistent/chromium");
    Ran r = vornstead(dir, args, env);
    // The label for failure messages is the first argument, else the first variable, else
    // "default". It reads `c.env` and not `env`, which by now also holds the CHROME item: the
    // third row is labelled "VORNSTEAD_HEADED=1" and the first "default".
    const std::string label = c.args.empty() ? (c.env.empty() ? "default" : c.env[0]) : c.args[0];
    EXPECT_EQ(r.code, 2) << label;
    EXPECT_NE(r.err.find("launching browser: "), std::string::npos) << label << ": " << r.err;
    if (c.note.empty()) {
      // The check is for the bare word "note:", so any note at all fails the row, not just the two
      // texts above.
      EXPECT_EQ(r.err.find("note:"), std::string::npos) << label << ": " << r.err;
    } else {
      EXPECT_NE(r.err.find(c.note), std::string::npos) << label << ": " << r.err;
      // The two notes exclude each other: a row that expects one also checks that the other is
      // absent. For "--headed" the expected note is `asked`, so `by_default` must be missing.
      EXPECT_EQ(r.err.find(c.note == asked ? by_default : asked), std::string::npos) << label << ": " << r.err;
    }
  }
}

// A model backend setting that cannot be read ends `record` and `heal`
// before a browser is started (the browser here could not start at all).
TEST(RecordCli, AnUnknownModelProviderIsRefusedBeforeTheBrowserStarts) {
  const std::string dir = fresh_dir("record-provider");
  write_file(dir + "/web.flow.yaml", "name: web\napp: web\nurl: http://127.0.0.1:9/\nsteps:\n  - Click \"Go\"\n");
  // The provider differs from the accepted 'anthropic' in its capital letter alone, so the name is
  // matched by case. A key is set as well, which keeps a missing key from being the cause of the
  // refusal.
  const std::vector<std::string> env = {"VORNSTEAD_AI_PROVIDER=Anthropic", "VORNSTEAD_AI_API_KEY=k",
                                        "CHROME=/nonexistent/chromium"};
  const std::string refusal =
      "unknown VORNSTEAD_AI_PROVIDER 'Anthropic' (expected 'anthropic', 'openai', or legacy 'openai-compatible')";
  // All three command lines choose the rules as author, and the bad provider is refused even so.
  // `heal` runs in a directory with no trace, and still the provider is what it must complain
  // about.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"record", "web.flow.yaml", "--author", "rules", "--headless"},
        std::vector<std::string>{"record", "web.flow.yaml", "--author", "rules"},
        std::vector<std::string>{"heal", "web.flow.yaml", "--author", "rules"}}) {
    Ran r = vornstead(dir, args, env);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("launching browser"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(path_exists(dir + "/web.trace.jsonl"));
}

// Every button leaves a visible result that a flow can assert on. The counter starts undefined, so
// the first click gives (0) + 1 and shows "1 items", and the third shows "3 items". Deleting
// writes its text just when the confirm dialog is accepted; a dismissed dialog leaves the
// paragraph empty. Accepting cookies removes the banner from the document, so a guard on its text
// no longer holds afterwards.
constexpr const char* kFormPage = R"html(<!doctype html>
<html><body>
<div id="banner">Cookie banner <button id="accept" onclick="document.getElementById('banner').remove()">Accept cookies</button></div>
<label for="name">Name</label> <input id="name">
<button id="save" onclick="document.getElementById('out').textContent = 'Saved ' + document.getElementById('name').value">Save</button>
<p id="out"></p>
<button id="add" onclick="window.n = (window.n || 0) + 1; document.getElementById('count').textContent = window.n + ' items'">Add item</button>
<p id="count">0 items</p>
<button id="delete" onclick="if (confirm('Delete the draft?')) document.getElementById('gone').textContent = 'Draft deleted'">Delete</button>
<p id="gone"></p>
<span id="order">A-17</span>
</body></html>
)html";

test::Reply form_site(const test::RecordedRequest& req) {
  if (req.target == "/form.html") return test::Reply::make(200, kFormPage, {}, "text/html");
  return test::Reply::make(404, "not found", {}, "text/plain");
}

// Puts a guard, a repeat, a dialog, a captured value and a cleared field into one flow, then
// checks that the trace has a form for most of them. With --verify the same command also replays
// what it recorded, so the page must react the same way on a fresh load.
TEST(RecordCli, AWebFormRecordsInHeadlessChromiumAndReproducesItself) {
  test::HttpServer server(form_site);
  const std::string dir = fresh_dir("record-web");
  // The repeat needs three clicks to reach "3 items", within its limit of 5. The end of the flow
  // tests clearing: the field holds Ada from the first part, and if it were not emptied, typing
  // A-17 after it would give "Saved AdaA-17", which does not contain the asserted "Saved A-17".
  write_file(dir + "/form.flow.yaml", R"(name: form
app: web
url: ${FORM_URL}/form.html
steps:
  - when: the page shows Cookie banner
    steps:
      - Click "Accept cookies"
  - Type Ada into the "Name" field
  - Click "Save"
  - assert: the page shows Saved Ada
  - repeat:
      until: the page shows 3 items
      max: 5
      steps:
        - Click "Add item"
  - Click "Delete", accepting the dialog
  - assert: the page shows Draft deleted
  - Remember the "css:#order" as order_id
  - Clear the "Name" field
  - Type ${captured.order_id} into the "Name" field
  - Click "Save"
  - assert: the page shows Saved A-17
)");
  const std::string var = "FORM_URL=" + server.url("");
  Ran r = vornstead(dir, {"record", "form.flow.yaml", "--author", "rules", "--headless", "--verify",
                          "--recording-detail", "off"},
                    {var});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Recorded 'form': "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Verified: the recording reproduces itself.\n"), std::string::npos) << r.out << r.err;
  const std::string trace = slurp(dir + "/form.trace.jsonl");
  // These look for the recorded form of the constructs: the conditional block as a guard, the loop
  // as a repeat, the accepted confirm as a dialog. A trace that merely listed the clicks made
  // while recording would lack them.
  EXPECT_NE(trace.find("\"guards\":[{\"id\":\"g0001\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"repeat\":{\"id\":\"l0001\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"dialog\":{"), std::string::npos) << trace;
  EXPECT_NE(trace.find("${captured.order_id}"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"url\":\"${FORM_URL}/form.html\""), std::string::npos) << trace;
}

// A login form answered with a redirect to a page whose head loads a script
// before its body is parsed, as the Django admin's pages do: after the click
// the new document is there but its body is not yet, until the slow script
// has arrived. The recording waits for the next step's element as the
// replay does.
test::Reply slow_login_site(const test::RecordedRequest& req) {
  const auto html = [](std::string body) { return test::Reply::make(200, std::move(body), {}, "text/html"); };
  // The same path serves both halves of the login: a GET shows the form, and a POST answers with
  // the redirect whatever was typed, so the credentials in the flow are not tested.
  if (req.target == "/login")
    return req.method == "POST"
               ? test::Reply::make(302, "", {{"location", "/orders"}}, "text/plain")
               : html("<!doctype html><form method=post action=/login><label for=u>User</label> <input id=u "
                      "name=u><label for=p>Password</label> <input id=p name=p type=password>"
                      "<button>Log in</button></form>");
  if (req.target == "/orders")
    return html("<!doctype html><head><script src=/orders.js></script></head><body><h1>Orders</h1>"
                "<a href=/orders/add>Add order</a></body>");
  // The delay works because the page loads this script with a plain tag in its head, which stops
  // the parser until the script arrives. With `async` or `defer` on that tag the body would be
  // parsed at once, and the state this test is about would not occur.
  if (req.target == "/orders.js") {
    test::Reply script = test::Reply::make(200, "window.loaded = true;", {}, "text/javascript");
    script.delay = std::chrono::milliseconds(2500);
    return script;
  }
  if (req.target == "/orders/add") return html("<!doctype html><h1>Add an order</h1>");
  return test::Reply::make(404, "not found", {}, "text/plain");
}

TEST(RecordCli, AClickWhosePageIsStillLoadingIsWaitedForAsTheReplayWaits) {
  test::HttpServer server(slow_login_site);
  const std::string dir = fresh_dir("record-slow-login");
  write_file(dir + "/login.flow.yaml", R"(name: login
app: web
url: ${SHOP_URL}/login
steps:
  - Type ada into the "User" field
  - Type hunter2 into the "Password" field
  - Click "Log in"
  - Click "Add order"
  - assert: the page shows Add an order
)");
  const std::vector<std::string> env = {"SHOP_URL=" + server.url("")};
  Ran rec = vornstead(dir, {"record", "login.flow.yaml", "--author", "rules", "--headless", "--recording-detail", "off"},
                      env);
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  Ran run = vornstead(dir, {"run", "login.flow.yaml", "--recording-detail", "off"}, env);
  EXPECT_EQ(run.code, 0) << run.out << run.err;
}

// A web surface of a multi-surface flow keeps its browser settings at every
// activation: the recorder activates the first surface while preparing and
// again at its block, and both runs come back to it after another surface.
// The governing suite's browser block serves the web surface that has none
// of its own (and not the api surface).
TEST(RecordCli, AWebSurfaceKeepsItsViewportAtEveryVisit) {
  // Every path gets the same page, which writes its own window size into the heading, so the text
  // assertions read the viewport directly. The api surface requests this page too and checks
  // nothing but the status.
  test::HttpServer server([](const test::RecordedRequest&) {
    return test::Reply::make(
        200, "<!doctype html><body><h1 id=t></h1><script>t.textContent = innerWidth + 'x' + innerHeight</script>",
        {}, "text/html");
  });
  const std::string dir = fresh_dir("record-surface-viewport");
  const std::string page = server.url("/size.html");
  // The sizes differ so that a mix-up shows: 1000x700 comes from the shop surface's own block and
  // 800x600 from the suite. The shop is visited first and last with two other surfaces between, so
  // settings applied just on the first visit, or left over from `other`, would fail the last size
  // assertion.
  write_file(dir + "/two.flow.yaml",
             "name: two\napps:\n"
             "  shop: {app: web, url: '" + page + "', browser: {viewport: {width: 1000, height: 700}}}\n"
             "  other: {app: web, url: '" + page + "'}\n"
             "  service: {app: api}\n"
             "steps:\n"
             "  - in: shop\n    steps:\n      - assert: the page shows 1000x700\n"
             "  - in: other\n    steps:\n      - assert: the page shows 800x600\n"
             "  - in: service\n    steps:\n      - assert_api: {request: 'GET " + page + "', status: 200}\n"
             "  - in: shop\n    steps:\n      - assert: the page shows 1000x700\n"
             "      - assert_screenshot: {name: home}\n");
  // Neither command names the suite; it is picked up from the flow's directory. Without it the
  // `other` surface would have no source for 800x600.
  write_file(dir + "/suite.yaml", "browser: {viewport: {width: 800, height: 600}}\n");
  Ran rec = vornstead(dir, {"record", "two.flow.yaml", "--author", "rules", "--headless", "--recording-detail", "off"});
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  Ran run = vornstead(dir, {"run", "two.flow.yaml", "--recording-detail", "off"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
}

TEST(RecordCli, AModelAuthorsAPlainStepOnceAndReuseSkipsIt) {
  test::HttpServer site(form_site);
  test::FakeModelServer model;
  // One answer is queued for the two recordings below, and the request count runs on across both.
  // It must be 1 after the first and still 1 after the second, which is how the test knows that
  // the reused step did not go to the model.
  model.push(test::ModelReply::answer(R"([{"action":"click","target":"css:#save"}])"));
  const std::string dir = fresh_dir("record-model");
  write_file(dir + "/model.flow.yaml", R"(name: model
app: web
url: ${FORM_URL}/form.html
steps:
  - Save the form
  - assert: the page shows Saved
)");
  const std::vector<std::string> env = {"FORM_URL=" + site.url(""), "VORNSTEAD_AI_PROVIDER=anthropic",
                                        "VORNSTEAD_AI_BASE_URL=" + model.url(""), "VORNSTEAD_AI_API_KEY=sk-test",
                                        "VORNSTEAD_AI_MODEL=claude-test"};
  // No --author is given, so the author is chosen step by step: the plain sentence goes to the
  // model, while the assertion is handled by the rules and costs no request.
  Ran first = vornstead(dir, {"record", "model.flow.yaml", "--headless", "--recording-detail", "off"}, env);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(model.request_count(), 1u);
  EXPECT_NE(first.out.find("  [AUTHOR llm] 1: Save the form\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("  [AUTHOR rules] 2: the page shows Saved\n"), std::string::npos) << first.out;
  const std::string trace = slurp(dir + "/model.trace.jsonl");
  // The trace keeps which backend and model authored it, as set in the environment above.
  EXPECT_NE(trace.find("\"agent\":{\"backend\":\"anthropic\",\"model\":\"claude-test\"}"), std::string::npos) << trace;

  // This run reads the trace that the first one wrote, so the first must have succeeded, hence the
  // ASSERT on its exit code.
  Ran again = vornstead(dir, {"record", "model.flow.yaml", "--headless", "--reuse", "--recording-detail", "off"}, env);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(model.request_count(), 1u);
  EXPECT_NE(again.out.find("  [AUTHOR reused] 1: Save the form\n"), std::string::npos) << again.out;
  // The count takes in the assertion as well: both steps are reused, not just the one that had
  // needed the model.
  EXPECT_NE(again.out.find("Recorded 'model': 2 steps (2 reused) -> "), std::string::npos) << again.out;
}

}  // namespace
}  // namespace vs::commands

namespace vs::commands {
namespace {

// A recording that fails on a renamed button: `--no-repair` reports it at
// once; otherwise the repair loop asks the model (a fake server on
// loopback), patches the spec, records again and the new trace replays.
TEST(RecordCli, AFailedRecordingIsRepairedByTheModel) {
  // The page's button says "Save" while the flow clicks "Submit", so the recording fails at its
  // second step. The two halves share a directory: the first must leave the flow untouched and
  // write no report, because the second starts from the same text.
  test::HttpServer site(form_site);
  test::FakeModelServer model;
  const std::string dir = fresh_dir("record-repair");
  const std::string spec = "name: repair\napp: web\nurl: ${FORM_URL}/form.html\nsteps:\n"
                           "  - Type Ada into the \"Name\" field\n"
                           "  - Click \"Submit\"\n"
                           "  - assert: the page shows Saved Ada\n";
  write_file(dir + "/repair.flow.yaml", spec);
  const std::vector<std::string> env = {"FORM_URL=" + site.url(""), "VORNSTEAD_AI_PROVIDER=anthropic",
                                        "VORNSTEAD_AI_BASE_URL=" + model.url(""), "VORNSTEAD_AI_API_KEY=sk-test",
                                        "VORNSTEAD_AI_MODEL=claude-test", "VORNSTEAD_STEP_TIMEOUT_MS=1500"};
  const std::vector<std::string> args = {"record", "repair.flow.yaml", "--author", "rules", "--headless",
                                         "--recording-detail", "off"};

  std::vector<std::string> no_repair = args;
  no_repair.push_back("--no-repair");
  Ran plain = vornstead(dir, no_repair, env);
  EXPECT_EQ(plain.code, 2);
  EXPECT_NE(plain.err.find("error: element for step 'Click \"Submit\"' not found: "), std::string::npos) << plain.err;
  // No answer is queued yet, so a stray request here would show up in the count, and the later
  // count of 1 belongs wholly to the repair.
  EXPECT_EQ(model.request_count(), 0u);
  EXPECT_FALSE(path_exists(dir + "/repair.repair.json"));
  EXPECT_FALSE(path_exists(dir + "/repair.trace.jsonl"));
  EXPECT_EQ(slurp(dir + "/repair.flow.yaml"), spec);

  // `step_yaml` is the text that takes the place of the failing step. The rationale is followed
  // through to the end: it must appear in the [REPAIR 1] line and again in the report.
  model.push(test::ModelReply::answer(R"({"step_yaml":"Click \"Save\"","rationale":"the button is labelled Save"})"));
  std::vector<std::string> repair = args;
  repair.push_back("--verify");
  std::vector<std::string> progress_env = env;
  progress_env.push_back("VORNSTEAD_PROGRESS=1");
  Ran r = vornstead(dir, repair, progress_env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(model.request_count(), 1u);
  // Standard output has to begin with the repair line, so the steps authored in the failed attempt
  // are not printed ahead of it. The step lines that follow belong to the recording that passed,
  // and the second one already reads "Save".
  EXPECT_EQ(r.out.rfind("  [REPAIR 1] Click \"Submit\" (patched): the button is labelled Save\n"
                        "Repair loop: patched and passed after 1 attempt(s).\n"
                        "  [AUTHOR rules] 1: Type Ada into the \"Name\" field\n"
                        "  [AUTHOR rules] 2: Click \"Save\"\n"
                        "  [AUTHOR rules] 3: the page shows Saved Ada\n"
                        "Recorded 'repair': 3 steps -> repair.trace.jsonl\n"
                        "Verifying the recording by replaying it once...\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("Verified: the recording reproduces itself.\n"), std::string::npos) << r.out << r.err;
  // The command's phases and the loop's, in order.
  size_t at = 0;
  // Each search starts where the previous phase was found, which checks the order and lets other
  // lines stand between. Searching from the start each time would accept the phases in any order.
  for (const char* phase : {"[PROGRESS] Recording steps\n", "[PROGRESS] Checking recording failure\n",
                            "[PROGRESS] Waiting for repair model \xC2\xB7 attempt 1 of 3\n",
                            "[PROGRESS] Retrying repaired flow\n"}) {
    size_t found = r.err.find(phase, at);
    ASSERT_NE(found, std::string::npos) << phase << " in\n" << r.err;
    at = found;
  }
  EXPECT_NE(r.err.find("Repair keeps the flow's original text in repair.flow.yaml.orig\n"), std::string::npos)
      << r.err;

  // The saved copy is compared byte for byte with the text first written, so a user can get the
  // flow back exactly as it was before the patch.
  EXPECT_EQ(slurp(dir + "/repair.flow.yaml.orig"), spec);
  const std::string patched = slurp(dir + "/repair.flow.yaml");
  EXPECT_NE(patched.find("Click \"Save\""), std::string::npos) << patched;
  EXPECT_EQ(patched.find("Submit"), std::string::npos) << patched;
  const std::string report = slurp(dir + "/repair.repair.json");
  // The report is checked in two pieces because the middle of `error_detail` varies. This one
  // stops after "not found: ", and the next picks up at the quote that closes the detail and runs
  // to the outcome.
  EXPECT_EQ(report.rfind("{\n  \"attempts\": [\n    {\n      \"attempt\": 1,\n      \"category\": \"missing-target\",\n"
                         "      \"failing_intent\": \"Click \\\"Submit\\\"\",\n      \"error_detail\": \"element for "
                         "step 'Click \\\"Submit\\\"' not found: ",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("\",\n      \"rationale\": \"the button is labelled Save\",\n      \"applied\": true\n    }\n"
                        "  ],\n  \"outcome\": {\n    \"outcome\": \"passed\"\n  }\n}"),
            std::string::npos)
      << report;
  // The report must end at its closing brace, with no newline or other text after it; the search
  // above would not notice either.
  EXPECT_EQ(report.back(), '}');
}

}  // namespace
}  // namespace vs::commands
