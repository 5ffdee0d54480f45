/*
 * Covers a run record from its JSON text to its place on disk. The first tests work in memory on
 * writing, reading rules and run ids; the RunRecordStore tests then use a store under a temporary
 * root, where a record is a folder named by its id that holds report.json. They often plant
 * records by hand, so that listing, loading and pruning are checked apart from RunRecord::write.
 * The newest record is the one whose id sorts last as text, and both latest and pruning depend on
 * that order.
 */
#include "report/run_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "report/report.h"
#include "report_fixtures.h"
#include "support/temp_dir.h"
#include "trace/leak_scan.h"

namespace vs::report {
namespace {

using testing::no_secrets;

namespace fs = std::filesystem;

class RunRecordStore : public ::testing::Test {
 protected:
  // Only builds the path. Nothing creates the folder here, so a test that puts a stray file in the
  // store has to make the folder first.
  std::string store() const { return root_ + "/.vornstead/runs"; }
  // A record folder made by hand, as another run would have left it.
  void put_record(const std::string& id) const {
    // Makes the missing parents as well, so the first record planted also creates the store.
    fs::create_directories(store() + "/" + id);
    RunRecord r = record_with_id(id);
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the code under test reads it.
    std::ofstream(store() + "/" + id + "/report.json") << r.to_json_pretty();
  }
  static RunRecord record_with_id(const std::string& id) {
    RunRecord r;
    r.run_id = id;
    r.started_at = "2026-01-15T09:00:00Z";
    r.vornstead_version = "0.23.21";
    r.env.os = "linux";
    r.flows.push_back(FlowRecord{"login.flow.yaml", FlowStatus::Pass, false, std::nullopt});
    return r;
  }
  // The number goes into the seconds, padded to two digits, so that text order matches number
  // order: id(2) sorts before id(10), while an unpadded 2 would sort after 10.
  static std::string id(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2026-01-15T09-00-%02dZ-0a3f", i);
    return buf;
  }

  test::TempDir tmp_;
  // Has to stay below tmp_: members are initialized in the order they are declared, and this one
  // reads the path of tmp_.
  std::string root_ = tmp_.path();
};

// Has no flows yet; a test adds the ones it needs.
RunRecord sample_record() {
  RunRecord r;
  r.run_id = "2026-01-15T09-00-00Z-0a3f";
  r.started_at = "2026-01-15T09:00:00Z";
  r.vornstead_version = "0.23.21";
  r.env.os = "linux";
  return r;
}

// ---------------------------------------------------------------- JSON form

TEST(RunRecordJson, MinimalFlowHasOnlyFlowAndStatus) {
  RunRecord r = sample_record();
  // A false degraded flag and an absent control leave no key behind, neither as false nor as null.
  r.flows.push_back(FlowRecord{"login.flow.yaml", FlowStatus::Pass, false, std::nullopt});
  EXPECT_EQ(r.to_json_pretty(),
            "{\n"
            "  \"run_id\": \"2026-01-15T09-00-00Z-0a3f\",\n"
            "  \"started_at\": \"2026-01-15T09:00:00Z\",\n"
            "  \"vornstead_version\": \"0.23.21\",\n"
            "  \"env\": {\n"
            "    \"os\": \"linux\"\n"
            "  },\n"
            "  \"flows\": [\n"
            "    {\n"
            "      \"flow\": \"login.flow.yaml\",\n"
            "      \"status\": \"pass\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(RunRecordJson, EmptyFlowsAreWrittenAsEmptyArray) {
  // The closing brace is part of the searched text, so this also pins flows as the last key of the
  // record.
  EXPECT_NE(sample_record().to_json_pretty().find("\"flows\": []\n}"), std::string::npos);
}

TEST(RunRecordJson, FullControlKeepsDeclaredOrder) {
  // Sets every optional field the expected text shows, so that the place of each key is pinned.
  RunRecord r = sample_record();
  ControlRecord c;
  c.id = "no-egress";
  c.title = "No egress";
  c.verdict = ControlVerdict::CapabilityError;
  c.reason = "egress containment: not contained (x)";
  c.lanes = {"egress"};
  c.containment = "linux seccomp";
  c.evidence = Evidence{"agent.trace.jsonl", {"example.com:443"}};
  c.secrets_checked = {"${TOKEN}"};
  c.corpus = {"agent output"};
  c.excluded = {"child processes"};
  r.flows.push_back(FlowRecord{"specs/agent.flow.yaml", FlowStatus::Fail, true, c});
  EXPECT_EQ(r.to_json_pretty(),
            "{\n"
            "  \"run_id\": \"2026-01-15T09-00-00Z-0a3f\",\n"
            "  \"started_at\": \"2026-01-15T09:00:00Z\",\n"
            "  \"vornstead_version\": \"0.23.21\",\n"
            "  \"env\": {\n"
            "    \"os\": \"linux\"\n"
            "  },\n"
            "  \"flows\": [\n"
            "    {\n"
            "      \"flow\": \"specs/agent.flow.yaml\",\n"
            "      \"status\": \"fail\",\n"
            "      \"degraded\": true,\n"
            "      \"control\": {\n"
            "        \"id\": \"no-egress\",\n"
            "        \"title\": \"No egress\",\n"
            "        \"verdict\": \"capability-error\",\n"
            "        \"reason\": \"egress containment: not contained (x)\",\n"
            "        \"lanes\": [\n"
            "          \"egress\"\n"
            "        ],\n"
            "        \"containment\": \"linux seccomp\",\n"
            "        \"evidence\": {\n"
            "          \"trace\": \"agent.trace.jsonl\",\n"
            "          \"blocked\": [\n"
            "            \"example.com:443\"\n"
            "          ]\n"
            "        },\n"
            "        \"secrets_checked\": [\n"
            "          \"${TOKEN}\"\n"
            "        ],\n"
            "        \"corpus\": [\n"
            "          \"agent output\"\n"
            "        ],\n"
            "        \"excluded\": [\n"
            "          \"child processes\"\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  // The exact text above cannot show a field that is written but ignored on reading; comparing the
  // whole record after a round trip does.
  auto back = RunRecord::from_json_text(r.to_json_pretty());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(RunRecordJson, BareControlWritesIdVerdictEvidenceAndReadsBackEmpty) {
  RunRecord r = sample_record();
  ControlRecord c;
  c.id = "c1";
  // The verdict is left unset, so the "pass" expected below is the default of ControlRecord.
  c.evidence.trace = "a.trace.jsonl";
  r.flows.push_back(FlowRecord{"a.flow.yaml", FlowStatus::Pass, false, c});
  const std::string text = r.to_json_pretty();
  // The match runs over the whole control object without gaps, so an unset title or an empty list
  // written as null or [] would break it.
  EXPECT_NE(text.find("\"control\": {\n"
                      "        \"id\": \"c1\",\n"
                      "        \"verdict\": \"pass\",\n"
                      "        \"evidence\": {\n"
                      "          \"trace\": \"a.trace.jsonl\"\n"
                      "        }\n"
                      "      }\n"),
            std::string::npos)
      << text;
  auto back = RunRecord::from_json_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  const ControlRecord& got = *back->flows[0].control;
  // Keys missing from the text come back as unset optionals and empty lists, not as errors.
  EXPECT_FALSE(got.title || got.reason || got.containment);
  EXPECT_TRUE(got.lanes.empty() && got.evidence.blocked.empty() && got.secrets_checked.empty() &&
              got.corpus.empty() && got.excluded.empty());
}

// Wraps a flows value in a record that is otherwise complete, so an error can only come from that
// value. The argument is raw JSON, which lets a case pass null instead of a list.
std::string record_text(const std::string& flows) {
  return R"({"run_id":"r","started_at":"t","vornstead_version":"v","env":{"os":"linux"},"flows":)" +
         flows + "}";
}

struct RecordReadCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: reads
};

TEST(RunRecordJson, ReadingRules) {
  // Lists such as lanes may be missing, but evidence and its trace may not. A known key given
  // twice is an error, and so is null for flows, although the next test shows that null is
  // accepted for control.
  const std::vector<RecordReadCase> cases = {
      {"control without lanes", record_text(R"([{"flow":"f","status":"pass","control":{"id":"c","verdict":"fail","evidence":{"trace":"t"}}}])"), nullptr},
      {"control without evidence", record_text(R"([{"flow":"f","status":"pass","control":{"id":"c","verdict":"fail"}}])"),
       "missing field `evidence`"},
      {"evidence without trace", record_text(R"([{"flow":"f","status":"pass","control":{"id":"c","verdict":"fail","evidence":{}}}])"),
       "missing field `trace`"},
      {"flow without status", record_text(R"([{"flow":"f"}])"), "missing field `status`"},
      {"record without env", R"({"run_id":"r","started_at":"t","vornstead_version":"v","flows":[]})",
       "missing field `env`"},
      {"env without os", R"({"run_id":"r","started_at":"t","vornstead_version":"v","env":{},"flows":[]})",
       "missing field `os`"},
      {"unknown status", record_text(R"([{"flow":"f","status":"passed"}])"),
       "unknown variant `passed`, expected one of `pass`, `fail`, `degraded`"},
      {"unknown verdict", record_text(R"([{"flow":"f","status":"pass","control":{"id":"c","verdict":"error","evidence":{"trace":"t"}}}])"),
       "unknown variant `error`, expected one of `pass`, `fail`, `capability-error`"},
      {"key twice", record_text(R"([{"flow":"f","status":"pass","flow":"g"}])"), "duplicate field `flow`"},
      {"trailing text", record_text("[]") + " x", "trailing characters"},
      {"flows null", record_text("null"), "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = RunRecord::from_json_text(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      // The error is read on the next line, so a row that wrongly succeeds ends the whole test
      // here, not just that row.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    }
  }
}

TEST(RunRecordJson, NullControlAndExtraKeysAreDroppedOnRewrite) {
  // Puts an unknown key at each level: record, env, flow, control and evidence. The reader has to
  // pass over all of them.
  const std::string text =
      R"({"run_id":"r","x":1,"started_at":"t","vornstead_version":"v","env":{"os":"linux","arch":"x"},)"
      R"("flows":[{"flow":"a","status":"degraded","control":null,"y":[]},)"
      R"({"flow":"b","status":"fail","degraded":false,"control":{"id":"c","verdict":"pass",)"
      R"("evidence":{"trace":"t","z":{}},"owner":"q"}}]})";
  auto r = RunRecord::from_json_text(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->flows[0].control.has_value());
  // The status comes from its own key; this flow has no degraded flag in the text.
  EXPECT_EQ(r->flows[0].status, FlowStatus::Degraded);
  const std::string out = r->to_json_pretty();
  // The quotes in the patterns matter: a bare x would also match inside "linux". The quoted "x"
  // matches both the extra key and the value of arch, so both have to be gone.
  for (const char* gone : {"\"x\"", "\"arch\"", "\"y\"", "\"z\"", "\"owner\"", "null", "\"degraded\": false"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  auto again = RunRecord::from_json_text(out);
  ASSERT_TRUE(again.ok());
  // Rewriting drops only what the reader had not kept, so a second reading gives an equal record.
  EXPECT_EQ(*again, *r);
}

TEST(RunRecord, ControlsWalksFlowsWithAControlInOrder) {
  RunRecord r = sample_record();
  ControlRecord a{.id = "a"}, b{.id = "b"};
  // Control b comes before a, and the flow between them has none. The result therefore has to
  // follow flow order, not id order, and leave out y.
  r.flows = {FlowRecord{"x", FlowStatus::Pass, false, b}, FlowRecord{"y", FlowStatus::Pass, false, {}},
             FlowRecord{"z", FlowStatus::Fail, false, a}};
  auto cs = r.controls();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].flow, "x");
  EXPECT_EQ(cs[0].control->id, "b");
  EXPECT_EQ(cs[1].flow, "z");
  EXPECT_EQ(cs[1].control->id, "a");
}

// ---------------------------------------------------------------- ids

TEST(RunId, MadeFromTimeAndProcess) {
  using namespace std::chrono;
  // 2026-01-15T09:00:00Z plus 123456789 ns.
  const SysTime t = SysTime(seconds(1768467600)) + duration_cast<SysTime::duration>(nanoseconds(123456789));
  char want[64];
  // The suffix is the low 16 bits of the process id XOR the nanoseconds within the second.
  // 123456789 is 0x75BCD15, so process 1234 (0x04D2) gives 0xCD15 ^ 0x04D2 = c9c7. The expected id
  // is computed with the running process id, since that differs from run to run.
  std::snprintf(want, sizeof want, "2026-01-15T09-00-00Z-%04x",
                static_cast<unsigned>((static_cast<uint64_t>(::getpid()) ^ 123456789u) & 0xFFFF));
  EXPECT_EQ(make_run_id(t), want);

  RunRecord r = RunRecord::make({}, t);
  EXPECT_EQ(r.run_id, want);
  // The same instant, but here the time keeps its colons, where the id has hyphens, and the
  // fraction of the second is dropped.
  EXPECT_EQ(r.started_at, "2026-01-15T09:00:00Z");
  EXPECT_EQ(r.vornstead_version, "0.23.21");
  EXPECT_EQ(r.env.os, "linux");
}

TEST(RunId, NextIdAdvancesTheSuffix) {
  // The last four lower-case hex digits count up as a 16-bit number: 0a3f gives 0a40, and ffff
  // wraps to 0000 without touching the time in front. A name without such a suffix gets -0000
  // appended. Upper-case digits are not taken as a suffix, so x-0A3F grows to x-0A3F-0000.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-01-15T09-00-00Z-0a3f", "2026-01-15T09-00-00Z-0a40"},
      {"2026-01-15T09-00-00Z-ffff", "2026-01-15T09-00-00Z-0000"},
      {"2026-01-15T09-00-00Z-00ff", "2026-01-15T09-00-00Z-0100"},
      {"nightly", "nightly-0000"},
      {"nightly-0000", "nightly-0001"},
      {"x-0A3F", "x-0A3F-0000"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(next_run_id(in), out) << in;
}

TEST(RunId, PlainNamesOnly) {
  // Three dots are an ordinary name; only "." and ".." have a special meaning as path parts.
  for (std::string ok : {"2026-01-15T09-00-00Z-0a3f", "a.b", "...", "x"}) EXPECT_TRUE(is_valid_run_id(ok)) << ok;
  // The last id is built with an explicit length, because a plain literal would end at the zero
  // byte and become the valid id "a".
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("../x"), std::string("a\\b"), std::string("a\0b", 3)})
    EXPECT_FALSE(is_valid_run_id(bad)) << bad;
}

TEST(RunRecord, FlowHelpers) {
  // The root is removed by whole path parts. "suites" starts with the text "suite" but is another
  // folder, so the second path stays complete.
  EXPECT_EQ(relative_flow(Path("suite"), Path("suite/specs/a.flow.yaml")), "specs/a.flow.yaml");
  EXPECT_EQ(relative_flow(Path("suite"), Path("suites/a.flow.yaml")), "suites/a.flow.yaml");
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, written as EF BF BD, so the flow name can
  // go into JSON text.
  EXPECT_EQ(relative_flow(Path("/s"), Path("/s/a\xFF.flow.yaml")), "a\xEF\xBF\xBD.flow.yaml");

  // A skipped run counts as pass until its degraded flag is set.
  RunReport passed = RunReport::skipped("f", "why", no_secrets());
  EXPECT_EQ(flow_status(passed), FlowStatus::Pass);
  passed.degraded = true;
  EXPECT_EQ(flow_status(passed), FlowStatus::Degraded);
  RunReport failed = RunReport::errored("f", "boom", no_secrets());
  // Failure outranks the degraded flag: with both present the status is Fail.
  failed.degraded = true;
  EXPECT_EQ(flow_status(failed), FlowStatus::Fail);
}

// ---------------------------------------------------------------- store

TEST_F(RunRecordStore, EmptyRootHasNoRecords) {
  // The root has no .vornstead folder yet. That is an ordinary state and not an error: the list is
  // empty and latest holds no record.
  auto ids = record_run_ids(Path(root_));
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
  auto latest = RunRecord::latest(Path(root_));
  ASSERT_TRUE(latest.ok());
  EXPECT_FALSE(latest->has_value());
}

TEST_F(RunRecordStore, ListsOnlyRecordFolders) {
  // Planted with the later id first, so the order expected below has to come from sorting.
  put_record("2026-01-15T09-00-00Z-0b00");
  put_record("2026-01-15T09-00-00Z-0a3f");
  // A replay run directory, a stray file, a folder whose report.json is a
  // folder, and a folder whose name is not UTF-8.
  fs::create_directories(store() + "/20260115T090000.067Z/recording");
  std::ofstream(store() + "/20260115T090000.067Z/result.json") << "{}";
  std::ofstream(store() + "/notes.txt") << "x";
  // Checking only that report.json exists would let this folder in.
  fs::create_directories(store() + "/odd/report.json");
  fs::create_directories(store() + "/bad\xFF");
  // This folder does hold a report.json file, so its name alone keeps it off the list.
  std::ofstream(store() + "/bad\xFF/report.json") << "{}";
  // A link to a record folder counts: the link is followed to decide.
  fs::create_directories(root_ + "/elsewhere");
  // "{}" is no valid record, yet the folder is listed: listing goes by the file being there and
  // does not parse it.
  std::ofstream(root_ + "/elsewhere/report.json") << "{}";
  fs::create_directory_symlink(root_ + "/elsewhere", store() + "/2026-01-15T09-00-01Z-0000");

  auto ids = record_run_ids(Path(root_));
  ASSERT_TRUE(ids.ok()) << ids.error().text;
  // The linked record appears under the name of the link, not as "elsewhere".
  EXPECT_EQ(*ids, (std::vector<std::string>{"2026-01-15T09-00-00Z-0a3f", "2026-01-15T09-00-00Z-0b00",
                                             "2026-01-15T09-00-01Z-0000"}));
}

TEST_F(RunRecordStore, WriteThenLoadAndLatest) {
  // An older record is already there, so latest has a choice to make at the end.
  put_record(id(1));
  RunRecord r = record_with_id(id(2));
  r.flows[0].status = FlowStatus::Degraded;
  r.flows[0].degraded = true;
  auto w = RunRecord::write(r, Path(root_), 10, no_secrets());
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_EQ(w->path.str(), store() + "/" + id(2) + "/report.json");
  EXPECT_EQ(w->run_id, id(2));
  EXPECT_TRUE(w->pruned.empty());
  // The file holds exactly the text of to_json_pretty, with no newline added.
  EXPECT_EQ(*read_file(w->path.str()), r.to_json_pretty());
  // Only report.json is left in the folder: no temporary file stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(store() + "/" + id(2)), fs::directory_iterator()), 1);

  auto loaded = RunRecord::load(Path(root_), id(2));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, r);
  auto latest = RunRecord::latest(Path(root_));
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->run_id, id(2));
}

TEST_F(RunRecordStore, WritingATakenIdDrawsTheNextSuffix) {
  RunRecord r = record_with_id("2026-01-15T09-00-00Z-0a3f");
  auto first = RunRecord::write(r, Path(root_), 10, no_secrets());
  ASSERT_TRUE(first.ok());
  const std::string first_text = *read_file(first->path.str());
  // Changes the content, so that overwriting the first record would show up in the text comparison
  // below.
  r.flows[0].status = FlowStatus::Fail;
  auto second = RunRecord::write(r, Path(root_), 10, no_secrets());
  ASSERT_TRUE(second.ok()) << second.error().text;
  // The id returned can differ from the one in the record passed in, so a caller that wants to
  // load the record again has to use the returned one.
  EXPECT_EQ(second->run_id, "2026-01-15T09-00-00Z-0a40");
  EXPECT_EQ(second->path.str(), store() + "/2026-01-15T09-00-00Z-0a40/report.json");
  // The first record is untouched; the second names its own folder.
  EXPECT_EQ(*read_file(first->path.str()), first_text);
  auto loaded = RunRecord::load(Path(root_), "2026-01-15T09-00-00Z-0a40");
  ASSERT_TRUE(loaded.ok());
  // The run_id inside the file changes along with the folder name; otherwise the stored record
  // would name the first run.
  EXPECT_EQ(loaded->run_id, "2026-01-15T09-00-00Z-0a40");
  EXPECT_EQ(loaded->flows[0].status, FlowStatus::Fail);

  // A stray file of that name is a clash too.
  RunRecord n = record_with_id("nightly");
  fs::create_directories(store());
  std::ofstream(store() + "/nightly") << "x";
  auto third = RunRecord::write(n, Path(root_), 10, no_secrets());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->run_id, "nightly-0000");
}

TEST_F(RunRecordStore, WriteKeepsTheNewest) {
  // Twelve planted records and one written make 13. Keeping 10 drops the three oldest, id(1) to
  // id(3), reported oldest first.
  for (int i = 1; i <= 12; ++i) put_record(id(i));
  auto w = RunRecord::write(record_with_id(id(13)), Path(root_), 10, no_secrets());
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_EQ(w->pruned, (std::vector<std::string>{id(1), id(2), id(3)}));
  auto ids = record_run_ids(Path(root_));
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 10u);
  EXPECT_EQ(ids->front(), id(4));
  EXPECT_FALSE(fs::exists(store() + "/" + id(1)));
}

TEST_F(RunRecordStore, KeepZeroRemovesEvenTheNewRecord) {
  put_record(id(1));
  // The limit counts the record just written, so 0 removes that one too. The write still succeeds
  // and returns a path that no longer exists.
  auto w = RunRecord::write(record_with_id(id(2)), Path(root_), 0, no_secrets());
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_EQ(w->path.str(), store() + "/" + id(2) + "/report.json");
  EXPECT_EQ(w->pruned, (std::vector<std::string>{id(1), id(2)}));
  EXPECT_FALSE(fs::exists(w->path.str()));
}

TEST_F(RunRecordStore, PruningSparesFoldersWithoutReportAndLinkTargets) {
  for (int i = 1; i <= 3; ++i) put_record(id(i));
  // Without its report.json this folder is no record any more: it neither uses up a place in the
  // limit nor gets deleted.
  fs::remove(store() + "/" + id(1) + "/report.json");
  fs::create_directories(store() + "/20260115T090000.067Z");
  fs::create_directories(root_ + "/elsewhere");
  std::ofstream(root_ + "/elsewhere/report.json") << "{}";
  // Its name sorts before id(2), so the link is the oldest record and the first to go. Removal has
  // to take the link alone, since following it would delete the files in elsewhere.
  fs::create_directory_symlink(root_ + "/elsewhere", store() + "/2026-01-15T09-00-00Z-0000");

  auto removed = prune_runs(Path(root_), 1);
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  // Three records count here: the link, id(2) and id(3). Keeping one leaves id(3).
  EXPECT_EQ(*removed, (std::vector<std::string>{"2026-01-15T09-00-00Z-0000", id(2)}));
  EXPECT_TRUE(fs::exists(store() + "/" + id(1)));
  EXPECT_TRUE(fs::exists(store() + "/20260115T090000.067Z"));
  EXPECT_TRUE(fs::exists(store() + "/" + id(3) + "/report.json"));
  // The link went, what it pointed at stayed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store() + "/2026-01-15T09-00-00Z-0000")));
  EXPECT_TRUE(fs::exists(root_ + "/elsewhere/report.json"));

  // One record is left, and a limit above that number removes nothing.
  auto none = prune_runs(Path(root_), 5);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(RunRecordStore, LoadErrors) {
  auto missing = RunRecord::load(Path(root_), "2026-01-15T09-00-00Z-0000");
  ASSERT_FALSE(missing.ok());
  // Lets a caller tell a record that is not there from one that cannot be read, which has the kind
  // InvalidData below.
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  fs::create_directories(store() + "/broken");
  std::ofstream(store() + "/broken/report.json") << R"({"run_id":"broken"})";
  auto broken = RunRecord::load(Path(root_), "broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, StoreError::Kind::InvalidData);
  // Column 19 is the closing brace of {"run_id":"broken"}, where it becomes certain that the field
  // is missing. Other fields are missing too, but the first in declared order is named.
  EXPECT_EQ(broken.error().text, "missing field `started_at` at line 1 column 19");

  fs::create_directories(store() + "/latin1");
  // The byte E9 would have to start a longer UTF-8 sequence, but a quote follows it. This text
  // also lacks started_at, yet the encoding is what gets reported.
  std::ofstream(store() + "/latin1/report.json") << "{\"run_id\":\"\xE9\"}";
  auto latin1 = RunRecord::load(Path(root_), "latin1");
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().kind, StoreError::Kind::InvalidData);
  EXPECT_EQ(latin1.error().text, "stream did not contain valid UTF-8");

  // latest hands on the error of the newest record as it is.
  auto latest = RunRecord::latest(Path(root_));
  ASSERT_FALSE(latest.ok());
  // "latin1" sorts after "broken" and so counts as newest. Its failure is returned, and no older
  // record is tried.
  EXPECT_EQ(latest.error().text, "stream did not contain valid UTF-8");
}

TEST_F(RunRecordStore, LatestReadsAnyListedFolder) {
  // A backslash is refused in ids users name, yet such a folder made by
  // hand is still a record the store lists and reads.
  put_record(id(1));
  // "h" sorts after "2", so this folder is the newest.
  put_record("hand\\made");
  auto latest = RunRecord::latest(Path(root_));
  ASSERT_TRUE(latest.ok()) << latest.error().text;
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->run_id, "hand\\made");
}

TEST_F(RunRecordStore, RunIdsThatLeaveTheStoreAreRefused) {
  // A record one level up, which "../x" would reach.
  fs::create_directories(root_ + "/.vornstead/x");
  // A complete, readable record, so a load that did leave the store would succeed and the test
  // would notice.
  std::ofstream(root_ + "/.vornstead/x/report.json") << record_with_id("x").to_json_pretty();
  for (std::string bad : {std::string("../x"), std::string(".."), std::string("."), std::string(""),
                          std::string("a\\b"), std::string("x\0y", 3)}) {
    auto r = RunRecord::load(Path(root_), bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The kind matters: a NotFound here would mean that the id had been used as a path before it
    // was checked.
    EXPECT_EQ(r.error().kind, StoreError::Kind::InvalidInput) << bad;
  }
  // Writing applies the same check and refuses the id, instead of moving to another name as it
  // does for a taken one.
  auto w = RunRecord::write(record_with_id("../x"), Path(root_), 10, no_secrets());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, StoreError::Kind::InvalidInput);
}

TEST_F(RunRecordStore, WriteFailsWhenTheStoreCannotBeMade) {
  // A plain file stands where the store needs a folder, so nothing can be created below it.
  std::ofstream(root_ + "/.vornstead") << "a file in the way";
  auto w = RunRecord::write(record_with_id(id(1)), Path(root_), 10, no_secrets());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, StoreError::Kind::Os);
  EXPECT_EQ(w.error().text, "Not a directory (os error 20)");
  auto ids = record_run_ids(Path(root_));
  ASSERT_FALSE(ids.ok());
  // Listing reports this as an error. Only a store that does not exist reads as empty; treating
  // ENOTDIR the same way would hide a blocked path.
  EXPECT_EQ(ids.error().os_code, ENOTDIR);
}

TEST_F(RunRecordStore, SecretValuesAreMaskedInStoredRecords) {
  const std::string secret = "run-record-secret-7f3a";
  trace::SecretSet secrets;  // the run\'s set
  secrets.add(secret);
  RunRecord r = record_with_id(id(1));
  ControlRecord c;
  c.id = "c";
  c.verdict = ControlVerdict::Fail;
  // The value sits between quotes in the middle of a sentence, so the check below can see that
  // only the value is replaced and the text around it stays.
  c.reason = "expected \"x\" but saw \"" + secret + "\"";
  c.evidence.trace = "a.trace.jsonl";
  r.flows[0].control = c;
  auto w = RunRecord::write(r, Path(root_), 10, secrets);
  ASSERT_TRUE(w.ok());
  // Searches the raw file and not a loaded record, so the value would be found in whichever field
  // it was left.
  const std::string text = *read_file(w->path.str());
  EXPECT_EQ(text.find(secret), std::string::npos);
  // The quotes around the mask are escaped in the JSON text, hence the backslashes in the pattern.
  EXPECT_NE(text.find("saw \\\"<masked>\\\""), std::string::npos) << text;
}

}  // namespace
}  // namespace vs::report
