// WebAppDriver: creation, release, launch with its staging, and the other
// page-level operations.
#include "web/web_driver.h"

#include <unistd.h>

#include <cstdio>

#include "base/format.h"
#include "base/fs.h"
#include "web/downloads.h"
#include "web/mocks.h"
#include "web/page_scripts.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;

constexpr std::string_view kNoPage = "no page open: call launch first";
// A page load may take this long whatever shorter limit a caller asks for.
constexpr std::chrono::milliseconds kPageLoadFloor{30000};

json::Value obj(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

// The text member `key` of an answer; empty when it has none.
std::string str_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

bool is_fresh_tab_url(std::string_view url) {
  return url == "chrome://new-tab-page/" || url == "chrome://newtab/" || url == "about:blank";
}

Err<DriverError> no_page() { return err(DriverError::browser(std::string(kNoPage))); }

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
  if (auto t = std::exchange(tab_, std::nullopt)) (void)t->close();
  if (context_id_ && browser_) (void)browser_->dispose_browser_context(*context_id_);
  context_id_.reset();
  browser_.reset();
  lease_.reset();
}

void WebAppDriver::drop_empty_downloads_dir() {
  if (own_downloads_dir_ && downloads_dir_) ::rmdir(downloads_dir_->c_str());
  own_downloads_dir_ = false;
}

WebAppDriver::~WebAppDriver() {
  drop_empty_downloads_dir();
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

DriverResult<void> WebAppDriver::launch(std::string_view target, std::string_view,
                                        std::chrono::milliseconds timeout) {
  // 1. Staged values are one-shot: each is taken when its step is reached.
  seen_collections_.clear();
  std::optional<driver::WebBrowserConfig> config = std::exchange(browser_config_, std::nullopt);

  // 2. Extra arguments need a browser of their own.
  if (config && !config->args.empty()) {
    auto b = launch_browser(config->args, options_.browser);
    if (!b) return err(DriverError::browser(b.error().text()));
    if (context_id_) {
      leave_shared_browser();
    } else if (tab_) {
      (void)std::exchange(tab_, std::nullopt)->close();
    }
    browser_ = std::move(b).value();
  }

  // 3. A tab.
  std::optional<TabGuard> guard;
  if (!context_id_) {
    auto initial = browser_->wait_for_initial_tab();
    if (!initial) return err(web_err("opening tab", initial.error()));
    if (is_fresh_tab_url(initial->url())) {
      guard.emplace(*initial, false);
    } else {
      (void)initial->detach();
      auto t = browser_->new_tab("about:blank");
      if (!t) return err(web_err("opening tab", t.error()));
      guard.emplace(*t, true);
    }
  } else {
    auto t = browser_->new_tab("about:blank", *context_id_);
    if (!t) return err(web_err("opening tab", t.error()));
    guard.emplace(*t, true);
  }
  const cdp::Tab& tab = guard->get();

  // 4. A visible browser comes to the front, maximised.
  if (options_.browser.headed) {
    if (auto r = tab.maximize_window(); !r)
      return err(web_err("maximizing headed browser window", r.error()));
    if (auto r = tab.activate(); !r)
      return err(web_err("activating headed browser tab", r.error()));
    if (auto r = tab.bring_to_front(); !r)
      return err(web_err("bringing headed browser window to the foreground", r.error()));
  }

  // 5–9. What the launch sets up on the tab goes out as one pipelined
  // batch: no command needs another's answer, and the browser applies them
  // in this order. The answers are read in the same order, so the first
  // failure names its step and ends the launch as if the steps had run one
  // by one, and what was staged for a step not reached stays staged. (The
  // commands after a failed one were applied too; the launch fails and its
  // tab is given up.)
  std::vector<cdp::Command> setup;
  std::vector<std::string_view> contexts;
  auto add = [&](std::string_view context, std::string method, json::Value params) {
    setup.push_back(cdp::Command{std::move(method), std::move(params)});
    contexts.push_back(context);
  };
  auto add_script = [&](std::string_view context, std::string source) {
    add(context, "Page.addScriptToEvaluateOnNewDocument", obj({{"source", json::Value(source)}}));
  };

  // 5. Browser emulation.
  if (config) {
    if (const auto& v = config->viewport) {
      add("emulating viewport", "Emulation.setDeviceMetricsOverride",
          obj({{"width", json::Value(v->width)},
               {"height", json::Value(v->height)},
               {"deviceScaleFactor", json::Value(v->device_scale_factor)},
               {"mobile", json::Value(v->mobile)}}));
      if (v->touch)
        add("emulating touch", "Emulation.setTouchEmulationEnabled",
            obj({{"enabled", json::Value(true)}, {"maxTouchPoints", json::Value(1)}}));
    }
    if (const auto& ua = config->user_agent)
      add("overriding user agent", "Network.setUserAgentOverride",
          obj({{"userAgent", json::Value(*ua)}}));
    if (const auto& clock = config->clock) {
      add_script("pinning the clock", clock_script(clock->at));
      if (clock->timezone)
        add("pinning the timezone", "Emulation.setTimezoneOverride",
            obj({{"timezoneId", json::Value(*clock->timezone)}}));
    }
    if (config->random_seed) add_script("pinning randomness", random_script(*config->random_seed));
  }
  const size_t emulation_end = setup.size();

  // 6. The session: local storage for the first documents, then cookies.
  std::optional<size_t> seed_at;
  std::optional<size_t> cookies_at;
  if (session_) {
    if (!session_->local_storage.empty()) {
      seed_at = setup.size();
      add_script("seeding localStorage", local_storage_seed_script(session_->local_storage));
    }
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
      cookies_at = setup.size();
      add("setting session cookies", "Network.setCookies",
          obj({{"cookies", json::Value(std::move(cookies))}}));
    }
  }

  // 7. Mocks. The interceptor goes in before interception starts, so no
  // request pauses without an answer.
  std::optional<size_t> fetch_at;
  if (!mocks_.empty()) {
    tab.set_request_interceptor(
        [mocks = mocks_](const cdp::PausedRequest& req) { return mock_decision(mocks, req); });
    fetch_at = setup.size();
    add("enabling network interception", "Fetch.enable", json::Value::object());
  }

  // 8–9. The domains behind the listeners; their failures do not stop the
  // launch.
  const size_t network_at = setup.size();
  add({}, "Network.enable", json::Value::object());
  add({}, "Log.enable", json::Value::object());
  add({}, "Runtime.enable", json::Value::object());

  auto answers = tab.call_each(std::move(setup));
  for (size_t i = 0; i < emulation_end; ++i)
    if (!answers[i]) return err(web_err(contexts[i], answers[i].error()));
  if (std::optional<driver::WebSession> session = std::exchange(session_, std::nullopt)) {
    std::optional<std::string> seed_id;
    if (seed_at) {
      auto& r = answers[*seed_at];
      if (!r) return err(web_err(contexts[*seed_at], r.error()));
      seed_id = str_member(*r, "identifier");
    }
    if (cookies_at && !answers[*cookies_at])
      return err(web_err(contexts[*cookies_at], answers[*cookies_at].error()));
    seed_script_id_ = std::move(seed_id);
  } else {
    seed_script_id_.reset();
  }
  if (fetch_at) {
    mocks_.clear();
    if (!answers[*fetch_at]) return err(web_err(contexts[*fetch_at], answers[*fetch_at].error()));
  }
  network_ = std::make_shared<NetworkActivity>();
  if (answers[network_at]) tab.add_event_listener(network_listener(network_));
  if (answers[network_at + 1] && answers[network_at + 2])
    tab.add_event_listener(console_listener(console_));

  // 10. Dialogs.
  {
    std::lock_guard lk(dialogs_->mu);
    dialogs_->state = DialogState{};
  }
  tab.add_event_listener(dialog_listener(dialogs_));

  // 11. Downloads.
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
  if (downloads_dir_ != dir) drop_empty_downloads_dir();
  own_downloads_dir_ = fresh_dir;
  downloads_dir_ = dir;

  // 12–13. The page.
  if (auto r = tab.navigate(target); !r)
    return err(web_err(fmt("navigating to {}", {target}), r.error()));
  if (auto r = tab.wait_until_navigated(std::max(timeout, kPageLoadFloor)); !r)
    return err(web_err("waiting for page load", r.error()));

  // 14. Keep the tab; the one it replaces is closed.
  cdp::Tab kept = guard->release();
  if (auto old = std::exchange(tab_, kept)) retire_tab(*old, &kept);

  // 15. Later documents are not seeded.
  if (auto id = std::exchange(seed_script_id_, std::nullopt))
    (void)tab_->remove_script_to_evaluate_on_new_document(*id);
  return {};
}

DriverResult<void> WebAppDriver::stage_session(driver::WebSession session) {
  session_ = std::move(session);
  return {};
}

DriverResult<void> WebAppDriver::navigate(std::string_view url) {
  if (!tab_) return no_page();
  if (auto r = tab_->navigate(url); !r)
    return err(web_err(fmt("navigating to {}", {url}), r.error()));
  if (auto r = tab_->wait_until_navigated(kPageLoadFloor); !r)
    return err(web_err("waiting for page load", r.error()));
  return {};
}

DriverResult<void> WebAppDriver::reload() {
  if (!tab_) return no_page();
  if (auto r = tab_->reload(); !r) return err(web_err("reloading the page", r.error()));
  if (auto r = tab_->wait_until_navigated(kPageLoadFloor); !r)
    return err(web_err("waiting for reload", r.error()));
  return {};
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
