// Multi-surface flows: the `apps:` entries, the rules on `app:` against
// `apps:`, on each surface and on `in:` blocks, and the single-surface flow
// one surface runs.
#include "flow/apps.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/codec.h"
#include "codec/yaml.h"
#include "flow/spec.h"

namespace {

using namespace vs::flow;

// Reduces a parse to one string, so a table can hold accepted and refused flows side by side.
std::string apps_outcome(const std::string& text) {
  auto r = FlowSpec::parse(text);
  return r.ok() ? "ok" : r.error().text();
}

FlowSpec apps_parse_ok(const std::string& text) {
  auto r = FlowSpec::parse(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().text());
  // On failure the test is marked and an empty flow is returned. A caller that indexes into the
  // result has to check its size first or rely on a text known to parse.
  return r.ok() ? std::move(r).value() : FlowSpec{};
}

// A multi-surface flow: the `apps:` block (indented entries) and the steps.
std::string multi(const std::string& apps, const std::string& steps, const std::string& extra = "") {
  return "name: m\n" + extra + "apps:\n" + apps + "steps:\n" + steps;
}

// `web` is written before `api`, while messages list the declared surfaces as `api, web`. The
// order comes from the names and not from the text.
const std::string kWebApi =
    "  web: {app: web, url: 'http://h'}\n"
    "  api: {app: api}\n";
// An API surface takes only assert_api and assert_sql steps, so this block needs a real request
// where the web block can use a plain sentence.
const std::string kApiBlock = "  - in: api\n    steps:\n      - assert_api: {request: GET http://h/x}\n";
const std::string kWebBlock = "  - in: web\n    steps:\n      - click Save\n";

struct AppsCase {
  std::string spec, out;
};

// Compares complete messages, so each row fixes the rule that is reported as well as the fact of
// the refusal.
void check_apps(const std::vector<AppsCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(apps_outcome(c.spec), c.out) << c.spec;
}

// The prefix tells which set of rules refused the flow. These two cover the surface rules and the
// agent rules; rows refused by the login rules or by the reader spell out their own prefix.
const std::string A = "invalid apps: ";
const std::string G = "invalid agent flow: ";

TEST(Surfaces, AppVersusApps) {
  // An `in:` block in a single-surface flow is found even inside a `when` body. An empty `app: ''`
  // counts as not given on both sides: alone it is refused like a missing key, and together with
  // `apps:` it does not break the rule that the two exclude each other.
  check_apps({
      {multi(kWebApi, kWebBlock + kApiBlock), "ok"},
      {"name: s\napp: web\nurl: http://h\nsteps:\n  - a\n  - when: a dialog shows\n    steps:\n"
       "      - in: web\n        steps: [x]\n",
       A + "`in: web` needs `apps:` — a single-surface flow's steps all run on its one `app:` and take "
           "no blocks"},
      {"name: s\napp: web\nurl: http://h\nsteps: [a, b]\n", "ok"},
      {"name: s\napp: web\nurl: http://h\napps:\n" + kWebApi + "steps:\n" + kWebBlock,
       A + "`app:` and `apps:` are mutually exclusive: a single-surface flow names its one app, a "
           "multi-surface flow declares them all under `apps:`"},
      {"name: s\nsteps: [a]\n", A + "a flow drives a surface: give `app:` (e.g. `app: web`) or, for a "
                                    "multi-surface flow, `apps:` with `in:` step blocks"},
      {"name: s\napp: ''\nsteps: [a]\n", A + "a flow drives a surface: give `app:` (e.g. `app: web`) or, "
                                             "for a multi-surface flow, `apps:` with `in:` step blocks"},
      // An empty app name together with `apps:` is a multi-surface flow.
      {"name: s\napp: ''\napps:\n" + kWebApi + "steps:\n" + kWebBlock, "ok"},
  });
}

TEST(Surfaces, Names) {
  for (const char* good : {"web", "w", "erp-2", "api_v1"}) {
    const std::string apps = "  " + std::string(good) + ": {app: api}\n";
    // The surface is an API one, so the step has to be an assert_sql; a plain sentence would be
    // refused and hide the verdict on the name.
    const std::string steps =
        "  - in: " + std::string(good) + "\n    steps: [{assert_sql: {connection: c, query: q}}]\n";
    EXPECT_EQ(apps_outcome(multi(apps, steps)), "ok") << good;
  }
  // These cover an upper-case letter, a leading digit, a dot, a letter outside a-z and the empty
  // name.
  for (const char* bad : {"Web", "1web", "web.1", "wéb", "''"}) {
    const std::string apps = "  " + std::string(bad) + ": {app: api}\n";
    // The message prints the decoded name, so the YAML `''` has to be expected as nothing between
    // the backticks.
    std::string shown = bad == std::string("''") ? "" : bad;
    // The steps refer to `api`, which is not declared in these flows. The name rule is still the
    // one reported, so it comes before the check on `in:` blocks.
    EXPECT_EQ(apps_outcome(multi(apps, kApiBlock)),
              A + "surface name `" + shown +
                  "` must match [a-z][a-z0-9_-]* — it will name the surface in traces and failure output")
        << bad;
  }
  // The first bad name in byte order is reported.
  EXPECT_EQ(apps_outcome(multi("  b.x: {app: api}\n  A: {app: api}\n", kApiBlock)),
            A + "surface name `A` must match [a-z][a-z0-9_-]* — it will name the surface in traces and "
                "failure output");
}

TEST(Surfaces, Entries) {
  const std::string api = "  api: {app: api}\n";
  // Presence decides, not content: an empty `browser: {}` on a sap surface is refused, and a
  // window of 0 by 0 counts as a full size. Width and height must come as a pair, and x and y need
  // both each other and that size. A vision surface needs the title in either window form, while
  // sap refuses a title. For the unknown `surface` key, column 36 is where the key starts; for the
  // missing `app`, column 8 is the opening brace of the entry.
  check_apps({
      {multi("  x: {app: ''}\n", "  - in: x\n    steps: [a]\n"), A + "surface `x` names no app"},
      {multi("  x: {app: api, window: {width: 1, height: 1}}\n", "  - in: x\n    steps: [a]\n"),
       A + "surface `x` has no window"},
      {multi("  w: {app: web}\n", kWebBlock), A + "web surface `w` needs `url:`"},
      // fiori is read as web: it needs a url and may carry a browser block.
      {multi("  web: {app: fiori, url: 'http://h', browser: {args: [--lang=de]}}\n", kWebBlock), "ok"},
      {multi("  d: {app: {command: calc.exe, window_title: Calc}, url: 'http://h'}\n",
             "  - in: d\n    steps: [a]\n"),
       A + "`url:` on surface `d` means nothing for `app: windows` — it is web surface config"},
      {multi("  web: {app: web, url: 'http://h', connection: c}\n", kWebBlock),
       A + "`connection:` on surface `web` means nothing for `app: web` — it is sap surface config"},
      {multi("  erp: {app: sap, browser: {}}\n", "  - in: erp\n    steps: [a]\n"),
       A + "`browser:` on surface `erp` means nothing for `app: sap` — it is web surface config"},
      {multi("  v: {app: vision, window: Calculator}\n", "  - in: v\n    steps: [a]\n"), "ok"},
      {multi("  v: {app: vision, window: {title: Calculator, width: 1, height: 2}}\n",
             "  - in: v\n    steps: [a]\n"),
       "ok"},
      {multi("  v: {app: vision}\n", "  - in: v\n    steps: [a]\n"),
       A + "vision surface `v` needs `window: {title: …}` — pixels mode attaches to a window it never "
           "launched"},
      {multi("  v: {app: vision, window: {width: 1, height: 2}}\n", "  - in: v\n    steps: [a]\n"),
       A + "vision surface `v` needs `window: {title: …}` — pixels mode attaches to a window it never "
           "launched"},
      {multi("  web: {app: web, url: 'http://h', window: {width: 800, height: 600}}\n", kWebBlock),
       A + "`window:` on surface `web` means nothing for `app: web` — a page is sized with `browser: "
           "viewport`"},
      {multi("  erp: {app: sap, window: {width: 800, height: 600}}\n", "  - in: erp\n    steps: [a]\n"),
       "ok"},
      {multi("  erp: {app: sap, window: {width: 0, height: 0}}\n", "  - in: erp\n    steps: [a]\n"), "ok"},
      {multi("  erp: {app: sap, window: Main}\n", "  - in: erp\n    steps: [a]\n"),
       A + "`window.title` on surface `erp` is the vision ATTACH selector; a launched app's window is "
           "named by `app.window_title`"},
      {multi("  erp: {app: sap, window: {width: 800}}\n", "  - in: erp\n    steps: [a]\n"),
       A + "surface `erp`: `width` and `height` go together"},
      {multi("  erp: {app: sap, window: {width: 800, height: 600, x: 10}}\n",
             "  - in: erp\n    steps: [a]\n"),
       A + "surface `erp`: `x` and `y` go together and need a size"},
      {multi("  erp: {app: sap, window: {x: 1, y: 1}}\n", "  - in: erp\n    steps: [a]\n"),
       A + "surface `erp`: `x` and `y` go together and need a size"},
      // A login passes the surface rules and meets the per-surface login rule.
      {multi("  web: {app: web, url: 'http://h', login: {user: u, password: p}}\n", kWebBlock),
       "invalid login: `login:` on surface `web` means nothing for `app: web` — it is sap config (a web "
       "flow starts authenticated with `session:`)"},
      // Agent keys on a surface are judged by the agent rules.
      {multi("  web: {app: web, url: 'http://h', agent: {command: x}}\n", kWebBlock),
       G + "`agent:` belongs to an `app: agent` flow, but this is `app: web`"},
      {multi("  bot: {app: agent}\n" + api, "  - in: bot\n    steps: [{prompt: hi}]\n"),
       G + "an `app: agent` flow needs an `agent:` block naming the command to run or a url: to drive"},
      {multi("  web: {app: web, url: 'http://h', surface: x}\n", kWebBlock),
       "invalid spec: apps.web: unknown field `surface`, expected one of `app`, `url`, `connection`, "
       "`login`, `browser`, `window`, `agent`, `tools`, `mcp`, `strict` at line 3 column 36"},
      {multi("  web: {url: 'http://h'}\n", kWebBlock),
       "invalid spec: apps.web: missing field `app` at line 3 column 8"},
  });
}

// Several rules could refuse these blocks, and the prefixes show which one answers. An agent
// surface with an empty block gets the agent rule about nothing to do, whereas an empty web block
// gets `has no steps`.
TEST(Surfaces, Blocks) {
  const std::string bot = "  bot: {app: agent, agent: {command: ./agent}}\n";
  // An interactive conversation satisfies the agent rule, which is why the refusal in that row
  // comes from the surface rules instead. `assert_tool_call` on an API surface is answered by the
  // agent rules, but a plain click by the surface's own limit. Names are compared exactly, so
  // `Web` does not find `web`. A block nested in another is found even inside a `repeat`, yet
  // within an API block it is refused merely as a step that surface does not accept. A `repeat`
  // cannot stand at the top level even when its body is an `in:` block.
  check_apps({
      {multi(kWebApi, "  - click Save\n"),
       A + "in a multi-surface flow every step lives inside an `in:` block; `click Save` sits at the top "
           "level (out-of-band asserts run fine inside a block)"},
      {multi(kWebApi, "  - repeat: {until: done, max: 3, steps: [{in: web, steps: [a]}]}\n"),
       A + "in a multi-surface flow every step lives inside an `in:` block; `repeat until done (max 3)` "
           "sits at the top level (out-of-band asserts run fine inside a block)"},
      {multi(kWebApi, "  - in: erp\n    steps: [a]\n"),
       A + "`in: erp` names no declared surface (declared: api, web)"},
      {multi(kWebApi, "  - in: Web\n    steps: [a]\n"),
       A + "`in: Web` names no declared surface (declared: api, web)"},
      {multi(bot, "  - in: bot\n    steps: [{prompt: hi}, {assert: answered}, assert_no_egress]\n"), "ok"},
      {multi(bot, "  - in: bot\n    steps: [{assert: answered}]\n"),
       G + "an `app: agent` flow has no `prompt:` or `conversation:` step, so the agent is never given "
           "anything to do"},
      {multi(bot, "  - in: bot\n    steps: []\n"),
       G + "an `app: agent` flow has no `prompt:` or `conversation:` step, so the agent is never given "
           "anything to do"},
      {multi(bot, "  - in: bot\n    steps: [{conversation: interactive}]\n"),
       A + "Agent surface bot accepts prompts, scripted conversations and agent assertions"},
      {multi(bot, "  - in: bot\n    steps: [{prompt: hi}, click Save]\n"),
       A + "Agent surface bot accepts prompts, scripted conversations and agent assertions"},
      {multi(kWebApi, "  - in: api\n    steps: [{assert_tool_call: lookup}]\n"),
       G + "`assert_tool_call` is an agent step, but this is `app: api`"},
      {multi(kWebApi, "  - in: api\n    steps: [click Save]\n"),
       A + "API surface api accepts assert_api and assert_sql steps"},
      {multi(kWebApi, "  - in: web\n    steps: []\n"), A + "`in: web` has no steps"},
      {multi(kWebApi, "  - in: web\n    steps:\n"), A + "`in: web` has no steps"},
      {multi(kWebApi,
             "  - in: api\n    steps:\n      - assert_sql: {connection: c, query: q}\n      - in: web\n"
             "        steps: [a]\n"),
       A + "API surface api accepts assert_api and assert_sql steps"},
      {multi(kWebApi,
             "  - in: web\n    steps:\n      - repeat:\n          until: done\n          max: 2\n"
             "          steps:\n            - in: api\n              steps: [a]\n"),
       A + "`in: api` cannot nest inside `in: web` — one surface is active at a time, and a switch inside "
           "a block would interleave input"},
  });
}

TEST(Surfaces, TopLevelKeys) {
  // `w` and `d` are the fixed start and end that most of these messages share, so the rows spell
  // out just the advice between them.
  const std::string w = "on a multi-surface flow, ";
  const std::string d = " (docs/multi-surface.md)";
  const std::string steps = kWebBlock;
  // With both `url:` and `mock:` at the top, `url:` is the one reported. An empty `window: {}` or
  // `browser: {}` is refused as well, since the key is present. `skip_unless_env`, `control` and
  // `exports` describe the whole flow and may stay at the top. The login message has nothing after
  // `app:` because a multi-surface flow has an empty kind of its own.
  check_apps({
      {multi(kWebApi, steps, "url: http://h\nmock: [{url_contains: x}]\n"),
       A + w + "`url:` moves into the web surface's entry" + d},
      {multi(kWebApi, steps, "connection: c\n"),
       A + w + "`connection:` moves into the sap surface's entry" + d},
      {multi(kWebApi, steps, "window: {}\n"), A + w + "`window:` moves into the surface's entry" + d},
      {multi(kWebApi, steps, "browser: {}\n"), A + w + "`browser:` moves into the web surface's entry" + d},
      {multi(kWebApi, steps, "session: admin\n"),
       A + w + "per-surface `session:` config has not shipped yet" + d},
      {multi(kWebApi, steps, "mock: [{url_contains: x}]\n"),
       A + w + "per-surface `mock:` rules have not shipped yet" + d},
      {multi(kWebApi, steps, "strict: true\n"),
       A + "`agent:`, `tools:`, `mcp:` and `strict:` belong to an `app: agent` flow — put them inside its "
           "`apps:` entry"},
      {multi(kWebApi, steps, "skip_unless_env: [X]\ncontrol: {id: a.b}\nexports: {X: y}\n"), "ok"},
      // A top-level login meets the flow's own login rule with the empty kind.
      {multi(kWebApi, steps, "login: {user: u, password: p}\n"),
       "invalid login: `login:` means nothing for `app: ` — it is sap config (a web flow starts "
       "authenticated with `session:`)"},
  });
}

TEST(Surfaces, RepeatedSurfaceNameKeepsTheLaterEntry) {
  // The first entry is an API surface and the second a web one. The parse already depends on the
  // second winning, because the click in the web block would be refused on an API surface.
  // Repeated surface names are thus treated differently from repeated fields of a record, which
  // are an error.
  const FlowSpec f = apps_parse_ok(multi("  web: {app: api}\n  web: {app: web, url: 'http://h'}\n", kWebBlock));
  ASSERT_EQ(f.apps.size(), 1u);
  EXPECT_TRUE(f.apps.at("web").app.is("web"));
  // The same when the text mentions foreach.
  const FlowSpec g = apps_parse_ok("# no foreach here\n" +
                              multi("  web: {app: api}\n  web: {app: web, url: 'http://h'}\n", kWebBlock));
  // A generic value refuses repeated keys, as the window and login tables show, so this guards
  // against the word in the comment turning the flow into an error.
  ASSERT_EQ(g.apps.size(), 1u);
  EXPECT_TRUE(g.apps.at("web").app.is("web"));
}

TEST(Surfaces, JsonForm) {
  // The input is chosen to differ from its written form: `fiori` reads as web, `web` comes before
  // `bot`, and one `strict` is false while the other is true.
  const FlowSpec f =
      apps_parse_ok(multi("  web: {app: fiori, url: 'http://h', strict: false}\n"
                     "  bot: {app: agent, agent: {command: ./a}, tools: [{name: t}], strict: true}\n",
                     kWebBlock + "  - in: bot\n    steps: [{prompt: hi}]\n"));
  // `strict: false` is left out, the surfaces are in name order, and the absent tool result is
  // written as null.
  EXPECT_EQ(
      vs::codec::to_json(f.apps),
      "{\"bot\":{\"app\":\"agent\",\"agent\":{\"command\":\"./a\"},\"tools\":[{\"name\":\"t\",\"result\":"
      "null}],\"strict\":true},\"web\":{\"app\":\"web\",\"url\":\"http://h\"}}");
}

TEST(SurfaceFlow, BuildsTheSingleSurfaceFlow) {
  // Sets flow-wide keys beside the two entries, so the checks below can tell what is carried over
  // from the flow, what comes from the surface and what is dropped.
  const FlowSpec f = apps_parse_ok(
      "name: m\nskip_unless_env: [TOKEN]\ncontrol: {id: ops.login}\nexports: {ORDER: '${captured.id}'}\n"
      "apps:\n"
      "  erp: {app: sap, connection: PRD, login: {user: u, password: '${PW}'}}\n"
      "  web: {app: web, url: 'http://h', browser: {user_agent: ua}}\n"
      "steps:\n" +
      kWebBlock + "  - in: erp\n    steps: [a]\n");

  // The steps are the caller's and not those of the flow's `erp` block, which holds the single
  // step `a`. A caller can therefore run any part of a surface's work with that surface's
  // settings.
  auto one = surface_flow(f, "erp", {FlowStep::plain("x"), FlowStep::rules("y")});
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->app.is("sap"));
  EXPECT_TRUE(one->apps.empty());
  // The exports are left behind with the surfaces, while the name, the environment condition and
  // the control go along.
  EXPECT_TRUE(one->exports.empty());
  // The connection has moved from the `erp` entry to the top level, where a single-surface flow
  // keeps it.
  EXPECT_EQ(one->connection, "PRD");
  EXPECT_FALSE(one->url);
  EXPECT_FALSE(one->browser);  // the surface's own (absent) value replaces the flow's
  EXPECT_EQ(one->name, "m");
  EXPECT_EQ(one->skip_unless_env, std::vector<std::string>{"TOKEN"});
  ASSERT_TRUE(one->control);
  EXPECT_EQ(one->control->id, "ops.login");
  EXPECT_EQ(one->steps, (std::vector<FlowStep>{FlowStep::plain("x"), FlowStep::rules("y")}));

  // Written as JSON and read back, the single-surface flow is the same flow.
  auto back = FlowSpec::parse(one->to_json());
  // The built flow has to pass the same parse as a hand-written one, so no leftover of `apps:` or
  // of an `in:` block may remain in it. Its login travels in the JSON as well, with the `${PW}`
  // reference.
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, *one);

  // An undeclared name is an ordinary error with the same prefix as the parse rules. The empty
  // step list plays no part in it.
  auto missing = surface_flow(f, "crm", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "invalid apps: Unknown surface crm");
}

TEST(FindInBlock, SearchesRepeatAndWhenBodies) {
  const FlowSpec f = apps_parse_ok(multi(kWebApi, kWebBlock));
  // For a step that is itself an `in:` block the result is that block's surface.
  EXPECT_EQ(find_in_block(f.steps[0]), "web");
  // Only the kind of step counts: a plain sentence that happens to read `in: web` is no block.
  EXPECT_EQ(find_in_block(FlowStep::plain("in: web")), std::nullopt);
  // The block sits two levels down, in a `when` inside a `repeat` and behind a plain step. The
  // search must go through both bodies and must not stop at the first step that has no block.
  RepeatSpec r{"done", 2, {FlowStep::plain("a"), FlowStep(WhenSpec{"x", {FlowStep(InBlock{"api", {}})}})}};
  EXPECT_EQ(find_in_block(FlowStep(r)), "api");
  // The body of an `in:` block itself is not searched.
  EXPECT_EQ(find_in_block(FlowStep(InBlock{"web", {FlowStep(InBlock{"api", {}})}})), "web");
}

}  // namespace
