/*
 * Keeps a set of named application surfaces and starts a driver for each one when it is first
 * activated. Activation looks the name up, has the launcher create a driver if the slot has none,
 * hands over staged credentials, fills in the launch templates and launches; only then does the
 * surface become the active one. Credentials for a surface therefore have to be staged before its
 * first activation. Launching the registry as a whole, or staging credentials without naming a
 * surface, is refused.
 */
#include "driver/surface_registry.h"

#include "base/format.h"

namespace vs::driver {

SurfaceRegistry::SurfaceRegistry(std::vector<std::pair<std::string, AppTarget>> surfaces,
                                 SurfaceLauncher launcher, std::shared_ptr<trace::SecretSet> secrets)
    : launcher_(std::move(launcher)), secrets_(std::move(secrets)) {
  for (auto& [name, target] : surfaces) {
    SurfaceSlot slot;
    slot.target = std::move(target);
    // If a name occurs twice, the later target replaces the earlier one.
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
  // A reference that can't be expanded becomes a refusal, which stops activate() before it
  // launches.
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
  // A driver is created once and reused by later activations. It is stored only after its
  // credentials were accepted, so a failure in this block leaves the slot empty and the next
  // activation asks the launcher again.
  if (!slot.driver) {
    BoxedDriver created = VS_TRY(launcher_(name));
    if (!created) return refusal(fmt("the launcher gave no driver for surface '{}'", {name}));
    if (slot.credentials) VS_TRY_VOID(created->stage_credentials(*slot.credentials));
    slot.driver = std::move(created);
  }
  // The templates are expanded anew on each activation, so they see the current captures, and
  // launch() is called for a reused driver too.
  std::string target = VS_TRY(resolve_launch_template(slot.target.target, captures, *secrets_));
  std::string title = VS_TRY(resolve_launch_template(slot.target.window_title, captures, *secrets_));
  VS_TRY_VOID(slot.driver->launch(target, title, kLaunchTimeout));
  // Set last: if an earlier step fails, the previously active surface stays active.
  active_ = std::string(name);
  return {};
}

AppDriver* SurfaceRegistry::active_opt() {
  // Null until an activation has succeeded. The registry keeps ownership of the driver it returns.
  if (!active_) return nullptr;
  auto it = surfaces_.find(*active_);
  if (it == surfaces_.end()) return nullptr;
  return it->second.driver.get();
}

DriverError SurfaceRegistry::no_target_error() const {
  return DriverError::element_query(
      "no surface is active \u2014 a multi-surface run activates one per `in:` block");
}

DriverResult<void> SurfaceRegistry::activate_surface(std::string_view name,
                                                     const trace::CaptureMap& captures) {
  return activate(name, captures);
}

DriverResult<void> SurfaceRegistry::launch(std::string_view, std::string_view,
                                           std::chrono::milliseconds) {
  return refusal("a surface registry launches per surface, at activation");
}

DriverResult<void> SurfaceRegistry::stage_credentials(LoginCredentials) {
  return refusal("this app does not log in at launch: `user:`/`password:` are for `app: sap`");
}

DriverResult<void> SurfaceRegistry::stage_surface_credentials(std::string_view surface,
                                                              LoginCredentials credentials) {
  auto it = surfaces_.find(std::string(surface));
  if (it == surfaces_.end()) return refusal(fmt("surface '{}' is not declared", {surface}));
  // Credentials are handed over only when the driver is created, so staging them later would have
  // no effect. Before that, a second call replaces the first.
  if (it->second.driver) return refusal(fmt("surface '{}' has already launched", {surface}));
  it->second.credentials = std::move(credentials);
  return {};
}

}  // namespace vs::driver
