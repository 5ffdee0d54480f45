// WebAppDriver: creation, release, launch with its staging, and the other
// page-level operations.
#include "web/web_driver.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "base/fs.h"
#include "base/time.h"
#include "web/downloads.h"
#include "web/mocks.h"
#include "web/page_scripts.h"
#include "web/web_internal.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;

// The text member `key` of an answer; empty when it has none.
std::string str_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

bool is_fresh_tab_url(std::string_view url) {
  return url == "chrome://new-tab-page/" || url == "chrome://newtab/" || url == "about:blank";
}

// A tab opened by a launch that fails before keeping it: closed when it was
// opened for this launch, detached from when it is the browser's own.
class TabGuard {
 public:
  TabGuard(cdp::Tab tab, bool created) : tab_(std::move(tab)), created_(created) {}
  ~TabGuard() {
    if (!tab_) return;
    if (created_)
      (void)tab_->close();
    else
      (void)tab_->detach();
  }
  const cdp::Tab& get() const { return *tab_; }
  cdp::Tab release() { return *std::exchange(tab_, std::nullopt); }

 private:
  std::optional<cdp::Tab> tab_;
  bool created_;
};

}  // namespace

Result<std::unique_ptr<WebAppDriver>, AdapterError> WebAppDriver::create(WebDriverOptions options) {
  std::unique_ptr<WebAppDriver> d(new WebAppDriver());
  d->options_ = std::move(options);
  const driver::BrowserSettings& settings = d->options_.browser;
  if (settings.private_browser || settings.headed) {
    auto b = launch_browser({}, settings);
    if (!b) return err(std::move(b).error());
    d->browser_ = std::move(b).value();
    return d;
  }
  auto shared = acquire_shared_browser(settings);
  if (!shared) return err(std::move(shared).error());
  auto [browser, lease] = std::move(shared).value();
  auto ctx = browser.create_browser_context();
  if (!ctx) return err(AdapterError::web("creating browser context: " + ctx.error().message));
  d->lease_.emplace(std::move(lease));
  d->browser_ = std::move(browser);
  d->context_id_ = std::move(ctx).value();
  return d;
}

void WebAppDriver::leave_shared_browser() {
  stop_download_events();
  std::optional<cdp::Tab> tab = std::exchange(tab_, std::nullopt);
  // The browser closes the tab and disposes the context in that order, and
  // before anything another driver sends after: nobody waits for the
  // renderer to be torn down, whose answer would change nothing (a failure
  // is ignored), while the end of a run would wait for it.
  if (context_id_ && browser_) {
    std::optional<std::string> target;
    if (tab) target = tab->target_id();
    (void)browser_->close_context_unanswered(target, *context_id_);
  } else if (tab) {
    (void)tab->close();
  }
  context_id_.reset();
  browser_.reset();
  lease_.reset();
}

void WebAppDriver::stop_download_events() {
  if (auto id = std::exchange(download_listener_, std::nullopt); id && browser_)
    browser_->remove_event_listener(*id);
}

void WebAppDriver::drop_empty_downloads_dir() {
  if (own_downloads_dir_ && downloads_dir_) ::rmdir(downloads_dir_->c_str());
  own_downloads_dir_ = false;
}

WebAppDriver::~WebAppDriver() {
  drop_empty_downloads_dir();
  let_navigation_finish();
  if (context_id_) {
    leave_shared_browser();
    return;
  }
  if (browser_ && tab_ && options_.browser.keep_open) {
    std::fputs("flow finished; keeping Chromium open (--keep-open). Close its window to exit.\n",
               stderr);
    std::fflush(stderr);
    // Until the window's tab goes; a browser that goes away also ends it.
    while (browser_->connected() && browser_->has_target(tab_->target_id()))
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::optional<driver::DriverError> WebAppDriver::connection_lost() {
  if (!browser_ || browser_->connected()) return std::nullopt;
  return web_err("the browser has gone", cdp::CdpError::closed());
}

DriverResult<cdp::Tab> WebAppDriver::tab() const {
  if (!tab_) return no_page();
  return *tab_;
}

void WebAppDriver::retire_tab(const cdp::Tab& old, const cdp::Tab* replacement) {
  if (replacement && replacement->target_id() == old.target_id())
    (void)old.detach();
  else
    (void)old.close();
}

// The launch's set-up batch: commands of every concern go out together,
// pipelined (no command needs another's answer, and the browser applies
// them in this order); each concern then reads its answers in the same
// order, so the first failure names its step and ends the launch as if the
// steps had run one by one, and what was staged for a step not reached
// stays staged. (The commands after a failed one were applied too; the
// launch fails and its tab is given up.)
class WebAppDriver::SetupBatch {
 public:
  // Adds a command whose failure reads "{context}: {cause}"; its index.
  size_t add(std::string_view context, std::string method, json::Value params) {
    commands_.push_back(cdp::Command{std::move(method), std::move(params)});
    contexts_.push_back(context);
    return commands_.size() - 1;
  }
  size_t add_script(std::string_view context, std::string source) {
    return add(context, "Page.addScriptToEvaluateOnNewDocument",
               obj({{"source", json::Value(std::move(source))}}));
  }
  size_t size() const { return commands_.size(); }
  void send(const cdp::Tab& tab) { answers_ = tab.call_each(std::move(commands_)); }
  bool ok(size_t i) const { return answers_[i].ok(); }
  // The answer of command `i`, a failure wrapped in its context.
  DriverResult<json::Value> answer(size_t i) {
    if (!answers_[i]) return err(web_err(contexts_[i], answers_[i].error()));
    return std::move(answers_[i]).value();
  }

 private:
  std::vector<cdp::Command> commands_;
  std::vector<std::string_view> contexts_;
  std::vector<cdp::CdpResult<json::Value>> answers_;
};

void WebAppDriver::add_emulation(SetupBatch& batch, const driver::WebBrowserConfig& config) {
  if (const auto& v = config.viewport) {
    batch.add("emulating viewport", "Emulation.setDeviceMetricsOverride",
              obj({{"width", json::Value(v->width)},
                   {"height", json::Value(v->height)},
                   {"deviceScaleFactor", json::Value(v->device_scale_factor)},
                   {"mobile", json::Value(v->mobile)}}));
    if (v->touch)
      batch.add("emulating touch", "Emulation.setTouchEmulationEnabled",
                obj({{"enabled", json::Value(true)}, {"maxTouchPoints", json::Value(1)}}));
  }
  if (const auto& ua = config.user_agent)
    batch.add("overriding user agent", "Network.setUserAgentOverride",
              obj({{"userAgent", json::Value(*ua)}}));
  if (const auto& clock = config.clock) {
    batch.add_script("pinning the clock", clock_script(clock->at));
    // A time zone without a clock is never set.
    if (clock->timezone)
      batch.add("pinning the timezone", "Emulation.setTimezoneOverride",
                obj({{"timezoneId", json::Value(*clock->timezone)}}));
  }
  if (config.random_seed)
    batch.add_script("pinning randomness", random_script(*config.random_seed));
}

DriverResult<void> WebAppDriver::launch(std::string_view target, std::string_view,
                                        std::chrono::milliseconds timeout) {
  // 1. Staged values are one-shot: each is taken when its step is reached.
  seen_collections_.clear();
  std::optional<driver::WebBrowserConfig> config = std::exchange(browser_config_, std::nullopt);

  // 2. Extra arguments need a browser of their own.
  if (config && !config->args.empty()) VS_TRY_VOID(move_to_private_browser(config->args));

  // 3–4. A tab; a visible browser comes to the front, maximised.
  bool created = false;
  cdp::Tab opened = VS_TRY(open_tab(created));
  TabGuard guard(opened, created);
  const cdp::Tab& tab = guard.get();
  if (options_.browser.headed) VS_TRY_VOID(bring_to_front(tab));

  // 5–10. Emulation, session, mocks and the listeners, in one batch.
  SetupBatch batch;
  if (config) add_emulation(batch, *config);
  const size_t emulation_end = batch.size();
  const SessionSetup session = add_session(batch, target);
  const std::optional<size_t> fetch_at = add_interception(batch, tab);
  const size_t domains_at = add_listener_domains(batch);
  batch.send(tab);
  for (size_t i = 0; i < emulation_end; ++i) VS_TRY_VOID(batch.answer(i));
  VS_TRY_VOID(take_session(batch, session));
  VS_TRY_VOID(take_interception(batch, fetch_at));
  listen(tab, batch, domains_at);

  // 11. Downloads.
  VS_TRY_VOID(prepare_downloads(config));

  // 12–13. The page, within the launch's limit; later loads keep it.
  page_load_limit_ = std::max(timeout, options_.page_load_floor);
  VS_TRY_VOID(load_page(tab, target));

  // 14. Keep the tab; the one it replaces is closed.
  cdp::Tab kept = guard.release();
  if (auto old = std::exchange(tab_, kept)) retire_tab(*old, &kept);

  // 15. Later documents are not seeded.
  if (auto id = std::exchange(seed_script_id_, std::nullopt))
    (void)tab_->remove_script_to_evaluate_on_new_document(*id);
  return {};
}

DriverResult<void> WebAppDriver::move_to_private_browser(const std::vector<std::string>& args) {
  auto b = launch_browser(args, options_.browser);
  if (!b) return err(DriverError::browser(b.error().text()));
  if (context_id_) {
    leave_shared_browser();
  } else {
    stop_download_events();
    if (tab_) (void)std::exchange(tab_, std::nullopt)->close();
  }
  browser_ = std::move(b).value();
  return {};
}

DriverResult<cdp::Tab> WebAppDriver::open_tab(bool& created) {
  created = true;
  if (context_id_) {
    auto t = browser_->new_tab("about:blank", *context_id_);
    if (!t) return err(web_err("opening tab", t.error()));
    return std::move(t).value();
  }
  // A private browser's own first tab serves while it shows no page.
  auto initial = browser_->wait_for_initial_tab();
  if (!initial) return err(web_err("opening tab", initial.error()));
  if (is_fresh_tab_url(initial->url())) {
    created = false;
    return std::move(initial).value();
  }
  (void)initial->detach();
  auto t = browser_->new_tab("about:blank");
  if (!t) return err(web_err("opening tab", t.error()));
  return std::move(t).value();
}

DriverResult<void> WebAppDriver::bring_to_front(const cdp::Tab& tab) {
  if (auto r = tab.maximize_window(); !r)
    return err(web_err("maximizing headed browser window", r.error()));
  if (auto r = tab.activate(); !r) return err(web_err("activating headed browser tab", r.error()));
  if (auto r = tab.bring_to_front(); !r)
    return err(web_err("bringing headed browser window to the foreground", r.error()));
  return {};
}

WebAppDriver::SessionSetup WebAppDriver::add_session(SetupBatch& batch, std::string_view target) {
  SessionSetup at;
  if (!session_) return at;
  // Local storage for the first documents, then cookies.
  if (!session_->local_storage.empty())
    at.seed = batch.add_script("seeding localStorage",
                               local_storage_seed_script(session_->local_storage));
  if (!session_->cookies.empty()) {
    json::Array cookies;
    for (const auto& c : session_->cookies) {
      json::Object o;
      o["name"] = json::Value(c.name);
      o["value"] = json::Value(c.value);
      if (c.domain)
        o["domain"] = json::Value(*c.domain);
      else
        o["url"] = json::Value(target);
      cookies.push_back(json::Value(std::move(o)));
    }
    at.cookies = batch.add("setting session cookies", "Network.setCookies",
                           obj({{"cookies", json::Value(std::move(cookies))}}));
  }
  return at;
}

DriverResult<void> WebAppDriver::take_session(SetupBatch& batch, const SessionSetup& at) {
  // Step 6 is reached: the session is taken whatever its answers say.
  std::optional<driver::WebSession> session = std::exchange(session_, std::nullopt);
  std::optional<std::string> seed_id;
  if (session && at.seed) {
    const json::Value answer = VS_TRY(batch.answer(*at.seed));
    seed_id = str_member(answer, "identifier");
  }
  // On a cookie failure the seed script's identifier is dropped (the
  // script stays).
  if (session && at.cookies) VS_TRY_VOID(batch.answer(*at.cookies));
  seed_script_id_ = std::move(seed_id);
  return {};
}

std::optional<size_t> WebAppDriver::add_interception(SetupBatch& batch, const cdp::Tab& tab) {
  if (mocks_.empty()) return std::nullopt;
  // The interceptor goes in before interception starts, so no request
  // pauses without an answer.
  tab.set_request_interceptor([mocks = mocks_](const cdp::PausedRequest& req) {
    return mock_decision(mocks, req);
  });
  return batch.add("enabling network interception", "Fetch.enable", json::Value::object());
}

DriverResult<void> WebAppDriver::take_interception(SetupBatch& batch,
                                                   const std::optional<size_t>& fetch_at) {
  if (!fetch_at) return {};
  // Step 7 is reached: the mocks are taken whatever the answer says.
  mocks_.clear();
  VS_TRY_VOID(batch.answer(*fetch_at));
  return {};
}

size_t WebAppDriver::add_listener_domains(SetupBatch& batch) {
  const size_t first = batch.add({}, "Network.enable", json::Value::object());
  batch.add({}, "Log.enable", json::Value::object());
  batch.add({}, "Runtime.enable", json::Value::object());
  return first;
}

void WebAppDriver::listen(const cdp::Tab& tab, const SetupBatch& batch, size_t domains_at) {
  // 8–10. Failures of the domains and of adding listeners do not stop the
  // launch.
  network_ = std::make_shared<NetworkActivity>(tab.target_id());
  if (batch.ok(domains_at)) tab.add_event_listener(network_listener(network_));
  if (batch.ok(domains_at + 1) && batch.ok(domains_at + 2))
    tab.add_event_listener(console_listener(console_));
  {
    MutexLock lk(dialogs_->mu);
    dialogs_->state = DialogState{};
  }
  tab.add_event_listener(dialog_listener(dialogs_));
}

DriverResult<void> WebAppDriver::prepare_downloads(
    const std::optional<driver::WebBrowserConfig>& config) {
  std::string dir;
  const bool fresh_dir = !(config && config->downloads_dir);
  if (!fresh_dir) {
    dir = *config->downloads_dir;
    if (auto r = create_dir_all(dir); !r)
      return err(web_err("creating the downloads directory", r.error()));
  } else {
    auto fresh = fresh_downloads_dir(options_.browser.temp_dir);
    if (!fresh) return err(web_err("creating the downloads directory", fresh.error()));
    dir = std::move(fresh).value();
  }
  // A directory made for this launch goes again if the launch stops here.
  auto forget_fresh = [&] {
    if (fresh_dir) ::rmdir(dir.c_str());
  };
  {
    json::Object p;
    p["behavior"] = json::Value("allow");
    p["downloadPath"] = json::Value(dir);
    if (context_id_) p["browserContextId"] = json::Value(*context_id_);
    p["eventsEnabled"] = json::Value(true);
    auto r = browser_->call("Browser.setDownloadBehavior", json::Value(std::move(p)));
    if (!r) {
      forget_fresh();
      return err(web_err("enabling downloads", r.error()));
    }
  }
  auto present = list_finished_downloads(dir);
  if (!present) {
    forget_fresh();
    return err(std::move(present).error());
  }
  claimed_downloads_ = std::set<std::string>(present->begin(), present->end());
  // A file of a name already there is saved over it: only the browser's
  // events tell that download.
  stop_download_events();
  download_events_ = std::make_shared<DownloadEvents>(dir);
  download_listener_ = browser_->add_event_listener(
      [events = download_events_](const cdp::Event& event) { events->on_event(event); });
  if (downloads_dir_ != dir) drop_empty_downloads_dir();
  own_downloads_dir_ = fresh_dir;
  downloads_dir_ = dir;
  return {};
}

DriverResult<void> WebAppDriver::stage_session(driver::WebSession session) {
  session_ = std::move(session);
  return {};
}

DriverResult<void> WebAppDriver::load_page(const cdp::Tab& tab, std::optional<std::string_view> url) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // The address and the time waited, in whole milliseconds: a load that
  // never completes is told apart from one that failed at once. One that
  // timed out waited the whole limit (the protocol's own deadlines round
  // to the millisecond below).
  auto not_loaded = [&](const cdp::CdpError& cause) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (cause.code == cdp::CdpError::Code::TimedOut) waited = std::max(waited, page_load_limit_);
    const std::string address = url ? std::string(*url) : tab.url();
    return err(web_err(fmt("{} of {} (waited {})", {url ? "waiting for page load" : "waiting for reload", address,
                                                    format_duration_debug(waited)}),
                       cause));
  };
  // The browser answers a navigation only once the server has answered, so
  // a server that never does uses up the page load's time there.
  if (url) {
    if (auto r = tab.navigate(*url, page_load_limit_); !r) {
      if (r.error().code == cdp::CdpError::Code::TimedOut) return not_loaded(r.error());
      return err(web_err(fmt("navigating to {}", {*url}), r.error()));
    }
  } else if (auto r = tab.reload(); !r) {
    return err(web_err("reloading the page", r.error()));
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  // A ready document whose own scripts and fetches have come counts as
  // loaded without its load event: an image or font that never comes holds
  // no page load.
  const std::shared_ptr<NetworkActivity> activity = network_;
  auto r = tab.wait_until_navigated(std::max(page_load_limit_ - spent, std::chrono::milliseconds(0)),
                                    [&activity] { return activity && activity->ready_early_at(Clock::now()); });
  if (r) return {};
  return not_loaded(r.error());
}

DriverResult<void> WebAppDriver::navigate(std::string_view url) {
  if (!tab_) return no_page();
  return load_page(*tab_, url);
}

DriverResult<void> WebAppDriver::reload() {
  if (!tab_) return no_page();
  return load_page(*tab_, std::nullopt);
}

DriverResult<driver::ScreenSize> WebAppDriver::screen_size() {
  return driver::ScreenSize{1280, 720};
}

DriverResult<void> WebAppDriver::stage_mocks(std::vector<driver::WebMock> mocks) {
  mocks_ = std::move(mocks);
  return {};
}

DriverResult<void> WebAppDriver::stage_browser(driver::WebBrowserConfig config) {
  browser_config_ = std::move(config);
  return {};
}

}  // namespace vs::web
