// The shared browser's life: probing and relaunching, the shutdown rules
// (invocations, drivers, signals), headed requests, no browser outliving
// the engine process; and the error helpers every web operation uses.
#include "web/shared_browser.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/env.h"
#include "live_page.h"
#include "web/web_driver.h"
#include "web_fixture.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using driver::DriverError;
using testing::PageServer;
using testing::process_alive;
using testing::process_ends;

// When the test binary is started with VS_WEB_CHILD_REPORT set, it plays an
// engine that creates a driver on the shared browser and exits without
// shutting it down: it writes the browser's pid and profile directory to
// that file and exits before any test runs.
const bool kChildMode = [] {
  auto report = env_get("VS_WEB_CHILD_REPORT");
  if (!report) return false;
  auto d = WebAppDriver::create();
  if (!d) std::_Exit(3);
  std::string text = std::to_string(*d.value()->browser().pid()) + "\n" +
                     d.value()->browser().user_data_dir() + "\n";
  if (!atomic_write(*report, text)) std::_Exit(4);
  // Left running, as by an engine that just ends; held by a static, so a
  // leak checker at exit sees it as reachable rather than lost.
  static WebAppDriver* const left_running = d.value().release();
  (void)left_running;
  std::exit(0);
}();

// Live (not zombie) processes whose command line mentions `needle`.
std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    auto cmd = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
    if (cmd && cmd->find(needle) != std::string::npos && process_alive(static_cast<pid_t>(pid)))
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

TEST(SharedBrowser, NoChromiumOutlivesTheEngineProcess) {
  std::string report = ::testing::TempDir() + "/web-child-report-" + std::to_string(::getpid());
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back("VS_WEB_CHILD_REPORT=" + report);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto text = read_file(report);
  ASSERT_TRUE(text.ok());
  auto nl = text->find('\n');
  pid_t browser = static_cast<pid_t>(std::stol(text->substr(0, nl)));
  std::string profile = text->substr(nl + 1, text->find('\n', nl + 1) - nl - 1);
  ASSERT_FALSE(profile.empty());
  EXPECT_TRUE(process_ends(browser, 10s)) << "the browser dies with the engine";
  // Its helper processes (renderers, GPU, network) follow.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!processes_mentioning(profile).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(processes_mentioning(profile).empty());
}

TEST(SharedBrowser, AKilledBrowserIsReplacedByTheNextDriver) {
  PageServer pages;
  auto first = testing::new_driver();
  ASSERT_TRUE(first);
  pid_t dead = *first->browser().pid();
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  ASSERT_TRUE(process_ends(dead));

  auto second = testing::new_driver();
  ASSERT_TRUE(second);
  EXPECT_NE(*second->browser().pid(), dead);
  EXPECT_EQ(shared_browser_pid(), second->browser().pid());
  ASSERT_TRUE(second->launch(pages.url("/page.html"), "", 10s).ok());

  // The driver left on the dead browser fails with a transport fault.
  auto r = first->launch(pages.url("/page.html"), "", 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DriverError::Kind::TransportFault);
  EXPECT_EQ(r.error().message,
            "opening tab: Unable to make method calls because underlying connection is closed");
}

TEST(SharedBrowser, TheTabItStartsWithIsItsKeepAliveTab) {
  shutdown_shared_browser();  // a browser of its own for this test
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->launch(pages.url("/page.html"), "", 10s).ok());
  // The about:blank tab the browser starts with, and the driver's: every
  // further tab would cost a renderer of its own.
  auto tabs = d->browser().tabs();
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0].url, "about:blank");
  EXPECT_EQ(tabs[1].target_id, d->tab().value().target_id());
  const std::string keep_alive = tabs[0].target_id;

  // It outlives the driver, and the next driver works beside it.
  d.reset();
  auto next = testing::new_driver();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->launch(pages.url("/page.html"), "", 10s).ok());
  EXPECT_TRUE(next->browser().has_target(keep_alive));
}

TEST(SharedBrowser, ShutdownWaitsForTheLastInvocationAndDriver) {
  auto guard = std::make_unique<InvocationGuard>();
  EXPECT_EQ(active_invocations(), 1u);
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  pid_t pid = *d->browser().pid();

  shutdown_shared_browser();  // an invocation is active
  EXPECT_TRUE(process_alive(pid));
  guard.reset();  // the last invocation ends while a driver still works
  EXPECT_EQ(active_invocations(), 0u);
  EXPECT_TRUE(process_alive(pid));
  EXPECT_TRUE(d->browser().call("Browser.getVersion").ok());
  d.reset();  // the last driver ends: now the browser goes
  EXPECT_TRUE(process_ends(pid));
  EXPECT_EQ(shared_browser_pid(), std::nullopt);
  shutdown_shared_browser();  // nothing left to do
  shutdown_shared_browser();

  // The next driver launches a new shared browser.
  auto next = testing::new_driver();
  ASSERT_TRUE(next);
  EXPECT_NE(*next->browser().pid(), pid);
}

TEST(SharedBrowser, ShutdownNowEndsItWhoeverUsesIt) {
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  pid_t pid = *d->browser().pid();
  shutdown_shared_browser_now();
  EXPECT_TRUE(process_ends(pid));
  EXPECT_EQ(shared_browser_pid(), std::nullopt);
  auto r = d->browser().call("Browser.getVersion");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_transport_fault(r.error()));
}

TEST(SharedBrowser, HeadedRequests) {
  // A visible window needs a display this host does not have: the failure
  // says so. (Which variables ask for a window is read at the command
  // boundary: commands/run_context.)
  EnvSaver env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  WebDriverOptions headed;
  headed.browser.headed = true;
  auto d = WebAppDriver::create(headed);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, AdapterError::Kind::Web);
  const std::string text = d.error().text();
  EXPECT_EQ(text.rfind("web adapter: launching browser: Chromium exited during startup", 0), 0u)
      << text;
  const std::string note =
      "\nnote: Chromium was asked for a VISIBLE window by VORNSTEAD_HEADED or --keep-open. A host "
      "with no desktop session (SSH, a container, a CI runner) cannot give it one, and Chromium "
      "exits during startup — which surfaces as a port or timeout error rather than as a missing "
      "display. Unset VORNSTEAD_HEADED or pass --headless to run headless.";
  ASSERT_GE(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
}

TEST(SharedBrowser, AdapterErrorTexts) {
  EXPECT_EQ(AdapterError::not_implemented("vision").text(),
            "adapter 'vision' is not implemented yet");
  EXPECT_EQ(AdapterError::not_available("uia").text(),
            "adapter 'uia' is not available on this platform");
  EXPECT_EQ(AdapterError::web("boom").text(), "web adapter: boom");
}

TEST(WebErrors, TransportFaultsAndWrapping) {
  using Code = cdp::CdpError::Code;
  // A failure is a transport fault by its code (or a DriverError's kind),
  // never by its words.
  const std::vector<std::pair<WebCause, bool>> cases = {
      {cdp::CdpError::closed(), true},
      {cdp::CdpError::timed_out(), true},
      {cdp::CdpError::timed_out("the event waited for never came"), true},
      {cdp::CdpError{Code::Closed, "unable to make method calls", {}}, true},
      {cdp::CdpError{Code::Closed, "socket: connection is closed by peer", {}}, true},
      {cdp::CdpError::protocol("Method call error -32000: Cannot navigate to invalid URL",
                               "Cannot navigate to invalid URL"),
       false},
      {cdp::CdpError::protocol("net::ERR_CONNECTION_REFUSED"), false},
      {cdp::CdpError::evaluation("Error: connection is closed"), false},
      {cdp::CdpError::io("Broken pipe (os error 32)"), false},
      {driver::DriverError::transport_fault("lost"), true},
      {driver::DriverError::browser("The event waited for never came"), false},
      {std::string("Unable to make method calls because underlying connection is closed"), false},
  };
  for (const auto& [cause, fault] : cases) {
    EXPECT_EQ(is_transport_fault(cause), fault) << cause.text;
    DriverError e = web_err("typing", cause);
    EXPECT_EQ(e.kind, fault ? DriverError::Kind::TransportFault : DriverError::Kind::Browser);
    EXPECT_EQ(e.message, "typing: " + cause.text);
  }
  EXPECT_EQ(web_err("typing", driver::DriverError::browser("no element for css '#x'")).message,
            "typing: browser driver failed: no element for css '#x'");
}

TEST(WebErrors, RetryRepeatsOnlyTransportFaults) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  // Without a tab: the browser-kind text, no retry.
  int calls = 0;
  auto no_tab = retry_on_transport_fault(*d, [&](const cdp::Tab&) -> cdp::CdpResult<void> {
    ++calls;
    return {};
  });
  ASSERT_FALSE(no_tab.ok());
  EXPECT_EQ(no_tab.error().text, "browser driver failed: no page open: call launch first");
  EXPECT_EQ(calls, 0);

  ASSERT_TRUE(d->launch(pages.url("/page.html"), "", 10s).ok());
  auto t0 = std::chrono::steady_clock::now();
  auto faults = retry_on_transport_fault(*d, [&](const cdp::Tab&) -> cdp::CdpResult<int> {
    ++calls;
    return err(cdp::CdpError{cdp::CdpError::Code::Closed, "connection is closed", {}});
  });
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(faults.error().text, "connection is closed");
  EXPECT_EQ(calls, 4);
  EXPECT_GE(took, 1800ms);
  EXPECT_LT(took, 10000ms);

  calls = 0;
  auto other = retry_on_transport_fault(*d, [&](const cdp::Tab&) -> cdp::CdpResult<int> {
    ++calls;
    return err(cdp::CdpError::protocol("Method call error -32000: nope", "nope"));
  });
  EXPECT_EQ(other.error().text, "Method call error -32000: nope");
  EXPECT_EQ(calls, 1);

  calls = 0;
  auto healed =
      retry_on_transport_fault(*d, [&](const cdp::Tab& tab) -> cdp::CdpResult<std::string> {
        if (++calls < 2) return err(cdp::CdpError::timed_out());
        auto r = tab.evaluate("document.title");
        if (!r) return err(r.error());
        return r->value->as_string();
      });
  ASSERT_TRUE(healed.ok());
  EXPECT_EQ(*healed, "Fixture page");
  EXPECT_EQ(calls, 2);
}

TEST(WebErrors, TimeBoundedEvaluation) {
  PageServer pages;
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->launch(pages.url("/page.html"), "", 10s).ok());
  cdp::Tab tab = d->tab().value();
  auto ok = with_cdp_timeout_after(tab, "document.title", 30s);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->value, json::Value("Fixture page"));
  auto thrown = with_cdp_timeout_after(tab, "null.x", 30s);
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message.rfind("Evaluation failed: TypeError", 0), 0u)
      << thrown.error().message;

  // A script that never returns: the caller gets its answer at the limit,
  // naming the script, since the browser itself still answers.
  auto t0 = std::chrono::steady_clock::now();
  auto hung = with_cdp_timeout_after(tab, "for (;;) {}", 400ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message,
            "the page's script did not yield within 400ms (a script that loops or blocks)");
  EXPECT_TRUE(is_transport_fault(hung.error()));
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace vs::web
