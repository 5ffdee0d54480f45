// WebAppDriver: the AppDriver of web applications, over a Chromium browser
// driven by our DevTools client.
//
// A driver normally works in the process-wide shared browser, in a browser
// context of its own (cookies, storage and caches never mix between
// drivers); headed settings and the private-browser setting give it a
// private browser, which ends with the driver. Every setting comes from the
// options it is built with (filled from the run context at the command
// boundary): the driver reads no environment variable. It has no page until
// `launch` opens its tab after applying what was staged (browser emulation,
// session, mocks). Releasing a driver closes its tab and disposes its
// context; a private browser's process ends with the last handle.
//
// Used by one thread at a time; the event listeners share `console`,
// `dialogs` and `network` with it through their own locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "driver/app_driver.h"
#include "driver/run_context.h"
#include "trace/leak_scan.h"
#include "web/cdp.h"
#include "web/downloads.h"
#include "web/page_events.h"
#include "web/shared_browser.h"
#include "web/web_errors.h"

namespace vs::web {

// A page load is waited for at least this long, whatever shorter limit a
// launch asks for.
inline constexpr std::chrono::milliseconds kPageLoadFloor{30000};

// How long after an action a navigation the page's script starts counts as
// started by that action. Pages defer a submit or a redirect by a debounce
// or an animation of a few hundred milliseconds (commonly 300 to 500 ms);
// a second covers those with room to spare for a loaded machine. Only a
// check that something is absent, made right after an action, waits it
// out.
inline constexpr std::chrono::milliseconds kNavigationQuiet{1000};

// How long the driver, before it closes the page at the end of a flow,
// lets a navigation still under way finish (web_settle.cpp).
inline constexpr std::chrono::milliseconds kClosingNavigationLimit{5000};

// How long an element that is not there is searched for before an action
// or a read fails with "no element for ...".
inline constexpr std::chrono::milliseconds kFindLimit{5000};

// What a driver is built with.
struct WebDriverOptions {
  // How it starts and holds its browser.
  driver::BrowserSettings browser;
  // The run's secret set: the page inventory and the debug bundle mask its
  // values. Null masks nothing.
  std::shared_ptr<const trace::SecretSet> secrets;
  // The least time a page load is waited for (tests shorten it).
  std::chrono::milliseconds page_load_floor = kPageLoadFloor;
  // How long an absent element is searched for (tests shorten it).
  std::chrono::milliseconds find_limit = kFindLimit;
  // Called on the driver's thread each time an operation has looked its
  // element up, before it touches the element: tests change the page in
  // that moment. None in use.
  std::function<void(const cdp::Tab&)> after_lookup = nullptr;
};

class WebAppDriver final : public driver::AppDriver {
 public:
  // Builds a driver on the shared browser or, when the options ask for a
  // headed or a private browser, on a private one. Errors: those of
  // `acquire_shared_browser` and `launch_browser`, or "creating browser
  // context: {}".
  static Result<std::unique_ptr<WebAppDriver>, AdapterError> create(WebDriverOptions options = {});
  ~WebAppDriver() override;

  // The driver's tab; "no page open: call launch first" (browser kind)
  // before a successful launch.
  driver::DriverResult<cdp::Tab> tab() const;
  const cdp::Browser& browser() const { return *browser_; }
  // The driver's context in the shared browser; none on a private browser.
  const std::optional<std::string>& context_id() const { return context_id_; }
  const WebDriverOptions& options() const { return options_; }
  const std::optional<std::string>& downloads_dir() const { return downloads_dir_; }
  const std::shared_ptr<ConsoleLines>& console() const { return console_; }
  const std::shared_ptr<SharedDialogs>& dialogs() const { return dialogs_; }
  const std::shared_ptr<NetworkActivity>& network() const { return network_; }
  const std::set<std::string>& claimed_downloads() const { return claimed_downloads_; }

  // --- AppDriver
  // Element location (web_locate.cpp, web_cells.cpp, web_a11y.cpp,
  // web_frames.cpp); element_exists is defined in web_locate.cpp.
  driver::DriverResult<std::optional<driver::CellHints>> cell_hints(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<std::optional<driver::ScopeHints>> scope_hints(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<std::optional<driver::A11yHints>> a11y_hint(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<std::optional<trace::TextMatch>> text_match(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<driver::FrameProbe> probe_frame(const driver::FrameQuery& query) override;

  // Page events and dialogs, downloads, page inventory (web_dialogs.cpp,
  // web_downloads.cpp, web_inventory.cpp).
  driver::DriverResult<std::optional<std::string>> scene() override;
  driver::DriverResult<std::optional<driver::DebugBundle>> debug_bundle() override;
  driver::DriverResult<std::string> wait_for_download(std::chrono::milliseconds timeout) override;
  driver::DriverResult<void> arm_dialog(driver::DialogArm arm) override;
  std::optional<driver::FiredDialog> take_fired_dialog() override;
  std::optional<driver::FiredDialog> take_unexpected_dialog() override;
  // A transport fault once the browser's connection has closed (the browser
  // exited or was killed); it never opens again for this driver.
  std::optional<driver::DriverError> connection_lost() override;

  // `timeout` bounds the wait for the page load, and the loads of later
  // navigate and reload calls, with the options' page_load_floor as its
  // least value. A
  // load that does not complete in time fails naming the address and the
  // time waited.
  driver::DriverResult<void> launch(std::string_view target, std::string_view window_title,
                                    std::chrono::milliseconds timeout) override;
  driver::DriverResult<bool> element_exists(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> invoke(const driver::UiaSelector& sel) override;

  // Pointer actions, scrolling and actionability (web_pointer.cpp,
  // web_scroll.cpp, web_actionability.cpp); invoke is defined in
  // web_pointer.cpp.
  driver::DriverResult<void> click_at(const driver::UiaSelector& sel, double x_percent,
                                      double y_percent) override;
  driver::DriverResult<void> drag(const driver::UiaSelector& source,
                                  const driver::UiaSelector& target) override;
  driver::DriverResult<void> scroll(const driver::UiaSelector* target,
                                    driver::ScrollTarget to) override;
  // The element's border box (content, padding and border: all it
  // paints) in screenshot pixels; masks cover this rectangle.
  driver::DriverResult<std::optional<driver::Rect>> element_rect(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<std::optional<bool>> element_receives_events(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<std::optional<std::string>> occluding_element(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<std::optional<driver::GateReason>> actionability_gate(
      const driver::UiaSelector& sel) override;
  // As actionability_gate, but a field is ready to be typed into when a
  // person's click reaches it: at its centre, at another point of it, or
  // through a decoration its own widget draws over it (see
  // `typing_point_function`). A native select, chosen without a pointer,
  // is not hit-tested.
  driver::DriverResult<std::optional<driver::GateReason>> typing_gate(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<void> context_click(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> double_click(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> hover(const driver::UiaSelector& sel) override;
  // The composed gate over element_enabled, element_rect and
  // element_receives_events. A target caught while the page draws it again
  // (a rectangle reading of an element without a box model, or a hit test
  // that meets a node the page has just replaced) is looked up and read
  // again a frame later, for up to about 300 ms; one still caught so reads
  // "not rendered (target has no box during redraw)".
  driver::DriverResult<std::optional<driver::GateReason>> composed_readiness(
      const driver::UiaSelector& sel);
  // composed_readiness for typing: an answer "obscured" stands only when no
  // click reaches the field to type into it.
  driver::DriverResult<std::optional<driver::GateReason>> typing_readiness(
      const driver::UiaSelector& sel);
  // composed_readiness for a pointer action: a target that is not rendered
  // (no layout, or visibility hidden) reads "hidden" rather than covered or
  // caught mid-redraw.
  driver::DriverResult<std::optional<driver::GateReason>> pointer_readiness(
      const driver::UiaSelector& sel);
  // The gate for a click, or for typing.
  driver::DriverResult<std::optional<driver::GateReason>> gate(const driver::UiaSelector& sel,
                                                               bool typing);

  // Text entry and keys, form controls and file inputs, element state
  // reads, page reads and capture (web_input.cpp, web_forms.cpp,
  // web_reads.cpp, web_capture.cpp).
  driver::DriverResult<std::optional<trace::Fingerprint>> fingerprint(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<std::string> read_text(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> type_text(const driver::UiaSelector& sel,
                                       std::string_view text) override;
  // type_text for a step that chooses; its refusals speak of choosing.
  driver::DriverResult<void> choose_text(const driver::UiaSelector& sel,
                                         std::string_view text) override;
  // The work of both: `choosing` words the refusals.
  driver::DriverResult<void> enter_text(const driver::UiaSelector& sel, std::string_view text,
                                        bool choosing);
  driver::DriverResult<void> clear_text(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> type_focused(std::string_view text) override;
  driver::DriverResult<void> press_key(std::string_view key,
                                       const std::vector<driver::KeyMod>& modifiers) override;
  driver::DriverResult<bool> element_enabled(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> select_options(const driver::UiaSelector& sel,
                                            const std::vector<std::string>& names) override;
  driver::DriverResult<std::optional<std::vector<trace::ChosenOption>>> selected_options(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<void> choose_options(const driver::UiaSelector& sel,
                                            const std::vector<trace::ChosenOption>& options) override;
  driver::DriverResult<std::optional<bool>> element_visible(
      const driver::UiaSelector& sel) override;
  driver::DriverResult<std::string> surface_text() override;
  driver::DriverResult<std::optional<bool>> surface_contains(std::string_view needle, bool exact) override;
  driver::DriverResult<bool> element_checked(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> set_checked(const driver::UiaSelector& sel, bool checked) override;
  driver::DriverResult<std::optional<std::string>> element_attribute(
      const driver::UiaSelector& sel, std::string_view name) override;
  driver::DriverResult<std::string> element_computed_style(const driver::UiaSelector& sel,
                                                           std::string_view property) override;
  driver::DriverResult<std::string> current_url() override;
  driver::DriverResult<driver::CookieProbe> probe_cookie(std::string_view name) override;
  driver::DriverResult<std::string> page_title() override;
  driver::DriverResult<std::optional<driver::RgbaImage>> capture() override;
  driver::DriverResult<std::optional<std::string>> capture_png() override;
  driver::DriverResult<std::optional<driver::PendingCapture>> start_capture() override;
  // The border boxes of the rendered password fields, in screenshot pixels.
  driver::DriverResult<std::vector<driver::Rect>> password_rects() override;
  driver::DriverResult<std::optional<std::string>> today() override;
  driver::DriverResult<void> set_files(const driver::UiaSelector& sel,
                                       const std::vector<std::string>& paths) override;
  driver::DriverResult<void> stage_session(driver::WebSession session) override;
  driver::DriverResult<void> navigate(std::string_view url) override;
  driver::DriverResult<void> reload() override;
  // Settled once the main frame loads no document (a ready document counts
  // as loaded early, whatever images or fonts it still waits for, as
  // NetworkActivity::ready_early_at says), no navigation the page asked for
  // is pending, a moment has passed since the action for the page's script
  // to start one (kNavigationQuiet), and every request sent
  // since the action has finished and the page has had a short while to
  // show what it brought (web_settle.cpp). A request still in flight at
  // the deadline does not keep the page from counting as settled: only a
  // navigation does.
  driver::Settling settle_after(std::chrono::steady_clock::time_point acted_at,
                                std::chrono::steady_clock::time_point deadline) override;
  // Always 1280 × 720, whatever the viewport.
  driver::DriverResult<driver::ScreenSize> screen_size() override;
  driver::DriverResult<void> stage_mocks(std::vector<driver::WebMock> mocks) override;
  driver::DriverResult<void> stage_browser(driver::WebBrowserConfig config) override;

 private:
  // Before the page closes: a navigation still under way (a form the last
  // step submitted) is let to finish, for at most kClosingNavigationLimit,
  // so closing the browser does not cancel what the flow's last action
  // sent. Returns at once when nothing navigates or the page is gone.
  void let_navigation_finish();
  // Navigates the tab to `url` (none: reloads it) and waits for the load
  // for at most page_load_limit_: the load event, or the new document
  // counting as loaded early (NetworkActivity::ready_early_at).
  driver::DriverResult<void> load_page(const cdp::Tab& tab, std::optional<std::string_view> url);
  // element_exists without its second look after a navigation.
  driver::DriverResult<bool> probe_element(const driver::UiaSelector& sel);
  WebAppDriver() = default;

  // Closes a replaced tab, or detaches from it when the new tab is the same
  // page target.
  static void retire_tab(const cdp::Tab& old, const cdp::Tab* replacement);
  // Leaves the shared browser: closes the tab and disposes the context
  // without waiting for the browser's answers, ends the lease.
  void leave_shared_browser();
  // Removes the driver's own downloads directory if it is still empty.
  void drop_empty_downloads_dir();
  // Stops listening to the browser's download events.
  void stop_download_events();

  // The steps of `launch`, by concern. Each that fails names its step in
  // its error text.
  class SetupBatch;
  // Where the session's commands stand in the set-up batch.
  struct SessionSetup {
    std::optional<size_t> seed;
    std::optional<size_t> cookies;
  };
  // Browser emulation (step 5): the configuration's commands, in order.
  static void add_emulation(SetupBatch& batch, const driver::WebBrowserConfig& config);
  // Leaves the shared browser (or closes the tab on the private one) for a
  // private browser started with these extra arguments.
  driver::DriverResult<void> move_to_private_browser(const std::vector<std::string>& args);
  // A tab at "about:blank" in the driver's context, or the private
  // browser's own first tab while it shows no page (`created` false).
  driver::DriverResult<cdp::Tab> open_tab(bool& created);
  // Maximises, activates and raises a headed browser's tab.
  driver::DriverResult<void> bring_to_front(const cdp::Tab& tab);
  // The staged session's seeding script and cookies into the batch, and
  // after it is sent the session taken and its answers read.
  SessionSetup add_session(SetupBatch& batch, std::string_view target);
  driver::DriverResult<void> take_session(SetupBatch& batch, const SessionSetup& at);
  // The staged mocks' interceptor installed and interception enabled in
  // the batch, and after it is sent the mocks taken and the answer read.
  std::optional<size_t> add_interception(SetupBatch& batch, const cdp::Tab& tab);
  driver::DriverResult<void> take_interception(SetupBatch& batch,
                                               const std::optional<size_t>& fetch_at);
  // The network, log and runtime domains in the batch; after it is sent,
  // the network, console and dialog listeners on the tab (failures
  // ignored).
  static size_t add_listener_domains(SetupBatch& batch);
  void listen(const cdp::Tab& tab, const SetupBatch& batch, size_t domains_at);
  // The downloads directory (the configured one, else a fresh one), the
  // browser told to save there and to report its downloads, its finished
  // files claimed.
  driver::DriverResult<void> prepare_downloads(
      const std::optional<driver::WebBrowserConfig>& config);

  // Declared first so it is released last, after every browser handle.
  std::optional<SharedLease> lease_;

  WebDriverOptions options_;

  std::vector<driver::WebMock> mocks_;
  std::vector<json::Value> seen_collections_;
  std::optional<std::string> context_id_;
  std::optional<driver::WebSession> session_;
  std::optional<std::string> seed_script_id_;
  std::optional<driver::WebBrowserConfig> browser_config_;
  std::optional<std::string> downloads_dir_;
  // The downloads directory was made by the driver (not configured): it is
  // removed again when nothing was downloaded into it.
  bool own_downloads_dir_ = false;
  std::optional<cdp::Browser> browser_;
  std::shared_ptr<ConsoleLines> console_ = std::make_shared<ConsoleLines>();
  std::shared_ptr<SharedDialogs> dialogs_ = std::make_shared<SharedDialogs>();
  std::set<std::string> claimed_downloads_;
  // What the browser reports of the downloads into downloads_dir_, fed by
  // a listener on the browser's connection (its id), made anew by each
  // launch.
  std::shared_ptr<DownloadEvents> download_events_;
  std::optional<cdp::ListenerId> download_listener_;
  std::shared_ptr<NetworkActivity> network_ = std::make_shared<NetworkActivity>();
  std::optional<cdp::Tab> tab_;
  // Set by a failed element_rect whose element had no box model at that
  // moment, and by an element_receives_events whose element the page had
  // taken out of the document (replaced by a fresh drawing) by the time it
  // was hit-tested; composed_readiness clears it before its gate and reads
  // it after.
  bool rect_lacked_box_ = false;
  bool target_detached_ = false;
  // How long a page load is waited for: the launch's timeout, at least the
  // options' page_load_floor.
  std::chrono::milliseconds page_load_limit_ = kPageLoadFloor;
};

// Runs `operation` (a callable taking the tab and returning a Result whose
// error converts to WebCause, e.g. a cdp::CdpResult) under the driver's
// retry loop (`retry_transport_faults`: at most four runs, pauses of 300,
// 600 and 900 ms, only for transport faults). Returns the value or the
// last failure; without a tab the failure is the display text of "no page
// open: call launch first" (browser kind) and is not retried. The caller
// wraps a failure with web_err under its own context.
template <class F>
auto retry_on_transport_fault(const WebAppDriver& driver, F&& operation)
    -> Result<typename std::invoke_result_t<F, const cdp::Tab&>::value_type, WebCause> {
  using T = typename std::invoke_result_t<F, const cdp::Tab&>::value_type;
  return retry_transport_faults([&]() -> Result<T, WebCause> {
    auto tab = driver.tab();
    if (!tab) return err(WebCause(tab.error()));
    auto r = operation(*tab);
    if (!r) return err(WebCause(std::move(r).error()));
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(r).value();
  });
}

}  // namespace vs::web
