/*
 * Turns the app a flow declares into what the driver launches, and into the header entries that
 * describe it in the trace. Text used for a launch goes through `resolved`, which draws on the
 * caller's secret set and ends the call when a reference has no value; each app kind then shapes
 * its own command and window title. The entry of a surface is copied from the spec as written, so
 * it keeps references where the launch used values. What only the finished run knows reaches the
 * header through `HeaderFacts`. Minting a baseline stands apart: it hands the work to the evidence
 * code and turns its failures into driver errors.
 */
#include "recorder/launch.h"

#include <errno.h>
#include <stdlib.h>

#include <memory>
#include <variant>

#include "base/os_error.h"
#include "base/uuid.h"
#include "evidence/baselines.h"
#include "driver/verdicts.h"
#include "evidence/redaction.h"
#include "recorder/trace_file.h"
#include "trace/refs.h"

namespace vs::recorder {

namespace {

Result<std::string, RecordError> resolved(std::string_view text, trace::SecretSet& secrets) {
  auto r = trace::resolve_refs(text, secrets);
  if (!r.ok()) return err(RecordError(record_error::SecretNotSet{r.error().name}));
  return std::move(*r);
}

// "file://" and the canonical absolute form of a local file address.
Result<std::string, RecordError> local_file_url(const std::string& path) {
  // With a null buffer `realpath` allocates its result with malloc, hence the `free` deleter. It
  // fails for a path that does not exist, so a mistyped file ends here and not as an error page in
  // the browser.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return err(RecordError::message("cannot open url file " + path + ": " + os_error_text(errno)));
  return std::string("file://") + real.get();
}

// An empty string is blank too: nothing is found in it, which gives npos.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The title a `window:` entry names: the plain title, or a configuration's.
std::optional<std::string> window_title_of(const std::optional<flow::WindowSpec>& window) {
  if (!window) return std::nullopt;
  return window->title();
}

}  // namespace

Result<driver::AppTarget, RecordError> launch_target(const flow::FlowSpec& spec, trace::SecretSet& secrets) {
  if (const flow::LaunchApp* l = spec.app.launch_form()) {
    std::string command = VS_TRY(resolved(l->command, secrets));
    std::string title = VS_TRY(resolved(l->window_title, secrets));
    // Checked after the references are filled in, so a reference whose value is only spaces is
    // refused like an empty entry.
    if (blank(command))
      return err(RecordError(record_error::UnknownApp{"app.command is empty: name the program to launch"}));
    if (blank(title))
      return err(RecordError(record_error::UnknownApp{"app.window_title is empty: name the window to attach to"}));
    return driver::AppTarget{std::move(command), std::move(title)};
  }
  const std::string kind = spec.app_kind();
  if (kind == "web") {
    // `Navigate` in perform.cpp compares the launch target with this exact text to tell that a
    // relative path has no page to start from; change both together.
    if (!spec.url) return driver::AppTarget{"about:blank", ""};
    std::string url = VS_TRY(resolved(*spec.url, secrets));
    if (url.find("://") != std::string::npos) return driver::AppTarget{std::move(url), ""};
    return driver::AppTarget{VS_TRY(local_file_url(url)), ""};
  }
  if (kind == "sap") {
    // A flow without `connection:` is no error here: the command is then empty and the title is
    // still "SAP".
    std::string connection = spec.connection ? VS_TRY(resolved(*spec.connection, secrets)) : std::string();
    return driver::AppTarget{std::move(connection), "SAP"};
  }
  if (kind == "api") return driver::AppTarget{};
  if (kind == "vision") {
    std::optional<std::string> title = window_title_of(spec.window);
    if (!title) return err(RecordError(record_error::VisionNeedsWindow{}));
    // The command stays empty: a vision flow names a window by its title and no program to start.
    return driver::AppTarget{"", VS_TRY(resolved(*title, secrets))};
  }
  // Reached only by kinds that none of the branches above took, so a name the driver knows cannot
  // replace one of them.
  if (auto known = driver::resolve_app(kind)) return *known;
  return err(RecordError(record_error::UnknownApp{kind}));
}

// One setting is enough. A field added to `BrowserSetup` must be added here as well, or a block
// that sets only that field counts as empty.
bool browser_setup_given(const trace::BrowserSetup& b) {
  return b.viewport || b.user_agent || !b.args.empty() || b.clock || b.random || b.downloads_dir;
}

Result<driver::WebBrowserConfig, RecordError> web_browser_from_setup(const trace::BrowserSetup& b,
                                                                     trace::SecretSet& secrets) {
  auto downloads = trace::resolve_downloads_dir(b.downloads_dir, secrets);
  if (!downloads.ok()) return err(RecordError(record_error::SecretNotSet{downloads.error().name}));
  std::optional<driver::WebClock> clock;
  if (b.clock) clock = driver::web_clock(*b.clock);
  // Kept optional up to the driver's config, so that a seed of 0 stays distinct from no seed at
  // all.
  std::optional<uint32_t> seed;
  if (b.random) seed = b.random->seed;
  return driver::WebBrowserConfig::from_setup_parts(b.viewport, b.user_agent, b.args, std::move(clock), seed,
                                                     std::move(*downloads));
}

// Follows the rules of `launch_target` for several named surfaces, with differences worth keeping
// in mind: a web surface has no "about:blank" fallback, the kind "agent" is accepted, and launch
// forms are neither resolved nor checked for blanks. An early return drops the targets collected
// so far, so the caller gets the full list or an error.
Result<std::vector<std::pair<std::string, driver::AppTarget>>, RecordError> surface_targets(
    const flow::FlowSpec& spec, trace::SecretSet& secrets) {
  std::vector<std::pair<std::string, driver::AppTarget>> out;
  for (const auto& [name, surface] : spec.apps) {
    driver::AppTarget target;
    if (const flow::LaunchApp* l = surface.app.launch_form()) {
      target = {l->command, l->window_title};
    } else {
      const std::string kind = surface.app.kind();
      if (kind == "web") {
        if (!surface.url) return err(RecordError(record_error::WebNeedsUrl{}));
        std::string url = VS_TRY(resolved(*surface.url, secrets));
        if (url.find("://") == std::string::npos) url = VS_TRY(local_file_url(url));
        target = {std::move(url), ""};
      } else if (kind == "sap") {
        target = {surface.connection ? VS_TRY(resolved(*surface.connection, secrets)) : std::string(), "SAP"};
      } else if (kind == "api" || kind == "agent") {
        // These surfaces give the driver nothing to launch, so the entry holds an empty target; it
        // is still added, which keeps one entry for each surface name.
        target = {};
      } else if (kind == "vision") {
        std::optional<std::string> title = window_title_of(surface.window);
        if (!title) return err(RecordError(record_error::VisionNeedsWindow{}));
        target = {"", VS_TRY(resolved(*title, secrets))};
      } else if (auto known = driver::resolve_app(kind)) {
        target = *known;
      } else {
        return err(RecordError(record_error::UnknownApp{kind}));
      }
    }
    out.emplace_back(name, std::move(target));
  }
  return out;
}

trace::AppInfo surface_app_info(const flow::SurfaceSpec& surface) {
  trace::AppInfo info;
  const flow::LaunchApp* launch = surface.app.launch_form();
  const std::string* name = surface.app.name();
  // A launch form has no app name of its own, so it is recorded as "windows", as is an absent or
  // empty name. The adapter below is chosen from this final name, which gives such a surface the
  // Uia adapter.
  info.name = (launch || !name || name->empty()) ? std::string("windows") : *name;
  if (info.name == "web")
    info.adapter = trace::Adapter::Web;
  else if (info.name == "sap")
    info.adapter = trace::Adapter::SapCom;
  else if (info.name == "vision")
    info.adapter = trace::Adapter::Vision;
  else
    info.adapter = trace::Adapter::Uia;
  if (launch) {
    // For a launch form the title comes from the form itself; the surface's `window:` entry is
    // read only in the other branch.
    info.window_title = launch->window_title;
    info.command = launch->command;
  } else {
    info.window_title = window_title_of(surface.window);
  }
  if (info.name == "web") info.url = surface.url;
  // The SAP connection shares the `url` field; a reader of the header tells the two apart by the
  // name.
  if (info.name == "sap") info.url = surface.connection;
  if (surface.login) info.login_user = surface.login->user;
  info.browser = surface.browser;
  return info;
}

trace::Header build_header(const flow::FlowSpec& spec, const HeaderFacts& facts) {
  trace::Header h;
  h.trace_id = facts.trace_id;
  h.recorded_at = recorded_now();
  h.spec = trace::SpecRef{spec.name, std::nullopt, std::nullopt};
  h.app = flow_app_info(spec, facts.launch, facts.geometry);
  for (const auto& [name, surface] : spec.apps) {
    trace::AppInfo info = surface_app_info(surface);
    // A surface without a recorded geometry keeps the field unset and is still listed.
    if (auto g = facts.surface_geometry.find(name); g != facts.surface_geometry.end()) info.geometry = g->second;
    h.apps.emplace(name, std::move(info));
  }
  if (facts.model) {
    const std::string& provider = facts.model->first;
    trace::AgentInfo agent;
    // Compared as exact text: every other provider name is recorded as OpenaiCompatible.
    agent.backend = provider == "anthropic" ? trace::AgentBackend::Anthropic : trace::AgentBackend::OpenaiCompatible;
    agent.model = facts.model->second;
    h.agent = std::move(agent);
  }
  h.env = env_info(facts.screen);
  h.recording = facts.recording;
  h.redaction = evidence::rules_to_header(spec.redact);
  if (spec.session) {
    // `setup()` gives null when the session block is of another form; the header then carries no
    // session.
    if (const trace::SessionSetup* s = spec.session->setup()) h.session = *s;
  }
  h.mock = spec.mock;
  h.browser = spec.browser;
  h.control = spec.control;
  return h;
}

Result<void, RecordError> mint_baseline(driver::AppDriver& driver, const std::string& trace_path,
                                        std::string_view name, const std::vector<std::string>& masks,
                                        const std::vector<evidence::RedactionRule>& rules) {
  // The driver answers rectangles in the pixels of its captures, so masks,
  // redaction regions and picture share one scale, as in the replay's check.
  auto minted = evidence::mint_baseline(driver, evidence::baselines_dir(Path(trace_path)), name, masks, rules, 1.0);
  if (minted.ok()) return {};
  evidence::VisualStop& stop = minted.error();
  if (auto* e = std::get_if<driver::DriverError>(&stop.why)) return err(RecordError::driver(std::move(*e)));
  // `why` holds a driver error or a plain text. A further alternative would need its own branch,
  // because `std::get` throws on a type the variant does not hold.
  return err(RecordError::driver(driver::DriverError::element_query(std::get<std::string>(std::move(stop.why)))));
}

}  // namespace vs::recorder
