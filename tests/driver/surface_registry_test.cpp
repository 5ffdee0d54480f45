// The multi-surface registry over scripted surface drivers.
#include "driver/surface_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/env.h"
#include "driver/op_calls.h"
#include "support/scripted_driver.h"

namespace vs::driver {
namespace {

using test_support::Script;
using test_support::ScriptedDriver;

// The forwarding test below compares this text as a whole, prefixed with "error: ", so the
// wording, the dash and the backticks must match the registry's message exactly.
const char* const kNoSurface =
    "UIA query failed: no surface is active \u2014 a multi-surface run activates one per `in:` "
    "block";

// A registry whose launcher makes scripted drivers, one script per surface,
// and counts its calls. `refuse` lists surfaces the launcher fails for.
struct Fixture {
  // Keyed by surface name and filled on demand by script(). Reading a name here that nobody asked
  // for inserts a null pointer, so a test that prepares a surface before its activation goes
  // through script() instead.
  std::map<std::string, std::shared_ptr<Script>> scripts;
  std::map<std::string, int> launcher_calls;
  std::set<std::string> refuse;
  // The run's set the registry resolves launch targets into.
  std::shared_ptr<trace::SecretSet> secrets = std::make_shared<trace::SecretSet>();
  // Declared last, so it is destroyed first, while the maps its launcher callback reaches through
  // `this` still exist.
  std::unique_ptr<SurfaceRegistry> registry;

  // The launcher captures `this`, so a Fixture must stay at the address where it was constructed.
  // Moving or copying one would leave the callback pointing at the old object.
  explicit Fixture(std::vector<std::pair<std::string, AppTarget>> surfaces) {
    registry = std::make_unique<SurfaceRegistry>(
        std::move(surfaces), [this](std::string_view name) -> DriverResult<BoxedDriver> {
          const std::string n(name);
          // Counted before the refusal check, so a refused start counts as a launcher call too.
          ++launcher_calls[n];
          if (refuse.count(n)) return err(DriverError::browser("cannot start " + n));
          return BoxedDriver(std::make_unique<ScriptedDriver>(script(n)));
        },
        secrets);
  }

  // The script a surface's next driver answers from.
  std::shared_ptr<Script> script(const std::string& name) {
    // operator[] inserts a null pointer for a new name, which the next line replaces. Later calls
    // return the same object, so expectations set before activation reach the driver, and a second
    // driver for the same surface shares the first one's script and log.
    auto& s = scripts[name];
    if (!s) s = std::make_shared<Script>();
    return s;
  }
};

// Returns a temporary, which is built directly in the caller's variable, so the `this` held by the
// launcher stays valid. Returning a named local would not guarantee that.
Fixture web_and_api() {
  return Fixture({{"web", {"https://shop.test/", "Shop"}}, {"api", {"api", ""}}});
}

TEST(SurfaceRegistry, LaunchesAtEveryActivationButCreatesOnce) {
  Fixture f = web_and_api();
  ASSERT_TRUE(f.registry->activate("web", {}).ok());
  // The second activation goes through the driver operation rather than activate(). Both must
  // launch again on the one driver, hence two equal launches but a single launcher call.
  ASSERT_TRUE(f.registry->activate_surface("web", {}).ok());
  EXPECT_EQ(f.launcher_calls["web"], 1);
  EXPECT_EQ(f.scripts["web"]->launches,
            (std::vector<AppTarget>{{"https://shop.test/", "Shop"}, {"https://shop.test/", "Shop"}}));
  EXPECT_EQ(f.scripts["web"]->log.front(), "launch(https://shop.test/, Shop, 15s)");
  EXPECT_EQ(f.registry->active_name(), "web");
}

TEST(SurfaceRegistry, UndeclaredSurfaceNamesTheDeclaredOnesInByteOrder) {
  Fixture f = web_and_api();
  auto r = f.registry->activate("crm", {});
  ASSERT_FALSE(r.ok());
  // Declared as web, then api, but listed as api, web: the message sorts the names instead of
  // keeping declaration order.
  EXPECT_EQ(r.error().text(), "UIA query failed: surface 'crm' is not declared (declared: api, web)");
  EXPECT_EQ(f.registry->declared_names(), (std::vector<std::string>{"api", "web"}));
  EXPECT_FALSE(f.registry->active_opt());
}

TEST(SurfaceRegistry, LastDeclarationOfANameWins) {
  Fixture f({{"web", {"https://old.test/", ""}}, {"web", {"https://new.test/", "New"}}});
  ASSERT_TRUE(f.registry->activate("web", {}).ok());
  EXPECT_EQ(f.scripts["web"]->launches, (std::vector<AppTarget>{{"https://new.test/", "New"}}));
}

TEST(SurfaceRegistry, FailedActivationKeepsThePreviousSurfaceActive) {
  Fixture f = web_and_api();
  f.refuse.insert("api");
  // Set before activation; the launcher later hands this same script to the driver.
  f.script("web")->url = "https://shop.test/cart";
  ASSERT_TRUE(f.registry->activate("web", {}).ok());

  auto r = f.registry->activate("api", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "browser driver failed: cannot start api");  // passes through
  EXPECT_EQ(f.registry->active_name(), "web");
  // Checks more than the stored name: the call is still forwarded to web's driver after api failed
  // to start.
  EXPECT_EQ(f.registry->current_url().value(), "https://shop.test/cart");
}

TEST(SurfaceRegistry, FailedLaunchKeepsTheCreatedDriver) {
  Fixture f = web_and_api();
  // The injected failure hits one launch only, so the second activation below succeeds without
  // further setup.
  f.script("web")->fail_next("launch", DriverError::transport_fault("gone"));
  auto r = f.registry->activate("web", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "driver transport fault: gone");
  EXPECT_FALSE(f.registry->active_opt());
  ASSERT_TRUE(f.registry->activate("web", {}).ok());
  // Still one call: the retry launched the driver kept from the failed attempt. A launcher
  // failure, by contrast, leaves no driver to keep.
  EXPECT_EQ(f.launcher_calls["web"], 1);
}

TEST(SurfaceRegistry, LaunchTargetIsResolvedAnewWithTheCapturesOfTheMoment) {
  EnvSaver env;
  env.set("VS_REGISTRY_TEST_HOST", "erp.test");
  // Mixes both placeholder kinds, and uses a capture in the URL as well as in the title, so both
  // fields of the target have to be resolved.
  Fixture f({{"erp", {"https://${VS_REGISTRY_TEST_HOST}/orders/${captured.order}", "Order ${captured.order}"}}});

  auto early = f.registry->activate("erp", {});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(),
            "UIA query failed: capture 'order' was never remembered (no captures in scope)");
  EXPECT_EQ(f.launcher_calls["erp"], 1);  // the driver was created and stays

  ASSERT_TRUE(f.registry->activate("erp", {{"order", "42"}}).ok());
  ASSERT_TRUE(f.registry->activate("erp", {{"order", "43"}}).ok());
  EXPECT_EQ(f.scripts["erp"]->launches,
            (std::vector<AppTarget>{{"https://erp.test/orders/42", "Order 42"},
                                    {"https://erp.test/orders/43", "Order 43"}}));
  EXPECT_EQ(f.launcher_calls["erp"], 1);
  // The resolved host joined the run's set given to the registry.
  EXPECT_TRUE(f.secrets->contains("erp.test"));
}

TEST(SurfaceRegistry, LaunchTemplateErrors) {
  // The resolver is called here without a registry, so the test supplies its own set.
  trace::SecretSet secrets;
  EnvSaver env;
  env.unset("VS_REGISTRY_TEST_UNSET");
  const std::pair<const char*, const char*> cases[] = {
      {"https://${VS_REGISTRY_TEST_UNSET}/",
       "UIA query failed: secret ${VS_REGISTRY_TEST_UNSET} is not set in the environment"},
      // A capture error is reported ahead of a missing secret.
      {"${VS_REGISTRY_TEST_UNSET}/${captured.id}",
       "UIA query failed: capture 'id' was never remembered (in scope: order)"},
  };
  for (const auto& [tmpl, text] : cases) {
    // Only `order` is in scope. The first template needs no capture and fails on the variable; the
    // second lacks both the variable and `id`, and must report `id`.
    auto r = SurfaceRegistry::resolve_launch_template(tmpl, {{"order", "1"}}, secrets);
    ASSERT_FALSE(r.ok()) << tmpl;
    EXPECT_EQ(r.error().text(), text);
  }
  // A captured value is inserted verbatim, never expanded again.
  EXPECT_EQ(SurfaceRegistry::resolve_launch_template("/${captured.q}", {{"q", "${HOME}"}}, secrets).value(),
            "/${HOME}");
}

TEST(SurfaceRegistry, SurfaceCredentialsAreStagedOnCreation) {
  Fixture f = web_and_api();
  ASSERT_TRUE(f.registry->stage_surface_credentials("web", {"ann", "pw1", std::nullopt, std::nullopt}).ok());
  // Staging again before creation replaces the earlier values entirely, so ann never reaches the
  // driver.
  ASSERT_TRUE(f.registry->stage_surface_credentials("web", {"bob", "pw2", "100", "EN"}).ok());
  ASSERT_TRUE(f.registry->activate("web", {}).ok());
  EXPECT_EQ(f.scripts["web"]->staged_credentials, (LoginCredentials{"bob", "pw2", "100", "EN"}));
  // The order matters: credentials have to be in the driver before its first launch.
  EXPECT_EQ(f.scripts["web"]->log[0], "stage_credentials(bob)");
  EXPECT_EQ(f.scripts["web"]->log[1].substr(0, 7), "launch(");

  // Once the driver exists, credentials can no longer be staged for that surface. The undeclared
  // case below has a shorter message than activate() gives, without the list of declared names.
  EXPECT_EQ(f.registry->stage_surface_credentials("web", {"c", "p"}).error().text(),
            "UIA query failed: surface 'web' has already launched");
  EXPECT_EQ(f.registry->stage_surface_credentials("crm", {"c", "p"}).error().text(),
            "UIA query failed: surface 'crm' is not declared");
}

TEST(SurfaceRegistry, FailedCredentialStagingDropsTheNewDriver) {
  Fixture f = web_and_api();
  ASSERT_TRUE(f.registry->stage_surface_credentials("web", {"ann", "pw"}).ok());
  f.script("web")->fail_next("stage_credentials", DriverError::browser("login form missing"));
  auto r = f.registry->activate("web", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "browser driver failed: login form missing");
  // The launch step must not be reached once staging has failed.
  EXPECT_TRUE(f.scripts["web"]->launches.empty());

  // Still declared and not created: credentials may be replaced, and the
  // next activation calls the launcher again.
  ASSERT_TRUE(f.registry->stage_surface_credentials("web", {"bob", "pw"}).ok());
  ASSERT_TRUE(f.registry->activate("web", {}).ok());
  // Two calls, unlike after a failed launch, where the created driver is kept and the count stays
  // at one.
  EXPECT_EQ(f.launcher_calls["web"], 2);
  EXPECT_EQ(f.scripts["web"]->staged_credentials->user, "bob");
}

TEST(SurfaceRegistry, OwnRefusals) {
  Fixture f = web_and_api();
  // With a surface active, the refusals below cannot be mistaken for the "no surface is active"
  // error.
  ASSERT_TRUE(f.registry->activate("web", {}).ok());
  EXPECT_EQ(f.registry->launch("https://x.test/", "", std::chrono::milliseconds(1)).error().text(),
            "UIA query failed: a surface registry launches per surface, at activation");
  EXPECT_EQ(f.registry->stage_credentials({"u", "p"}).error().text(),
            "UIA query failed: this app does not log in at launch: `user:`/`password:` are for "
            "`app: sap`");
}

// Every operation but the four the registry answers itself.
const std::set<std::string> kOwn = {"activate_surface", "launch", "stage_credentials",
                                    "stage_surface_credentials"};

TEST(SurfaceRegistry, BeforeAnyActivationForwardedOperationsFail) {
  Fixture f = web_and_api();
  for (const auto& op : test::all_op_calls()) {
    if (kOwn.count(op.name)) continue;
    SCOPED_TRACE(op.name);
    // These answer "none" rather than an error when there is no surface to ask.
    if (op.name == "take_fired_dialog" || op.name == "take_unexpected_dialog" || op.name == "connection_lost") {
      EXPECT_EQ(op.call(*f.registry), "none");
    } else if (op.name == "settle_after") {
      EXPECT_EQ(op.call(*f.registry), "settled");
    } else {
      EXPECT_EQ(op.call(*f.registry), std::string("error: ") + kNoSurface);
    }
  }
  // The launcher calls script() for each driver it makes, so an empty map shows that no operation
  // started a surface on its own.
  EXPECT_TRUE(f.scripts.empty());  // nothing was created
}

TEST(SurfaceRegistry, ForwardsEveryOtherOperationToTheActiveSurface) {
  Fixture f = web_and_api();
  // Activating api first leaves two live drivers with web active, so a call sent to the wrong one
  // would show up in api's log.
  ASSERT_TRUE(f.registry->activate("api", {}).ok());
  ASSERT_TRUE(f.registry->activate("web", {}).ok());
  auto& web = *f.scripts["web"];
  auto& api = *f.scripts["api"];
  // Taken after api's own launch was logged; the final check needs this count unchanged.
  const size_t api_calls = api.log.size();
  for (const auto& op : test::all_op_calls()) {
    if (kOwn.count(op.name)) continue;
    SCOPED_TRACE(op.name);
    // Cleared for each operation, so the size check proves exactly one forwarded call, with no
    // extra or missing ones.
    web.log.clear();
    op.call(*f.registry);
    ASSERT_EQ(web.log.size(), 1u);
    // Including the "(" makes the whole name match; otherwise an operation whose name merely
    // starts with this one would pass.
    EXPECT_EQ(web.log[0].substr(0, op.name.size() + 1), op.name + "(");
  }
  EXPECT_EQ(api.log.size(), api_calls);
}

TEST(SurfaceRegistry, ForwardedAnswersAndErrorsPassThroughUnchanged) {
  Fixture f = web_and_api();
  auto web = f.script("web");
  web->add(UiaSelector::by_css("#total"), {.text = "42,00"});
  // Tied to page_title by name, so the launch and the read_text call before it are unaffected.
  web->fail_next("page_title", DriverError::transport_fault("closed"));
  ASSERT_TRUE(f.registry->activate("web", {}).ok());
  EXPECT_EQ(f.registry->read_text(UiaSelector::by_css("#total")).value(), "42,00");
  EXPECT_EQ(f.registry->page_title().error().text(), "driver transport fault: closed");

  web->open_dialog({"confirm", "Leave?"});
  auto d = f.registry->take_unexpected_dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message, "Leave?");
}

}  // namespace
}  // namespace vs::driver
