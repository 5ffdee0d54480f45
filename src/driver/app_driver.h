// AppDriver: the one interface through which replay, recording, the run
// recorder and the verdict helpers touch a live application.
//
// Every application kind has a driver behind it (web, the no-op driver of
// API flows, the desktop placeholder, the multi-surface registry, the agent
// surface); callers hold a boxed AppDriver and never know which kind it is.
//
// Six operations have no default and every driver provides them: `launch`,
// `element_exists`, `invoke`, `read_text`, `type_text` and `screen_size`.
// Every other operation has a default: a neutral answer ("none", an empty
// list) or a fixed refusal, a DriverError of kind ElementQuery whose text
// tells the author what the driver cannot do (`probe_frame` refuses with
// UnsupportedPlatform). A refusal changes no state.
//
// Contract, in brief:
// - A driver belongs to one run (one replay attempt or one recording) and
//   owns its connection to the application; it is called by one thread at a
//   time.
// - Elements are addressed by a UiaSelector the caller keeps; the driver
//   resolves it afresh on every call, no element handle survives a call.
// - A run stages first (`stage_session`, `stage_mocks`, `stage_browser`,
//   `stage_credentials`, only when the flow declares something), then
//   launches (`launch` applies what was staged), then sets the window
//   geometry where one is recorded, then per step: `activate_surface`,
//   `element_exists` per selector rung, `actionability_gate`, the action,
//   `take_unexpected_dialog`, the closing waits and assertions. `capture`,
//   `element_rect` and `password_rects` may come between steps at any time.
// - Dialogs: `arm_dialog` replaces any earlier arm and forgets a fired
//   dialog; the next dialog is answered as armed, kept as the fired dialog,
//   and the arm is used up. `take_fired_dialog` hands it over (and disarms);
//   a dialog that opens unarmed is answered by the driver's own rule and kept
//   for `take_unexpected_dialog`. Both takers consume what they return and
//   cannot fail.
//
// Operations are declared in the interface's own order; implementations list
// theirs in the same order.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "driver/driver_error.h"
#include "driver/records.h"
#include "driver/rgba_image.h"
#include "trace/refs.h"
#include "trace/step.h"

namespace vs::driver {

template <class T>
using DriverResult = Result<T, DriverError>;

// The error value of a driver's own refusal (kind ElementQuery).
inline Err<DriverError> refusal(std::string text) {
  return Err<DriverError>{DriverError::element_query(std::move(text))};
}

class AppDriver {
 public:
  AppDriver() = default;
  AppDriver(const AppDriver&) = delete;
  AppDriver& operator=(const AppDriver&) = delete;
  virtual ~AppDriver() = default;

  // Identifying hints of the cell a cell selector resolved to (recorder
  // enrichment). Default: none.
  virtual DriverResult<std::optional<CellHints>> cell_hints(const UiaSelector& sel);
  // Identifying hints of the container a scoped selector resolved to.
  // Default: none.
  virtual DriverResult<std::optional<ScopeHints>> scope_hints(const UiaSelector& sel);
  // The element's accessibility role and name. Default: none.
  virtual DriverResult<std::optional<A11yHints>> a11y_hint(const UiaSelector& sel);
  // The element's observed identity. Default: none.
  virtual DriverResult<std::optional<trace::Fingerprint>> fingerprint(const UiaSelector& sel);
  // What the driver sees of a frame and of the target inside it. Default:
  // UnsupportedPlatform.
  virtual DriverResult<FrameProbe> probe_frame(const FrameQuery& query);
  // Runs the agent steps of one segment: recorded live without a cassette,
  // replayed from it with one. Returns the segment's agent trace. Default:
  // "This surface cannot run agent steps".
  virtual DriverResult<json::Value> agent_segment(const json::Value& steps,
                                                  const std::optional<json::Value>& cassette,
                                                  const trace::CaptureMap& captures);
  // Makes a named surface of a multi-surface run active. Default: "this
  // driver drives one surface; `in: {}` needs a multi-surface run".
  virtual DriverResult<void> activate_surface(std::string_view name,
                                              const trace::CaptureMap& captures);
  // Opens the application: a URL, a command or an executable; the window
  // title names the main window a desktop driver attaches to (may be
  // empty). Applies everything staged before it. Required.
  virtual DriverResult<void> launch(std::string_view target, std::string_view window_title,
                                    std::chrono::milliseconds timeout) = 0;
  // Whether the selector resolves to a live element now, without waiting.
  // Required.
  virtual DriverResult<bool> element_exists(const UiaSelector& sel) = 0;
  // Clicks or otherwise activates the element. Required.
  virtual DriverResult<void> invoke(const UiaSelector& sel) = 0;
  // The current value of an input, text area or choice list, else the
  // rendered text. Required.
  virtual DriverResult<std::string> read_text(const UiaSelector& sel) = 0;
  // Replaces the element's content with the text; a choice list selects the
  // option whose value equals it, else whose visible text equals it, else
  // whose visible text starts with it, and fails when none does. Required.
  virtual DriverResult<void> type_text(const UiaSelector& sel, std::string_view text) = 0;
  virtual DriverResult<void> clear_text(const UiaSelector& sel);
  virtual DriverResult<void> type_focused(std::string_view text);
  virtual DriverResult<void> press_key(std::string_view key, const std::vector<KeyMod>& modifiers);
  // False when the element is disabled.
  virtual DriverResult<bool> element_enabled(const UiaSelector& sel);
  // Clicks x percent of the box's width from its left edge and y percent of
  // its height from its top edge.
  virtual DriverResult<void> click_at(const UiaSelector& sel, double x, double y);
  // Selects several options of a multi-selection list, each matched as in
  // `type_text`; every value is matched before anything is selected.
  virtual DriverResult<void> select_options(const UiaSelector& sel,
                                            const std::vector<std::string>& values);
  virtual DriverResult<void> drag(const UiaSelector& source, const UiaSelector& target);
  // True or false when the driver can tell, none when it cannot (callers
  // count none as visible). Default: none.
  virtual DriverResult<std::optional<bool>> element_visible(const UiaSelector& sel);
  // All text the user can see on the surface.
  virtual DriverResult<std::string> surface_text();
  // Sizes and places the application window.
  virtual DriverResult<void> set_window_geometry(uint32_t width, uint32_t height,
                                                 std::optional<WindowPosition> position);
  virtual DriverResult<bool> element_checked(const UiaSelector& sel);
  // Brings the control into the requested state and confirms it.
  virtual DriverResult<void> set_checked(const UiaSelector& sel, bool checked);
  // The attribute's value, none when the element lacks it.
  virtual DriverResult<std::optional<std::string>> element_attribute(const UiaSelector& sel,
                                                                     std::string_view name);
  // The computed value of a style property, trimmed.
  virtual DriverResult<std::string> element_computed_style(const UiaSelector& sel,
                                                           std::string_view property);
  // Scrolls the element, or the page when `target` is null, and confirms the
  // result.
  virtual DriverResult<void> scroll(const UiaSelector* target, ScrollTarget to);
  virtual DriverResult<std::string> current_url();
  virtual DriverResult<CookieProbe> probe_cookie(std::string_view name);
  virtual DriverResult<std::string> page_title();
  // Remembers cookies and local-storage entries to install at launch.
  virtual DriverResult<void> stage_session(WebSession session);
  // Remembers the login to perform at launch.
  virtual DriverResult<void> stage_credentials(LoginCredentials credentials);
  // Remembers the login of one named surface (multi-surface runs).
  virtual DriverResult<void> stage_surface_credentials(std::string_view surface,
                                                       LoginCredentials credentials);
  // Opens the address and waits for the page to load.
  virtual DriverResult<void> navigate(std::string_view url);
  virtual DriverResult<void> reload();
  // The size in pixels of the surface. Required.
  virtual DriverResult<ScreenSize> screen_size() = 0;
  // A screenshot of the surface; none when the driver cannot capture.
  virtual DriverResult<std::optional<RgbaImage>> capture();
  // The element's box in screenshot pixels; none when the driver cannot
  // tell.
  virtual DriverResult<std::optional<Rect>> element_rect(const UiaSelector& sel);
  // The boxes of all visible password fields. Default: empty.
  virtual DriverResult<std::vector<Rect>> password_rects();
  // A JSON inventory of the current page. Default: none.
  virtual DriverResult<std::optional<std::string>> scene();
  // Page markup and console lines for a failed step. Default: none.
  virtual DriverResult<std::optional<DebugBundle>> debug_bundle();
  // Whether a pointer event at the element's centre would reach it.
  // Default: none.
  virtual DriverResult<std::optional<bool>> element_receives_events(const UiaSelector& sel);
  // The application's current date as YYYY-MM-DD. Default: none.
  virtual DriverResult<std::optional<std::string>> today();
  // A short description of whatever covers the element. Default: none.
  virtual DriverResult<std::optional<std::string>> occluding_element(const UiaSelector& sel);
  // None when a click would land on the element now, else the reason.
  // Default: none.
  virtual DriverResult<std::optional<std::string>> actionability_gate(const UiaSelector& sel);
  // Remembers network mocks to install at launch. Default: success for an
  // empty list, else a refusal.
  virtual DriverResult<void> stage_mocks(std::vector<WebMock> mocks);
  // Attaches files to a file input.
  virtual DriverResult<void> set_files(const UiaSelector& sel,
                                       const std::vector<std::string>& paths);
  // Waits until one download has finished; the path of the file.
  virtual DriverResult<std::string> wait_for_download(std::chrono::milliseconds timeout);
  virtual DriverResult<void> context_click(const UiaSelector& sel);
  virtual DriverResult<void> double_click(const UiaSelector& sel);
  // Moves the pointer onto the element and confirms it is hovered.
  virtual DriverResult<void> hover(const UiaSelector& sel);
  // How to answer the next dialog.
  virtual DriverResult<void> arm_dialog(DialogArm arm);
  // The dialog the armed action opened (consumed). Default: none.
  virtual std::optional<FiredDialog> take_fired_dialog();
  // A dialog that opened while none was armed (consumed). Default: none.
  virtual std::optional<FiredDialog> take_unexpected_dialog();
  // Remembers browser emulation to apply at launch. Default: refusal naming
  // "clock control" when a clock is pinned, else "browser emulation".
  virtual DriverResult<void> stage_browser(WebBrowserConfig config);
};

using BoxedDriver = std::unique_ptr<AppDriver>;

// The operation names in the interface's order, 55 of them.
inline constexpr std::array<std::string_view, 55> kOperationNames = {
    "cell_hints",
    "scope_hints",
    "a11y_hint",
    "fingerprint",
    "probe_frame",
    "agent_segment",
    "activate_surface",
    "launch",
    "element_exists",
    "invoke",
    "read_text",
    "type_text",
    "clear_text",
    "type_focused",
    "press_key",
    "element_enabled",
    "click_at",
    "select_options",
    "drag",
    "element_visible",
    "surface_text",
    "set_window_geometry",
    "element_checked",
    "set_checked",
    "element_attribute",
    "element_computed_style",
    "scroll",
    "current_url",
    "probe_cookie",
    "page_title",
    "stage_session",
    "stage_credentials",
    "stage_surface_credentials",
    "navigate",
    "reload",
    "screen_size",
    "capture",
    "element_rect",
    "password_rects",
    "scene",
    "debug_bundle",
    "element_receives_events",
    "today",
    "occluding_element",
    "actionability_gate",
    "stage_mocks",
    "set_files",
    "wait_for_download",
    "context_click",
    "double_click",
    "hover",
    "arm_dialog",
    "take_fired_dialog",
    "take_unexpected_dialog",
    "stage_browser",
};

}  // namespace vs::driver
