// Which AppDriver a flow gets. `driver_for` is the one place where app
// kinds meet concrete drivers; the replay driver of a multi-surface trace is
// a SurfaceRegistry whose launcher builds each surface's driver (through
// `driver_for`) at the surface's first activation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "driver/app_driver.h"
#include "driver/records.h"
#include "driver/run_context.h"
#include "driver/surface_registry.h"
#include "flow/spec.h"
#include "trace/header.h"
#include "trace/setup.h"

namespace vs::commands {

// The fixed refusals of the kinds that need Windows.
inline constexpr std::string_view kWindowsRefusal =
    "app: {command, window_title} drives a Windows program through UI Automation, which exists only on "
    "Windows";
inline constexpr std::string_view kVisionRefusal =
    "app 'vision' captures and injects input natively, which exists only on Windows today";
inline constexpr std::string_view kSapRefusal =
    "app 'sap' needs SAP GUI Scripting (COM), which exists only on Windows";

// By kind, compared exactly: "web" the web driver (with the context's
// browser settings and secret set), "api" the no-op driver, "windows" /
// "vision" / "sap" their refusal text, any other text the placeholder UI
// Automation driver (which fails once used).
Result<driver::BoxedDriver, std::string> driver_for(std::string_view kind, const driver::RunContext& context);

// The app kind of a spec: its `app:` name, or "windows" for the launch form.
std::string spec_app_kind(const flow::FlowSpec& flow);

// One surface's kind and a copy of its browser block.
struct SurfaceKind {
  std::string kind;
  std::optional<trace::BrowserSetup> browser;
};
using SurfaceKinds = std::map<std::string, SurfaceKind>;

// The surface kinds recorded in a trace header's `apps`.
SurfaceKinds header_surface_kinds(const std::map<std::string, trace::AppInfo>& apps);

// The launcher a registry calls with a surface name: an undeclared name
// fails ("surface '{}' is not in the header" for replay, "surface '{}' is
// not declared" for recording), an "agent" surface gets the agent-surface
// driver, any other the `driver_for` driver; a surface with a browser block
// gets its settings staged before every launch of that driver (a surface
// is launched at each activation), the block's extra browser arguments
// with the first launch only. Failures are "UIA query failed: {}" driver
// errors. The launcher keeps a copy of the context for the drivers it
// builds.
driver::SurfaceLauncher surface_launcher(flow::FlowSpec flow, SurfaceKinds kinds, bool for_replay,
                                         const driver::RunContext& context);

// Launch targets for a header's surfaces, in surface-name order; the first
// failure ends the walk ("web surface '{}' has no url in the header",
// "vision surface '{}' has no window title in the header", "surface '{}':
// unknown app '{}'", "secret ${NAME} is not set in the environment").
// Resolved values join `secrets`.
Result<std::vector<std::pair<std::string, driver::AppTarget>>, std::string> replay_surface_targets(
    const std::map<std::string, trace::AppInfo>& apps, trace::SecretSet& secrets);

// Stages a surface's browser block on its driver: nothing for no block or
// an empty one; otherwise the downloads directory is resolved (its values
// join `secrets`) and the whole block handed to `stage_browser`.
driver::DriverResult<void> stage_surface_browser(driver::AppDriver& driver,
                                                 const std::optional<trace::BrowserSetup>& setup,
                                                 trace::SecretSet& secrets);

// The registry over a multi-surface trace's recorded surfaces; nothing is
// launched yet.
Result<driver::BoxedDriver, std::string> replay_registry(const trace::Header& header, const flow::FlowSpec& flow,
                                                         const driver::RunContext& context);

// A fresh driver for one replay attempt of a trace: the registry for a
// "multi" header, else `driver_for` with the header's app name.
Result<driver::BoxedDriver, std::string> replay_driver(const trace::Header& header, const flow::FlowSpec& flow,
                                                       const driver::RunContext& context);

}  // namespace vs::commands
