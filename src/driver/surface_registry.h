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
#include "driver/forwarding.h"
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
class SurfaceRegistry final : public ForwardingDriver {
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

  // The operations the registry answers itself; every other operation is
  // forwarded to the active surface (ForwardingDriver), and with no active
  // surface fails with "no surface is active — a multi-surface run activates
  // one per `in:` block" (the dialog takers answer none).
  //
  // Same as `activate`.
  DriverResult<void> activate_surface(std::string_view name,
                                      const trace::CaptureMap& captures) override;
  // Always refused: each surface is launched at its activation.
  DriverResult<void> launch(std::string_view target, std::string_view window_title,
                            std::chrono::milliseconds timeout) override;
  // Always refused, as by a driver that does not log in at launch.
  DriverResult<void> stage_credentials(LoginCredentials credentials) override;
  // Stores the credentials of a declared surface that has no driver yet,
  // replacing earlier ones.
  DriverResult<void> stage_surface_credentials(std::string_view surface,
                                               LoginCredentials credentials) override;

 protected:
  AppDriver* forward_target() override { return active_opt(); }
  DriverError no_target_error() const override;

 private:
  std::map<std::string, SurfaceSlot> surfaces_;
  std::optional<std::string> active_;
  SurfaceLauncher launcher_;
  std::shared_ptr<trace::SecretSet> secrets_;
};

}  // namespace vs::driver
