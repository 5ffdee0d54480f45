// Driver selection: the app kinds, the replay registry's surface targets and
// launchers, and the staging of a surface's browser block.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/env.h"
#include "commands/driver_select.h"
#include "web/web_driver.h"
#include "driver/basic_drivers.h"
#include "driver/verdicts.h"
#include "recorder/launch.h"
#include "support/scripted_driver.h"
#include "trace/app_kind.h"
#include "trace/leak_scan.h"

namespace vs::commands {
namespace {

// Matching is checked from three sides: kinds with a driver, kinds refused with a fixed text, and
// unknown texts that still get a driver. In each case the result keeps ownership, and get() only
// lends the pointer to dynamic_cast, which gives null when the concrete type is another.
TEST(DriverFor, KindsMeetTheirDrivers) {
  const driver::RunContext context;
  auto api = driver_for("api", context);
  ASSERT_TRUE(api.ok());
  EXPECT_NE(dynamic_cast<driver::NoOpDriver*>(api->get()), nullptr);

  struct Refusal {
    std::string kind, text;
  };
  // These are compared with the exported constants, so rewording a refusal does not fail the loop.
  // Only the Windows text is pinned word for word, just below.
  for (const auto& r : {Refusal{"windows", std::string(kWindowsRefusal)}, Refusal{"vision", std::string(kVisionRefusal)},
                        Refusal{"sap", std::string(kSapRefusal)}}) {
    auto d = driver_for(r.kind, context);
    ASSERT_FALSE(d.ok()) << r.kind;
    EXPECT_EQ(d.error(), r.text);
  }
  EXPECT_EQ(kWindowsRefusal,
            "app: {command, window_title} drives a Windows program through UI Automation, which exists only on "
            "Windows");

  // "web" is a browser context in Chromium.
  auto web = driver_for("web", context);
  ASSERT_TRUE(web.ok()) << web.error();
  EXPECT_NE(dynamic_cast<web::WebAppDriver*>(web->get()), nullptr);

  // Every other text, near-misses of real kinds included, is the
  // placeholder, which fails only when used.
  for (std::string kind : {"Web", "web ", "calc", "notepad", "multi", "agent", ""}) {
    // "Web" and "web " land here because the kind is matched exactly, with no case folding or
    // trimming. Building the driver must succeed even for the empty text.
    auto d = driver_for(kind, context);
    ASSERT_TRUE(d.ok()) << kind;
    ASSERT_NE(dynamic_cast<driver::UiaAppDriver*>(d->get()), nullptr) << kind;
    // launch is the first use, so this is where the placeholder must report that the platform is
    // unsupported.
    auto launched = (*d)->launch("x", "", std::chrono::milliseconds(10));
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().kind, driver::DriverError::Kind::UnsupportedPlatform);
  }
}

// Sets the name alone. Tests add a url or command where the case needs one, and the error cases
// rely on those fields being left empty.
trace::AppInfo app(std::string name) {
  trace::AppInfo a;
  a.name = std::move(name);
  return a;
}

// The web driver takes its browser settings and its secret set from the
// context it is built with, not from the environment.
TEST(DriverFor, TheWebDriverTakesItsSettingsFromTheContext) {
  EnvSaver env;
  // The variable is set against the context both times: unset for the private browser, set for the
  // shared one. A driver that read the environment itself would get both wrong.
  env.unset("VORNSTEAD_NO_SHARED_BROWSER");
  driver::RunContext private_context;
  private_context.browser.private_browser = true;
  private_context.secrets->add("context-secret-1");
  auto own = driver_for("web", private_context);
  ASSERT_TRUE(own.ok()) << own.error();
  auto* own_web = dynamic_cast<web::WebAppDriver*>(own->get());
  ASSERT_NE(own_web, nullptr);
  EXPECT_FALSE(own_web->context_id().has_value()) << "a private browser has no shared context";
  EXPECT_TRUE(own_web->options().browser.private_browser);
  // Equal pointers mean the driver holds the context's own secret set and not a copy, so a secret
  // added to it later is seen by the driver too.
  EXPECT_EQ(own_web->options().secrets, private_context.secrets);

  // The same environment, another context: the shared browser.
  env.set("VORNSTEAD_NO_SHARED_BROWSER", "1");
  const driver::RunContext shared_context;
  auto shared = driver_for("web", shared_context);
  ASSERT_TRUE(shared.ok()) << shared.error();
  auto* shared_web = dynamic_cast<web::WebAppDriver*>(shared->get());
  ASSERT_NE(shared_web, nullptr);
  EXPECT_TRUE(shared_web->context_id().has_value()) << "the variable is read at the boundary, not here";
  // The first driver is still in scope, so both browsers are alive and different pids mean two
  // separate processes.
  EXPECT_NE(shared_web->browser().pid(), own_web->browser().pid());
}

// The map sorts by surface name, so a_sap comes first although b_web is inserted before it. The
// indexes below follow that order.
TEST(ReplaySurfaceTargets, TargetsByKindInNameOrder) {
  trace::SecretSet secrets;
  EnvSaver env;
  env.set("VS_DS_HOST", "shop.test");
  std::map<std::string, trace::AppInfo> apps;
  apps["b_web"] = app("web");
  apps["b_web"].url = "https://${VS_DS_HOST}/";
  apps["a_sap"] = app("sap");
  apps["c_api"] = app("api");
  apps["d_win"] = app("windows");
  apps["d_win"].command = "erp.exe ${NOT_RESOLVED}";
  apps["e_calc"] = app("calc");
  auto targets = replay_surface_targets(apps, secrets);
  ASSERT_TRUE(targets.ok()) << targets.error();
  ASSERT_EQ(targets->size(), 5u);
  EXPECT_EQ((*targets)[0], (std::pair<std::string, driver::AppTarget>{"a_sap", {"", "SAP"}}));
  EXPECT_EQ((*targets)[1].second, (driver::AppTarget{"https://shop.test/", ""}));
  EXPECT_EQ((*targets)[2].second, (driver::AppTarget{"", ""}));
  EXPECT_EQ((*targets)[3].second, (driver::AppTarget{"erp.exe ${NOT_RESOLVED}", ""}));
  EXPECT_EQ((*targets)[4].second, *driver::resolve_app("calc"));
  // Resolving the url also adds the value it found to the secret set, so the host counts as a
  // secret from then on.
  EXPECT_TRUE(secrets.contains("shop.test"));
}

TEST(ReplaySurfaceTargets, TheFirstFailingSurfaceByNameIsReported) {
  trace::SecretSet secrets;
  EnvSaver env;
  env.unset("VS_DS_UNSET");
  struct Case {
    std::map<std::string, trace::AppInfo> apps;
    std::string error;
  };
  trace::AppInfo web_ref = app("web");
  web_ref.url = "https://${VS_DS_UNSET}/";
  // In the third case both surfaces would fail: 'z' has no url and 'm' names an unknown app. 'm'
  // sorts first, so its error is the one returned.
  const Case cases[] = {
      {{{"shop", app("web")}}, "web surface 'shop' has no url in the header"},
      {{{"scan", app("vision")}}, "vision surface 'scan' has no window title in the header"},
      {{{"z", app("web")}, {"m", app("paint")}}, "surface 'm': unknown app 'paint'"},
      {{{"shop", web_ref}}, "secret ${VS_DS_UNSET} is not set in the environment"},
  };
  for (const auto& c : cases) {
    auto targets = replay_surface_targets(c.apps, secrets);
    ASSERT_FALSE(targets.ok()) << c.error;
    EXPECT_EQ(targets.error(), c.error);
  }
}

// Whatever a kind's row says, a surface recorded under it replays at the
// target its recording launched: the header entry the recorder writes holds
// what the replay needs. A kind no surface can be is refused on both roads.
TEST(ReplaySurfaceTargets, EveryKindReplaysWhereItsRecordingLaunched) {
  trace::SecretSet secrets;
  using Launch = trace::AppKind::Launch;
  // Walking the table covers a new kind as soon as it has a row. A new Launch value also needs its
  // own line below, to fill in the field that such a surface requires.
  for (const trace::AppKind& kind : trace::kAppKinds) {
    flow::SurfaceSpec surface;
    surface.app = kind.launch == Launch::Command ? flow::AppSpec::launch("erp.exe --fast", "ERP")
                                                 : flow::AppSpec::named(std::string(kind.name));
    if (kind.launch == Launch::Page) surface.url = "https://shop.test/";
    if (kind.launch == Launch::Connection) surface.connection = "/R/ERP/G/DEV";
    if (kind.launch == Launch::Attach) surface.window = flow::WindowSpec::titled("Scanner");
    flow::FlowSpec spec;
    spec.apps["s"] = surface;
    // The recorder works from the spec, while the replay sees only the header entry made from the
    // same surface. A field lost in surface_app_info shows up as a difference between the two
    // results.
    auto recorded = recorder::surface_targets(spec, secrets);
    auto replayed = replay_surface_targets({{"s", recorder::surface_app_info(surface)}}, secrets);
    // With no recorded target there is nothing to compare, so the replay must fail as well and the
    // loop goes on to the next kind.
    if (!recorded.ok()) {
      EXPECT_FALSE(replayed.ok()) << kind.name;
      continue;
    }
    ASSERT_TRUE(replayed.ok()) << kind.name << ": " << replayed.error();
    EXPECT_EQ(*replayed, *recorded) << kind.name;
  }
}

TEST(SurfaceLauncher, RefusalsBecomeDriverErrorsAtActivation) {
  const driver::RunContext context;
  SurfaceKinds kinds;
  kinds["erp"] = SurfaceKind{"sap", std::nullopt};
  kinds["api"] = SurfaceKind{"api", std::nullopt};
  // The flag changes the wording for an unknown surface: "is not in the header" for a replay, "is
  // not declared" for a recording. Building a launcher over a refused kind succeeds, and the
  // refusal comes when it is called.
  auto replay_launcher = surface_launcher(flow::FlowSpec{}, kinds, true, context);
  auto record_launcher = surface_launcher(flow::FlowSpec{}, kinds, false, context);

  auto sap = replay_launcher("erp");
  ASSERT_FALSE(sap.ok());
  EXPECT_EQ(sap.error().text(), "UIA query failed: " + std::string(kSapRefusal));
  EXPECT_EQ(replay_launcher("nope").error().text(), "UIA query failed: surface 'nope' is not in the header");
  EXPECT_EQ(record_launcher("nope").error().text(), "UIA query failed: surface 'nope' is not declared");
  EXPECT_TRUE(replay_launcher("api").ok());
}

// A web surface whose browser cannot start fails as a browser, not with
// the desktop query text.
TEST(SurfaceLauncher, AWebSurfaceWhoseBrowserCannotStartIsABrowserFailure) {
  driver::RunContext context;
  context.browser.private_browser = true;
  context.browser.chrome = "/nonexistent/chromium";
  SurfaceKinds kinds;
  kinds["shop"] = SurfaceKind{"web", std::nullopt};
  for (bool for_replay : {false, true}) {
    auto made = surface_launcher(flow::FlowSpec{}, kinds, for_replay, context)("shop");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind, driver::DriverError::Kind::Browser) << made.error().text();
    // rfind with position 0 tests for a prefix only, which leaves the end of the message, with the
    // cause of the failed start, open.
    EXPECT_EQ(made.error().text().rfind("browser driver failed: web adapter: launching browser: ", 0), 0u)
        << made.error().text();
  }
}

TEST(SurfaceLauncher, ARegistryOverASapSurfaceIsBuiltButRefusesItsActivation) {
  const driver::RunContext context;
  trace::Header header;
  header.app = app("multi");
  header.apps["erp"] = app("sap");
  // Building the registry does not ask for the surface's driver, so a header with a surface that
  // cannot run is still accepted. The refusal waits for activate_surface.
  auto registry = replay_driver(header, flow::FlowSpec{}, context);
  ASSERT_TRUE(registry.ok()) << registry.error();
  auto activated = (*registry)->activate_surface("erp", {});
  ASSERT_FALSE(activated.ok());
  EXPECT_EQ(activated.error().text(), "UIA query failed: " + std::string(kSapRefusal));
}

TEST(StageSurfaceBrowser, OnlyABlockWithSettingsIsStaged) {
  trace::SecretSet secrets;
  // The test and the driver share this script, so what the driver was given can be read back from
  // staged_browser.
  auto script = std::make_shared<test_support::Script>();
  test_support::ScriptedDriver d(script);
  EXPECT_TRUE(stage_surface_browser(d, std::nullopt, secrets).ok());
  // A block with every field at its default counts as no block: the call succeeds and the driver
  // is never told.
  EXPECT_TRUE(stage_surface_browser(d, trace::BrowserSetup{}, secrets).ok());
  EXPECT_FALSE(script->staged_browser.has_value());

  EnvSaver env;
  env.set("VS_DS_DOWNLOADS", "/tmp/dl");
  trace::BrowserSetup downloads_only;
  downloads_only.downloads_dir = "${VS_DS_DOWNLOADS}/orders";
  ASSERT_TRUE(stage_surface_browser(d, downloads_only, secrets).ok());
  ASSERT_TRUE(script->staged_browser.has_value());
  EXPECT_EQ(script->staged_browser->downloads_dir, "/tmp/dl/orders");

  env.unset("VS_DS_DOWNLOADS");
  // The same block worked a moment ago, so references are resolved anew on each call and not
  // remembered. The failure arrives as a driver error, hence its prefix.
  auto missing = stage_surface_browser(d, downloads_only, secrets);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "UIA query failed: secret ${VS_DS_DOWNLOADS} is not set in the environment");
}

}  // namespace
}  // namespace vs::commands
