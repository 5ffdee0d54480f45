// Which flows a suite runs and in which order: the walk, `order`, `flows`,
// `depends_on` and the blocking rule, over small trees in a temporary
// folder.
#include "suite/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vs::suite {
namespace {

using K = SuiteError::Kind;

// The content is the same for each file, notes.yaml included, so what the walk leaves out it
// leaves out by name.
void touch(const std::string& path) { std::ofstream(path) << "name: x\n"; }

// The spec list as paths relative to `dir`.
std::vector<std::string> relative(const std::vector<Path>& specs, const std::string& dir) {
  std::vector<std::string> out;
  for (const Path& p : specs) {
    auto rel = p.strip_prefix(Path(dir));
    // A spec outside `dir` keeps its full path, so it shows up in a failed comparison instead of
    // being dropped.
    out.push_back(rel ? rel->str() : p.str());
  }
  return out;
}

// b.flow.yaml, a.flow.yaml, A.flow.yaml, notes.yaml, sub/z.flow.yaml,
// .vornstead/x.flow.yaml.
class SuiteTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created in an order that is not the expected one, so a sorted result cannot come from the
    // order of creation.
    for (auto name : {"b.flow.yaml", "a.flow.yaml", "notes.yaml", "A.flow.yaml"}) touch(t / name);
    ::mkdir((t / "sub").c_str(), 0755);
    touch(t / "sub/z.flow.yaml");
    ::mkdir((t / ".vornstead").c_str(), 0755);
    touch(t / ".vornstead/x.flow.yaml");
  }
  std::vector<std::string> discovered() {
    std::vector<Path> specs;
    auto r = discover_specs(Path(t.path()), specs);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return relative(specs, t.path());
  }
  // Runs the three steps in the order they depend on each other: the walk fills the list, `order`
  // rearranges it, and select_specs then narrows it and checks dependencies against the final
  // order. The last step also runs without `flows`, since `depends_on` has to be checked then too.
  // The first error ends the sequence.
  Result<std::vector<std::string>, SuiteError> selected(const flow::SuiteManifest& m) {
    std::vector<Path> specs;
    VS_TRY_VOID(discover_specs(Path(t.path()), specs));
    if (!m.order.empty()) order_specs(specs, Path(t.path()), m);
    VS_TRY_VOID(select_specs(specs, Path(t.path()), m));
    return relative(specs, t.path());
  }
  test::TempDir t;
};

TEST_F(SuiteTree, TheWalkIsDepthFirstInByteOrderAndSkipsTheStateFolder) {
  // In byte order a capital A (0x41) comes before a small a (0x61). `sub` takes its place among
  // the files by its own name, after b, and its content is listed there.
  EXPECT_EQ(discovered(), (std::vector<std::string>{"A.flow.yaml", "a.flow.yaml", "b.flow.yaml", "sub/z.flow.yaml"}));
}

TEST_F(SuiteTree, ADirectoryComesBeforeAFileOfTheSameStemAndLinksEndOnlyCycles) {
  ::mkdir((t / "a").c_str(), 0755);
  touch(t / "a/in.flow.yaml");
  // A cycle back to the root, a cycle back to its own folder, names for
  // `sub` walked before (`Alias`) and after (`sub2`) it, and a dangling link.
  ASSERT_EQ(::symlink(t.path().c_str(), (t / "sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink((t / "sub").c_str(), (t / "sub/self").c_str()), 0);
  ASSERT_EQ(::symlink((t / "sub").c_str(), (t / "Alias").c_str()), 0);
  ASSERT_EQ(::symlink((t / "sub").c_str(), (t / "sub2").c_str()), 0);
  ASSERT_EQ(::symlink((t / "gone").c_str(), (t / "dangling.flow.yaml").c_str()), 0);
  // `sub` is walked under each of its three names; only a link to a folder the walk is already
  // inside ends there. Within `Alias`, `self` leads to `sub`, the very folder being walked, so
  // folders are compared by what they are and not by their path. `a` precedes `a.flow.yaml`
  // because a name sorts before its own extensions, and the dangling link is left out despite its
  // fitting name.
  EXPECT_EQ(discovered(), (std::vector<std::string>{"A.flow.yaml", "Alias/z.flow.yaml", "a/in.flow.yaml",
                                                    "a.flow.yaml", "b.flow.yaml", "sub/z.flow.yaml",
                                                    "sub2/z.flow.yaml"}));
  // The real folder stays selectable although a link to it came first.
  flow::SuiteManifest m;
  m.flows = std::vector<std::string>{"sub/z.flow.yaml"};
  auto r = selected(m);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, (std::vector<std::string>{"sub/z.flow.yaml"}));
}

TEST(SuiteDiscovery, AFolderThatCannotBeListedEndsTheWalk) {
  std::vector<Path> specs;
  auto r = discover_specs(Path("/nonexistent-suite-dir"), specs);
  ASSERT_FALSE(r.ok());
  // An error and not an empty list, so a mistyped folder is not taken for a suite without flows.
  EXPECT_EQ(r.error().kind, K::ReadingDir);
  EXPECT_EQ(r.error().text, "reading /nonexistent-suite-dir: No such file or directory (os error 2)");
}

TEST_F(SuiteTree, OrderPutsListedSpecsFirstAndKeepsTheRestInDiscoveryOrder) {
  flow::SuiteManifest m;
  // `order` is lenient: the missing name is passed over and the second mention of sub/z has no
  // effect. In `flows` both would be refused, as the cases further down show.
  m.order = {"sub/z.flow.yaml", "missing.flow.yaml", "b.flow.yaml", "sub/z.flow.yaml"};
  auto r = selected(m);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, (std::vector<std::string>{"sub/z.flow.yaml", "b.flow.yaml", "A.flow.yaml", "a.flow.yaml"}));
}

TEST_F(SuiteTree, FlowsSelectsExactlyThoseInTheirOrder) {
  flow::SuiteManifest m;
  // b before a is against byte order, so the result must come from the list itself. A and sub/z
  // are not named and drop out.
  m.flows = std::vector<std::string>{"b.flow.yaml", "a.flow.yaml"};
  auto r = selected(m);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, (std::vector<std::string>{"b.flow.yaml", "a.flow.yaml"}));
}

TEST_F(SuiteTree, SelectionAndDependencyRefusals) {
  // A second name for a file inside the suite. Selecting both must be found out by the file
  // reached, since the two texts differ.
  ASSERT_EQ(::symlink((t / "a.flow.yaml").c_str(), (t / "link.flow.yaml").c_str()), 0);
  test::TempDir outside;
  touch(outside / "o.flow.yaml");
  // The link lies in the suite but its target does not, and it is the target that decides whether
  // a flow belongs.
  ASSERT_EQ(::symlink((outside / "o.flow.yaml").c_str(), (t / "out.flow.yaml").c_str()), 0);
  using Flows = std::vector<std::string>;
  using Deps = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::optional<Flows> flows;
    std::vector<std::string> order;
    Deps depends_on;
    K kind;
    std::string text;
  };
  const std::string rel_text = " must be a relative *.flow.yaml path without traversal";
  // Two checks work in turn. The text is checked first, so `sub/../a.flow.yaml` is refused
  // although it would reach an existing flow. `sub//./z.flow.yaml` gets past that and is caught
  // only when the files reached are compared. In `depends_on` the keys are held to the same rules
  // as the prerequisites, even when their list is empty, and a flow that names itself fails
  // because it cannot precede itself.
  const Case cases[] = {
      {Flows{}, {}, {}, K::FlowsWithOrder, "suite `flows` must be nonempty and cannot be combined with `order`"},
      {Flows{"a.flow.yaml"}, {"a.flow.yaml"}, {}, K::FlowsWithOrder,
       "suite `flows` must be nonempty and cannot be combined with `order`"},
      {Flows{"./a.flow.yaml"}, {}, {}, K::NotRelative, "suite flow `./a.flow.yaml`" + rel_text},
      {Flows{"../x.flow.yaml"}, {}, {}, K::NotRelative, "suite flow `../x.flow.yaml`" + rel_text},
      {Flows{"sub/../a.flow.yaml"}, {}, {}, K::NotRelative, "suite flow `sub/../a.flow.yaml`" + rel_text},
      {Flows{"/abs/a.flow.yaml"}, {}, {}, K::NotRelative, "suite flow `/abs/a.flow.yaml`" + rel_text},
      {Flows{"a\\b.flow.yaml"}, {}, {}, K::NotRelative, "suite flow `a\\b.flow.yaml`" + rel_text},
      {Flows{"a.yaml"}, {}, {}, K::NotRelative, "suite flow `a.yaml`" + rel_text},
      {Flows{"nope.flow.yaml"}, {}, {}, K::SelectedMissing, "selected flow `nope.flow.yaml` is missing or outside the suite"},
      {Flows{"out.flow.yaml"}, {}, {}, K::SelectedMissing, "selected flow `out.flow.yaml` is missing or outside the suite"},
      {Flows{"a.flow.yaml", "link.flow.yaml"}, {}, {}, K::SelectedTwice,
       "suite flow `link.flow.yaml` is selected more than once (including aliases)"},
      {Flows{"sub/z.flow.yaml", "sub//./z.flow.yaml"}, {}, {}, K::SelectedTwice,
       "suite flow `sub//./z.flow.yaml` is selected more than once (including aliases)"},
      {std::nullopt, {}, Deps{{"a.flow.yaml", {"b.flow.yaml"}}}, K::DependencyOrder,
       "dependency `b.flow.yaml` must precede `a.flow.yaml`; reorder the suite and remove cycles"},
      {std::nullopt, {}, Deps{{"a.flow.yaml", {"a.flow.yaml"}}}, K::DependencyOrder,
       "dependency `a.flow.yaml` must precede `a.flow.yaml`; reorder the suite and remove cycles"},
      {Flows{"b.flow.yaml", "a.flow.yaml"}, {}, Deps{{"a.flow.yaml", {"sub/z.flow.yaml"}}},
       K::DependencyNotSelected, "dependency flow `sub/z.flow.yaml` is not selected in this suite"},
      {Flows{"b.flow.yaml"}, {}, Deps{{"a.flow.yaml", {"b.flow.yaml"}}}, K::DependencyNotSelected,
       "dependency flow `a.flow.yaml` is not selected in this suite"},
      {std::nullopt, {}, Deps{{"./a.flow.yaml", {}}}, K::NotRelative, "suite flow `./a.flow.yaml`" + rel_text},
  };
  for (const Case& c : cases) {
    flow::SuiteManifest m;
    m.flows = c.flows;
    m.order = c.order;
    m.depends_on = c.depends_on;
    auto r = selected(m);
    // Ends the test if a case was accepted, as there is no error to compare then.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST_F(SuiteTree, DependenciesAreCheckedAgainstTheFinalOrderWithoutReordering) {
  flow::SuiteManifest m;
  m.order = {"b.flow.yaml"};
  // The same dependency is refused above, where byte order puts a before b. Here `order` has moved
  // b to the front, so it holds. The check itself moves nothing: a stays behind A, where the walk
  // left it.
  m.depends_on = {{"a.flow.yaml", {"b.flow.yaml"}}};
  auto r = selected(m);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, (std::vector<std::string>{"b.flow.yaml", "A.flow.yaml", "a.flow.yaml", "sub/z.flow.yaml"}));
}

TEST(SuiteBlocking, StopOnFailureAndPrerequisites) {
  const Path dir("suite");
  // None of these files is created; the rule is asked with paths and reports alone.
  const std::vector<Path> specs = {Path("suite/a.flow.yaml"), Path("suite/b.flow.yaml"), Path("suite/c.flow.yaml")};
  trace::SecretSet none;
  const report::RunReport passed = [] {
    report::RunReport r;
    r.name = "a";
    r.trace_id = "t-1";
    r.passed = true;
    return r;
  }();
  const report::RunReport failed = [&] {
    report::RunReport r = passed;
    r.passed = false;
    return r;
  }();
  // Neither a pass nor a failure: a skipped flow does not set off the stop rule, yet it does not
  // satisfy a flow that depends on it.
  const report::RunReport skipped = report::RunReport::skipped("a", "required env not set: X", none);
  const report::RunReport errored = report::RunReport::errored("a", "boom", none);
  const std::string stopped = "suite stopped after a previous flow failed";
  const std::string unmet = "prerequisite `a.flow.yaml` did not pass; dependent flow was not executed";

  flow::SuiteManifest m;
  // Only c depends on a. b has no entry, which the checks after the loop make use of.
  m.depends_on = {{"c.flow.yaml", {"a.flow.yaml"}}};
  struct Case {
    bool stop;
    // Matched with `specs` by position, the first report being a's and the second b's. A list
    // shorter than `specs` means the remaining flows have not run yet.
    std::vector<report::RunReport> reports;
    // Empty when the flow may run.
    std::optional<std::string> reason;
  };
  // In the row {passed, failed} under the stop rule, a has passed and c's prerequisite is met, so
  // b's failure is the one thing that holds c back. With `stop` off the same kind of failure
  // blocks only flows that depend on the failed one.
  const Case cases[] = {
      {false, {passed, passed}, std::nullopt},
      {false, {failed, passed}, unmet},
      {false, {errored, passed}, unmet},
      {false, {skipped, passed}, unmet},
      {false, {}, unmet},  // the prerequisite has not run
      {true, {skipped, passed}, unmet},
      {true, {passed, failed}, stopped},
      {true, {failed, passed}, stopped},  // the stop rule comes first
  };
  for (const Case& c : cases) {
    m.stop_on_failure = c.stop;
    EXPECT_EQ(blocked_reason(specs[2], dir, m, specs, c.reports), c.reason);
  }
  // A flow without prerequisites runs after a skipped one, also under the
  // stop rule; a spec outside the suite directory has none.
  m.stop_on_failure = true;
  // One report only: this is the moment when a has been skipped and b is next.
  EXPECT_EQ(blocked_reason(specs[1], dir, m, specs, {skipped}), std::nullopt);
  EXPECT_EQ(blocked_reason(Path("elsewhere/c.flow.yaml"), dir, m, specs, {skipped}), std::nullopt);
}

}  // namespace
}  // namespace vs::suite
