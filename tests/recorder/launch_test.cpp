// What a recording launches, and how the header describes its surfaces.

#include "recorder/launch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "evidence/baselines.h"
#include "support/scoped_env.h"
#include "support/scripted_driver.h"
#include "support/temp_dir.h"

namespace vs::recorder {
namespace {

// A parse failure is recorded with a non-fatal check and an empty spec is handed back, because a
// helper that returns a value cannot use an ASSERT macro. The test then goes on and fails again on
// its own comparison.
flow::FlowSpec spec(const std::string& yaml) {
  auto s = flow::FlowSpec::parse(yaml);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return s.ok() ? *s : flow::FlowSpec{};
}

// "target | title", or the error's text.
std::string launched(const std::string& yaml) {
  // The yaml passed in is only the head of a flow and must end in a newline, since the steps
  // section is glued straight onto it. Every call starts with an empty secret set, so no row
  // depends on an earlier one.
  trace::SecretSet secrets;
  auto t = launch_target(spec(yaml + "steps:\n  - Press Enter\n"), secrets);
  return t.ok() ? t->target + " | " + t->window_title : "! " + t.error().display();
}

TEST(Launch, TargetsByAppKind) {
  test::ScopedEnv host("VS_LAUNCH_HOST", "https://h.test");
  test::TempDir dir;
  const std::string page = dir.path() + "/page.html";
  // The file has to exist before its path is made canonical, because std::filesystem::canonical
  // throws for a missing path. The canonical form is what the launch target reports, so a
  // temporary directory reached through a symlink still compares equal.
  std::FILE* f = std::fopen(page.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::string real = std::filesystem::canonical(page).string();
  struct Case {
    std::string yaml;
    std::string expected;
  };
  const Case cases[] = {
      {"name: f\napp: web\nurl: ${VS_LAUNCH_HOST}/a\n", "https://h.test/a | "},
      {"name: f\napp: web\n", "about:blank | "},
      {"name: f\napp: web\nurl: " + page + "\n", "file://" + real + " | "},
      // A host and port without "://" reads as a file path, and a file that
      // cannot be opened is a message, not a trace-writing error.
      {"name: f\napp: web\nurl: localhost:8080\n",
       "! cannot open url file localhost:8080: No such file or directory (os error 2)"},
      {"name: f\napp: web\nurl: ${VS_LAUNCH_UNSET_VAR}/a\n", "! secret ${VS_LAUNCH_UNSET_VAR} is not set in the environment"},
      {"name: f\napp: api\n", " | "},
      {"name: f\napp: calc\n", "calc.exe | Calculator"},
      {"name: f\napp: {command: '  ', window_title: ' '}\n",
       "! unknown app 'app.command is empty: name the program to launch' (supports: calc, notepad, web, sap, vision, "
       "api)"},
      {"name: f\napp: paint\n", "! unknown app 'paint' (supports: calc, notepad, web, sap, vision, api)"},
  };
  for (const Case& c : cases) EXPECT_EQ(launched(c.yaml), c.expected) << c.yaml;
}

TEST(Launch, SurfacesNeedTheirOwnAddressAndDescribeThemselves) {
  trace::SecretSet secrets;
  // The loader refuses such a flow; a flow built otherwise is refused here.
  flow::FlowSpec multi;
  multi.name = "m";
  multi.apps["shop"].app = flow::AppSpec::named("web");
  multi.apps["svc"].app = flow::AppSpec::named("api");
  auto missing = surface_targets(multi, secrets);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), RecordError::Kind::WebNeedsUrl);

  flow::SurfaceSpec api;
  api.app = flow::AppSpec::named("api");
  EXPECT_EQ(surface_app_info(api).adapter, trace::Adapter::Uia);
  flow::SurfaceSpec sap;
  sap.app = flow::AppSpec::named("sap");
  // The connection is reported in the url field with its reference left as written, not replaced
  // by the variable's value.
  sap.connection = "${SAP_CONN}";
  EXPECT_EQ(surface_app_info(sap).url, "${SAP_CONN}");
  EXPECT_EQ(surface_app_info(sap).adapter, trace::Adapter::SapCom);
}

TEST(Launch, ABaselineIsWrittenOnlyWhenEveryMaskResolves) {
  test::TempDir dir;
  const std::string trace = dir.path() + "/flow.trace.jsonl";
  auto script = std::make_shared<test_support::Script>();
  test_support::ScriptedDriver driver(script);
  script->screenshots.push_back(driver::RgbaImage(8, 8, 255, 255, 255));
  // The box covers x and y from 0 up to 4 of the 8 by 8 white capture, so pixel (1, 1) lies under
  // the mask and pixel (6, 6) outside it.
  script->add(driver::UiaSelector::by_css("#card")).rects = {driver::Rect{0, 0, 4, 4}};
  script->add(driver::UiaSelector::by_css("#nope"));  // there, but with no box
  const Path folder = evidence::baselines_dir(Path(trace));

  // One mask that resolves does not make up for one that does not: the whole baseline is refused,
  // the error names the mask at fault, and no home.png is left behind.
  auto refused = mint_baseline(driver, trace, "home", {"css:#card", "css:#nope"}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "driver error: UIA query failed: assert_screenshot mask 'css:#nope' does not resolve to an element");
  EXPECT_FALSE(std::filesystem::exists(folder.join(Path("home.png")).str()));

  ASSERT_TRUE(mint_baseline(driver, trace, "home", {"css:#card"}, {}).ok());
  auto saved = evidence::load_baseline(folder, "home");
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The masked corner is painted over; the rest is the capture.
  EXPECT_NE(saved->at(1, 1)[0], 255);
  EXPECT_EQ(saved->at(6, 6)[0], 255);
}

}  // namespace
}  // namespace vs::recorder
