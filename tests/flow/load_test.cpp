// Loading flow specs: the document's keys on both reading routes, positions
// of reader errors, the JSON form, reading files, and the rules that run
// after the reading, in their order.
#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"
#include "base/fs.h"
#include "codec/json.h"
#include "flow/spec.h"

namespace {

using namespace vs::flow;

// "= <compact JSON>" or "! <error text>".
std::string load_outcome(std::string_view text) {
  // Both outcomes become one string, so a case that expects an error and gets a flow shows the
  // whole JSON in the failure message, and the other way round. The error text is taken whole,
  // with the prefix of its kind, such as `invalid spec: `.
  auto f = FlowSpec::parse(text);
  if (!f.ok()) return "! " + f.error().text();
  return "= " + f->to_json();
}

// One row of a table: `spec` is the YAML text and `out` the exact string `load_outcome` must give
// for it, with its leading `= ` or `! `.
struct LoadCase {
  std::string spec;
  std::string out;
  // GoogleTest finds this friend by argument lookup and prints the YAML on lines of its own.
  // Without it a failing case would be shown as a dump of the object's bytes.
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << "\n" << c.spec; }
};

// The fixture is empty because the tables hold everything. Each INSTANTIATE_TEST_SUITE_P below
// sends its rows through the same TEST_P, so a new group of rules needs just a table with a prefix
// not yet used for this fixture.
class Parse : public ::testing::TestWithParam<LoadCase> {};

// The comparison is on the full string, so a reworded message, a shifted column or a changed key
// order in the JSON fails the case.
TEST_P(Parse, TextToFlowOrError) { EXPECT_EQ(load_outcome(GetParam().spec), GetParam().out); }

// The list is part of the expected text of an unknown-key error, order included. A key added to
// the flow must be added here at the same place, or the `step` case below and the `unknown_key`
// fixture test fail.
const std::string kAllKeys =
    "one of `name`, `app`, `apps`, `url`, `connection`, `login`, `window`, `redact`, `session`, "
    "`skip_unless_env`, `mock`, `browser`, `agent`, `tools`, `mcp`, `strict`, `control`, `steps`, `exports`";

// Columns count from 1. In `name: a: b` the second colon is column 8; in `  clock: {at: x, zone:
// y}` the unknown key starts at column 18. A missing key has no place of its own, so the start of
// its mapping is given: column 5 for a step after `  - `. Nulls depend on the field: `url: ~` is
// absent and a bare `name:` is the empty string, while `skip_unless_env: ~` is an error although
// the bare key is not. In the full case `fiori` is written back as `web`, `status` is filled in as
// 200 and `strict: false` is left out.
INSTANTIATE_TEST_SUITE_P(
    Document, Parse,
    ::testing::Values(
        // The least spec and its JSON form.
        LoadCase{"name: hello\napp: web\nsteps:\n  - hello\n", R"(= {"name":"hello","app":"web","steps":["hello"]})"},
        // Undeclared, repeated and missing keys, with their positions.
        LoadCase{"name: n\napp: web\nstep:\n  - a\n", "! invalid spec: unknown field `step`, expected " + kAllKeys +
                                                      " at line 3 column 1"},
        LoadCase{"name: a\nname: b\napp: web\nsteps: [x]\n", "! invalid spec: duplicate field `name` at line 2 column 1"},
        LoadCase{"app: web\nsteps: [x]\n", "! invalid spec: missing field `name` at line 1 column 1"},
        LoadCase{"name: n\napp: web\n", "! invalid spec: missing field `steps` at line 1 column 1"},
        LoadCase{"- a\n- b\n", "! invalid spec: invalid type: sequence, expected struct FlowSpec at line 1 column 1"},
        LoadCase{"", "! invalid spec: EOF while parsing a value"},
        LoadCase{"# only a comment\n", "! invalid spec: EOF while parsing a value"},
        LoadCase{"name: a\n---\nname: b\n",
             "! invalid spec: expected a single document, found a second one at line 2 column 1"},
        LoadCase{"name: a: b\n", "! invalid spec: mapping values are not allowed in this context at line 1 column 8"},
        // Positions inside the document: the path of keys and list indexes.
        LoadCase{"name: n\napp: web\nsteps:\n  - ok\n  - rules: 5\n",
             "! invalid spec: steps[1]: `rules:` takes a string (the deterministic action text) at line 5 column 5"},
        LoadCase{"name: n\napp: web\nsteps:\n  - {assert_sql: {connection: c}}\n",
             "! invalid spec: steps[0]: in `assert_sql` step: missing field `query` at line 4 column 5"},
        LoadCase{"name: n\napp: web\nsteps:\n  - {a: 1, a: 2}\n",
             "! invalid spec: steps[0]: duplicate entry with key \"a\" at line 4 column 5"},
        LoadCase{"name: n\napp: web\nbrowser:\n  clock: {at: x, zone: y}\nsteps: [a]\n",
             "! invalid spec: browser.clock: unknown field `zone`, expected `at` or `timezone` at line 4 column 18"},
        // Scalars are text as written on the direct route.
        LoadCase{"name: 123\napp: web\nsteps: [a]\n", R"(= {"name":"123","app":"web","steps":["a"]})"},
        LoadCase{"name:\napp: web\nsteps: [a]\n", R"(= {"name":"","app":"web","steps":["a"]})"},
        LoadCase{"name: n\napp: web\nurl: ~\nconnection: null\nsteps: [a]\n", R"(= {"name":"n","app":"web","steps":["a"]})"},
        LoadCase{"name: n\napp: web\nskip_unless_env: ~\nsteps: [a]\n",
             "! invalid spec: skip_unless_env: invalid type: unit value, expected a sequence at line 3 column 18"},
        LoadCase{"name: n\napp: web\nskip_unless_env:\nsteps: [a]\n", R"(= {"name":"n","app":"web","steps":["a"]})"},
        LoadCase{"name: n\napp: web\nsteps:\n", "! spec has no steps"},
        LoadCase{"name: n\napp: web\nsteps: []\n", "! spec has no steps"},
        LoadCase{"name: n\nsteps: []\n", "! spec has no steps"},
        // Every key in its place: the JSON form keeps declaration order,
        // maps in key order, and leaves out what is empty or absent.
        LoadCase{"exports: {B_ID: '${captured.id}', A_ID: x}\nsteps: [a, {assert: b}]\nstrict: false\n"
             "control: {id: orders.create}\nmock: [{url_contains: /api}]\nredact: [{target: {css: '#card'}, mode: "
             "mask}]\nskip_unless_env: [TOKEN]\nsession: admin\nbrowser: {args: [--x]}\nurl: http://shop\n"
             "app: fiori\nname: full\n",
             R"(= {"name":"full","app":"web","url":"http://shop","redact":[{"target":{"css":"#card"},"mode":"mask"}],)"
             R"("session":"admin","skip_unless_env":["TOKEN"],"mock":[{"url_contains":"/api","status":200}],)"
             R"("browser":{"args":["--x"]},"control":{"id":"orders.create"},"steps":["a",{"assert":"b"}],)"
             R"("exports":{"A_ID":"x","B_ID":"${captured.id}"}})"},
        // A repeated key of a map field keeps its last value when read
        // straight from the text.
        LoadCase{"name: n\napp: web\nexports: {A: '1', A: '2'}\nsteps: [a]\n",
             R"(= {"name":"n","app":"web","steps":["a"],"exports":{"A":"2"}})"}));

// The word "foreach" anywhere in a text (a comment, a URL, a step's words)
// changes nothing in how the rest of it reads: scalars are text as written,
// a repeated key of a map field keeps its last value, errors carry their
// path and position.
TEST(ParseWithTheWordForeach, ReadsAsTheSameTextWithout) {
  // The texts cover good and failing input: scalars that look like a number or a boolean, an
  // unknown key, a wrong type, a repeated top-level key, a repeated map key and a null list. Each
  // ends in a newline, which is cut off and put back after the comment, so the word lands on the
  // last line and no earlier line or column moves. The space before `#` is needed, since YAML
  // starts a comment there only after white space.
  for (const std::string spec :
       {"name: 123\napp: web\nsteps: [a]\n", "name: TRUE\napp: web\nurl: http://127.0.0.1:9/page\nsteps: [a]\n",
        "name: n\napp: web\nstep: [a]\n", "name: n\napp: web\nsteps:\n  - rules: 5\n",
        "name: n\nname: m\napp: web\nsteps: [a]\n", "name: n\napp: web\nexports: {A: '1', A: '2'}\nsteps: [a]\n",
        "name: n\napp: web\nskip_unless_env: ~\nsteps: [a]\n", "name: n\napp: web\nsteps: [Check the page]\n"}) {
    // The same lines (the same positions) with the word in a comment.
    const std::string with_word = spec.substr(0, spec.size() - 1) + " # foreach\n";
    // The expected side is the outcome of the same text without the word, not a written string, so
    // this check is about the two being equal; the exact messages are held by the tables of
    // `Parse`.
    EXPECT_EQ(load_outcome(with_word), load_outcome(spec)) << with_word;
  }
  // Here the word is part of the values, so there is no twin text to compare with and the JSON is
  // written out. `TRUE` must stay as written and not turn into a boolean, and the step must stay
  // one plain string.
  EXPECT_EQ(load_outcome("name: TRUE\napp: web\nurl: http://127.0.0.1:9/foreach\nsteps: [Check the foreach loop]\n"),
            R"(= {"name":"TRUE","app":"web","url":"http://127.0.0.1:9/foreach","steps":["Check the foreach loop"]})");
}

// The shape of the window is checked before the surface. `{height: 0}` fails for not being
// positive, not for its missing width, and `{height: 600}` on an api flow fails for the missing
// width before anything is said about api. A bare string such as `Shop` is read as the title. An
// empty `{}` is refused for api but kept for web, where it appears in the JSON as `{}`. Only sizes
// must be positive: `x: -5` passes. A title is accepted for `vision`, while `calc` is told to name
// its window under `app:`.
INSTANTIATE_TEST_SUITE_P(
    WindowRules, Parse,
    ::testing::Values(
        LoadCase{"name: n\napp: web\nwindow: {width: 800}\nsteps: [a]\n",
             "! invalid window: width and height go together: give both or neither"},
        LoadCase{"name: n\napp: web\nwindow: {width: 0, height: 600}\nsteps: [a]\n",
             "! invalid window: width and height must be positive"},
        LoadCase{"name: n\napp: web\nwindow: {width: 800, height: 0}\nsteps: [a]\n",
             "! invalid window: width and height must be positive"},
        LoadCase{"name: n\napp: web\nwindow: {height: 0}\nsteps: [a]\n",
             "! invalid window: width and height must be positive"},
        LoadCase{"name: n\napp: api\nwindow: {height: 600}\nsteps: [a]\n",
             "! invalid window: width and height go together: give both or neither"},
        LoadCase{"name: n\napp: web\nwindow: {x: 1}\nsteps: [a]\n",
             "! invalid window: x and y go together: give both or neither"},
        LoadCase{"name: n\napp: web\nwindow: {x: 1, y: 2}\nsteps: [a]\n",
             "! invalid window: x and y need width and height to be set too"},
        LoadCase{"name: n\napp: api\nwindow: {}\nsteps: [a]\n", "! invalid window: an api flow has no window"},
        LoadCase{"name: n\napp: web\nwindow: {}\nsteps: [a]\n", R"(= {"name":"n","app":"web","window":{},"steps":["a"]})"},
        LoadCase{"name: n\napp: web\nwindow: {width: 800, height: 600}\nsteps: [a]\n",
             "! invalid window: a web flow sizes its page with `browser: viewport`, not `window:`"},
        LoadCase{"name: n\napp: web\nwindow: Shop\nsteps: [a]\n",
             "! invalid window: a web flow has no window title: the flow's `url:` selects the page"},
        LoadCase{"name: n\napp: sap\nwindow: SAP Easy Access\nconnection: c\nsteps: [a]\n",
             "! invalid window: a sap flow attaches by `connection:`, not a window title"},
        LoadCase{"name: n\napp: sap\nwindow: {width: 800, height: 600}\nsteps: [a]\n",
             "! invalid window: window geometry is not implemented for sap"},
        LoadCase{"name: n\napp: calc\nwindow: {title: Calculator}\nsteps: [a]\n",
             "! invalid window: name the window with `app: {command, window_title}`; `window.title` is for vision "
             "flows, which attach to a window they did not launch"},
        LoadCase{"name: n\napp: calc\nwindow: {width: 800, height: 600, x: -5, y: 0}\nsteps: [a]\n",
             R"(= {"name":"n","app":"calc","window":{"width":800,"height":600,"x":-5,"y":0},"steps":["a"]})"},
        LoadCase{"name: n\napp: {command: calc.exe, window_title: Calculator}\nwindow: {width: 8, height: 6}\nsteps: "
             "[a]\n",
             R"(= {"name":"n","app":{"command":"calc.exe","window_title":"Calculator"},"window":{"width":8,"height":6},"steps":["a"]})"},
        LoadCase{"name: n\napp: vision\nwindow: {title: Calculator, width: 8, height: 6}\nsteps: [a]\n",
             R"(= {"name":"n","app":"vision","window":{"title":"Calculator","width":8,"height":6},"steps":["a"]})"}));

// Which surface it is comes before what is missing: the web case has no connection either, yet it
// is told that `login:` is sap config. A user of one blank counts as missing. `client: 001` keeps
// its zeros, as scalars are text. With `apps:` the flow has no kind of its own, which is why that
// message reads `app: ` with nothing after it. In that case surface `erp` also lacks a connection,
// but the login of the flow is reported first; the last case has the surface's login alone.
INSTANTIATE_TEST_SUITE_P(
    LoginRules, Parse,
    ::testing::Values(
        LoadCase{"name: n\napp: sap\nlogin: {user: u, password: '${SAP_PW}'}\nsteps: [a]\n",
             "! invalid login: `login:` needs `connection:` — without one the flow attaches to whatever SAP session "
             "is already open, which may be a different user than the one named here"},
        LoadCase{"name: n\napp: web\nlogin: {user: u, password: p}\nsteps: [a]\n",
             "! invalid login: `login:` means nothing for `app: web` — it is sap config (a web flow starts "
             "authenticated with `session:`)"},
        LoadCase{"name: n\napp: sap\nconnection: c\nlogin: {user: ' ', password: p}\nsteps: [a]\n",
             "! invalid login: `login:` needs both `user:` and `password:` — a half-filled login would stop at "
             "SAP's login screen and time out"},
        LoadCase{"name: n\napp: sap\nconnection: ERP\nlogin: {user: '${U}', password: '${SAP_PW}', client: 001}\n"
             "steps: [a]\n",
             R"(= {"name":"n","app":"sap","connection":"ERP","login":{"user":"${U}","password":"${SAP_PW}","client":"001"},"steps":["a"]})"},
        LoadCase{"name: n\napps:\n  erp: {app: sap, login: {user: u, password: p}}\nlogin: {user: u, password: p}\n"
             "steps:\n  - in: erp\n    steps: [a]\n",
             "! invalid login: `login:` means nothing for `app: ` — it is sap config (a web flow starts "
             "authenticated with `session:`)"},
        LoadCase{"name: n\napps:\n  erp: {app: sap, login: {user: u, password: p}}\nsteps:\n  - in: erp\n    steps: "
             "[a]\n",
             "! invalid login: `login:` on surface `erp` needs `connection:` — without one the flow attaches to "
             "whatever SAP session is already open, which may be a different user than the one named here"}));

// The instant needs a time and an offset, so the plain date `2026-01-15` is refused, and a
// `${VAR}` is refused with its own message. A zone made of blanks counts as empty. A seed alone is
// enough to make the web-only rule apply, without any clock. An `app:` given as a mapping with a
// command is named `windows` in the message.
INSTANTIATE_TEST_SUITE_P(
    ClockRules, Parse,
    ::testing::Values(
        LoadCase{"name: n\napp: web\nbrowser: {clock: {at: '2026-01-15T09:00:00Z', timezone: Europe/Berlin}, random: "
             "{seed: 7}}\nsteps: [a]\n",
             R"(= {"name":"n","app":"web","browser":{"clock":{"at":"2026-01-15T09:00:00Z","timezone":"Europe/Berlin"},"random":{"seed":7}},"steps":["a"]})"},
        LoadCase{"name: n\napp: web\nbrowser: {clock: {at: '${NOW}'}}\nsteps: [a]\n",
             "! invalid clock: `at` is a literal instant, never a `${VAR}`: a pinned clock that varied by "
             "environment would not be deterministic"},
        LoadCase{"name: n\napp: web\nbrowser: {clock: {at: 2026-01-15}}\nsteps: [a]\n",
             "! invalid clock: `2026-01-15` is not an RFC 3339 instant (e.g. `2026-01-15T09:00:00Z`)"},
        LoadCase{"name: n\napp: web\nbrowser: {clock: {at: '2026-01-15T09:00:00Z', timezone: '  '}}\nsteps: [a]\n",
             "! invalid clock: `timezone` is empty; omit it or give an IANA id"},
        LoadCase{"name: n\napp: web\nbrowser: {clock: {at: '2026-01-15T09:00:00Z', timezone: '${TZ}'}}\nsteps: [a]\n",
             "! invalid clock: `timezone` is a literal IANA id, never a `${VAR}`"},
        LoadCase{"name: n\napp: sap\nbrowser: {random: {seed: 1}}\nsteps: [a]\n",
             "! invalid clock: pinning randomness is web-only, but this is `app: sap`"},
        LoadCase{"name: n\napp: {command: c, window_title: t}\nbrowser: {clock: {at: '2026-01-15T09:00:00Z'}}\nsteps: "
             "[a]\n",
             "! invalid clock: clock control is web-only, but this is `app: windows`"}));

// For `control.id` emptiness is judged first and blanks count as empty, so `' '` is reported as
// missing and not as padded. Then comes the outer white space: `' sox.a'` would also break the
// character rule, but the clearer message wins. In the exports a digit may not lead, so `2ND`
// fails while `ORDER_ID_2` passes. An agent flow is refused for having exports before their names
// are looked at, as `bad key` shows. In the JSON `ORDER_ID_2` precedes `_a`, since capitals sort
// before the underscore.
INSTANTIATE_TEST_SUITE_P(
    ControlAndExports, Parse,
    ::testing::Values(
        LoadCase{"name: n\napp: web\ncontrol: {id: sox.orders-2.approve_v1}\nsteps: [a]\n",
             R"(= {"name":"n","app":"web","control":{"id":"sox.orders-2.approve_v1"},"steps":["a"]})"},
        LoadCase{"name: n\napp: web\ncontrol: {id: ' sox.a'}\nsteps: [a]\n",
             "! invalid control: `control.id` ` sox.a` has leading or trailing whitespace"},
        LoadCase{"name: n\napp: web\ncontrol: {id: Sox.a}\nsteps: [a]\n",
             "! invalid control: `control.id` `Sox.a` must be dotted lowercase, matching [a-z0-9._-]+"},
        LoadCase{"name: n\napp: web\ncontrol: {id: ' '}\nsteps: [a]\n",
             "! invalid control: `control.id` is required and must not be empty"},
        LoadCase{"name: n\napp: web\ncontrol: {id: ''}\nsteps: [a]\n",
             "! invalid control: `control.id` is required and must not be empty"},
        LoadCase{"name: n\napp: web\nexports: {ORDER_ID_2: x, _a: y}\nsteps: [a]\n",
             R"(= {"name":"n","app":"web","steps":["a"],"exports":{"ORDER_ID_2":"x","_a":"y"}})"},
        LoadCase{"name: n\napp: web\nexports: {2ND: x}\nsteps: [a]\n",
             "! invalid exports: `2ND` is not a legal environment variable name (must match "
             "[A-Za-z_][A-Za-z0-9_]*)"},
        LoadCase{"name: n\napp: web\nexports: {ORDER-ID: x}\nsteps: [a]\n",
             "! invalid exports: `ORDER-ID` is not a legal environment variable name (must match "
             "[A-Za-z_][A-Za-z0-9_]*)"},
        LoadCase{"name: n\napp: agent\nagent: {command: ./bot}\nexports: {'bad key': x}\nsteps: [{prompt: hi}]\n",
             "! invalid exports: `exports:` resolves from this flow's captures, and an `app: agent` flow has none "
             "— export from the UI or api flow that observes the value"}));

// The text starts with the backtick that closes the quoted step, so each case writes the opening
// backtick and the step and then appends this. The step is quoted without its outer blanks but in
// its own case, as `DRAG row 1 to the top` shows.
const std::string kDragTail =
    "` must be followed by an assertion. A drop's effect is app-defined - there is nothing intrinsic to verify, so a "
    "drag nothing asserts records green whether or not anything moved. Say what the drop did";

// The assertion must be the next step of the same list. In the `repeat` case the drag ends the
// body, and the `assert` after the block does not count for it; in the `when` case the assertion
// stands inside the body and does. The word is matched whole and in either case: `DRAG` is caught,
// `dragging` is not. A `prompt` after the drag is no assertion, while `assert_api` after the
// `rules:` drag passes.
INSTANTIATE_TEST_SUITE_P(
    DragRule, Parse,
    ::testing::Values(
        LoadCase{"name: n\napp: web\nsteps:\n  - drag the card to Done\n  - assert: the card is in Done\n",
             R"(= {"name":"n","app":"web","steps":["drag the card to Done",{"assert":"the card is in Done"}]})"},
        LoadCase{"name: n\napp: web\nsteps:\n  - a\n  - drag the card to Done\n",
             "! invalid drag: `drag the card to Done" + kDragTail},
        LoadCase{"name: n\napp: agent\nagent: {command: ./bot}\nsteps:\n  - '  DRAG row 1 to the top '\n  - prompt: hi\n",
             "! invalid drag: `DRAG row 1 to the top" + kDragTail},
        LoadCase{"name: n\napp: web\nsteps:\n  - rules: drag '#a' to '#b'\n  - assert_api: {request: GET /x}\n",
             R"(= {"name":"n","app":"web","steps":[{"rules":"drag '#a' to '#b'"},{"assert_api":{"request":"GET /x"}}]})"},
        LoadCase{"name: n\napp: web\nsteps:\n  - dragging is fine\n", R"(= {"name":"n","app":"web","steps":["dragging is fine"]})"},
        LoadCase{"name: n\napp: web\nsteps:\n  - repeat: {until: u, max: 2, steps: [a, drag x to y]}\n  - assert: moved\n",
             "! invalid drag: `drag x to y" + kDragTail},
        LoadCase{"name: n\napp: web\nsteps:\n  - when: c\n    steps: [drag x to y, {assert: ok}]\n",
             R"(= {"name":"n","app":"web","steps":[{"when":"c","steps":["drag x to y",{"assert":"ok"}]}]})"}));

// The rules run in their fixed order: the first failure is reported.
INSTANTIATE_TEST_SUITE_P(
    Order, Parse,
    ::testing::Values(
        // No steps before the surface rules.
        LoadCase{"name: n\nsteps: []\n", "! spec has no steps"},
        // Surfaces before the window.
        LoadCase{"name: n\nwindow: {width: 1}\nsteps: [a]\n",
             "! invalid apps: a flow drives a surface: give `app:` (e.g. `app: web`) or, for a multi-surface flow, "
             "`apps:` with `in:` step blocks"},
        // Window before login.
        LoadCase{"name: n\napp: web\nwindow: T\nlogin: {user: u, password: p}\nsteps: [a]\n",
             "! invalid window: a web flow has no window title: the flow's `url:` selects the page"},
        // Login before the agent rules.
        LoadCase{"name: n\napp: web\nlogin: {user: u, password: p}\nstrict: true\nsteps: [a]\n",
             "! invalid login: `login:` means nothing for `app: web` — it is sap config (a web flow starts "
             "authenticated with `session:`)"},
        // Agent before the clock.
        LoadCase{"name: n\napp: sap\nstrict: true\nbrowser: {clock: {at: x}}\nsteps: [a]\n",
             "! invalid agent flow: `strict:` only means something for an `app: agent` flow"},
        // Clock before control, control before exports, exports before drag.
        LoadCase{"name: n\napp: sap\nbrowser: {clock: {at: x}}\ncontrol: {id: X}\nsteps: [a]\n",
             "! invalid clock: clock control is web-only, but this is `app: sap`"},
        LoadCase{"name: n\napp: web\ncontrol: {id: X}\nexports: {1: x}\nsteps: [a]\n",
             "! invalid control: `control.id` `X` must be dotted lowercase, matching [a-z0-9._-]+"},
        LoadCase{"name: n\napp: web\nexports: {1: x}\nsteps: [drag a to b]\n",
             "! invalid exports: `1` is not a legal environment variable name (must match [A-Za-z_][A-Za-z0-9_]*)"}));

TEST(FlowSpecJson, LeastSpecHasOnlyNameAndSteps) {
  // This flow names its surface under `apps:` and gives no `app:` at all, so it shows what the
  // accessors and both JSON forms make of an absent kind.
  auto f = FlowSpec::parse("name: hello\napps:\n  w: {app: web, url: u}\nsteps:\n  - in: w\n    steps: [hello]\n");
  ASSERT_TRUE(f.ok()) << f.error().text();
  // An absent `app:` gives an empty kind, not a default such as `web`. `app_given` states the
  // absence outright, so callers need not read it from the empty string.
  EXPECT_EQ(f->app_kind(), "");
  EXPECT_FALSE(f->app_given());
  EXPECT_FALSE(f->strict);
  // The text form keeps declaration order, here name, apps, steps.
  EXPECT_EQ(f->to_json(),
            R"({"name":"hello","apps":{"w":{"app":"web","url":"u"}},"steps":[{"in":"w","steps":["hello"]}]})");
  // The value form holds the same data with its keys sorted, so `apps` comes before `name`. Code
  // that compares the two as strings would see a difference where there is none in content.
  EXPECT_EQ(vs::json::write(f->to_value()),
            R"({"apps":{"w":{"app":"web","url":"u"}},"name":"hello","steps":[{"in":"w","steps":["hello"]}]})");
}

// The JSON form is spec input again and reads back into an equal flow.
TEST(FlowSpecJson, ReadsBackEqual) {
  // The text mixes the kinds of value that could be lost on the way: nested maps and lists, a
  // boolean in a mock body, the number in `equals: 3`, `${...}` texts that must stay unresolved,
  // and steps inside `repeat` and `when`.
  const char* text =
      "name: round trip\napp: web\nurl: http://shop\nsession: {cookies: [{name: sid, value: '${SID}'}]}\n"
      "skip_unless_env: [SID]\nmock: [{url_contains: /api, body: {ok: true}}]\n"
      "browser: {viewport: {width: 800, height: 600}, clock: {at: '2026-01-15T09:00:00Z'}}\n"
      "control: {id: shop.checkout, title: Checkout}\nexports: {ORDER: '${captured.order}'}\n"
      "steps:\n  - Open the cart\n  - repeat: {until: empty, max: 3, steps: [{rules: click x}]}\n"
      "  - when: a banner shows\n    steps: [Close it]\n  - assert_no_secret_leak: ['${SID}', '${B}']\n"
      "  - assert_api: {request: GET /o, equals: 3, capture: {order: id}}\n";
  auto f = FlowSpec::parse(text);
  ASSERT_TRUE(f.ok()) << f.error().text();
  // The JSON text goes through the same `parse` as YAML, whose flow style takes JSON objects and
  // lists. On failure the message also prints the JSON, since the position in the error refers to
  // that text and not to `text`.
  auto back = FlowSpec::parse(f->to_json());
  ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << f->to_json();
  // Comparing the flows and not their texts means that a field `to_json` drops or alters shows up
  // here, even when the shortened JSON still parses.
  EXPECT_EQ(*back, *f);
  // The second trip uses the form with sorted keys, so it also shows that the reader does not
  // depend on the order of the keys.
  auto from_value = FlowSpec::parse(vs::json::write(f->to_value()));
  ASSERT_TRUE(from_value.ok()) << from_value.error().text();
  EXPECT_EQ(*from_value, *f);
}

// A step text that a comment cut short is said, with its line and the quoting
// that keeps it whole; comments elsewhere, quoted texts and a `#` inside a
// word are not. The spec loads either way.
TEST(FlowSpecWarnings, AStepTextCutByACommentIsSaid) {
  const std::string head = "name: n\napp: web\nurl: http://shop  # staging\nsteps:\n";
  // The fixed middle of each message. A case puts the kept text and the cut part before it and the
  // suggested quoting after it.
  const std::string cut = "` begins, which YAML reads as a comment; quote the whole text to keep it: ";
  // `steps` is appended to `head`, and `said` lists the expected warnings in document order; an
  // empty list means that the text must bring none.
  struct Case {
    std::string steps;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"  - assert: page shows Issue #1 created.\n",
       {"line 5: the step text `page shows Issue` ends where `#1 created." + cut + "'page shows Issue #1 created.'"}},
      {"  # a comment on its own line\n  - Type order   #42 into the \"Search\" field \n",
       {"line 6: the step text `Type order` ends where `#42 into the \"Search\" field" + cut +
        "'Type order   #42 into the \"Search\" field'"}},
      // Characters of more than one byte before the comment.
      {"  - Type café über #5 into the note\n",
       {"line 5: the step text `Type café über` ends where `#5 into the note" + cut +
        "'Type café über #5 into the note'"}},
      {"  - Click \"Bob's\" #2\n", {"line 5: the step text `Click \"Bob's\"` ends where `#2" + cut +
                                      "\"Click \\\"Bob's\\\" #2\""}},
      {"  - when: a banner #3 shows\n    steps:\n      - rules: click #4\n      - Close it\n",
       {"line 5: the step text `a banner` ends where `#3 shows" + cut + "'a banner #3 shows'",
        "line 7: the step text `click` ends where `#4" + cut + "'click #4'"}},
      {"  - assert: 'page shows Issue #1 created.'\n  - Click \"C#\"\n  - Open the cart\n", {}},
  };
  for (const Case& c : cases) {
    // A new list for each case, so warnings of an earlier case cannot count for a later one.
    std::vector<SpecWarning> warnings;
    auto f = FlowSpec::parse(head + c.steps, warnings);
    // A cut text is still a valid step, so the parse must succeed even when there are warnings;
    // they come back through the second argument and not as an error.
    ASSERT_TRUE(f.ok()) << c.steps << f.error().text();
    std::vector<std::string> said;
    for (const SpecWarning& w : warnings) said.push_back(w.display());
    // The whole lists are compared, so an extra warning or a changed order fails as well as a
    // missing one.
    EXPECT_EQ(said, c.said) << c.steps;
  }
}

// Each kind of error puts its own prefix before the detail it is given. Most prefixes repeat the
// name of the factory, but `agent` says `invalid agent flow` and `yaml` says `invalid spec`;
// `no_steps` takes no detail.
TEST(FlowSpecErrors, DisplayTexts) {
  EXPECT_EQ(SpecError::no_steps().text(), "spec has no steps");
  // The two arguments stay apart, path first and then the reason, so the reason can be the
  // system's text unchanged.
  EXPECT_EQ(SpecError::read("a.flow.yaml", "No such file or directory (os error 2)").text(),
            "cannot read spec a.flow.yaml: No such file or directory (os error 2)");
  EXPECT_EQ(SpecError::foreach("x").text(), "invalid foreach: x");
  EXPECT_EQ(SpecError::apps("x").text(), "invalid apps: x");
  EXPECT_EQ(SpecError::agent("x").text(), "invalid agent flow: x");
  EXPECT_EQ(SpecError::login("x").text(), "invalid login: x");
  EXPECT_EQ(SpecError::exports("x").text(), "invalid exports: x");
  EXPECT_EQ(SpecError::drag("x").text(), "invalid drag: x");
  EXPECT_EQ(SpecError::control("x").text(), "invalid control: x");
  EXPECT_EQ(SpecError::window("x").text(), "invalid window: x");
  EXPECT_EQ(SpecError::clock("x").text(), "invalid clock: x");
  EXPECT_EQ(SpecError::yaml("x").text(), "invalid spec: x");
}

// The slash at the end matters twice: file names are appended directly, and `UnreadableFiles`
// loads the directory itself and expects the slash in the message.
const std::string kSpecs = std::string(VS_FIXTURES) + "/specs/";

TEST(FlowSpecLoad, Fixtures) {
  auto checkout = FlowSpec::load(kSpecs + "checkout.flow.yaml");
  ASSERT_TRUE(checkout.ok()) << checkout.error().text();
  EXPECT_EQ(checkout->name, "checkout");
  EXPECT_EQ(checkout->app_kind(), "web");
  // This must stop the test on a mismatch, because the next line indexes the list without a check
  // of its own.
  ASSERT_EQ(checkout->steps.size(), 6u);
  // A structured step has an intent too: the sql step gives one line made of the word `sql`, the
  // connection and the query.
  EXPECT_EQ(checkout->steps[2].intent(), "sql erp: select status from orders where id = 1");

  auto typo = FlowSpec::load(kSpecs + "unknown_key.flow.yaml");
  ASSERT_FALSE(typo.ok());
  // An error found in a file's text reads the same as one from `parse`: the path is not added,
  // unlike in the read errors of the next test.
  EXPECT_EQ(typo.error().text(), "invalid spec: unknown field `step`, expected " + kAllKeys + " at line 4 column 1");
  // The kind lets callers tell a bad text from an unreadable file without matching on the message.
  EXPECT_EQ(typo.error().kind, SpecError::Kind::Yaml);
}

TEST(FlowSpecLoad, UnreadableFiles) {
  auto missing = FlowSpec::load("no/such/dir/x.flow.yaml");
  ASSERT_FALSE(missing.ok());
  // The reasons carry the system's error number, 2 for a missing file and 21 for a directory, as
  // Linux has them. The path is shown as it was given, relative here.
  EXPECT_EQ(missing.error().text(), "cannot read spec no/such/dir/x.flow.yaml: No such file or directory (os error 2)");

  auto dir = FlowSpec::load(kSpecs);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "cannot read spec " + kSpecs + ": Is a directory (os error 21)");

  auto latin1 = FlowSpec::load(kSpecs + "latin1.flow.yaml");
  ASSERT_FALSE(latin1.ok());
  // Bytes that are not UTF-8 are a failure to read, so the message has the path and the `cannot
  // read spec` prefix and no line or column.
  EXPECT_EQ(latin1.error().text(),
            "cannot read spec " + kSpecs + "latin1.flow.yaml: stream did not contain valid UTF-8");

  // A path that is not UTF-8 shows with replacement characters.
  auto odd = FlowSpec::load(std::string("/nonexistent/\xff.flow.yaml"));
  // The single byte `\xff` is shown as the three bytes EF BF BD, the UTF-8 form of U+FFFD, so the
  // message stays valid UTF-8 whatever the path holds.
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text(),
            "cannot read spec /nonexistent/\xEF\xBF\xBD.flow.yaml: No such file or directory (os error 2)");
}

}  // namespace

namespace {

// Nesting deeper than the reader's limit is refused, on both routes, rather
// than recursing without bound.
TEST(FlowSpecLoad, NestingLimit) {
  // 200 lists, one inside the other and all closed again, so the text is well formed and depth is
  // the one thing to refuse.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (std::string head : {"", "# foreach\n"}) {
    auto f = vs::flow::FlowSpec::parse(head + "name: n\napp: web\nsteps: " + deep + "\n");
    ASSERT_FALSE(f.ok());
    // `rfind` with position 0 tests for a prefix. What follows it is not compared, and the second
    // head moves the rest of the text down by one line.
    EXPECT_EQ(f.error().text().rfind("invalid spec: recursion limit exceeded", 0), 0u) << f.error().text();
  }
}

}  // namespace
