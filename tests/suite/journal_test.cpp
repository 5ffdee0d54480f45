// The checkpoint journal: its checksum, its reading rules, the save that
// replaces it in one step, and the lock file.
#include "suite/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "support/temp_dir.h"
#include "suite_files.h"
#include "support/files.h"

namespace vs::suite {
namespace {

using K = SuiteError::Kind;

const std::string kPrint(64, 'a');

using vs::test::slurp;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Confirmed confirmed_a() {
  trace::SecretSet none;
  report::RunReport r;
  r.name = "a";
  r.trace_id = "t-1";
  r.passed = true;
  r.duration_ms = 5;
  return Confirmed{"a.flow.yaml", r, {{"ORDER_ID", "17"}, {"CUSTOMER", "a"}}};
}

TEST(Journal, TheChecksumIsTheDigestOfTheCompactState) {
  State s;
  s.fingerprint = kPrint;
  EXPECT_EQ(checksum(s), sha256_hex(R"({"schema":1,"fingerprint":")" + kPrint + R"(","started":null,"confirmed":[]})"));
  EXPECT_EQ(checksum(std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}}), sha256_hex(R"({"A":"1","B":"2"})"));
}

TEST(Journal, ReadingKeepsExportOrderAndRefusesWhatTheRecordsDoNotDeclare) {
  State s;
  s.fingerprint = kPrint;
  s.started = "b.flow.yaml";
  s.confirmed.push_back(confirmed_a());
  const Saved saved{s, checksum(s)};
  const std::string text = saved_json(saved);
  EXPECT_NE(text.back(), '\n');
  EXPECT_LT(text.find("\"ORDER_ID\",\n"), text.find("\"CUSTOMER\",\n")) << text;
  auto back = read_saved(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, saved);

  auto edit = [&](std::string from, std::string to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Without `started`: null.
  auto no_started = read_saved(edit("\"started\": \"b.flow.yaml\",", ""));
  ASSERT_TRUE(no_started.ok()) << no_started.error();
  EXPECT_FALSE(no_started->state.started);
  struct Case {
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {edit("\"checksum\"", "\"extra\": 1, \"checksum\""), "unknown field `extra`, expected `state` or `checksum`"},
      {edit("\"schema\"", "\"extra\": 1, \"schema\""), "unknown field `extra`, expected one of `schema`"},
      {edit("\"spec\"", "\"extra\": 1, \"spec\""), "unknown field `extra`, expected one of `spec`, `report`"},
      {edit("\"schema\": 1,", "\"schema\": 1, \"schema\": 1,"), "duplicate field `schema`"},
      {edit("\"fingerprint\"", "\"print\""), "unknown field `print`"},
      {text + "\n x", "trailing characters at line"},
  };
  for (const Case& c : cases) {
    auto r = read_saved(c.text);
    ASSERT_FALSE(r.ok()) << c.error_start;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(Journal, TemporaryNamesReplaceTheExtensionByTheProcessId) {
  EXPECT_EQ(temporary_path(Path("/d/run.ckpt"), 42).str(), "/d/run.42.tmp");
  EXPECT_EQ(temporary_path(Path("/d/ckpt"), 42).str(), "/d/ckpt.42.tmp");
  EXPECT_EQ(temporary_path(Path("/d/.ckpt"), 42).str(), "/d/.ckpt.42.tmp");
  EXPECT_EQ(temporary_path(Path("/d/a.b.json"), 7).str(), "/d/a.b.7.tmp");
  EXPECT_EQ(lock_path(Path("/d/run.ckpt")).str(), "/d/run.ckpt.lock");
}

TEST(Journal, SavesArePrivateWholeAndLeaveNoTemporaryFileBehind) {
  test::TempDir t;
  const Path path(t / "run.ckpt");
  auto lock = Lock::acquire(path);
  ASSERT_TRUE(lock.ok()) << lock.error().text;
  State s;
  s.fingerprint = kPrint;
  Journal j(path, std::move(*lock), {"a.flow.yaml"}, s);
  ASSERT_TRUE(j.save().ok());
  EXPECT_EQ(mode_of(path.str()), 0600u);
  const std::string first = slurp(path.str());
  auto saved = read_journal(first);
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_EQ(saved->state, s);
  const std::string temp = temporary_path(path, ::getpid()).str();
  EXPECT_FALSE(entry_exists(temp));

  // A stale temporary file of this process id: the save fails and the old
  // journal stays.
  test::write(temp, "stale");
  auto failed = j.save();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, K::Creating);
  EXPECT_EQ(failed.error().text, "creating " + temp + ": File exists (os error 17)");
  EXPECT_EQ(slurp(path.str()), first);
  ::unlink(temp.c_str());

  // A rename that fails (a folder stands at the journal's path) removes its
  // temporary file.
  test::TempDir u;
  const Path blocked(u / "dir.ckpt");
  ASSERT_EQ(::mkdir(blocked.str().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((u / "dir.ckpt/x").c_str(), 0700), 0);
  auto other = Lock::acquire(blocked);
  ASSERT_TRUE(other.ok());
  Journal k(blocked, std::move(*other), {}, s);
  auto renamed = k.save();
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().kind, K::Os);
  EXPECT_FALSE(entry_exists(temporary_path(blocked, ::getpid()).str()));
}

// Starting and confirming a flow each append one line: what was written
// before stays byte for byte, and the lines are those of the whole journal
// written at once.
TEST(Journal, SavesAppendOneLineAPieceAndReadBack) {
  test::TempDir t;
  const Path path(t / "run.ckpt");
  auto lock = Lock::acquire(path);
  ASSERT_TRUE(lock.ok()) << lock.error().text;
  State s;
  s.fingerprint = kPrint;
  Journal j(path, std::move(*lock), {"a.flow.yaml", "b.flow.yaml"}, s);
  ASSERT_TRUE(j.save().ok());
  std::vector<std::string> files{slurp(path.str())};
  ASSERT_TRUE(j.start("a.flow.yaml").ok());
  files.push_back(slurp(path.str()));
  ASSERT_TRUE(j.confirm(confirmed_a()).ok());
  files.push_back(slurp(path.str()));
  ASSERT_TRUE(j.start("b.flow.yaml").ok());
  files.push_back(slurp(path.str()));
  for (size_t i = 1; i < files.size(); ++i) {
    EXPECT_EQ(files[i].substr(0, files[i - 1].size()), files[i - 1]) << i;
    EXPECT_EQ(std::count(files[i].begin(), files[i].end(), '\n'), static_cast<long>(i + 1)) << files[i];
  }
  EXPECT_EQ(mode_of(path.str()), 0600u);

  auto back = read_journal(files.back());
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->state, j.state());
  EXPECT_EQ(back->state.started, "b.flow.yaml");
  ASSERT_EQ(back->state.confirmed.size(), 1u);
  EXPECT_EQ(back->state.confirmed[0], confirmed_a());
  EXPECT_FALSE(back->rewrite);
  // The start of a comes before its confirmation in the appended file, not
  // in the whole one; both end in the same state.
  std::string chain;
  auto whole = read_journal(journal_lines(j.state(), chain));
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(whole->state, j.state());
  EXPECT_EQ(whole->chain, chain);
}

// Lines chained by hand, each to the one before.
struct Chain {
  std::string text, last;
  Chain& add(const JournalEvent& e) {
    text += journal_line(last, event_json(e), last);
    return *this;
  }
};

JournalEvent created_event(uint8_t schema = kJournalLinesSchema) {
  JournalEvent e;
  e.schema = schema;
  e.fingerprint = kPrint;
  return e;
}
JournalEvent started_event(std::string spec) {
  JournalEvent e;
  e.started = std::move(spec);
  return e;
}
JournalEvent confirmed_event(std::string spec) {
  JournalEvent e;
  e.confirmed = confirmed_a();
  e.confirmed->spec = std::move(spec);
  return e;
}

TEST(Journal, ReadingLinesDropsATornLastLineAndRefusesChangedOnes) {
  const std::string whole =
      Chain{}.add(created_event()).add(started_event("a.flow.yaml")).add(confirmed_event("a.flow.yaml")).text;
  const size_t third = whole.find('\n', whole.find('\n') + 1) + 1;
  std::string unchained = whole;
  unchained.erase(whole.find('\n') + 1, third - whole.find('\n') - 1);
  struct Case {
    std::string name, text;
    // Read: the started flow ("" none), the confirmed flows, whether the
    // next save writes the file whole. Refused: the error's kind.
    std::optional<K> refused;
    std::string started;
    size_t confirmed = 0;
    bool rewrite = false;
  };
  const Case cases[] = {
      {"whole", whole, {}, "", 1, false},
      {"confirmation without its line feed", whole.substr(0, whole.size() - 1), {}, "a.flow.yaml", 0, true},
      {"confirmation torn", whole.substr(0, third + 40), {}, "a.flow.yaml", 0, true},
      {"start torn", whole.substr(0, third - 5), {}, "", 0, true},
      {"a line that is no record", whole.substr(0, third) + "{\"event\":1}\n", K::CheckpointInvalid},
      {"a line taken out", unchained, K::CheckpointChanged},
      {"a checksum changed", whole.substr(0, whole.size() - 4) + "0\"}\n", K::CheckpointChanged},
      {"the creation torn", whole.substr(0, whole.find('\n')), K::CheckpointChanged},
      {"another schema", Chain{}.add(created_event(3)).text, K::CheckpointChanged},
      {"no creation first", Chain{}.add(started_event("a.flow.yaml")).text, K::CheckpointChanged},
      {"created twice", Chain{}.add(created_event()).add(created_event()).text, K::CheckpointChanged},
      {"started twice",
       Chain{}.add(created_event()).add(started_event("a.flow.yaml")).add(started_event("b.flow.yaml")).text,
       K::CheckpointChanged},
      {"another flow confirmed",
       Chain{}.add(created_event()).add(started_event("a.flow.yaml")).add(confirmed_event("b.flow.yaml")).text,
       K::CheckpointChanged},
  };
  for (const Case& c : cases) {
    auto r = read_journal(c.text);
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, *c.refused) << c.name << ": " << r.error().text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->state.started.value_or(""), c.started) << c.name;
    EXPECT_EQ(r->state.confirmed.size(), c.confirmed) << c.name;
    EXPECT_EQ(r->rewrite, c.rewrite) << c.name;
  }
  auto bad = read_journal(whole.substr(0, third) + "{\"event\":1}\n");
  EXPECT_EQ(bad.error().text,
            "invalid checkpoint: invalid type: integer `1`, expected struct JournalEvent at line 3 column 10");
}

// A journal read back from a file torn at its end is written whole by its
// next save, through a temporary file: the torn line is gone.
TEST(Journal, AfterATornLineTheNextSaveWritesTheJournalWhole) {
  test::TempDir t;
  const Path path(t / "run.ckpt");
  Chain c;
  c.add(created_event()).add(started_event("a.flow.yaml")).add(confirmed_event("a.flow.yaml"));
  test::write(path.str(), c.text + R"({"event":{"started":"b.fl)");
  auto loaded = read_journal(slurp(path.str()));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  ASSERT_TRUE(loaded->rewrite);
  auto lock = Lock::acquire(path);
  ASSERT_TRUE(lock.ok());
  Journal j(path, std::move(*lock), {"a.flow.yaml", "b.flow.yaml"}, loaded->state, loaded->rewrite, loaded->chain);
  ASSERT_TRUE(j.start("b.flow.yaml").ok());
  const std::string text = slurp(path.str());
  EXPECT_EQ(text,
            Chain{}.add(created_event()).add(confirmed_event("a.flow.yaml")).add(started_event("b.flow.yaml")).text);
  EXPECT_EQ(mode_of(path.str()), 0600u);
  ASSERT_TRUE(j.confirm(confirmed_event("b.flow.yaml").confirmed.value()).ok());
  auto back = read_journal(slurp(path.str()));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->state.confirmed.size(), 2u);
  EXPECT_FALSE(back->state.started);
}

TEST(Journal, TheLockHoldsThePidKeepsOthersOutAndGoesWithItsOwner) {
  test::TempDir t;
  const Path path(t / "run.ckpt");
  const std::string lock_file = t / "run.ckpt.lock";
  {
    auto lock = Lock::acquire(path);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(slurp(lock_file), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_of(lock_file), 0600u);
    auto second = Lock::acquire(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, K::CheckpointLocked);
    EXPECT_EQ(second.error().text, "checkpoint is locked or unavailable (creating " + lock_file +
                                       ": File exists (os error 17)); verify no run is active before removing a "
                                       "stale lock");
  }
  EXPECT_FALSE(entry_exists(lock_file));

  auto lock = Lock::acquire(path);
  ASSERT_TRUE(lock.ok());
  remove_checkpoint_locks_now();
  EXPECT_FALSE(entry_exists(lock_file));
}

}  // namespace
}  // namespace vs::suite
