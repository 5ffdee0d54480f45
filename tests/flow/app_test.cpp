// The `app:`, `window:`, `login:` and `session:` values on both YAML roads
// (straight from the text, and from the generic value of an expanded spec),
// their compact JSON forms, and their operations.
#include "flow/app.h"

#include <gtest/gtest.h>

#include <string>

#include "base/env.h"
#include "codec/codec.h"
#include "codec/yaml.h"
#include "support/record_roads.h"
#include "trace/leak_scan.h"

namespace {

using namespace vs::flow;
namespace codec = vs::codec;
namespace yaml = vs::yaml;

using vs::test::from_text;
using vs::test::from_value;

// Composes the text and reads it on the text road, where a bare scalar may still be taken as its
// written text. It is meant for inputs that must be valid, as a refusal fails the test.
template <class T>
T read_ok(std::string_view text) {
  auto c = yaml::compose(text);
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns T.
  EXPECT_TRUE(c.ok()) << text;
  auto r = codec::read<T>(*c, codec::Road::yaml_text());
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().msg);
  // After a refused read the caller gets a default-built T and goes on, so T needs a default
  // constructor and later checks may fail as a consequence of this one.
  return r.ok() ? std::move(r).value() : T{};
}

struct AppCase {
  std::string yaml;
  std::string text_road;   // straight from the text
  std::string value_road;  // from the generic value; "same" when equal
  // gtest finds this function by argument-dependent lookup and then prints a row as its YAML and
  // not as raw bytes.
  [[maybe_unused]] friend void PrintTo(const AppCase& c, std::ostream* os) { *os << c.yaml; }
};

// Runs each text down both roads against its own expectation. They can differ because a generic
// value has already given its scalars types and no longer knows their positions.
template <class T>
void check_both(const std::vector<AppCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(from_text<T>(c.yaml), c.text_road) << "text road: " << c.yaml;
    // `same` cannot be mistaken for a result, since the results in these tables begin with `= `,
    // `! ` or `value `. It stands for the text road's expectation, whether that is a value or a
    // refusal.
    EXPECT_EQ(from_value<T>(c.yaml), c.value_road == "same" ? c.text_road : c.value_road)
        << "value road: " << c.yaml;
  }
}

// A value with several forms is refused as a whole when no form fits, so these messages carry
// neither a reason nor a position, and both roads give the same text.
const std::string kNoApp = "! data did not match any variant of untagged enum AppSpecSource";
const std::string kNoWindow = "! data did not match any variant of untagged enum WindowSpec";
const std::string kNoSession = "! data did not match any variant of untagged enum SessionRef";

TEST(AppSpecYaml, NameAndLaunchForms) {
  // `fiori` is turned into `web` while reading, so the written form no longer shows it. The launch
  // mapping ignores the unknown key `extra` and is written with the command first, whatever the
  // input order. A `window_title` of bare 5 is refused even on the text road, unlike the login
  // texts below.
  check_both<AppSpec>({
      {"web", "= \"web\"", "same"},
      // The launchpad runs in the browser; only the exact lower-case name.
      {"fiori", "= \"web\"", "same"},
      {"Fiori", "= \"Fiori\"", "same"},
      {"'fiori '", "= \"fiori \"", "same"},
      // Quoted, the characters are a name; bare, a number is no name.
      {"'5'", "= \"5\"", "same"},
      {"5", kNoApp, "same"},
      {"true", kNoApp, "same"},
      {"~", kNoApp, "same"},
      {"", kNoApp, "same"},
      {"[web]", kNoApp, "same"},
      {"{command: calc.exe}", kNoApp, "same"},
      {"{command: calc.exe, window_title: 5}", kNoApp, "same"},
      {"{command: calc.exe, window_title: Calculator, extra: 1}",
       "= {\"command\":\"calc.exe\",\"window_title\":\"Calculator\"}", "same"},
      {"{window_title: Calculator, command: calc.exe}",
       "= {\"command\":\"calc.exe\",\"window_title\":\"Calculator\"}", "same"},
  });
}

TEST(AppSpec, KindAndGiven) {
  const AppSpec launch = read_ok<AppSpec>("{command: calc.exe, window_title: Calculator}");
  EXPECT_TRUE(launch.is_launch());
  EXPECT_EQ(launch.kind(), "windows");
  EXPECT_TRUE(launch.given());

  EXPECT_EQ(read_ok<AppSpec>("fiori"), AppSpec::named("web"));
  EXPECT_TRUE(read_ok<AppSpec>("fiori").is("web"));

  // A default-built value stands for a missing `app:`. Its kind is the empty string, which is also
  // what messages print for such a flow.
  const AppSpec none;  // a flow without `app:`
  EXPECT_EQ(none.kind(), "");
  EXPECT_FALSE(none.given());
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(read_ok<AppSpec>("''").empty());
}

TEST(AppSpec, JsonFormReadsBackToTheSameValue) {
  for (const char* text : {"web", "'5'", "agent", "{command: 'a b', window_title: \"T: x\"}"}) {
    // JSON is read back by the YAML reader, so the written form has to keep its quotes. The name
    // `'5'` must come out as `"5"`; as a bare 5 it would be refused, as in the table above.
    const AppSpec a = read_ok<AppSpec>(text);
    EXPECT_EQ(read_ok<AppSpec>(codec::to_json(a)), a) << text;
  }
}

TEST(WindowSpecYaml, TitleAndMappingForms) {
  // The numbers sit just past the ranges: 4294967296 is 2^32, one too many for an unsigned 32-bit
  // size, and 2147483648 is 2^31, one too many for a signed 32-bit position. A null title is
  // dropped while a width of 0 is kept. A repeated key already fails while the generic value is
  // built, before any window form is tried, hence the different message on that road.
  check_both<WindowSpec>({
      {"Calculator", "= \"Calculator\"", "same"},
      {"{width: 800, height: 600}", "= {\"width\":800,\"height\":600}", "same"},
      {"{y: 2, x: -10, title: Main}", "= {\"title\":\"Main\",\"x\":-10,\"y\":2}", "same"},
      {"{}", "= {}", "same"},
      {"{title: ~, width: 0}", "= {\"width\":0}", "same"},
      // Any refusal is the untagged one, without the specific reason.
      {"{widht: 800}", kNoWindow, "same"},
      {"{width: -1}", kNoWindow, "same"},
      {"{height: 4294967296}", kNoWindow, "same"},
      {"{x: 2147483648}", kNoWindow, "same"},
      {"{width: '800'}", kNoWindow, "same"},
      {"{title: 5}", kNoWindow, "same"},
      {"{width: 1, width: 2}", kNoWindow, "value duplicate entry with key \"width\" at line 1 column 1"},
      {"5", kNoWindow, "same"},
      {"[a]", kNoWindow, "same"},
  });
}

TEST(WindowSpec, ConfigOfEitherForm) {
  const WindowConfig t = read_ok<WindowSpec>("Calculator").config();
  EXPECT_EQ(t.title, "Calculator");
  // This tests presence, not value: a width of 0 would count as given.
  EXPECT_FALSE(t.width || t.height || t.x || t.y);

  const WindowConfig m = read_ok<WindowSpec>("{width: 800, height: 600, x: -1, y: 0}").config();
  // The members are in the order title, width, height, x, y. The negative x and the zero y must
  // both survive.
  EXPECT_EQ(m, (WindowConfig{std::nullopt, 800u, 600u, -1, 0}));
}

TEST(LoginSpecYaml, Fields) {
  // `100` becomes an integer in a generic value and is refused there, but `001` stays a string and
  // passes on both roads. Refusals from the value road have no line and column. Unlike the launch
  // mapping, a login refuses unknown keys such as `pin`.
  check_both<LoginSpec>({
      {"{user: u, password: '${PW}'}", "= {\"user\":\"u\",\"password\":\"${PW}\"}", "same"},
      {"{user: u, password: p, client: ~, language: EN}",
       "= {\"user\":\"u\",\"password\":\"p\",\"language\":\"EN\"}", "same"},
      // Straight from the text a bare scalar is its text as written; from a
      // generic value only strings are texts.
      {"{user: u, password: p, client: 100}", "= {\"user\":\"u\",\"password\":\"p\",\"client\":\"100\"}",
       "! invalid type: integer `100`, expected a string"},
      {"{user: u, password: p, client: 001}", "= {\"user\":\"u\",\"password\":\"p\",\"client\":\"001\"}",
       "same"},
      {"{user: true, password: p}", "= {\"user\":\"true\",\"password\":\"p\"}",
       "! invalid type: boolean `true`, expected a string"},
      {"{user: u}", "! missing field `password` at line 1 column 1", "! missing field `password`"},
      {"{password: p}", "! missing field `user` at line 1 column 1", "! missing field `user`"},
      {"{user: u, password: p, pin: 1}",
       "! unknown field `pin`, expected one of `user`, `password`, `client`, `language` at line 1 "
       "column 24",
       "! unknown field `pin`, expected one of `user`, `password`, `client`, `language`"},
      {"{user: a, user: b, password: c}", "! duplicate field `user` at line 1 column 11",
       "value duplicate entry with key \"user\" at line 1 column 1"},
  });
}

TEST(LoginSpec, ResolvedReplacesReferencesInOrder) {
  ASSERT_TRUE(vs::env_set("VS_LOGIN_TEST_USER", "alice").ok());
  ASSERT_TRUE(vs::env_set("VS_LOGIN_TEST_PW", "s3cret-pw").ok());
  // The two names are cleared first, so the failures below do not depend on the environment the
  // tests are started in.
  ASSERT_TRUE(vs::env_unset("VS_LOGIN_TEST_UNSET_A").ok());
  ASSERT_TRUE(vs::env_unset("VS_LOGIN_TEST_UNSET_B").ok());

  const LoginSpec spec{"${VS_LOGIN_TEST_USER}", "${VS_LOGIN_TEST_PW}", "100", std::nullopt};
  vs::trace::SecretSet secrets;
  // Returns a resolved copy and also adds the password's real value to `secrets`, so that set has
  // to outlive the call. `100` has no reference and comes back as it was.
  auto r = spec.resolved(secrets);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (LoginSpec{"alice", "s3cret-pw", "100", std::nullopt}));
  EXPECT_TRUE(secrets.contains("s3cret-pw"));
  EXPECT_EQ(spec.user, "${VS_LOGIN_TEST_USER}");  // the spec's own login is untouched

  // Both unset: the user's reference is the one reported.
  const LoginSpec bad{"${VS_LOGIN_TEST_UNSET_A}", "${VS_LOGIN_TEST_UNSET_B}", {}, {}};
  auto e = bad.resolved(secrets);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "secret ${VS_LOGIN_TEST_UNSET_A} is not set in the environment");

  // The user and password are plain texts here, so the failure can come only from the language,
  // the last field. That shows the optional fields are resolved too.
  const LoginSpec late{"u", "p", std::nullopt, "${VS_LOGIN_TEST_UNSET_B}"};
  ASSERT_FALSE(late.resolved(secrets).ok());
  // `name` is the bare variable name, without the `${}` that the displayed message puts around it.
  EXPECT_EQ(late.resolved(secrets).error().name, "VS_LOGIN_TEST_UNSET_B");
}

TEST(SessionRefYaml, IdentityAndInlineForms) {
  // A plain string is an identity's name and a mapping is an inline setup. The mapping ignores
  // unknown keys, as the launch form does, and writes `local_storage` in key order.
  check_both<SessionRef>({
      {"admin", "= \"admin\"", "same"},
      {"{}", "= {}", "same"},
      {"{cookies: [{name: sid, value: '${SID}'}], other: ignored}",
       "= {\"cookies\":[{\"name\":\"sid\",\"value\":\"${SID}\"}]}", "same"},
      {"{local_storage: {b: '2', a: '1'}}", "= {\"local_storage\":{\"a\":\"1\",\"b\":\"2\"}}", "same"},
      {"5", kNoSession, "same"},
      {"true", kNoSession, "same"},
      {"[admin]", kNoSession, "same"},
  });
  EXPECT_EQ(*read_ok<SessionRef>("admin").identity_name(), "admin");
  // An empty mapping is a setup with nothing in it, which is not the same as having no session.
  EXPECT_EQ(*read_ok<SessionRef>("{}").setup(), vs::trace::SessionSetup{});
}

// Absent and null are the same for the optional blocks of a spec.
TEST(OptionalRecords, NullIsAbsent) {
  // The empty text counts as null as well. It is the optional wrapper that accepts these: a bare
  // `AppSpec` refuses `~` and the empty text in its own table.
  for (const char* text : {"~", "null", ""}) {
    EXPECT_EQ(from_text<std::optional<WindowSpec>>(text), "= null") << text;
    EXPECT_EQ(from_text<std::optional<LoginSpec>>(text), "= null") << text;
    EXPECT_EQ(from_text<std::optional<SessionRef>>(text), "= null") << text;
  }
}

}  // namespace
