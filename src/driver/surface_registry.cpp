#include "driver/surface_registry.h"

#include "base/format.h"

namespace vs::driver {
namespace {

Err<DriverError> no_active_surface() {
  return refusal("no surface is active \u2014 a multi-surface run activates one per `in:` block");
}

}  // namespace

SurfaceRegistry::SurfaceRegistry(std::vector<std::pair<std::string, AppTarget>> surfaces,
                                 SurfaceLauncher launcher, std::shared_ptr<trace::SecretSet> secrets)
    : launcher_(std::move(launcher)), secrets_(std::move(secrets)) {
  for (auto& [name, target] : surfaces) {
    SurfaceSlot slot;
    slot.target = std::move(target);
    surfaces_.insert_or_assign(std::move(name), std::move(slot));
  }
}

std::vector<std::string> SurfaceRegistry::declared_names() const {
  std::vector<std::string> names;
  names.reserve(surfaces_.size());
  for (const auto& [name, slot] : surfaces_) names.push_back(name);
  return names;
}

DriverResult<std::string> SurfaceRegistry::resolve_launch_template(
    std::string_view tmpl, const trace::CaptureMap& captures, trace::SecretSet& secrets) {
  auto expanded = trace::expand_refs(tmpl, captures, secrets);
  if (!expanded) return refusal(trace::ref_error_text(expanded.error()));
  return std::move(expanded).value();
}

DriverResult<void> SurfaceRegistry::activate(std::string_view name,
                                             const trace::CaptureMap& captures) {
  auto it = surfaces_.find(std::string(name));
  if (it == surfaces_.end()) {
    return refusal(fmt("surface '{}' is not declared (declared: {})",
                       {name, join(declared_names(), ", ")}));
  }
  SurfaceSlot& slot = it->second;
  if (!slot.driver) {
    BoxedDriver created = VS_TRY(launcher_(name));
    if (!created) return refusal(fmt("the launcher gave no driver for surface '{}'", {name}));
    if (slot.credentials) VS_TRY_VOID(created->stage_credentials(*slot.credentials));
    slot.driver = std::move(created);
  }
  std::string target = VS_TRY(resolve_launch_template(slot.target.target, captures, *secrets_));
  std::string title = VS_TRY(resolve_launch_template(slot.target.window_title, captures, *secrets_));
  VS_TRY_VOID(slot.driver->launch(target, title, kLaunchTimeout));
  active_ = std::string(name);
  return {};
}

AppDriver* SurfaceRegistry::active_opt() {
  if (!active_) return nullptr;
  auto it = surfaces_.find(*active_);
  if (it == surfaces_.end()) return nullptr;
  return it->second.driver.get();
}

template <class Op>
auto SurfaceRegistry::forward(Op&& op) -> decltype(op(std::declval<AppDriver&>())) {
  AppDriver* d = active_opt();
  if (d == nullptr) return no_active_surface();
  return op(*d);
}

DriverResult<std::optional<CellHints>> SurfaceRegistry::cell_hints(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.cell_hints(sel); });
}

DriverResult<std::optional<ScopeHints>> SurfaceRegistry::scope_hints(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.scope_hints(sel); });
}

DriverResult<std::optional<A11yHints>> SurfaceRegistry::a11y_hint(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.a11y_hint(sel); });
}

DriverResult<std::optional<trace::Fingerprint>> SurfaceRegistry::fingerprint(
    const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.fingerprint(sel); });
}

DriverResult<FrameProbe> SurfaceRegistry::probe_frame(const FrameQuery& query) {
  return forward([&](AppDriver& d) { return d.probe_frame(query); });
}

DriverResult<json::Value> SurfaceRegistry::agent_segment(
    const json::Value& steps, const std::optional<json::Value>& cassette,
    const trace::CaptureMap& captures) {
  return forward([&](AppDriver& d) { return d.agent_segment(steps, cassette, captures); });
}

DriverResult<void> SurfaceRegistry::activate_surface(std::string_view name,
                                                     const trace::CaptureMap& captures) {
  return activate(name, captures);
}

DriverResult<void> SurfaceRegistry::launch(std::string_view, std::string_view,
                                           std::chrono::milliseconds) {
  return refusal("a surface registry launches per surface, at activation");
}

DriverResult<bool> SurfaceRegistry::element_exists(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.element_exists(sel); });
}

DriverResult<void> SurfaceRegistry::invoke(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.invoke(sel); });
}

DriverResult<std::string> SurfaceRegistry::read_text(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.read_text(sel); });
}

DriverResult<void> SurfaceRegistry::type_text(const UiaSelector& sel, std::string_view text) {
  return forward([&](AppDriver& d) { return d.type_text(sel, text); });
}

DriverResult<void> SurfaceRegistry::clear_text(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.clear_text(sel); });
}

DriverResult<void> SurfaceRegistry::type_focused(std::string_view text) {
  return forward([&](AppDriver& d) { return d.type_focused(text); });
}

DriverResult<void> SurfaceRegistry::press_key(std::string_view key,
                                              const std::vector<KeyMod>& modifiers) {
  return forward([&](AppDriver& d) { return d.press_key(key, modifiers); });
}

DriverResult<bool> SurfaceRegistry::element_enabled(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.element_enabled(sel); });
}

DriverResult<void> SurfaceRegistry::click_at(const UiaSelector& sel, double x, double y) {
  return forward([&](AppDriver& d) { return d.click_at(sel, x, y); });
}

DriverResult<void> SurfaceRegistry::select_options(const UiaSelector& sel,
                                                   const std::vector<std::string>& values) {
  return forward([&](AppDriver& d) { return d.select_options(sel, values); });
}

DriverResult<void> SurfaceRegistry::drag(const UiaSelector& source, const UiaSelector& target) {
  return forward([&](AppDriver& d) { return d.drag(source, target); });
}

DriverResult<std::optional<bool>> SurfaceRegistry::element_visible(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.element_visible(sel); });
}

DriverResult<std::string> SurfaceRegistry::surface_text() {
  return forward([&](AppDriver& d) { return d.surface_text(); });
}

DriverResult<void> SurfaceRegistry::set_window_geometry(uint32_t width, uint32_t height,
                                                        std::optional<WindowPosition> position) {
  return forward([&](AppDriver& d) { return d.set_window_geometry(width, height, position); });
}

DriverResult<bool> SurfaceRegistry::element_checked(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.element_checked(sel); });
}

DriverResult<void> SurfaceRegistry::set_checked(const UiaSelector& sel, bool checked) {
  return forward([&](AppDriver& d) { return d.set_checked(sel, checked); });
}

DriverResult<std::optional<std::string>> SurfaceRegistry::element_attribute(
    const UiaSelector& sel, std::string_view name) {
  return forward([&](AppDriver& d) { return d.element_attribute(sel, name); });
}

DriverResult<std::string> SurfaceRegistry::element_computed_style(const UiaSelector& sel,
                                                                  std::string_view property) {
  return forward([&](AppDriver& d) { return d.element_computed_style(sel, property); });
}

DriverResult<void> SurfaceRegistry::scroll(const UiaSelector* target, ScrollTarget to) {
  return forward([&](AppDriver& d) { return d.scroll(target, to); });
}

DriverResult<std::string> SurfaceRegistry::current_url() {
  return forward([&](AppDriver& d) { return d.current_url(); });
}

DriverResult<CookieProbe> SurfaceRegistry::probe_cookie(std::string_view name) {
  return forward([&](AppDriver& d) { return d.probe_cookie(name); });
}

DriverResult<std::string> SurfaceRegistry::page_title() {
  return forward([&](AppDriver& d) { return d.page_title(); });
}

DriverResult<void> SurfaceRegistry::stage_session(WebSession session) {
  return forward([&](AppDriver& d) { return d.stage_session(std::move(session)); });
}

DriverResult<void> SurfaceRegistry::stage_credentials(LoginCredentials) {
  return refusal("this app does not log in at launch: `user:`/`password:` are for `app: sap`");
}

DriverResult<void> SurfaceRegistry::stage_surface_credentials(std::string_view surface,
                                                              LoginCredentials credentials) {
  auto it = surfaces_.find(std::string(surface));
  if (it == surfaces_.end()) return refusal(fmt("surface '{}' is not declared", {surface}));
  if (it->second.driver) return refusal(fmt("surface '{}' has already launched", {surface}));
  it->second.credentials = std::move(credentials);
  return {};
}

DriverResult<void> SurfaceRegistry::navigate(std::string_view url) {
  return forward([&](AppDriver& d) { return d.navigate(url); });
}

DriverResult<void> SurfaceRegistry::reload() {
  return forward([&](AppDriver& d) { return d.reload(); });
}

DriverResult<ScreenSize> SurfaceRegistry::screen_size() {
  return forward([&](AppDriver& d) { return d.screen_size(); });
}

DriverResult<std::optional<RgbaImage>> SurfaceRegistry::capture() {
  return forward([&](AppDriver& d) { return d.capture(); });
}

DriverResult<std::optional<Rect>> SurfaceRegistry::element_rect(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.element_rect(sel); });
}

DriverResult<std::vector<Rect>> SurfaceRegistry::password_rects() {
  return forward([&](AppDriver& d) { return d.password_rects(); });
}

DriverResult<std::optional<std::string>> SurfaceRegistry::scene() {
  return forward([&](AppDriver& d) { return d.scene(); });
}

DriverResult<std::optional<DebugBundle>> SurfaceRegistry::debug_bundle() {
  return forward([&](AppDriver& d) { return d.debug_bundle(); });
}

DriverResult<std::optional<bool>> SurfaceRegistry::element_receives_events(
    const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.element_receives_events(sel); });
}

DriverResult<std::optional<std::string>> SurfaceRegistry::today() {
  return forward([&](AppDriver& d) { return d.today(); });
}

DriverResult<std::optional<std::string>> SurfaceRegistry::occluding_element(
    const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.occluding_element(sel); });
}

DriverResult<std::optional<std::string>> SurfaceRegistry::actionability_gate(
    const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.actionability_gate(sel); });
}

DriverResult<void> SurfaceRegistry::stage_mocks(std::vector<WebMock> mocks) {
  return forward([&](AppDriver& d) { return d.stage_mocks(std::move(mocks)); });
}

DriverResult<void> SurfaceRegistry::set_files(const UiaSelector& sel,
                                              const std::vector<std::string>& paths) {
  return forward([&](AppDriver& d) { return d.set_files(sel, paths); });
}

DriverResult<std::string> SurfaceRegistry::wait_for_download(std::chrono::milliseconds timeout) {
  return forward([&](AppDriver& d) { return d.wait_for_download(timeout); });
}

DriverResult<void> SurfaceRegistry::context_click(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.context_click(sel); });
}

DriverResult<void> SurfaceRegistry::double_click(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.double_click(sel); });
}

DriverResult<void> SurfaceRegistry::hover(const UiaSelector& sel) {
  return forward([&](AppDriver& d) { return d.hover(sel); });
}

DriverResult<void> SurfaceRegistry::arm_dialog(DialogArm arm) {
  return forward([&](AppDriver& d) { return d.arm_dialog(std::move(arm)); });
}

std::optional<FiredDialog> SurfaceRegistry::take_fired_dialog() {
  AppDriver* d = active_opt();
  return d ? d->take_fired_dialog() : std::nullopt;
}

std::optional<FiredDialog> SurfaceRegistry::take_unexpected_dialog() {
  AppDriver* d = active_opt();
  return d ? d->take_unexpected_dialog() : std::nullopt;
}

DriverResult<void> SurfaceRegistry::stage_browser(WebBrowserConfig config) {
  return forward([&](AppDriver& d) { return d.stage_browser(std::move(config)); });
}

}  // namespace vs::driver
