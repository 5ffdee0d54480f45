// The defaults of the AppDriver operations: neutral answers and the fixed
// refusals a driver inherits for what its application does not support.
#include "driver/app_driver.h"

#include "base/format.h"

namespace vs::driver {

DriverResult<std::optional<CellHints>> AppDriver::cell_hints(const UiaSelector&) {
  return std::optional<CellHints>{};
}

DriverResult<std::optional<ScopeHints>> AppDriver::scope_hints(const UiaSelector&) {
  return std::optional<ScopeHints>{};
}

DriverResult<std::optional<A11yHints>> AppDriver::a11y_hint(const UiaSelector&) {
  return std::optional<A11yHints>{};
}

DriverResult<std::optional<trace::Fingerprint>> AppDriver::fingerprint(const UiaSelector&) {
  return std::optional<trace::Fingerprint>{};
}

DriverResult<FrameProbe> AppDriver::probe_frame(const FrameQuery&) {
  return err(DriverError::unsupported_platform());
}

DriverResult<json::Value> AppDriver::agent_segment(const json::Value&,
                                                   const std::optional<json::Value>&,
                                                   const trace::CaptureMap&) {
  return refusal("This surface cannot run agent steps");
}

DriverResult<void> AppDriver::activate_surface(std::string_view name, const trace::CaptureMap&) {
  return refusal(fmt("this driver drives one surface; `in: {}` needs a multi-surface run", {name}));
}

DriverResult<void> AppDriver::clear_text(const UiaSelector&) {
  return refusal("clear_text is not supported by this driver");
}

DriverResult<void> AppDriver::type_focused(std::string_view) {
  return refusal("type_focused is not supported by this driver");
}

DriverResult<void> AppDriver::press_key(std::string_view, const std::vector<KeyMod>&) {
  return refusal("press_key is not supported by this driver");
}

DriverResult<bool> AppDriver::element_enabled(const UiaSelector&) {
  return refusal("enabled/disabled assertions are not supported by this driver");
}

DriverResult<void> AppDriver::click_at(const UiaSelector&, double, double) {
  return refusal("clicking at an offset is not supported by this driver");
}

DriverResult<void> AppDriver::select_options(const UiaSelector&, const std::vector<std::string>&) {
  return refusal("selecting several options at once is not supported by this driver");
}

DriverResult<void> AppDriver::drag(const UiaSelector&, const UiaSelector&) {
  return refusal("dragging is not supported by this driver");
}

DriverResult<std::optional<bool>> AppDriver::element_visible(const UiaSelector&) {
  return std::optional<bool>{};
}

DriverResult<std::string> AppDriver::surface_text() {
  return refusal("surface_text is not supported by this driver");
}

DriverResult<void> AppDriver::set_window_geometry(uint32_t, uint32_t,
                                                  std::optional<WindowPosition>) {
  return refusal("window geometry is not supported by this driver");
}

DriverResult<bool> AppDriver::element_checked(const UiaSelector&) {
  return refusal("element_checked is not supported by this driver");
}

DriverResult<void> AppDriver::set_checked(const UiaSelector&, bool) {
  return refusal("set_checked is not supported by this driver");
}

DriverResult<std::optional<std::string>> AppDriver::element_attribute(const UiaSelector&,
                                                                      std::string_view) {
  return refusal(
      "this app's elements have no DOM attributes: attribute assertions are for web flows");
}

DriverResult<std::string> AppDriver::element_computed_style(const UiaSelector&, std::string_view) {
  return refusal("this app's elements have no computed style: style assertions are for web flows");
}

DriverResult<void> AppDriver::scroll(const UiaSelector*, ScrollTarget) {
  return refusal("scrolling is not supported by this driver (web flows only)");
}

DriverResult<std::string> AppDriver::current_url() {
  return refusal("this app has no URL: `page url` assertions are for web flows");
}

DriverResult<CookieProbe> AppDriver::probe_cookie(std::string_view) {
  return refusal("this app has no cookies: `cookie` assertions are for web flows");
}

DriverResult<std::string> AppDriver::page_title() {
  return refusal(
      "this app has no page title: `page title` assertions are for web flows (a windows app has "
      "a window caption, which is a different thing)");
}

DriverResult<void> AppDriver::stage_session(WebSession) {
  return refusal("stage_session is not supported by this driver");
}

DriverResult<void> AppDriver::stage_credentials(LoginCredentials) {
  return refusal("this app does not log in at launch: `user:`/`password:` are for `app: sap`");
}

DriverResult<void> AppDriver::stage_surface_credentials(std::string_view, LoginCredentials) {
  return refusal("this driver does not support named surface credentials");
}

DriverResult<void> AppDriver::navigate(std::string_view) {
  return refusal("navigate is not supported by this driver");
}

DriverResult<void> AppDriver::reload() { return refusal("reload is not supported by this driver"); }

DriverResult<std::optional<RgbaImage>> AppDriver::capture() { return std::optional<RgbaImage>{}; }

DriverResult<std::optional<Rect>> AppDriver::element_rect(const UiaSelector&) {
  return std::optional<Rect>{};
}

DriverResult<std::vector<Rect>> AppDriver::password_rects() { return std::vector<Rect>{}; }

DriverResult<std::optional<std::string>> AppDriver::scene() {
  return std::optional<std::string>{};
}

DriverResult<std::optional<DebugBundle>> AppDriver::debug_bundle() {
  return std::optional<DebugBundle>{};
}

DriverResult<std::optional<bool>> AppDriver::element_receives_events(const UiaSelector&) {
  return std::optional<bool>{};
}

DriverResult<std::optional<std::string>> AppDriver::today() {
  return std::optional<std::string>{};
}

DriverResult<std::optional<std::string>> AppDriver::occluding_element(const UiaSelector&) {
  return std::optional<std::string>{};
}

DriverResult<std::optional<std::string>> AppDriver::actionability_gate(const UiaSelector&) {
  return std::optional<std::string>{};
}

DriverResult<void> AppDriver::stage_mocks(std::vector<WebMock> mocks) {
  if (mocks.empty()) return {};
  return refusal("network mocks are not supported by this driver (web flows only)");
}

DriverResult<void> AppDriver::set_files(const UiaSelector& sel, const std::vector<std::string>&) {
  return refusal(
      fmt("file upload is not supported by this driver (web flows only): [{}]", {sel.display()}));
}

DriverResult<std::string> AppDriver::wait_for_download(std::chrono::milliseconds) {
  return refusal("waiting for a download is not supported by this driver (web flows only)");
}

DriverResult<void> AppDriver::context_click(const UiaSelector& sel) {
  return refusal(fmt("right-click is not supported by this driver yet: [{}]", {sel.display()}));
}

DriverResult<void> AppDriver::double_click(const UiaSelector& sel) {
  return refusal(fmt("double-click is not supported by this driver yet: [{}]", {sel.display()}));
}

DriverResult<void> AppDriver::hover(const UiaSelector& sel) {
  return refusal(fmt("hover is not supported by this driver yet: [{}]", {sel.display()}));
}

DriverResult<void> AppDriver::arm_dialog(DialogArm) {
  return refusal("dialog handling is web-only");
}

std::optional<FiredDialog> AppDriver::take_fired_dialog() { return std::nullopt; }

std::optional<FiredDialog> AppDriver::take_unexpected_dialog() { return std::nullopt; }

DriverResult<void> AppDriver::stage_browser(WebBrowserConfig config) {
  const char* what = config.clock ? "clock control" : "browser emulation";
  return refusal(fmt("{} is not supported by this driver (web flows only)", {what}));
}

}  // namespace vs::driver
