// The DevTools client against a real headless Chromium: calls, their
// deadlines and failure texts, navigation, events and the process's end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/deadline_scope.h"
#include "support/temp_dir.h"
#include "web/cdp.h"
#include "web/shared_browser.h"
#include "web_fixture.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using testing::eval;
using testing::PageServer;
using testing::process_alive;

// A tab in a context of its own on the process's shared browser.
struct SharedTab {
  cdp::Browser browser;
  std::string context;
  cdp::Tab tab;

  static SharedTab open() {
    auto shared = acquire_shared_browser(driver::BrowserSettings{});
    if (!shared.ok()) ADD_FAILURE() << shared.error().text();
    cdp::Browser b = shared->first;
    std::string ctx = b.create_browser_context().value();
    cdp::Tab t = b.new_tab("about:blank", ctx).value();
    return {b, ctx, t};
  }
  ~SharedTab() { (void)browser.dispose_browser_context(context); }
};

// Runtime.evaluate's parameters for an expression answered by value.
json::Value params(std::string expression, bool await_promise = false) {
  return json::Value(json::Object{{"expression", json::Value(std::move(expression))},
                                  {"returnByValue", json::Value(true)},
                                  {"awaitPromise", json::Value(await_promise)}});
}

TEST(CdpClient, NavigatesEvaluatesAndTracksTheUrl) {
  PageServer pages;
  SharedTab s = SharedTab::open();
  ASSERT_TRUE(s.tab.navigate(pages.url("/page.html")).ok());
  ASSERT_TRUE(s.tab.wait_until_navigated().ok());
  EXPECT_EQ(s.tab.url(), pages.url("/page.html"));
  EXPECT_EQ(eval(s.tab, "document.title"), json::Value("Fixture page"));
  EXPECT_EQ(eval(s.tab, "Promise.resolve(40).then(x => x + 2)"), json::Value(42));

  // A navigation inside the document completes at once; a reload waits for
  // the new document.
  ASSERT_TRUE(s.tab.navigate(pages.url("/page.html#part")).ok());
  ASSERT_TRUE(s.tab.wait_until_navigated(5s).ok());
  EXPECT_EQ(s.tab.url(), pages.url("/page.html#part"));
  ASSERT_TRUE(eval(s.tab, "window.marker = 1").is_number());
  ASSERT_TRUE(s.tab.reload().ok());
  ASSERT_TRUE(s.tab.wait_until_navigated(10s).ok());
  EXPECT_EQ(eval(s.tab, "typeof window.marker"), json::Value("undefined"));

  // The tab is among the browser's open tabs until it is closed.
  EXPECT_TRUE(s.browser.has_target(s.tab.target_id()));
  ASSERT_TRUE(s.tab.close().ok());
  for (int i = 0; i < 100 && s.browser.has_target(s.tab.target_id()); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(s.browser.has_target(s.tab.target_id()));
  EXPECT_FALSE(s.tab.is_open());
}

TEST(CdpClient, CountsTheCommandsItSends) {
  SharedTab s = SharedTab::open();
  auto before = cdp::command_counts();
  ASSERT_TRUE(s.tab.call("Runtime.evaluate", json::parse(R"({"expression":"1"})").value()).ok());
  ASSERT_TRUE(s.tab.call("Runtime.evaluate", json::parse(R"({"expression":"2"})").value()).ok());
  auto after = cdp::command_counts();
  EXPECT_GE(after["Runtime.evaluate"], before["Runtime.evaluate"] + 2);
}

TEST(CdpClient, PipelinedCommandsRunInOrderAndAnswerEachUnderOneDeadline) {
  SharedTab s = SharedTab::open();
  auto expr = [](std::string e) {
    return cdp::Command{"Runtime.evaluate",
                        json::Value(json::Object{{"expression", json::Value(std::move(e))},
                                                 {"returnByValue", json::Value(true)}})};
  };
  auto before = cdp::command_counts();
  auto answers = s.tab.call_each({expr("window.seq = [1]; 1"), expr("window.seq.push(2)"),
                                  cdp::Command{"No.suchMethod"}, expr("window.seq.join()")});
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_TRUE(answers[0].ok());
  ASSERT_TRUE(answers[1].ok());
  ASSERT_FALSE(answers[2].ok());
  EXPECT_EQ(answers[2].error().message.rfind("Method call error -32601: ", 0), 0u)
      << answers[2].error().message;
  // A failed command does not stop the ones after it, and each ran after
  // the ones before it.
  ASSERT_TRUE(answers[3].ok());
  EXPECT_EQ(*answers[3]->get("result")->get("value"), json::Value("1,2"));
  auto after = cdp::command_counts();
  EXPECT_GE(after["Runtime.evaluate"], before["Runtime.evaluate"] + 3);
  EXPECT_GE(after["No.suchMethod"], before["No.suchMethod"] + 1);

  // The first failed answer in sending order decides the batch.
  auto all = s.tab.call_all({expr("1"), cdp::Command{"No.suchMethod"},
                             cdp::Command{"Runtime.evaluate", json::Value::object()}});
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message.rfind("Method call error -32601: ", 0), 0u) << all.error().message;
  auto fine = s.tab.call_all({expr("40 + 2"), expr("'x'")});
  ASSERT_TRUE(fine.ok());
  ASSERT_EQ(fine->size(), 2u);
  EXPECT_EQ(*(*fine)[0].get("result")->get("value"), json::Value(42));
  EXPECT_TRUE(s.tab.call_each({}).empty());

  // One deadline for the batch: an answer that never comes fails with the
  // time-out text while the others are answered.
  cdp::Command hang = expr("new Promise(() => {})");
  hang.params = json::Value(json::Object{{"expression", json::Value("new Promise(() => {})")},
                                         {"awaitPromise", json::Value(true)}});
  auto t0 = std::chrono::steady_clock::now();
  auto mixed = s.tab.call_each({std::move(hang), expr("'answered'")}, 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_EQ(mixed.size(), 2u);
  ASSERT_FALSE(mixed[0].ok());
  EXPECT_EQ(mixed[0].error().message, cdp::kEventNeverCame);
  EXPECT_EQ(mixed[0].error().code, cdp::CdpError::Code::TimedOut);
  ASSERT_TRUE(mixed[1].ok());
  EXPECT_EQ(*mixed[1]->get("result")->get("value"), json::Value("answered"));
}

TEST(CdpClient, ASentCommandIsAnsweredWhenWaitedForWhileOtherCallsGoOn) {
  SharedTab s = SharedTab::open();
  // The slow command goes first; calls made meanwhile are answered at once.
  cdp::PendingCall slow = s.tab.send(
      "Runtime.evaluate", params("new Promise(r => setTimeout(() => r('slow'), 300))", true));
  auto quick = s.tab.call("Runtime.evaluate", params("'quick'"));
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(*quick->get("result")->get("value"), json::Value("quick"));
  auto answer = slow.wait();
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer->get("result")->get("value"), json::Value("slow"));
  // A handle answers once.
  auto again = slow.wait();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, cdp::CdpError::Code::Protocol);

  // The browser's refusal and the deadline set at sending.
  auto refused = s.tab.send("No.suchMethod").wait();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("Method call error -32601: ", 0), 0u);
  auto t0 = std::chrono::steady_clock::now();
  auto hung = s.tab.send("Runtime.evaluate", params("new Promise(() => {})", true), 200ms).wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().code, cdp::CdpError::Code::TimedOut);

  // A handle dropped unanswered leaves the connection as it was.
  for (int i = 0; i < 3; ++i) {
    cdp::PendingCall dropped = s.tab.send("Runtime.evaluate", params("1"));
  }
  auto after = s.tab.call("Runtime.evaluate", params("'still here'"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after->get("result")->get("value"), json::Value("still here"));
}

TEST(CdpClient, AFencedCommandHoldsBackTheSameThreadsCommandsButNotItsReads) {
  SharedTab s = SharedTab::open();
  auto value_of = [&](const cdp::Tab& tab, std::string e) {
    auto r = tab.call("Runtime.evaluate", params(std::move(e)));
    return r ? *r->get("result")->get("value") : json::Value("failed: " + r.error().message);
  };
  // The fenced command sets a mark after 300 ms.
  const std::string slow = "new Promise(r => setTimeout(() => { window.mark = 'set'; r('done'); }, 300))";
  ASSERT_TRUE(s.tab.call("Runtime.evaluate", params("window.mark = 'unset'")).ok());
  cdp::PendingCall fenced = s.tab.send_fenced("Runtime.evaluate", params(slow, true));
  {
    // Reads go ahead of it, as does another thread's command.
    cdp::ReadingScope reading;
    EXPECT_EQ(value_of(s.tab, "window.mark"), json::Value("unset"));
  }
  json::Value other;
  std::thread([&] { other = value_of(s.tab, "window.mark"); }).join();
  EXPECT_EQ(other, json::Value("unset"));
  // Anything else waits for its answer, which the handle still hands over.
  EXPECT_EQ(value_of(s.tab, "window.mark"), json::Value("set"));
  auto answer = fenced.wait();
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer->get("result")->get("value"), json::Value("done"));
  // Passed once: later commands go straight out.
  ASSERT_TRUE(s.tab.call("Runtime.evaluate", params("window.mark = 'again'")).ok());
  EXPECT_EQ(value_of(s.tab, "window.mark"), json::Value("again"));
}

// Page.captureScreenshot's parameters.
json::Value screenshot() { return json::Value(json::Object{{"format", json::Value("png")}}); }

TEST(CdpClient, ACallBoundToTheDocumentEndsWhenThePageLeavesIt) {
  PageServer pages;
  SharedTab s = SharedTab::open();
  ASSERT_TRUE(s.tab.navigate(pages.url("/page.html")).ok());
  ASSERT_TRUE(s.tab.wait_until_navigated().ok());

  // A navigation under way when the screenshot goes out: the browser
  // answers it, if at all, only after the new document has committed. The
  // fenced screenshot ends with the commit, so the same thread's next
  // command goes out at once; the navigation's own answer, a call waiting
  // in the page, and calls made meanwhile are not lost.
  cdp::PendingCall waiting = s.tab.send("Runtime.evaluate", params("new Promise(() => {})", true), 20s);
  cdp::PendingCall navigation =
      s.tab.send("Page.navigate", json::Value(json::Object{{"url", json::Value(pages.url("/next.html"))}}));
  cdp::PendingCall picture = s.tab.send_fenced("Page.captureScreenshot", screenshot(), 20s, cdp::AnswerBound::Document);
  const auto t0 = std::chrono::steady_clock::now();
  auto after = s.tab.call("Runtime.evaluate", params("'after'"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(after.ok()) << after.error().message;
  auto shot = picture.wait();
  ASSERT_FALSE(shot.ok()) << "a picture answered after the page left its document";
  EXPECT_EQ(shot.error().code, cdp::CdpError::Code::DocumentGone) << shot.error().message;
  EXPECT_EQ(shot.error().message, cdp::kDocumentGone);
  auto navigated = navigation.wait();
  ASSERT_TRUE(navigated.ok()) << navigated.error().message;
  EXPECT_TRUE(navigated->get("loaderId"));
  // The browser's own answer to the call the old document could not finish.
  auto gone = waiting.wait();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, cdp::CdpError::Code::Protocol) << gone.error().message;
  ASSERT_TRUE(s.tab.wait_until_navigated(10s).ok());

  // Sent on the new document, a bound call is answered; so is one within
  // the document after a navigation inside it.
  cdp::PendingCall fresh = s.tab.send_fenced("Page.captureScreenshot", screenshot(), 20s, cdp::AnswerBound::Document);
  ASSERT_TRUE(s.tab.call("Runtime.evaluate", params("location.hash = 'part'")).ok());
  auto fresh_shot = fresh.wait();
  ASSERT_TRUE(fresh_shot.ok()) << fresh_shot.error().message;
  EXPECT_TRUE(fresh_shot->get("data"));

  // A crash ends the document too.
  cdp::PendingCall crashed = s.tab.send("Page.captureScreenshot", screenshot(), 20s, cdp::AnswerBound::Document);
  (void)s.tab.send("Page.crash");
  const auto t1 = std::chrono::steady_clock::now();
  auto crash_shot = crashed.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 10s);
  ASSERT_FALSE(crash_shot.ok());
  EXPECT_NE(crash_shot.error().code, cdp::CdpError::Code::TimedOut) << crash_shot.error().message;
}

TEST(CdpClient, CallsOfATabThatClosesEndAtOnce) {
  SharedTab s = SharedTab::open();
  // Neither is ever answered while the tab lives; closing the tab ends
  // both, whatever they were bound to.
  cdp::PendingCall hung = s.tab.send("Runtime.evaluate", params("new Promise(() => {})", true), 20s);
  cdp::PendingCall picture = s.tab.send_fenced("Page.captureScreenshot", screenshot(), 20s, cdp::AnswerBound::Document);
  const auto t0 = std::chrono::steady_clock::now();
  cdp::Tab other = s.tab;
  std::thread([&] { ASSERT_TRUE(other.close().ok()); }).join();
  for (auto* call : {&hung, &picture}) {
    auto r = call->wait();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().code, cdp::CdpError::Code::TimedOut) << r.error().message;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The fence of a tab that is gone holds nothing back.
  auto after = s.tab.call("Runtime.evaluate", params("1"), 5s);
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().code, cdp::CdpError::Code::TimedOut) << after.error().message;
}

TEST(CdpClient, ACrashedPageFailsItsCallsAtOnceUntilItLoadsAgain) {
  PageServer pages;
  SharedTab s = SharedTab::open();
  ASSERT_TRUE(s.tab.navigate(pages.url("/page.html")).ok());
  ASSERT_TRUE(s.tab.wait_until_navigated().ok());
  EXPECT_FALSE(s.tab.page_fault());

  // Never answered while the page runs: the crash ends it, and every later
  // call, at once.
  cdp::PendingCall hung = s.tab.send("Runtime.evaluate", params("new Promise(() => {})", true), 20s);
  const auto t0 = std::chrono::steady_clock::now();
  (void)s.tab.send("Page.crash");
  auto pending = hung.wait();
  cdp::EvalOptions patient;
  patient.timeout = 20s;
  auto later = s.tab.evaluate("1", patient);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  for (const cdp::CdpError& e : {pending.ok() ? cdp::CdpError{} : pending.error(),
                                 later.ok() ? cdp::CdpError{} : later.error()}) {
    EXPECT_EQ(e.code, cdp::CdpError::Code::PageCrashed) << e.message;
    EXPECT_EQ(e.message, cdp::kPageCrashed);
    EXPECT_FALSE(e.is_transport());
  }
  auto fault = s.tab.page_fault();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->code, cdp::CdpError::Code::PageCrashed);

  // A navigation brings the page back.
  auto back = s.tab.navigate(pages.url("/page.html"));
  ASSERT_TRUE(back.ok()) << back.error().message;
  auto loaded = s.tab.wait_until_navigated(10s);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(eval(s.tab, "document.title"), json::Value("Fixture page"));
  EXPECT_FALSE(s.tab.page_fault());
}

TEST(CdpClient, APageWhoseScriptDoesNotYieldIsNamedByTheWaitsDeadline) {
  SharedTab s = SharedTab::open();
  ASSERT_TRUE(s.tab.call("Runtime.evaluate", params("setTimeout(() => { for (;;) {} }, 0)")).ok());
  std::this_thread::sleep_for(200ms);

  // Within a wait that ends in 4 s, a call the page must answer gives up
  // once the least bounded wait has passed, though its own limit is the
  // client's 30 s; the page does not answer a bare expression either while
  // the browser still answers, so the page's script is named.
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<cdp::CdpResult<cdp::RemoteObject>> r;
  {
    DeadlineScope wait(t0 + 4s);
    r = s.tab.evaluate("1");
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kLeastBoundedWait - 100ms);
  EXPECT_LT(took, kLeastBoundedWait + 10s);
  ASSERT_FALSE(r->ok());
  const cdp::CdpError& e = r->error();
  EXPECT_EQ(e.code, cdp::CdpError::Code::Unresponsive) << e.message;
  EXPECT_TRUE(e.message.starts_with("the page's script did not yield within ")) << e.message;
  EXPECT_TRUE(e.message.ends_with("s (a script that loops or blocks)")) << e.message;
  // A transport fault, but not one worth asking again.
  EXPECT_TRUE(e.is_transport());
  EXPECT_FALSE(e.is_retryable());
  auto fault = s.tab.page_fault();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->code, cdp::CdpError::Code::Unresponsive);

  // Once the script is ended the page answers again, and the fault is gone.
  ASSERT_TRUE(s.tab.call("Runtime.terminateExecution").ok());
  EXPECT_EQ(eval(s.tab, "2"), json::Value(2));
  EXPECT_FALSE(s.tab.page_fault());
}

TEST(CdpClient, FailureTexts) {
  SharedTab s = SharedTab::open();
  auto unknown = s.tab.call("No.suchMethod");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message.rfind("Method call error -32601: ", 0), 0u)
      << unknown.error().message;
  EXPECT_EQ(unknown.error().code, cdp::CdpError::Code::Protocol);
  EXPECT_FALSE(unknown.error().browser_message.empty());

  auto thrown = s.tab.evaluate("(() => { throw new Error('boom') })()");
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message.rfind("Evaluation failed: Error: boom", 0), 0u)
      << thrown.error().message;
  EXPECT_EQ(thrown.error().code, cdp::CdpError::Code::Evaluation);

  // An answer nested deeper than the reader accepts fails its call at
  // once instead of leaving it to its deadline.
  auto t_deep = std::chrono::steady_clock::now();
  auto deep =
      s.tab.evaluate("(() => { let v = 1; for (let i = 0; i < 200; i++) v = [v]; return v; })()");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(
      deep.error().message.rfind("unreadable answer from the browser: recursion limit exceeded", 0),
      0u)
      << deep.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - t_deep, 10s);

  // A call that gets no answer in time fails with the client's time-out
  // text; the tab stays usable.
  cdp::EvalOptions never;
  never.await_promise = true;
  never.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto hung = s.tab.evaluate("new Promise(() => {})", never);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message, cdp::kEventNeverCame);
  EXPECT_TRUE(hung.error().is_transport());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(eval(s.tab, "'still here'"), json::Value("still here"));

  // An unreachable address is refused by the browser.
  auto refused = s.tab.navigate("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "net::ERR_CONNECTION_REFUSED");
  EXPECT_FALSE(refused.error().is_transport());
}

TEST(CdpClient, ListenersAndWaitsSeeTheTabsEvents) {
  PageServer pages;
  SharedTab s = SharedTab::open();
  ASSERT_TRUE(s.tab.call("Runtime.enable").ok());
  std::mutex mu;
  std::vector<std::string> logged;
  s.tab.add_event_listener([&](const cdp::Event& ev, const cdp::Tab& tab) {
    if (ev.method != "Runtime.consoleAPICalled") return;
    // A listener may call the browser from the event thread.
    auto title = tab.evaluate("document.title");
    std::lock_guard lk(mu);
    logged.push_back(title.ok() && title->value ? title->value->as_string() : "<no title>");
  });
  auto wait = s.tab.expect_event("Runtime.consoleAPICalled", [](const cdp::Event& ev) {
    const json::Value* args = ev.params.get("args");
    return args && args->is_array() && !args->as_array().empty();
  });
  ASSERT_TRUE(s.tab.evaluate("document.title = 'T'; console.log('hello')").ok());
  auto ev = wait.wait(5s);
  ASSERT_TRUE(ev.ok()) << ev.error().message;
  EXPECT_EQ(ev->session_id, s.tab.session_id());
  EXPECT_EQ(ev->params.get("args")->as_array()[0].get("value")->as_string(), "hello");
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mu);
      if (!logged.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(logged, std::vector<std::string>{"T"});

  auto none = s.tab.expect_event("Page.javascriptDialogOpening");
  EXPECT_EQ(none.wait(100ms).error().message, cdp::kEventNeverCame);
}

TEST(CdpClient, AWaitsPredicateRunsWithoutTheClientsLocks) {
  // A predicate may read the client's state and register and drop waits of
  // its own: it runs with no lock of the client held.
  SharedTab s = SharedTab::open();
  ASSERT_TRUE(s.tab.call("Runtime.enable").ok());
  std::atomic<int> asked{0};
  auto wait = s.tab.expect_event("Runtime.consoleAPICalled", [&](const cdp::Event&) {
    (void)s.tab.url();
    (void)s.browser.tabs();
    auto nested = s.tab.expect_event("Page.javascriptDialogOpening");
    ++asked;
    return true;
  });
  ASSERT_TRUE(s.tab.evaluate("console.log('hello')").ok());
  auto ev = wait.wait(10s);
  ASSERT_TRUE(ev.ok()) << ev.error().message;
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(eval(s.tab, "'still answering'"), json::Value("still answering"));
}

TEST(CdpClient, InterceptorAnswersPausedRequests) {
  PageServer pages;
  SharedTab s = SharedTab::open();
  ASSERT_TRUE(s.tab.navigate(pages.url("/page.html")).ok());
  ASSERT_TRUE(s.tab.wait_until_navigated().ok());
  s.tab.set_request_interceptor([](const cdp::PausedRequest& req) -> cdp::InterceptDecision {
    if (req.url.find("/api/fake") == std::string::npos) return cdp::ContinueRequest{};
    return cdp::FulfillRequest{
        201, {{"content-type", "text/plain"}}, std::string("from the client \xe2\x9c\x93")};
  });
  ASSERT_TRUE(s.tab.enable_fetch().ok());
  EXPECT_EQ(
      eval(s.tab, "fetch('/api/fake').then(r => r.status + ' ' + r.headers.get('content-type'))"),
      json::Value("201 text/plain"));
  EXPECT_EQ(eval(s.tab, "fetch('/api/fake').then(r => r.text())"),
            json::Value("from the client \xe2\x9c\x93"));
  EXPECT_EQ(eval(s.tab, "fetch('/api/real').then(r => r.json()).then(j => j.served)"),
            json::Value("real"));
}

TEST(CdpClient, ContextsKeepCookiesApart) {
  PageServer pages;
  SharedTab a = SharedTab::open();
  SharedTab b = SharedTab::open();
  EXPECT_EQ(a.browser.pid(), b.browser.pid());
  EXPECT_NE(a.context, b.context);
  for (auto* s : {&a, &b}) {
    ASSERT_TRUE(s->tab.navigate(pages.url("/page.html")).ok());
    ASSERT_TRUE(s->tab.wait_until_navigated().ok());
  }
  eval(a.tab, "document.cookie = 'who=a'");
  EXPECT_EQ(eval(a.tab, "document.cookie"), json::Value("who=a"));
  EXPECT_EQ(eval(b.tab, "document.cookie"), json::Value(""));
}

TEST(CdpClient, ABrowserEndsWithItsLastHandleAndOnKill) {
  cdp::LaunchOptions opts;
  auto launched = cdp::Browser::launch(opts);
  ASSERT_TRUE(launched.ok()) << launched.error().message;
  pid_t pid = *launched->pid();
  std::string profile = launched->user_data_dir();
  EXPECT_TRUE(process_alive(pid));
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Killed from outside: every call then fails with the closed-connection
  // text, whether the reader saw the end first or the write hits the
  // closed pipe (no SIGPIPE reaches the process either way).
  {
    cdp::Browser copy = *launched;
    copy.kill();
    ASSERT_TRUE(testing::process_ends(pid));
    auto r = copy.call("Browser.getVersion");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, cdp::kConnectionClosed);
    EXPECT_EQ(r.error().code, cdp::CdpError::Code::Closed);
    EXPECT_FALSE(copy.connected());
  }
  launched = err(cdp::CdpError::io("released"));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_NE(::stat(profile.c_str(), &st), 0) << "the profile directory is removed";

  // Released without a kill: the process ends and is reaped.
  auto second = cdp::Browser::launch(opts);
  ASSERT_TRUE(second.ok()) << second.error().message;
  pid = *second->pid();
  second = err(cdp::CdpError::io("released"));
  EXPECT_FALSE(process_alive(pid));
}

// However the browser ends (killed here, as a crash or a shutdown ends it),
// nothing it made stays in the folder its profile was made in: a short
// path leaves room for its own temporary folder inside the profile, a
// longer one does not (its socket's path would not fit).
TEST(CdpClient, ABrowserLeavesNothingInTheTemporaryFolder) {
  test::TempDir root;
  ASSERT_LT(root.path().size(), 40u);
  for (const std::string& folder :
       {root.path() + "/short", root.path() + "/" + std::string(50 - root.path().size(), 'l')}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    cdp::LaunchOptions opts;
    opts.temp_dir = folder;
    auto launched = cdp::Browser::launch(opts);
    ASSERT_TRUE(launched.ok()) << launched.error().message;
    const pid_t pid = *launched->pid();
    launched->kill();
    ASSERT_TRUE(testing::process_ends(pid));
    launched = err(cdp::CdpError::io("released"));
    std::string left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left += entry.path().string() + "\n";
    EXPECT_EQ(left, "");
  }
}

TEST(CdpClient, LaunchFailures) {
  cdp::LaunchOptions missing;
  missing.path = "/nonexistent/chromium";
  auto r = cdp::Browser::launch(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "cannot start /nonexistent/chromium: No such file or directory (os error 2)");

  // A program that exits at once.
  cdp::LaunchOptions quits;
  quits.path = "/bin/false";
  r = cdp::Browser::launch(quits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Chromium exited during startup (exit status 1)");
  EXPECT_EQ(r.error().code, cdp::CdpError::Code::Launch);

  // A program that never answers.
  std::string script = ::testing::TempDir() + "/silent-browser.sh";
  ASSERT_TRUE(atomic_write(script, "#!/bin/sh\nexec sleep 30\n", 0755).ok());
  cdp::LaunchOptions silent;
  silent.path = script;
  silent.startup_timeout = 300ms;
  r = cdp::Browser::launch(silent);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Chromium did not answer within 300ms (The event waited for never came)");
}

// A browser that is busy past its start-up limit (a slow start on a loaded
// machine) is still waited for: here a wrapper spends some 3 s of processor
// time before it becomes Chromium, against a limit of 1.5 s.
TEST(CdpClient, ABusyStartPastTheLimitIsWaitedFor) {
  std::string script = ::testing::TempDir() + "/busy-start-browser.sh";
  ASSERT_TRUE(atomic_write(script,
                           "#!/bin/bash\nend=$((SECONDS + 4))\nwhile ((SECONDS < end)); do :; done\n"
                           "exec /usr/bin/chromium \"$@\"\n",
                           0755)
                  .ok());
  cdp::LaunchOptions busy;
  busy.path = script;
  busy.startup_timeout = 1500ms;
  auto r = cdp::Browser::launch(busy);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->call("Browser.getVersion").ok());
}

TEST(CdpClient, RefusedBrowserArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {{"--lang=de", "--window-size=390,844", "--no-sandbox"}, std::nullopt},
      {{"--renderer-cmd-prefix=/bin/sh -c id"},
       "browser argument `--renderer-cmd-prefix=/bin/sh -c id` is refused: it makes Chromium run "
       "another program"},
      {{"--lang=de", "--gpu-launcher=x"},
       "browser argument `--gpu-launcher=x` is refused: it makes Chromium run another program"},
      {{"-utility-cmd-prefix=x"},
       "browser argument `-utility-cmd-prefix=x` is refused: it makes Chromium run another "
       "program"},
      {{"--browser-subprocess-path=/tmp/x"},
       "browser argument `--browser-subprocess-path=/tmp/x` is refused: it makes Chromium run "
       "another program"},
      {{"--remote-debugging-port=9222"},
       "browser argument `--remote-debugging-port=9222` is refused: it opens a debugging endpoint"},
      {{"--remote-debugging-pipe"},
       "browser argument `--remote-debugging-pipe` is refused: it opens a debugging endpoint"},
      {{"--user-data-dir=/home/me/.config/chromium"},
       "browser argument `--user-data-dir=/home/me/.config/chromium` is refused: it replaces the "
       "browser profile the engine gives Chromium"},
      {{"--profile-directory=Default"},
       "browser argument `--profile-directory=Default` is refused: it replaces the browser "
       "profile the engine gives Chromium"},
      // After "--" Chromium reads page addresses, not switches.
      {{"--", "--user-data-dir=/x"}, std::nullopt},
      // Logging to stderr names no file; the level and verbosity write nothing.
      {{"--enable-logging=stderr", "--v=0", "--log-level=0"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cdp::check_browser_args(c.args), c.refusal);

  // Switches that make Chromium write to a path they name, in every form
  // Chromium reads: double or single dash, with "=value" or with the path
  // as the next argument.
  const std::vector<std::string> writes_files = {"log-file",          "log-net-log",           "ssl-key-log-file",
                                                 "trace-startup-file", "trace-shutdown-file",  "trace-to-file",
                                                 "trace-to-file-name", "enable-tracing-output", "crash-dumps-dir",
                                                 "disk-cache-dir",     "media-cache-dir",      "screenshot",
                                                 "print-to-pdf",       "some-future-file",     "some-future-dir"};
  for (const std::string& name : writes_files) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--enable-logging", "--" + name + "=/tmp/x", "--v=0"},
          std::vector<std::string>{"-" + name + "=/tmp/x"}, std::vector<std::string>{"--" + name, "/tmp/x"}}) {
      const std::string& flag = args.size() == 3 ? args[1] : args[0];
      EXPECT_EQ(cdp::check_browser_args(args),
                "browser argument `" + flag + "` is refused: it makes Chromium write files to a path it names")
          << flag;
    }
  }

  cdp::LaunchOptions opts;
  opts.args = {"--user-data-dir=/tmp/elsewhere"};
  auto r = cdp::Browser::launch(opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, *cdp::check_browser_args(opts.args));
}

TEST(CdpClient, Base64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(cdp::base64_encode(plain), coded);
    EXPECT_EQ(cdp::base64_decode(coded), plain);
  }
  EXPECT_EQ(cdp::base64_decode("Zm9v!"), std::nullopt);
}

}  // namespace
}  // namespace vs::web
