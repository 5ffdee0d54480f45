/*
 * Runs tables of paths through the functions that name a spec's trace and values files, and
 * through those that name a trace's proposed, heal, repair and baselines companions. Each case
 * builds a Path from text and compares the derived path as text. Further cases pin names that are
 * not valid UTF-8, the directory of a spec, and paths written relative to a base.
 */
#include "trace/paths.h"

#include <gtest/gtest.h>

namespace vs::trace {
namespace {

// One suffix is removed, once and with case respected: ".flow.yaml" as a whole, otherwise ".yaml"
// or ".yml". So "login.flow.yml" keeps ".flow", and "a.flow.yaml.yaml" gives "a.flow.yaml". "/"
// and "specs/.." have no final name, so their stem is empty and the new file name is added below
// the path.
TEST(SpecPaths, TraceAndValuesBesideTheSpec) {
  struct Case {
    const char* spec;
    const char* stem;
    const char* trace;
    const char* values;
  } cases[] = {
      {"specs/login.flow.yaml", "login", "specs/login.trace.jsonl", "specs/login.values.yaml"},
      {"login.yaml", "login", "login.trace.jsonl", "login.values.yaml"},
      {"login.yml", "login", "login.trace.jsonl", "login.values.yaml"},
      {"login.flow.yml", "login.flow", "login.flow.trace.jsonl", "login.flow.values.yaml"},
      {"notes.txt", "notes.txt", "notes.txt.trace.jsonl", "notes.txt.values.yaml"},
      {"LOGIN.FLOW.YAML", "LOGIN.FLOW.YAML", "LOGIN.FLOW.YAML.trace.jsonl",
       "LOGIN.FLOW.YAML.values.yaml"},
      {"specs/.flow.yaml", "", "specs/.trace.jsonl", "specs/.values.yaml"},
      {"a.flow.yaml.yaml", "a.flow.yaml", "a.flow.yaml.trace.jsonl", "a.flow.yaml.values.yaml"},
      {"specs/login.flow.yaml/", "login", "specs/login.trace.jsonl", "specs/login.values.yaml"},
      {"/", "", "/.trace.jsonl", "/.values.yaml"},
      {"specs/..", "", "specs/../.trace.jsonl", "specs/../.values.yaml"},
      {"", "", ".trace.jsonl", ".values.yaml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spec_stem(Path(c.spec)), c.stem) << c.spec;
    EXPECT_EQ(default_trace_path(Path(c.spec)).str(), c.trace) << c.spec;
    EXPECT_EQ(default_values_path(Path(c.spec)).str(), c.values) << c.spec;
  }
}

TEST(SpecPaths, StemOfANonUtf8NameIsDisplayText) {
  // The byte 0xff is never valid in UTF-8, so it comes out as U+FFFD, the bytes ef bf bd, in the
  // stem and in the path built from it.
  const Path spec(std::string("d/x\xff.flow.yaml"));
  EXPECT_EQ(spec_stem(spec), "x\xef\xbf\xbd");
  EXPECT_EQ(default_trace_path(spec).str(), "d/x\xef\xbf\xbd.trace.jsonl");
}

TEST(SpecPaths, SpecDirAndRel) {
  EXPECT_EQ(spec_dir(Path("login.flow.yaml")).str(), ".");
  EXPECT_EQ(spec_dir(Path("specs/login.flow.yaml")).str(), "specs");
  EXPECT_EQ(spec_dir(Path("/login.flow.yaml")).str(), "/");
  // The root has no parent to return, so it gives "." like a bare file name.
  EXPECT_EQ(spec_dir(Path("/")).str(), ".");

  EXPECT_EQ(rel(Path("specs"), Path("specs/login.flow.yaml")), "login.flow.yaml");
  EXPECT_EQ(rel(Path("."), Path("login.flow.yaml")), "login.flow.yaml");
  // The base must match whole components: "spec" is not a parent of "specs", so the path comes
  // back unshortened.
  EXPECT_EQ(rel(Path("spec"), Path("specs/x.flow.yaml")), "specs/x.flow.yaml");
  EXPECT_EQ(rel(Path("s"), Path(std::string("s/\xff.yaml"))), "\xef\xbf\xbd.yaml");
}

TEST(TracePaths, CompanionFilesBesideTheTrace) {
  struct Case {
    const char* trace;
    const char* proposed;
    const char* heal;
    const char* repair;
    const char* baselines;
  } cases[] = {
      {"flows/orders.trace.jsonl", "flows/orders.proposed.jsonl", "flows/orders.heal.html",
       "flows/orders.repair.json", "flows/orders.baselines"},
      {"orders.jsonl", "orders.jsonl.proposed.jsonl", "orders.jsonl.heal.html",
       "orders.repair.json", "orders.baselines"},
      {"login.json", "login.json.proposed.jsonl", "login.json.heal.html",
       "login.json.repair.json", "login.baselines"},
      {"flows/run.old.json", "flows/run.old.json.proposed.jsonl", "flows/run.old.json.heal.html",
       "flows/run.old.json.repair.json", "flows/run.old.baselines"},
      {"flows/notes", "flows/notes.proposed.jsonl", "flows/notes.heal.html",
       "flows/notes.repair.json", "flows/notes.baselines"},
      // A name that is exactly the suffix loses it whole.
      {".trace.jsonl", ".proposed.jsonl", ".heal.html", ".repair.json", ".baselines"},
      // No final name: the companion's name is appended.
      {"flows/..", "flows/../.proposed.jsonl", "flows/../.heal.html", "flows/../flow.repair.json",
       "flows/trace.baselines"},
  };
  for (const auto& c : cases) {
    const Path t(c.trace);
    // For "orders.jsonl", proposed and heal keep the whole name, repair drops ".jsonl", and
    // baselines would drop a plain ".json" too.
    EXPECT_EQ(proposed_path(t).str(), c.proposed) << c.trace;
    EXPECT_EQ(heal_page_path(t).str(), c.heal) << c.trace;
    EXPECT_EQ(repair_report_path(t).str(), c.repair) << c.trace;
    EXPECT_EQ(baselines_dir(t).str(), c.baselines) << c.trace;
  }
}

TEST(TracePaths, NonUtf8TraceName) {
  const Path t(std::string("d/\xff.trace.jsonl"));
  EXPECT_EQ(proposed_path(t).str(), "d/\xef\xbf\xbd.proposed.jsonl");
  // Here repair and baselines use the fixed stems "flow" and "trace", while proposed keeps the
  // replacement character.
  EXPECT_EQ(repair_report_path(t).str(), "d/flow.repair.json");
  EXPECT_EQ(baselines_dir(t).str(), "d/trace.baselines");
}

}  // namespace
}  // namespace vs::trace
