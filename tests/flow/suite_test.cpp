// The suite manifest: reading `suite.yaml`, its JSON form, finding the
// manifest that governs a spec, the minimum engine version and the
// suite-wide uniqueness of control ids.
#include "support/fixtures.h"
#include "flow/suite.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/fs.h"
#include "flow/spec.h"
#include "support/temp_dir.h"

namespace {

using namespace vs::flow;
using vs::Path;

// "= <JSON form>" or the error's text.
std::string manifest_outcome(std::string_view text) {
  // Unlike the step reader, whose errors are plain strings, the manifest reader returns an error
  // object. Its text() adds the leading `invalid spec: ` or `cannot read spec ` that the expected
  // strings include.
  auto m = SuiteManifest::parse(text);
  return m.ok() ? "= " + m->to_json() : m.error().text();
}

TEST(SuiteManifestYaml, ReadAndJsonForm) {
  struct Case {
    std::string yaml, out;
  };
  // A null field counts as absent, but an empty list does not: `flows: []` stays in the JSON.
  // `stop_on_failure: false` is the default and is left out, and `yes` is text, not a boolean.
  // Positions point at the offending token: `stop_on_failure: ` takes 17 characters, so its value
  // starts at column 18. Unknown keys are refused at the top level and under `browser`, yet `note`
  // inside an identity is dropped silently.
  const std::vector<Case> cases = {
      {"", "= {}"},
      {"# only a comment\n", "= {}"},
      {"min_version: ~\nenv_from:\nflows: ~\n", "= {}"},
      {"flows: []\n", "= {\"flows\":[]}"},
      {"stop_on_failure: false\n", "= {}"},
      {"stop_on_failure: True\n", "= {\"stop_on_failure\":true}"},
      {"stop_on_failure: yes\n",
       "invalid spec: stop_on_failure: invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      // Texts take any scalar as written.
      {"min_version: 1.2.3\nenv: {N: 1, E: , Z: 017, B: true}\n",
       "= {\"min_version\":\"1.2.3\",\"env\":{\"B\":\"true\",\"E\":\"\",\"N\":\"1\",\"Z\":\"017\"}}"},
      // A name repeated inside a map keeps its later value; a repeated key
      // of the manifest itself is refused.
      {"env: {A: '1', A: '2'}\ndepends_on: {x: [a], x: [b]}\nidentities: {u: {}, u: {local_storage: {k: "
       "v}}}\n",
       "= "
       "{\"env\":{\"A\":\"2\"},\"depends_on\":{\"x\":[\"b\"]},\"identities\":{\"u\":{\"local_storage\":{"
       "\"k\":\"v\"}}}}"},
      {"env: {}\nenv: {}\n", "invalid spec: duplicate field `env` at line 2 column 1"},
      {"hooks: {}\n",
       "invalid spec: unknown field `hooks`, expected one of `min_version`, `env`, `env_from`, "
       "`before_each`, "
       "`after_each`, `order`, `flows`, `depends_on`, `stop_on_failure`, `browser`, `identities` at line 1 "
       "column 1"},
      {"browser: {viewport: {width: 800, height: 600}, pointer: fine}\n",
       "invalid spec: browser: unknown field `pointer`, expected one of `viewport`, `user_agent`, `args`, "
       "`clock`, `random`, `downloads_dir` at line 1 column 48"},
      {"identities: {clerk: {cookies: [{name: sid, value: x}], note: ignored}}\n",
       "= {\"identities\":{\"clerk\":{\"cookies\":[{\"name\":\"sid\",\"value\":\"x\"}]}}}"},
      {"- a\n", "invalid spec: invalid type: sequence, expected struct SuiteManifest at line 1 column 1"},
      {"suite\n",
       "invalid spec: invalid type: string \"suite\", expected struct SuiteManifest at line 1 column 1"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed YAML shows which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(manifest_outcome(c.yaml), c.out) << c.yaml;

  // More than one document is refused.
  EXPECT_EQ(manifest_outcome("env: {}\n---\nenv: {}\n").rfind("invalid spec: ", 0), 0u);
}

TEST(SuiteManifestYaml, FullFixtureInDeclarationOrder) {
  // The result has two layers: the outer one tells whether reading worked, the inner optional
  // whether the directory has a manifest at all.
  auto m = SuiteManifest::load_from_dir(Path(std::string(VS_FIXTURES) + "/suites/full"));
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_TRUE(m->has_value());
  // Both layers are unwrapped here. The reference points into `m`, which must stay alive as long
  // as `s` is used.
  const SuiteManifest& s = **m;
  // Keys of the manifest follow its declaration order and map entries are sorted by name, but
  // lists such as `flows` keep the order in which they were written. `${CLERK_SID}` appears
  // unexpanded, so reading a manifest does not replace variables.
  EXPECT_EQ(s.to_json(),
            "{\"min_version\":\"0.23.0\",\"env\":{\"RETRIES\":\"3\",\"SHOP_URL\":\"http://127.0.0.1:8080\"},"
            "\"env_from\":\"./scripts/secrets.sh\",\"before_each\":\"./scripts/seed.sh\","
            "\"after_each\":\"./scripts/reset.sh\",\"order\":[\"login.flow.yaml\"],"
            "\"flows\":[\"login.flow.yaml\",\"cart.flow.yaml\",\"checkout.flow.yaml\"],"
            "\"depends_on\":{\"checkout.flow.yaml\":[\"login.flow.yaml\",\"cart.flow.yaml\"]},"
            "\"stop_on_failure\":true,\"browser\":{\"viewport\":{\"width\":1280,\"height\":800}},"
            "\"identities\":{\"admin\":{\"local_storage\":{\"role\":\"admin\"}},\"clerk\":{\"cookies\":"
            "[{\"name\":\"sid\",\"value\":\"${CLERK_SID}\",\"domain\":\"shop.test\"}]}}}");
  // The JSON form is manifest input again.
  auto again = SuiteManifest::parse(s.to_json());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, s);
}

// A private directory tree for one test, removed afterwards.
class TempTree {
 public:
  // An empty name gives the root itself, without a trailing slash, so that paths built here match
  // those in results and error texts.
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  // GoogleTest allows ASSERT only in functions returning void. A failure leaves just this helper,
  // and the calling test carries on.
  void dir(const std::string& rel) const { ASSERT_TRUE(vs::create_dir_all(path(rel)).ok()) << rel; }
  void file(const std::string& rel, const std::string& text) const {
    ASSERT_TRUE(vs::atomic_write(path(rel), text).ok()) << rel;
  }

 private:
  // Members are initialized in declaration order, and `root_` asks `tmp_` for its path, so `tmp_`
  // has to stay first. Its lifetime also decides how long the tree exists.
  vs::test::TempDir tmp_;
  std::string root_ = tmp_.path();
};

TEST(SuiteDiscovery, LoadFromDir) {
  TempTree t;
  // A directory without a manifest is no error: the result is ok and holds an empty optional.
  auto none = SuiteManifest::load_from_dir(Path(t.path("")));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A directory named `suite.yaml` exists but cannot be read as a file. That must be reported, not
  // treated like a missing manifest.
  t.dir("bad/suite.yaml");
  auto dir = SuiteManifest::load_from_dir(Path(t.path("bad")));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(),
            "cannot read spec " + t.path("bad/suite.yaml") + ": Is a directory (os error 21)");

  t.dir("latin");
  t.dir("typo");
  // In UTF-8 the byte E9 opens a three-byte sequence, but a quote follows it here, so the text is
  // invalid.
  t.file("latin/suite.yaml", "env: {A: \"\xe9\"}\n");
  auto latin = SuiteManifest::load_from_dir(Path(t.path("latin")));
  ASSERT_FALSE(latin.ok());
  EXPECT_EQ(latin.error().text(),
            "cannot read spec " + t.path("latin/suite.yaml") + ": stream did not contain valid UTF-8");

  t.file("typo/suite.yaml", "envv: {}\n");
  auto typo = SuiteManifest::load_from_dir(Path(t.path("typo")));
  ASSERT_FALSE(typo.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test. The list of
  // known fields and the position that follow are left unchecked.
  EXPECT_EQ(typo.error().text().rfind("invalid spec: unknown field `envv`", 0), 0u);
}

TEST(SuiteDiscovery, NearestManifestWins) {
  TempTree t;
  t.dir("a/b/c");
  t.file("a/suite.yaml", "env: {LEVEL: top}\n");
  t.file("a/b/c/suite.yaml", "env: {LEVEL: near}\n");
  t.file("a/b/c/x.flow.yaml", "name: x\n");

  // discover takes the path of a spec, not a directory, and returns the manifest together with the
  // directory that holds it.
  auto found = SuiteManifest::discover(Path(t.path("a/b/c/x.flow.yaml")));
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->first.env.at("LEVEL"), "near");
  EXPECT_EQ((*found)->second, Path(t.path("a/b/c")));

  // From a spec in b (which does not exist) the walk finds the top one.
  auto upper = SuiteManifest::discover(Path(t.path("a/b/missing.flow.yaml")));
  // At this point a/b has no manifest, so the walk moves up to a. It passes over the one in a/b/c,
  // because it never descends.
  ASSERT_TRUE(upper.ok());
  ASSERT_TRUE(upper->has_value());
  EXPECT_EQ((*upper)->first.env.at("LEVEL"), "top");
  EXPECT_EQ((*upper)->second, Path(t.path("a")));

  // A broken nearer manifest is the answer even with a valid one above.
  t.file("a/b/suite.yaml", "surprise: 1\n");
  // The file just written in a/b is now the nearest one. Its error is returned and the valid
  // manifest in a is not used as a fallback, which would hide the mistake.
  auto broken = SuiteManifest::discover(Path(t.path("a/b/y.flow.yaml")));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text().rfind("invalid spec: unknown field `surprise`", 0), 0u);
}

TEST(SuiteDiscovery, RelativeSpecPathWalksToTheWorkingDirectory) {
  TempTree t;
  t.dir("work/flows");
  t.file("work/suite.yaml", "env: {FROM: cwd}\n");
  // The working directory belongs to the whole process, so it is saved here and put back once
  // discover has run.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.path("work").c_str()), 0);
  // The spec does not exist, so the path is walked as given: flows, then
  // the working directory (the empty path).
  auto found = SuiteManifest::discover(Path("flows/x.flow.yaml"));
  // This comes before the checks on `found`: a failing ASSERT returns at once and would leave
  // later tests running inside a temporary directory that is about to be removed.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->first.env.at("FROM"), "cwd");
  // The manifest's directory is given in the same relative form as the spec: the empty path,
  // neither `.` nor an absolute one.
  EXPECT_EQ((*found)->second, Path(""));
}

TEST(SuiteDiscovery, SymlinkedSpecIsResolvedFirst) {
  TempTree t;
  t.dir("real");
  t.dir("elsewhere");
  t.file("real/suite.yaml", "env: {WHERE: real}\n");
  t.file("real/x.flow.yaml", "name: x\n");
  // Only the real directory holds a manifest. A walk starting beside the link, in `elsewhere`,
  // would pass through the root of the tree and miss it.
  ASSERT_EQ(::symlink(t.path("real/x.flow.yaml").c_str(), t.path("elsewhere/x.flow.yaml").c_str()), 0);
  auto found = SuiteManifest::discover(Path(t.path("elsewhere/x.flow.yaml")));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->first.env.at("WHERE"), "real");
}

// A manifest found by walking up is used only when no one but its owner
// (the current user or root) can have written it.
TEST(SuiteDiscovery, RefusesManifestsOthersCanWrite) {
  TempTree t;
  t.dir("s");
  t.file("s/suite.yaml", "env: {A: b}\n");
  const std::string file = t.path("s/suite.yaml");
  // The spec file is never created; the walk needs only its directory.
  const Path spec(t.path("s/x.flow.yaml"));
  const std::string refused = "cannot read spec " + file + ": ";

  // chmod sets the bits exactly, whereas the mode of a newly created file depends on the umask.
  // 0664 adds write permission for the group.
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  auto group = SuiteManifest::discover(spec);
  ASSERT_FALSE(group.ok());
  EXPECT_EQ(group.error().text().rfind(refused + "it is writable by group or others", 0), 0u)
      << group.error().text();

  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // The file is back at 0644, so only its directory can cause the refusal. Whoever may write to a
  // directory can replace the files in it, whatever their own mode.
  ASSERT_EQ(::chmod(t.path("s").c_str(), 0777), 0);
  auto dir = SuiteManifest::discover(spec);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text().rfind(refused + "its directory is writable by group or others", 0), 0u)
      << dir.error().text();

  // With the directory at 0755 the same manifest is accepted, which shows that the mode bits alone
  // caused both refusals.
  ASSERT_EQ(::chmod(t.path("s").c_str(), 0755), 0);
  EXPECT_TRUE(SuiteManifest::discover(spec).ok());

  // Giving a file to another user takes root privileges, so the ownership rule is exercised only
  // when the tests run as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    auto other = SuiteManifest::discover(spec);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().text().rfind(refused + "it is owned by another user", 0), 0u)
        << other.error().text();
  }
}

TEST(SuiteVersion, Triples) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Each part is an unsigned 64-bit number: 18446744073709551615 is the largest one accepted and
  // the next is refused. Leading zeros are allowed, but signs, blanks, empty parts and any count
  // of parts other than three are not.
  for (const auto& c : std::vector<Case>{{"0.23.21", true},
                                         {"01.2.3", true},
                                         {"18446744073709551615.0.0", true},
                                         {"1.0", false},
                                         {"1.2.3.4", false},
                                         {"1.2.x", false},
                                         {"+1.2.3", false},
                                         {"1..3", false},
                                         {" 1.2.3", false},
                                         {"18446744073709551616.0.0", false},
                                         {"", false}}) {
    auto r = parse_version_triple(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "invalid version `" + c.text + "` (expected X.Y.Z)");
    }
  }
  EXPECT_EQ(*parse_version_triple("01.2.3"), (std::array<uint64_t, 3>{1, 2, 3}));
}

TEST(SuiteVersion, MinimumEngineVersion) {
  // Builds a manifest with nothing set but the minimum and checks it against engine 0.23.21. The
  // outcome is `ok` or the error text, so both kinds compare as strings.
  auto with = [](std::optional<std::string> v) {
    SuiteManifest m;
    m.min_version = std::move(v);
    auto r = m.check_min_version("0.23.21");
    return r.ok() ? std::string("ok") : r.error();
  };
  EXPECT_EQ(with(std::nullopt), "ok");
  EXPECT_EQ(with("0.23.21"), "ok");
  // The first parts are equal and 9 is less than 23 in the second, so the 99 no longer matters.
  // Compared as text, `9` would sort after `23` and the suite would be refused.
  EXPECT_EQ(with("0.9.99"), "ok");  // numeric, not textual
  EXPECT_EQ(with("0.23.22"),
            "this suite needs vornstead >= 0.23.22, but this is vornstead 0.23.21 — upgrade vornstead (or "
            "lower the suite's min_version)");
  EXPECT_EQ(with("0.24.0").rfind("this suite needs vornstead >= 0.24.0,", 0), 0u);
  EXPECT_EQ(with("1.0"), "invalid version `1.0` (expected X.Y.Z)");

  SuiteManifest m;
  m.min_version = "0.1.0";
  // The engine's own version goes through the same parser, so an engine that calls itself `dev`
  // fails the check even for a low minimum.
  EXPECT_EQ(m.check_min_version("dev").error(), "invalid version `dev` (expected X.Y.Z)");
}

// Parses a minimal flow, with a `control` block only when an id is given. The function returns a
// value, which rules out ASSERT, so a failed parse is recorded and an empty FlowSpec is returned
// to let the test go on.
FlowSpec flow_with_control(std::optional<std::string> id) {
  std::string text = "name: f\napp: api\nsteps: [a]\n";
  if (id) text += "control: {id: " + *id + "}\n";
  auto r = FlowSpec::parse(text);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : FlowSpec{};
}

TEST(SuiteControls, IdsAreUniqueAcrossTheSuite) {
  // The check receives pointers to these specs, so they are named constants that outlive the
  // calls.
  const FlowSpec a = flow_with_control("sod.payments");
  const FlowSpec none = flow_with_control(std::nullopt);
  const FlowSpec b = flow_with_control("sod.payments");
  const FlowSpec c = flow_with_control("sod.refunds");

  // A flow without a control id takes no part in the comparison and is accepted beside those that
  // have one.
  EXPECT_TRUE(check_control_ids({{"a.flow.yaml", &a}, {"n.flow.yaml", &none}, {"c.flow.yaml", &c}}).ok());
  // The two equal ids are not neighbours in the list, so comparing adjacent flows would not be
  // enough. The message names both flows in list order.
  auto dup = check_control_ids({{"a.flow.yaml", &a}, {"n.flow.yaml", &none}, {"b.flow.yaml", &b}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(),
            "control id `sod.payments` is declared by two flows in this suite: `a.flow.yaml` and "
            "`b.flow.yaml`; a control id is the join key across a suite's coverage map and must be unique");
  EXPECT_TRUE(check_control_ids({}).ok());
}

}  // namespace
