#include "commands/driver_select.h"

#include <memory>

#include "agentflow/surface.h"
#include "commands/context_from_env.h"
#include "base/format.h"
#include "web/web_driver.h"
#include "driver/basic_drivers.h"
#include "driver/forwarding.h"
#include "driver/verdicts.h"
#include "trace/refs.h"

namespace vs::commands {

namespace {

// The web driver: a browser context in the shared Chromium (or a private
// browser when headed or asked for).
Result<driver::BoxedDriver, std::string> web_driver(const driver::RunContext& context) {
  auto made = web::WebAppDriver::create(web::WebDriverOptions{context.browser, context.secrets});
  if (!made.ok()) return err(made.error().text());
  return driver::BoxedDriver(std::move(made).value());
}

driver::DriverError launch_error(std::string text) { return driver::DriverError::element_query(std::move(text)); }

// Why a surface's driver could not be made: a web surface's browser that
// does not start is a browser failure; the other kinds' refusals are the
// engine's own.
driver::DriverError surface_driver_error(std::string_view kind, std::string text) {
  if (trace::app_kind(kind).driver == trace::AppKind::Driver::Web) return driver::DriverError::browser(std::move(text));
  return launch_error(std::move(text));
}

// A surface's driver that stages the surface's browser settings before
// every launch. The web driver applies staged settings at one launch only,
// while a surface is launched at each activation: the recorder activates a
// flow's first surface while preparing and again at its block, and a run
// that comes back to a surface activates it again. The browser's extra
// arguments go with the first launch only: they start the surface's own
// browser, which later launches keep (with its cookies and storage).
class StagedSurface final : public driver::ForwardingDriver {
 public:
  StagedSurface(driver::BoxedDriver inner, driver::WebBrowserConfig config)
      : inner_(std::move(inner)), config_(std::move(config)) {}

  driver::DriverResult<void> launch(std::string_view target, std::string_view window_title,
                                    std::chrono::milliseconds timeout) override {
    driver::WebBrowserConfig staged = config_;
    if (launched_) staged.args.clear();
    VS_TRY_VOID(inner_->stage_browser(std::move(staged)));
    VS_TRY_VOID(inner_->launch(target, window_title, timeout));
    launched_ = true;
    return {};
  }

 protected:
  driver::AppDriver* forward_target() override { return inner_.get(); }
  driver::DriverError no_target_error() const override { return launch_error("the surface has no driver"); }

 private:
  driver::BoxedDriver inner_;
  driver::WebBrowserConfig config_;
  bool launched_ = false;
};

// The driver settings of a surface's browser block: none for no block or an
// empty one; otherwise the downloads directory is resolved (its values join
// `secrets`).
driver::DriverResult<std::optional<driver::WebBrowserConfig>> surface_browser_config(
    const std::optional<trace::BrowserSetup>& setup, trace::SecretSet& secrets) {
  if (!setup) return std::optional<driver::WebBrowserConfig>();
  const trace::BrowserSetup& b = *setup;
  if (!b.viewport && !b.user_agent && b.args.empty() && !b.clock && !b.downloads_dir && !b.random)
    return std::optional<driver::WebBrowserConfig>();
  std::optional<std::string> downloads = VS_TRY(trace::resolve_downloads_dir(b.downloads_dir, secrets)
                                                    .map_err(&trace::MissingSecret::display)
                                                    .map_err(launch_error));
  std::optional<driver::WebClock> clock;
  if (b.clock) clock = driver::web_clock(*b.clock);
  std::optional<uint32_t> seed;
  if (b.random) seed = b.random->seed;
  return std::optional<driver::WebBrowserConfig>(driver::WebBrowserConfig::from_setup_parts(
      b.viewport, b.user_agent, b.args, std::move(clock), seed, std::move(downloads)));
}

}  // namespace

Result<driver::BoxedDriver, std::string> driver_for(std::string_view kind, const driver::RunContext& context) {
  const trace::AppKind& row = trace::app_kind(kind);
  switch (row.driver) {
    case trace::AppKind::Driver::Web: return web_driver(context);
    case trace::AppKind::Driver::NoOp: return driver::BoxedDriver(std::make_unique<driver::NoOpDriver>());
    case trace::AppKind::Driver::Refuse: return err(std::string(row.refusal));
    // An agent flow takes the agent road and a multi-surface trace the
    // registry; asked alone, they get the placeholder like any other name.
    case trace::AppKind::Driver::Placeholder:
    case trace::AppKind::Driver::AgentSurface:
    case trace::AppKind::Driver::Registry: break;
  }
  return driver::BoxedDriver(std::make_unique<driver::UiaAppDriver>());
}

std::string spec_app_kind(const flow::FlowSpec& flow) { return flow.app_kind(); }

SurfaceKinds header_surface_kinds(const std::map<std::string, trace::AppInfo>& apps) {
  SurfaceKinds kinds;
  for (const auto& [name, info] : apps) kinds[name] = SurfaceKind{info.name, info.browser};
  return kinds;
}

driver::SurfaceLauncher surface_launcher(flow::FlowSpec flow, SurfaceKinds kinds, bool for_replay,
                                         const driver::RunContext& context) {
  // The launcher owns its copies; the registry owns the launcher.
  auto owned_flow = std::make_shared<const flow::FlowSpec>(std::move(flow));
  auto owned_kinds = std::make_shared<const SurfaceKinds>(std::move(kinds));
  auto owned_context = std::make_shared<const driver::RunContext>(context);
  return [owned_flow, owned_kinds, owned_context,
          for_replay](std::string_view name) -> driver::DriverResult<driver::BoxedDriver> {
    auto it = owned_kinds->find(std::string(name));
    if (it == owned_kinds->end())
      return err(launch_error(fmt(for_replay ? "surface '{}' is not in the header" : "surface '{}' is not declared",
                                  {name})));
    const SurfaceKind& surface = it->second;
    if (trace::app_kind(surface.kind).driver == trace::AppKind::Driver::AgentSurface) {
      agentflow::SegmentContext segment;
      segment.temp_dir = owned_context->browser.temp_dir;
      segment.secrets = owned_context->secrets;
      segment.agent = agent_settings(*owned_context);
      return driver::BoxedDriver(
          std::make_unique<agentflow::AgentSurface>(*owned_flow, std::string(name), std::move(segment)));
    }
    auto config = VS_TRY(surface_browser_config(surface.browser, *owned_context->secrets));
    auto made = driver_for(surface.kind, *owned_context);
    if (!made) return err(surface_driver_error(surface.kind, std::move(made).error()));
    driver::BoxedDriver d = std::move(made).value();
    if (!config) return d;
    return driver::BoxedDriver(std::make_unique<StagedSurface>(std::move(d), std::move(*config)));
  };
}

Result<std::vector<std::pair<std::string, driver::AppTarget>>, std::string> replay_surface_targets(
    const std::map<std::string, trace::AppInfo>& apps, trace::SecretSet& secrets) {
  std::vector<std::pair<std::string, driver::AppTarget>> out;
  auto resolve = [&](const std::string& text) {
    return trace::resolve_refs(text, secrets).map_err(&trace::MissingSecret::display);
  };
  for (const auto& [name, info] : apps) {
    driver::AppTarget target;
    const std::string& kind = info.name;
    const trace::AppKind& row = trace::app_kind(kind);
    using Launch = trace::AppKind::Launch;
    switch (row.launch) {
      case Launch::Page:
        if (!info.url) return err(fmt("web surface '{}' has no url in the header", {name}));
        target.target = VS_TRY(resolve(*info.url));
        break;
      case Launch::Connection:
        if (info.url) target.target = VS_TRY(resolve(*info.url));
        target.window_title = std::string(row.title);
        break;
      // Nothing to launch.
      case Launch::Nothing:
      case Launch::Harness: break;
      case Launch::Attach:
        if (!info.window_title) return err(fmt("vision surface '{}' has no window title in the header", {name}));
        target.window_title = VS_TRY(resolve(*info.window_title));
        break;
      case Launch::Command:
        target.target = info.command.value_or("");
        target.window_title = info.window_title.value_or("");
        break;
      case Launch::Program: target = {std::string(row.program), std::string(row.title)}; break;
      // A surface is no multi-surface run of its own.
      case Launch::Surfaces:
      case Launch::Unknown: return err(fmt("surface '{}': unknown app '{}'", {name, kind}));
    }
    out.emplace_back(name, std::move(target));
  }
  return out;
}

driver::DriverResult<void> stage_surface_browser(driver::AppDriver& d, const std::optional<trace::BrowserSetup>& setup,
                                                 trace::SecretSet& secrets) {
  auto config = VS_TRY(surface_browser_config(setup, secrets));
  if (!config) return {};
  return d.stage_browser(std::move(*config));
}

Result<driver::BoxedDriver, std::string> replay_registry(const trace::Header& header, const flow::FlowSpec& flow,
                                                         const driver::RunContext& context) {
  auto targets = VS_TRY(replay_surface_targets(header.apps, *context.secrets));
  auto launcher = surface_launcher(flow, header_surface_kinds(header.apps), true, context);
  return driver::BoxedDriver(
      std::make_unique<driver::SurfaceRegistry>(std::move(targets), std::move(launcher), context.secrets));
}

Result<driver::BoxedDriver, std::string> replay_driver(const trace::Header& header, const flow::FlowSpec& flow,
                                                       const driver::RunContext& context) {
  if (trace::app_kind(header.app.name).driver == trace::AppKind::Driver::Registry)
    return replay_registry(header, flow, context);
  return driver_for(header.app.name, context);
}

}  // namespace vs::commands
