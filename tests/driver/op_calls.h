// One call of every AppDriver operation with fixed arguments, each reduced
// to a short summary of its answer: "ok", "none", "some", "[]", "[n]", a
// value, or "error: " and the error's display form.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "driver/app_driver.h"

namespace vs::driver::test {

template <class T>
std::string summary(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + v + "\"";
  } else if constexpr (std::is_same_v<T, ScreenSize>) {
    return "(" + std::to_string(v.width) + ", " + std::to_string(v.height) + ")";
  } else {
    return "some";
  }
}

template <class T>
std::string summary(const std::optional<T>& v) {
  return v ? "some" : "none";
}

template <class T>
std::string summary(const std::vector<T>& v) {
  return v.empty() ? "[]" : "[" + std::to_string(v.size()) + "]";
}

template <class T>
std::string summary(const DriverResult<T>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return summary(r.value());
  }
}

struct OpCall {
  std::string name;
  std::function<std::string(AppDriver&)> call;
};

// The selector every call uses; it displays as "css=#save,nth=2".
inline UiaSelector call_selector() {
  UiaSelector s = UiaSelector::by_css("#save");
  s.nth = 2;
  return s;
}

// All 61 operations in the interface's order. `activate_surface` asks for
// the surface "checkout"; `stage_mocks` stages an empty list and
// `stage_browser` a configuration without a clock.
inline std::vector<OpCall> all_op_calls() {
  using std::chrono::milliseconds;
  static const UiaSelector sel = call_selector();
  static const UiaSelector other = UiaSelector::by_css("#bin");
  return {
      {"cell_hints", [](AppDriver& d) { return summary(d.cell_hints(sel)); }},
      {"scope_hints", [](AppDriver& d) { return summary(d.scope_hints(sel)); }},
      {"a11y_hint", [](AppDriver& d) { return summary(d.a11y_hint(sel)); }},
      {"text_match", [](AppDriver& d) { return summary(d.text_match(sel)); }},
      {"fingerprint", [](AppDriver& d) { return summary(d.fingerprint(sel)); }},
      {"probe_frame", [](AppDriver& d) { return summary(d.probe_frame(FrameQuery{"pay"})); }},
      {"agent_segment",
       [](AppDriver& d) { return summary(d.agent_segment(json::Value::array(), std::nullopt, {})); }},
      {"activate_surface", [](AppDriver& d) { return summary(d.activate_surface("checkout", {})); }},
      {"launch", [](AppDriver& d) { return summary(d.launch("https://a.test/", "", milliseconds(15000))); }},
      {"element_exists", [](AppDriver& d) { return summary(d.element_exists(sel)); }},
      {"invoke", [](AppDriver& d) { return summary(d.invoke(sel)); }},
      {"read_text", [](AppDriver& d) { return summary(d.read_text(sel)); }},
      {"type_text", [](AppDriver& d) { return summary(d.type_text(sel, "abc")); }},
      {"choose_text", [](AppDriver& d) { return summary(d.choose_text(sel, "abc")); }},
      {"clear_text", [](AppDriver& d) { return summary(d.clear_text(sel)); }},
      {"type_focused", [](AppDriver& d) { return summary(d.type_focused("abc")); }},
      {"press_key", [](AppDriver& d) { return summary(d.press_key("Enter", {KeyMod::Ctrl})); }},
      {"element_enabled", [](AppDriver& d) { return summary(d.element_enabled(sel)); }},
      {"click_at", [](AppDriver& d) { return summary(d.click_at(sel, 10, 90)); }},
      {"select_options", [](AppDriver& d) { return summary(d.select_options(sel, {"a", "b"})); }},
      {"selected_options", [](AppDriver& d) { return summary(d.selected_options(sel)); }},
      {"choose_options", [](AppDriver& d) { return summary(d.choose_options(sel, {{"3", "High"}})); }},
      {"drag", [](AppDriver& d) { return summary(d.drag(sel, other)); }},
      {"element_visible", [](AppDriver& d) { return summary(d.element_visible(sel)); }},
      {"surface_text", [](AppDriver& d) { return summary(d.surface_text()); }},
      {"surface_contains", [](AppDriver& d) { return summary(d.surface_contains("x", false)); }},
      {"set_window_geometry",
       [](AppDriver& d) { return summary(d.set_window_geometry(800, 600, WindowPosition{0, 0})); }},
      {"element_checked", [](AppDriver& d) { return summary(d.element_checked(sel)); }},
      {"set_checked", [](AppDriver& d) { return summary(d.set_checked(sel, true)); }},
      {"element_attribute", [](AppDriver& d) { return summary(d.element_attribute(sel, "href")); }},
      {"element_computed_style",
       [](AppDriver& d) { return summary(d.element_computed_style(sel, "color")); }},
      {"scroll", [](AppDriver& d) { return summary(d.scroll(&sel, ScrollTarget::bottom())); }},
      {"current_url", [](AppDriver& d) { return summary(d.current_url()); }},
      {"probe_cookie", [](AppDriver& d) { return summary(d.probe_cookie("sid")); }},
      {"page_title", [](AppDriver& d) { return summary(d.page_title()); }},
      {"stage_session", [](AppDriver& d) { return summary(d.stage_session(WebSession{})); }},
      {"stage_credentials",
       [](AppDriver& d) { return summary(d.stage_credentials(LoginCredentials{"u", "p"})); }},
      {"stage_surface_credentials",
       [](AppDriver& d) {
         return summary(d.stage_surface_credentials("erp", LoginCredentials{"u", "p"}));
       }},
      {"navigate", [](AppDriver& d) { return summary(d.navigate("https://a.test/x")); }},
      {"reload", [](AppDriver& d) { return summary(d.reload()); }},
      {"settle_after",
       [](AppDriver& d) {
         const auto now = std::chrono::steady_clock::now();
         return std::string(d.settle_after(now, now) == Settling::Settled ? "settled" : "still navigating");
       }},
      {"screen_size", [](AppDriver& d) { return summary(d.screen_size()); }},
      {"capture", [](AppDriver& d) { return summary(d.capture()); }},
      {"capture_png", [](AppDriver& d) { return summary(d.capture_png()); }},
      {"start_capture", [](AppDriver& d) { return summary(d.start_capture()); }},
      {"element_rect", [](AppDriver& d) { return summary(d.element_rect(sel)); }},
      {"password_rects", [](AppDriver& d) { return summary(d.password_rects()); }},
      {"scene", [](AppDriver& d) { return summary(d.scene()); }},
      {"debug_bundle", [](AppDriver& d) { return summary(d.debug_bundle()); }},
      {"element_receives_events",
       [](AppDriver& d) { return summary(d.element_receives_events(sel)); }},
      {"today", [](AppDriver& d) { return summary(d.today()); }},
      {"occluding_element", [](AppDriver& d) { return summary(d.occluding_element(sel)); }},
      {"actionability_gate", [](AppDriver& d) { return summary(d.actionability_gate(sel)); }},
      {"typing_gate", [](AppDriver& d) { return summary(d.typing_gate(sel)); }},
      {"stage_mocks", [](AppDriver& d) { return summary(d.stage_mocks({})); }},
      {"set_files", [](AppDriver& d) { return summary(d.set_files(sel, {"/tmp/a.pdf"})); }},
      {"wait_for_download",
       [](AppDriver& d) { return summary(d.wait_for_download(milliseconds(60000))); }},
      {"context_click", [](AppDriver& d) { return summary(d.context_click(sel)); }},
      {"double_click", [](AppDriver& d) { return summary(d.double_click(sel)); }},
      {"hover", [](AppDriver& d) { return summary(d.hover(sel)); }},
      {"arm_dialog", [](AppDriver& d) { return summary(d.arm_dialog(DialogArm{})); }},
      {"take_fired_dialog", [](AppDriver& d) { return summary(d.take_fired_dialog()); }},
      {"take_unexpected_dialog", [](AppDriver& d) { return summary(d.take_unexpected_dialog()); }},
      {"connection_lost",
       [](AppDriver& d) {
         auto lost = d.connection_lost();
         return lost ? "error: " + lost->text() : std::string("none");
       }},
      {"stage_browser", [](AppDriver& d) { return summary(d.stage_browser(WebBrowserConfig{})); }},
  };
}

}  // namespace vs::driver::test
