// The AppDriver of a multi-surface flow: one driver per named surface,
// created by a launcher on the surface's first activation and launched at
// every activation; every other operation goes to the active surface.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/app_driver.h"
#include "trace/leak_scan.h"

namespace vs::driver {

// Creates a new driver for the named surface, or fails.
using SurfaceLauncher = std::function<DriverResult<BoxedDriver>(std::string_view name)>;

// One declared surface.
struct SurfaceSlot {
  // As declared; both texts may hold `${captured.NAME}` and `${NAME}`
  // references, resolved anew at every activation.
  AppTarget target;
  // Staged on the driver when it is created.
  std::optional<LoginCredentials> credentials;
  // Absent until the surface's first successful creation.
  BoxedDriver driver;
};

// Errors the registry makes itself are of kind ElementQuery; errors of the
// launcher and of the surfaces' drivers pass through unchanged.
//
// Invariant: when a surface is active, its slot has a driver. `active` is
// only set by a successful activation and slots are never removed.
class SurfaceRegistry final : public AppDriver {
 public:
  static constexpr std::chrono::milliseconds kLaunchTimeout{15000};

  // Surfaces in any order; when a name occurs more than once the last pair
  // wins. `secrets` is the run's set: every `${NAME}` value a launch target
  // resolves joins it. Never null.
  SurfaceRegistry(std::vector<std::pair<std::string, AppTarget>> surfaces,
                  SurfaceLauncher launcher, std::shared_ptr<trace::SecretSet> secrets);

  // Makes the named surface active: creates its driver on the first
  // activation (launcher, then the staged credentials), resolves its target
  // and window title with the captures and the environment, launches it, and
  // only then marks it active. A failed activation leaves the active surface
  // as it was.
  DriverResult<void> activate(std::string_view name, const trace::CaptureMap& captures);

  // The active surface's driver, or null when none is active.
  AppDriver* active_opt();
  std::optional<std::string> active_name() const { return active_; }

  // The declared names in ascending byte order.
  std::vector<std::string> declared_names() const;

  // A launch template with `${captured.NAME}` and `${NAME}` references
  // expanded in one pass (a capture error comes before a missing secret);
  // resolved values join `secrets`.
  static DriverResult<std::string> resolve_launch_template(std::string_view tmpl,
                                                           const trace::CaptureMap& captures,
                                                           trace::SecretSet& secrets);

  DriverResult<std::optional<CellHints>> cell_hints(const UiaSelector& sel) override;
  DriverResult<std::optional<ScopeHints>> scope_hints(const UiaSelector& sel) override;
  DriverResult<std::optional<A11yHints>> a11y_hint(const UiaSelector& sel) override;
  DriverResult<std::optional<trace::Fingerprint>> fingerprint(const UiaSelector& sel) override;
  DriverResult<FrameProbe> probe_frame(const FrameQuery& query) override;
  DriverResult<json::Value> agent_segment(const json::Value& steps,
                                          const std::optional<json::Value>& cassette,
                                          const trace::CaptureMap& captures) override;
  DriverResult<void> activate_surface(std::string_view name,
                                      const trace::CaptureMap& captures) override;
  DriverResult<void> launch(std::string_view target, std::string_view window_title,
                            std::chrono::milliseconds timeout) override;
  DriverResult<bool> element_exists(const UiaSelector& sel) override;
  DriverResult<void> invoke(const UiaSelector& sel) override;
  DriverResult<std::string> read_text(const UiaSelector& sel) override;
  DriverResult<void> type_text(const UiaSelector& sel, std::string_view text) override;
  DriverResult<void> clear_text(const UiaSelector& sel) override;
  DriverResult<void> type_focused(std::string_view text) override;
  DriverResult<void> press_key(std::string_view key, const std::vector<KeyMod>& modifiers) override;
  DriverResult<bool> element_enabled(const UiaSelector& sel) override;
  DriverResult<void> click_at(const UiaSelector& sel, double x, double y) override;
  DriverResult<void> select_options(const UiaSelector& sel,
                                    const std::vector<std::string>& values) override;
  DriverResult<void> drag(const UiaSelector& source, const UiaSelector& target) override;
  DriverResult<std::optional<bool>> element_visible(const UiaSelector& sel) override;
  DriverResult<std::string> surface_text() override;
  DriverResult<void> set_window_geometry(uint32_t width, uint32_t height,
                                         std::optional<WindowPosition> position) override;
  DriverResult<bool> element_checked(const UiaSelector& sel) override;
  DriverResult<void> set_checked(const UiaSelector& sel, bool checked) override;
  DriverResult<std::optional<std::string>> element_attribute(const UiaSelector& sel,
                                                             std::string_view name) override;
  DriverResult<std::string> element_computed_style(const UiaSelector& sel,
                                                   std::string_view property) override;
  DriverResult<void> scroll(const UiaSelector* target, ScrollTarget to) override;
  DriverResult<std::string> current_url() override;
  DriverResult<CookieProbe> probe_cookie(std::string_view name) override;
  DriverResult<std::string> page_title() override;
  DriverResult<void> stage_session(WebSession session) override;
  DriverResult<void> stage_credentials(LoginCredentials credentials) override;
  // Stores the credentials of a declared surface that has no driver yet,
  // replacing earlier ones.
  DriverResult<void> stage_surface_credentials(std::string_view surface,
                                               LoginCredentials credentials) override;
  DriverResult<void> navigate(std::string_view url) override;
  DriverResult<void> reload() override;
  DriverResult<ScreenSize> screen_size() override;
  DriverResult<std::optional<RgbaImage>> capture() override;
  DriverResult<std::optional<Rect>> element_rect(const UiaSelector& sel) override;
  DriverResult<std::vector<Rect>> password_rects() override;
  DriverResult<std::optional<std::string>> scene() override;
  DriverResult<std::optional<DebugBundle>> debug_bundle() override;
  DriverResult<std::optional<bool>> element_receives_events(const UiaSelector& sel) override;
  DriverResult<std::optional<std::string>> today() override;
  DriverResult<std::optional<std::string>> occluding_element(const UiaSelector& sel) override;
  DriverResult<std::optional<std::string>> actionability_gate(const UiaSelector& sel) override;
  DriverResult<void> stage_mocks(std::vector<WebMock> mocks) override;
  DriverResult<void> set_files(const UiaSelector& sel,
                               const std::vector<std::string>& paths) override;
  DriverResult<std::string> wait_for_download(std::chrono::milliseconds timeout) override;
  DriverResult<void> context_click(const UiaSelector& sel) override;
  DriverResult<void> double_click(const UiaSelector& sel) override;
  DriverResult<void> hover(const UiaSelector& sel) override;
  DriverResult<void> arm_dialog(DialogArm arm) override;
  std::optional<FiredDialog> take_fired_dialog() override;
  std::optional<FiredDialog> take_unexpected_dialog() override;
  DriverResult<void> stage_browser(WebBrowserConfig config) override;

 private:
  // Calls `op` on the active surface's driver, or fails with the
  // no-active-surface error.
  template <class Op>
  auto forward(Op&& op) -> decltype(op(std::declval<AppDriver&>()));

  std::map<std::string, SurfaceSlot> surfaces_;
  std::optional<std::string> active_;
  SurfaceLauncher launcher_;
  std::shared_ptr<trace::SecretSet> secrets_;
};

}  // namespace vs::driver
