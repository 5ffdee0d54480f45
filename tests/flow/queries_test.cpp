// The questions the command handlers put to a loaded spec: the skip rule,
// plain steps, `session:` identities, the suite's browser block, and the
// declared secrets.
#include "support/fixtures.h"
#include "flow/queries.h"

#include <gtest/gtest.h>

#include <string>

#include "base/env.h"
#include "flow/spec.h"
#include "flow/suite.h"

namespace {

using namespace vs::flow;

// The check is EXPECT and not ASSERT because a fatal assertion returns without a value, which a
// function returning a `FlowSpec` cannot do. After a failure the caller gets an empty flow and
// runs on, so the first message of a failed test is the one to read.
FlowSpec queries_parse_ok(const std::string& text) {
  auto r = FlowSpec::parse(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : FlowSpec{};
}

// `extra` goes between the `url:` line and the steps, so it must be whole top-level lines ending
// in a newline, or empty. A caller that passes its own `steps` must include the `steps:` key.
FlowSpec web(const std::string& extra, const std::string& steps = "steps: [a]\n") {
  return queries_parse_ok("name: q\napp: web\nurl: http://h\n" + extra + steps);
}

TEST(SkipReason, NamesEveryMissingVariableInListOrder) {
  vs::EnvSaver env;
  env.set("VS_Q_EMPTY", "");
  env.unset("VS_Q_UNSET");
  env.set("VS_Q_SET", "x");
  env.set("VS_Q_LATIN", "\xe9t\xe9");  // not UTF-8: counts as unset

  // A variable set to the empty string counts as missing, so it is named along with the unset one,
  // while `VS_Q_SET` is left out.
  EXPECT_EQ(skip_reason(web("skip_unless_env: [VS_Q_EMPTY, VS_Q_SET, VS_Q_UNSET]\n")),
            "required env not set: VS_Q_EMPTY, VS_Q_UNSET");
  // A name listed twice is reported twice: the list is not reduced to distinct names.
  EXPECT_EQ(skip_reason(web("skip_unless_env: [VS_Q_UNSET, VS_Q_UNSET]\n")),
            "required env not set: VS_Q_UNSET, VS_Q_UNSET");
  EXPECT_EQ(skip_reason(web("skip_unless_env: [VS_Q_LATIN]\n")), "required env not set: VS_Q_LATIN");
  // No reason means that the flow runs. That is the answer both when every listed variable is set
  // and when there is no list.
  EXPECT_EQ(skip_reason(web("skip_unless_env: [VS_Q_SET]\n")), std::nullopt);
  EXPECT_EQ(skip_reason(web("")), std::nullopt);
}

// A plain step is a bare text such as `open the page`; `rules:` and `assert:` steps do not count,
// and one plain step among others is enough.
TEST(PlainSteps, WalksRepeatAndWhenBodies) {
  EXPECT_TRUE(has_plain_steps(web("", "steps: [{rules: click Save}, open the page]\n")));
  // The single plain step sits two blocks deep, in a `when` inside a `repeat`, so a walk that
  // stopped after one level would miss it.
  EXPECT_TRUE(has_plain_steps(web("",
                                  "steps:\n"
                                  "  - rules: click Save\n"
                                  "  - repeat:\n"
                                  "      until: done\n"
                                  "      max: 2\n"
                                  "      steps:\n"
                                  "        - when: a banner shows\n"
                                  "          steps: [close the banner]\n")));
  EXPECT_FALSE(has_plain_steps(web("", "steps: [{rules: click Save}, {assert: saved}]\n")));
  // A multi-surface flow answers by what its blocks hold.
  EXPECT_TRUE(has_plain_steps(queries_parse_ok(
      "name: m\napps:\n  web: {app: web, url: 'http://h'}\nsteps:\n  - in: web\n    steps: [click Save]\n")));
  EXPECT_FALSE(
      has_plain_steps(queries_parse_ok("name: m\napps:\n  web: {app: web, url: 'http://h'}\nsteps:\n  - in: web\n    "
                               "steps: [{rules: click Save}]\n")));
}

TEST(Session, DereferencesSuiteIdentities) {
  auto suite = SuiteManifest::load_from_dir(vs::Path(std::string(VS_FIXTURES) + "/suites/full"));
  // Two things are checked before the double dereference below: that the load did not fail, and
  // that the directory held a suite.
  ASSERT_TRUE(suite.ok() && suite->has_value());
  const vs::trace::Identities& ids = (*suite)->identities;

  auto loaded = FlowSpec::load(vs::Path(std::string(VS_FIXTURES) + "/specs/rec_leaks.flow.yaml"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // The flow is moved into a variable that can be changed, since `dereference_session` replaces
  // the name by the setup in place.
  FlowSpec f = std::move(loaded).value();
  ASSERT_EQ(*f.session->identity_name(), "clerk");

  // The identity name is now exchanged for the setup declared under it, equal to the suite's
  // entry, with its `${...}` values still unresolved.
  ASSERT_TRUE(dereference_session(f, &ids).ok());
  ASSERT_NE(f.session->setup(), nullptr);
  EXPECT_EQ(*f.session->setup(), ids.at("clerk"));
  EXPECT_EQ(f.session->setup()->cookies.at(0).value, "${CLERK_SID}");  // resolved only when staged
  const FlowSpec once = f;
  ASSERT_TRUE(dereference_session(f, &ids).ok());  // a second call changes nothing
  EXPECT_EQ(f, once);
}

// Four ways to miss a name: no suite at all (a null pointer), a suite without that name, a suite
// that declares none, and a name differing only in case. The first three have messages of their
// own.
TEST(Session, Failures) {
  FlowSpec f = web("session: admin\n");
  const FlowSpec before = f;

  auto no_suite = dereference_session(f, nullptr);
  ASSERT_FALSE(no_suite.ok());
  EXPECT_EQ(no_suite.error(),
            "`session: admin` names a suite identity, but this flow has no governing suite.yaml to resolve "
            "it against; add a `suite.yaml` with an `identities:` block, or write an inline `session:` "
            "mapping");

  // The names are given as b, a and the message lists them as a, b, so its text does not depend on
  // the order of declaration.
  vs::trace::Identities other{{"b", {}}, {"a", {}}};
  auto undeclared = dereference_session(f, &other);
  ASSERT_FALSE(undeclared.ok());
  EXPECT_EQ(undeclared.error(),
            "`session: admin` names an identity the suite does not declare; declared identities: a, b");

  vs::trace::Identities none;
  EXPECT_EQ(dereference_session(f, &none).error(),
            "`session: admin` names an identity the suite does not declare; declared identities: none "
            "declared");
  // Names are compared exactly.
  vs::trace::Identities upper{{"Admin", {}}};
  EXPECT_FALSE(dereference_session(f, &upper).ok());
  EXPECT_EQ(f, before);  // unchanged on failure

  // An inline mapping needs no suite, so a null pointer is fine here and the flow stays as it was;
  // the same goes for a flow without `session:`.
  FlowSpec inline_session = web("session: {local_storage: {k: v}}\n");
  const FlowSpec inline_before = inline_session;
  EXPECT_TRUE(dereference_session(inline_session, nullptr).ok());
  EXPECT_EQ(inline_session, inline_before);
  FlowSpec no_session = web("");
  EXPECT_TRUE(dereference_session(no_session, nullptr).ok());
}

// The suite's block goes to what drives a browser and has none: a web flow
// or a web surface. An api flow, an api surface and a block of the spec's
// own are left as they are.
TEST(SuiteBrowser, ServesOnlyWhatDrivesABrowser) {
  // The two blocks differ just in `user_agent`, which is enough to tell below whose block a flow
  // ended up with.
  vs::trace::BrowserSetup suite;
  suite.user_agent = "suite";
  vs::trace::BrowserSetup own;
  own.user_agent = "own";
  const std::optional<vs::trace::BrowserSetup> block = suite;

  FlowSpec bare = web("");
  adopt_suite_browser(bare, block);
  EXPECT_EQ(bare.browser, block);
  FlowSpec mine = web("browser: {user_agent: own}\n");
  adopt_suite_browser(mine, block);
  EXPECT_EQ(mine.browser, own);
  FlowSpec none = web("");
  adopt_suite_browser(none, std::nullopt);
  EXPECT_EQ(none.browser, std::nullopt);

  FlowSpec api = queries_parse_ok("name: a\napp: api\nsteps:\n  - assert_api: {request: GET http://h/}\n");
  const FlowSpec api_before = api;
  adopt_suite_browser(api, block);
  // The whole flow is compared, so any change to it would show, not just one in `browser`.
  EXPECT_EQ(api, api_before);

  // With several surfaces the block goes to the surfaces and not to the flow: `a` takes it, `b`
  // keeps its own, `c` is api and stays without, and `multi.browser` stays empty.
  FlowSpec multi = queries_parse_ok(
      "name: m\napps:\n  a: {app: web, url: 'http://h'}\n  b: {app: web, url: 'http://h', browser: {user_agent: own}}\n"
      "  c: {app: api}\nsteps:\n  - in: a\n    steps: [Reload the page]\n");
  adopt_suite_browser(multi, block);
  EXPECT_EQ(multi.browser, std::nullopt);
  EXPECT_EQ(multi.apps.at("a").browser, block);
  EXPECT_EQ(multi.apps.at("b").browser, own);
  EXPECT_EQ(multi.apps.at("c").browser, std::nullopt);
}

TEST(SecretLeaks, TopLevelStepsOnly) {
  auto loaded = FlowSpec::load(vs::Path(std::string(VS_FIXTURES) + "/specs/rec_leaks.flow.yaml"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const FlowSpec& f = *loaded;

  // The selectors of all assertions are joined in order of first appearance without repeats:
  // `${DB_PASSWORD}` stands in both assertions below but once here.
  EXPECT_EQ(secret_leak_selectors(f),
            (std::vector<std::string>{"${CLERK_SID}", "${DB_PASSWORD}", "${API_TOKEN}"}));
  EXPECT_EQ(secret_leak_assertions(f),
            (std::vector<vs::trace::LeakAssertion>{{{"${CLERK_SID}", "${DB_PASSWORD}"}, 2},
                                                   {{"${DB_PASSWORD}", "${API_TOKEN}"}, 5}}));

  const FlowSpec plain = web("");
  EXPECT_TRUE(secret_leak_selectors(plain).empty());
  EXPECT_TRUE(secret_leak_assertions(plain).empty());

  // Selectors are kept as written, blanks and repeats included.
  const FlowSpec spaced = web("", "steps: [{assert_no_secret_leak: [' ${A} ', '${A}', '${A}']}]\n");
  // Texts are compared without trimming, so `' ${A} '` and `'${A}'` are two selectors and only the
  // exact repeat is dropped. The assertion's `declared` list keeps all three.
  EXPECT_EQ(secret_leak_selectors(spaced), (std::vector<std::string>{" ${A} ", "${A}"}));
  EXPECT_EQ(secret_leak_assertions(spaced).at(0).declared,
            (std::vector<std::string>{" ${A} ", "${A}", "${A}"}));
}

}  // namespace
