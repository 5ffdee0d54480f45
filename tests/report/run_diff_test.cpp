/*
 * Compares the controls of two run records and pins the result: which ids were added, removed or
 * changed, how that prints as JSON and YAML, and when it counts as a regression. The inputs are
 * built in memory by record(), so no store on disk is involved. Most expectations are exact texts,
 * which fix key order and layout; the last test parses the YAML back instead, since what matters
 * there is that ids stay strings.
 */
#include "report/run_diff.h"

#include <gtest/gtest.h>

#include "codec/yaml.h"

namespace vs::report {
namespace {

constexpr auto kPassVerdict = ControlVerdict::Pass;
constexpr auto kFailVerdict = ControlVerdict::Fail;
constexpr auto kCapVerdict = ControlVerdict::CapabilityError;

// A record whose flows carry these (control id, verdict) pairs, in order.
RunRecord record(std::string id, std::vector<std::pair<std::string, ControlVerdict>> controls) {
  RunRecord r;
  r.run_id = std::move(id);
  r.started_at = "2026-01-15T09:00:00Z";
  r.vornstead_version = "0.23.21";
  r.env.os = "linux";
  // A flow without a control leads each record, so a diff also has to step over such flows. With
  // no controls passed in, it is the only flow.
  r.flows.push_back(FlowRecord{"plain.flow.yaml", FlowStatus::Pass, false, std::nullopt});
  for (auto& [cid, verdict] : controls) {
    ControlRecord c;
    c.id = cid;
    c.verdict = verdict;
    c.evidence.trace = cid + ".trace.jsonl";
    r.flows.push_back(FlowRecord{cid + ".flow.yaml", FlowStatus::Pass, false, c});
  }
  return r;
}

TEST(RunDiff, SameControlsGiveEmptyLists) {
  // Head lists the same controls the other way round, so matching by position would report changes
  // here.
  const RunDiff d = RunDiff::between(record("r1", {{"A", kPassVerdict}, {"B", kCapVerdict}}),
                                     record("r2", {{"B", kCapVerdict}, {"A", kPassVerdict}}));
  // Empty lists are still written out, as [] in both forms, so a reader finds the same five keys
  // each time.
  EXPECT_EQ(d.to_json_pretty(),
            "{\n"
            "  \"base\": \"r1\",\n"
            "  \"head\": \"r2\",\n"
            "  \"added\": [],\n"
            "  \"removed\": [],\n"
            "  \"changed\": []\n"
            "}");
  EXPECT_EQ(d.to_yaml(),
            "base: r1\n"
            "head: r2\n"
            "added: []\n"
            "removed: []\n"
            "changed: []\n");
  EXPECT_FALSE(d.regressed());
}

TEST(RunDiff, AddedRemovedChanged) {
  const RunDiff d = RunDiff::between(
      record("2026-01-14T09-00-00Z-0001", {{"A", kPassVerdict}, {"B", kFailVerdict}}),
      record("2026-01-15T09-00-00Z-0a3f", {{"B", kPassVerdict}, {"C", kFailVerdict}}));
  // A is only in base, C only in head, and B is in both with another verdict, so each list gets
  // exactly one entry.
  EXPECT_EQ(d.added, (std::vector<ControlRef>{{"C", kFailVerdict}}));
  EXPECT_EQ(d.removed, (std::vector<ControlRef>{{"A", kPassVerdict}}));
  EXPECT_EQ(d.changed, (std::vector<ControlChange>{{"B", kFailVerdict, kPassVerdict}}));
  // The removed A, which passed in base, makes this a regression. B went from fail to pass and C
  // is new, and the table below counts neither.
  EXPECT_TRUE(d.regressed());
  EXPECT_EQ(d.to_json_pretty(),
            "{\n"
            "  \"base\": \"2026-01-14T09-00-00Z-0001\",\n"
            "  \"head\": \"2026-01-15T09-00-00Z-0a3f\",\n"
            "  \"added\": [\n"
            "    {\n"
            "      \"id\": \"C\",\n"
            "      \"verdict\": \"fail\"\n"
            "    }\n"
            "  ],\n"
            "  \"removed\": [\n"
            "    {\n"
            "      \"id\": \"A\",\n"
            "      \"verdict\": \"pass\"\n"
            "    }\n"
            "  ],\n"
            "  \"changed\": [\n"
            "    {\n"
            "      \"id\": \"B\",\n"
            "      \"old\": \"fail\",\n"
            "      \"new\": \"pass\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(d.to_yaml(),
            "base: 2026-01-14T09-00-00Z-0001\n"
            "head: 2026-01-15T09-00-00Z-0a3f\n"
            "added:\n"
            "- id: C\n"
            "  verdict: fail\n"
            "removed:\n"
            "- id: A\n"
            "  verdict: pass\n"
            "changed:\n"
            "- id: B\n"
            "  old: fail\n"
            "  new: pass\n");
}

TEST(RunDiff, RegressedOnlyForRemovedOrChangedAwayFromPass) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ControlVerdict>> base, head;
    bool regressed;
  };
  // For a changed control the new verdict decides in these rows: ending at pass gives false, while
  // ending at capability error or fail gives true, whatever the old verdict was. An added control
  // does not count even when it fails.
  const std::vector<Case> cases = {
      {"added failing control", {{"a", kPassVerdict}}, {{"a", kPassVerdict}, {"b", kFailVerdict}}, false},
      {"pass to capability error", {{"a", kPassVerdict}}, {{"a", kCapVerdict}}, true},
      {"fail to pass", {{"a", kFailVerdict}}, {{"a", kPassVerdict}}, false},
      {"capability error to fail", {{"a", kCapVerdict}}, {{"a", kFailVerdict}}, true},
      {"removed passing control", {{"a", kPassVerdict}, {"b", kPassVerdict}}, {{"a", kPassVerdict}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RunDiff::between(record("b", c.base), record("h", c.head)).regressed(), c.regressed)
        << c.name;
}

TEST(RunDiff, LaterFlowWinsAndIdsSortByBytes) {
  // Four controls but three ids: "a" comes twice, first failing and then passing, and the later
  // verdict is kept.
  const RunRecord r = record("r", {{"a", kFailVerdict}, {"B", kCapVerdict}, {"a", kPassVerdict}, {"\xC3\xA9", kFailVerdict}});
  const auto m = control_map(r);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("a"), kPassVerdict);
  const RunDiff d = RunDiff::between(record("base", {}), r);
  ASSERT_EQ(d.added.size(), 3u);
  // Byte order puts "B" (0x42) before "a" (0x61), and the id starting with 0xC3 last. Ignoring
  // case would swap the first two.
  EXPECT_EQ(d.added[0].id, "B");
  EXPECT_EQ(d.added[1].id, "a");
  EXPECT_EQ(d.added[2].id, "\xC3\xA9");
  EXPECT_EQ(d.added[1].verdict, kPassVerdict);
}

TEST(RunDiff, YamlReadsBackAsTexts) {
  // Ids that a plain scalar would turn into something else are quoted.
  const std::vector<std::string> ids = {"42", "true", "1.0", "~", "null", "yes", "01", "a: b", "#x",
                                        "-", "Größe", "c-1.2_x"};
  std::vector<std::pair<std::string, ControlVerdict>> controls;
  for (const auto& id : ids) controls.emplace_back(id, kCapVerdict);
  // The run ids look like numbers too, so base and head need the same quoting as the control ids.
  const RunDiff d = RunDiff::between(record("1", {}), record("2026", controls));
  auto v = yaml::parse_value(d.to_yaml());
  ASSERT_TRUE(v.ok()) << v.error() << "\n" << d.to_yaml();
  ASSERT_TRUE(v->get("base") && v->get("base")->is_string());
  EXPECT_EQ(v->get("base")->as_string(), "1");
  EXPECT_EQ(v->get("head")->as_string(), "2026");
  const auto& added = v->get("added")->as_sequence();
  // Stops the test on a wrong size, since the loop below indexes added by position.
  ASSERT_EQ(added.size(), ids.size());
  // The diff lists ids in byte order, not in the order given, so the expected ids are sorted the
  // same way before the two are compared.
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    ASSERT_TRUE(added[i].get(std::string_view("id"))->is_string()) << sorted[i];
    EXPECT_EQ(added[i].get(std::string_view("id"))->as_string(), sorted[i]);
    EXPECT_EQ(added[i].get(std::string_view("verdict"))->as_string(), "capability-error");
  }
}

}  // namespace
}  // namespace vs::report
