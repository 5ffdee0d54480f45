// The checkpoint journal: its checksum, its reading rules, the save that
// replaces it in one step, and the lock file.
#include "suite/journal.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "support/temp_dir.h"
#include "line_journal.h"
#include "suite_files.h"
#include "support/files.h"

namespace vs::suite {
namespace {

using K = SuiteError::Kind;

// As long as a real fingerprint. The fixed line journal further down spells this value out and its
// checksums cover it, so the two must change together.
const std::string kPrint(64, 'a');

using vs::test::slurp;

// The mask keeps the permission bits and drops the file type. If stat fails, the zeroed struct
// gives 0, which equals none of the expected modes.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so even a link that leads nowhere counts as left behind.
  return ::lstat(path.c_str(), &st) == 0;
}

Confirmed confirmed_a() {
  trace::SecretSet none;
  report::RunReport r;
  r.name = "a";
  r.trace_id = "t-1";
  r.passed = true;
  r.duration_ms = 5;
  // ORDER_ID stands before CUSTOMER on purpose for the order checks: a writer or reader that
  // sorted the exports would swap them.
  return Confirmed{"a.flow.yaml", r, {{"ORDER_ID", "17"}, {"CUSTOMER", "a"}}};
}

TEST(Journal, TheChecksumIsTheDigestOfTheCompactState) {
  State s;
  s.fingerprint = kPrint;
  // The expected text is written by hand: no whitespace, the fields in this fixed order, and
  // `started` present as null rather than left out. Each of these is part of the digest, so
  // changing one would invalidate journals already on disk.
  EXPECT_EQ(checksum(s), sha256_hex(R"({"schema":1,"fingerprint":")" + kPrint + R"(","started":null,"confirmed":[]})"));
  // A map is digested in key order, so B and A given in that order are written as A, then B.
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
  // In the indented form each export is a pair with its two items on lines of their own, so the
  // name is followed by a comma and a line feed. That makes the search hit the export and not some
  // other text.
  EXPECT_LT(text.find("\"ORDER_ID\",\n"), text.find("\"CUSTOMER\",\n")) << text;
  auto back = read_saved(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, saved);

  // Changes the first occurrence in a copy, so each case starts from the good text. `from` has to
  // occur in it, or replace throws.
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
  // The first three rows put an unknown field at three depths: beside `state`, inside it, and
  // inside a confirmed flow. Reading is strict at each of them, so a field this code does not know
  // is refused instead of being lost at the next save.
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
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix. The rest of the message, the list of fields and the position, stays free.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(Journal, TemporaryNamesReplaceTheExtensionByTheProcessId) {
  EXPECT_EQ(temporary_path(Path("/d/run.ckpt"), 42).str(), "/d/run.42.tmp");
  // With no extension there is nothing to replace and the suffix is added. A leading dot, as in
  // `.ckpt` below, does not begin an extension, and of `a.b.json` only the last part goes. The
  // temporary file stays in the journal's own folder, so the rename that follows stays within one
  // file system.
  EXPECT_EQ(temporary_path(Path("/d/ckpt"), 42).str(), "/d/ckpt.42.tmp");
  EXPECT_EQ(temporary_path(Path("/d/.ckpt"), 42).str(), "/d/.ckpt.42.tmp");
  EXPECT_EQ(temporary_path(Path("/d/a.b.json"), 7).str(), "/d/a.b.7.tmp");
  // The lock keeps the whole name and adds to it, unlike the temporary file.
  EXPECT_EQ(lock_path(Path("/d/run.ckpt")).str(), "/d/run.ckpt.lock");
}

TEST(Journal, SavesArePrivateWholeAndLeaveNoTemporaryFileBehind) {
  test::TempDir t;
  const Path path(t / "run.ckpt");
  auto lock = Lock::acquire(path);
  ASSERT_TRUE(lock.ok()) << lock.error().text;
  State s;
  s.fingerprint = kPrint;
  // The journal takes over the lock and keeps it as long as it lives. The list names the flows of
  // the run in their order.
  Journal j(path, std::move(*lock), {"a.flow.yaml"}, s);
  ASSERT_TRUE(j.save().ok());
  EXPECT_EQ(mode_of(path.str()), 0600u);
  // Kept as the reference for the failed saves below, each of which must leave exactly these bytes
  // in place.
  const std::string first = slurp(path.str());
  auto saved = read_journal(first);
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_EQ(*saved, s);
  const std::string temp = temporary_path(path, ::getpid()).str();
  EXPECT_FALSE(entry_exists(temp));

  // A stale temporary file of this process id: the save fails, the old
  // journal stays, and so does the file it did not create.
  test::write(temp, "stale");
  auto failed = j.start("a.flow.yaml");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, K::Creating);
  // Error 17 is the system's answer to creating a file that must not exist yet. Because the
  // temporary file is made that way, a save cannot overwrite one that it did not create itself.
  EXPECT_EQ(failed.error().text, "creating " + temp + ": File exists (os error 17)");
  EXPECT_EQ(slurp(path.str()), first);
  EXPECT_EQ(slurp(temp), "stale");
  // The start is taken back in memory as well. Otherwise the next successful save would write a
  // start that the caller was told had failed.
  EXPECT_EQ(j.state(), s);
  ::unlink(temp.c_str());

  // A write that fails part way (the file size limit of the process): the
  // old journal stays and the temporary file is gone.
  {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default this signal ends the process when a write passes the limit. Once it is ignored,
    // the write returns an error that the save can handle.
    auto* const xfsz = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // The document with a confirmation is longer than the present one by far more than 10 bytes,
    // so the write begins and breaks off inside. Only the soft limit is lowered, which lets the
    // process raise it again.
    small.rlim_cur = first.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the signal are put back directly after this call and before the assertions,
    // because a failed assertion leaves the function at once and would keep the small limit for
    // the tests that follow.
    auto cut = j.confirm(confirmed_a());
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, xfsz);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, K::Os);
    EXPECT_EQ(cut.error().text, "File too large (os error 27)");
  }
  EXPECT_EQ(slurp(path.str()), first);
  EXPECT_FALSE(entry_exists(temp));
  EXPECT_EQ(j.state(), s);
  ASSERT_TRUE(j.save().ok());
  // After two failed attempts a plain save gives the first bytes again, so neither the start nor
  // the confirmation has left a trace in the state.
  EXPECT_EQ(slurp(path.str()), first);

  // A rename that fails (a folder stands at the journal's path) removes its
  // temporary file.
  test::TempDir u;
  const Path blocked(u / "dir.ckpt");
  // A rename cannot put a file in the place of a folder, so this save gets through its writing and
  // fails at the last step.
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

// The file is one pretty-printed document, written whole at every save:
// after creation, after a start and after each confirmation it holds
// exactly these bytes (no line feed after the closing brace), and they are
// those of the whole state written at once.
TEST(Journal, EverySaveWritesTheWholeDocument) {
  test::TempDir t;
  const Path path(t / "run.ckpt");
  auto lock = Lock::acquire(path);
  ASSERT_TRUE(lock.ok()) << lock.error().text;
  State s;
  s.fingerprint = kPrint;
  Journal j(path, std::move(*lock), {"a.flow.yaml", "b.flow.yaml"}, s);
  // The expected file is put together by hand rather than with saved_json, so a mistake in the
  // writer cannot also appear in the expectation. The checksum is taken over the compact text
  // although the file shows the indented one.
  auto document = [](const std::string& started, const std::string& confirmed, const std::string& compact) {
    return "{\n  \"state\": {\n    \"schema\": 1,\n    \"fingerprint\": \"" + kPrint + "\",\n    \"started\": " +
           started + ",\n    \"confirmed\": " + confirmed + "\n  },\n  \"checksum\": \"" + sha256_hex(compact) +
           "\"\n}";
  };
  // The same state without whitespace, the form the checksum covers. `started` arrives as finished
  // JSON, either null or a name already in quotes.
  auto compact = [](const std::string& started, const std::string& confirmed) {
    return R"({"schema":1,"fingerprint":")" + kPrint + R"(","started":)" + started + R"(,"confirmed":)" + confirmed +
           "}";
  };
  ASSERT_TRUE(j.save().ok());
  EXPECT_EQ(slurp(path.str()), document("null", "[]", compact("null", "[]")));
  ASSERT_TRUE(j.start("a.flow.yaml").ok());
  EXPECT_EQ(slurp(path.str()), document("\"a.flow.yaml\"", "[]", compact("\"a.flow.yaml\"", "[]")));

  // Indented for its place inside the list and without a line feed at its end, so that entries can
  // be joined with a comma and a line feed.
  const std::string a_pretty = R"(      {
        "spec": "a.flow.yaml",
        "report": {
          "name": "a",
          "trace_id": "t-1",
          "passed": true,
          "steps": [],
          "duration_ms": 5
        },
        "exports": [
          [
            "ORDER_ID",
            "17"
          ],
          [
            "CUSTOMER",
            "a"
          ]
        ]
      })";
  const std::string a_compact =
      R"({"spec":"a.flow.yaml","report":{"name":"a","trace_id":"t-1","passed":true,"steps":[],"duration_ms":5},)"
      R"("exports":[["ORDER_ID","17"],["CUSTOMER","a"]]})";
  ASSERT_TRUE(j.confirm(confirmed_a()).ok());
  // A confirmation does two things in one save: it clears `started` and adds the flow to the list.
  // The file therefore does not show a flow that is both started and confirmed.
  EXPECT_EQ(slurp(path.str()),
            document("null", "[\n" + a_pretty + "\n    ]", compact("null", "[" + a_compact + "]")));

  // A text with a line feed and a quote stays one escaped line.
  Confirmed b{"b.flow.yaml", confirmed_a().report, {{"NOTE", "two\nlines \"q\""}}};
  // Only the name is changed, which is why both entries below carry the trace id "t-1".
  b.report.name = "b";
  // In this raw text the `\n` inside NOTE is a backslash and an n, the JSON escape, whereas the
  // export above holds a real line feed.
  const std::string b_pretty = R"(      {
        "spec": "b.flow.yaml",
        "report": {
          "name": "b",
          "trace_id": "t-1",
          "passed": true,
          "steps": [],
          "duration_ms": 5
        },
        "exports": [
          [
            "NOTE",
            "two\nlines \"q\""
          ]
        ]
      })";
  const std::string b_compact =
      R"({"spec":"b.flow.yaml","report":{"name":"b","trace_id":"t-1","passed":true,"steps":[],"duration_ms":5},)"
      R"("exports":[["NOTE","two\nlines \"q\""]]})";
  ASSERT_TRUE(j.start("b.flow.yaml").ok());
  ASSERT_TRUE(j.confirm(b).ok());
  const std::string two = slurp(path.str());
  EXPECT_EQ(two, document("null", "[\n" + a_pretty + ",\n" + b_pretty + "\n    ]",
                          compact("null", "[" + a_compact + "," + b_compact + "]")));
  // Two ways to the same bytes: the text written after several saves, and the final state written
  // at once. How the journal came to its state leaves no mark in the file.
  EXPECT_EQ(two, saved_json(Saved{j.state(), checksum(j.state())}));
  EXPECT_EQ(j.checksum(), sha256_hex(compact("null", "[" + a_compact + "," + b_compact + "]")));
  auto back = read_journal(two);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, j.state());
  EXPECT_EQ(mode_of(path.str()), 0600u);
  EXPECT_FALSE(entry_exists(temporary_path(path, ::getpid()).str()));
}

// Lines chained by hand, each to the one before.
struct Chain {
  std::string text, last;
  // The order of calls matters, as the checksum of each line takes in the one before. Returning
  // the chain allows calls in a row on a temporary, whose text is copied before the temporary
  // goes.
  Chain& add(const JournalEvent& e) {
    text += test::journal_line(e, last);
    return *this;
  }
};

// Only a creation carries a schema and a fingerprint. The schema can be chosen so that the
// refusals can try the document's number and one that belongs to neither form.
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
// Only the spec is replaced and the report keeps the name "a", so a refused confirmation is
// refused for its spec.
JournalEvent confirmed_event(std::string spec) {
  JournalEvent e;
  e.confirmed = confirmed_a();
  e.confirmed->spec = std::move(spec);
  return e;
}

// A journal as the previous version wrote it, line for line: its creation,
// a's start, a's confirmation, b's start.
const std::string kLineJournal =
    R"({"event":{"schema":2,"fingerprint":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
    R"("checksum":"092419960825f82da03d79e412ada909306a8c7cc6798501cab6f99b95894328"})"
    "\n"
    R"({"event":{"started":"a.flow.yaml"},"checksum":"8b70514b178fba0ec9617f793300e5ce1917d46ca65847b73c54fd6d6174beda"})"
    "\n"
    R"({"event":{"confirmed":{"spec":"a.flow.yaml","report":{"name":"a","trace_id":"t-1","passed":true,"steps":[],)"
    R"("duration_ms":5},"exports":[["ORDER_ID","17"]]}},)"
    R"("checksum":"489a1bba3539ef6f1cd147475f2b2c68b011d0582b4c38b66d2891480bcf28da"})"
    "\n"
    R"({"event":{"started":"b.flow.yaml"},"checksum":"2a93622d423e25c6270413d3318bc00a499a7866c0b680d8cc6d3ca00dd5d2ae"})"
    "\n";

TEST(Journal, ReadingLinesDropsATornLastLineAndRefusesChangedOnes) {
  const std::string whole =
      Chain{}.add(created_event()).add(started_event("a.flow.yaml")).add(confirmed_event("a.flow.yaml")).text;
  // Where the third line starts. With line feeds at 9 and 19 it is 20, and the erase below removes
  // 20 - 9 - 1 = 10 characters from position 10, exactly the second line.
  const size_t third = whole.find('\n', whole.find('\n') + 1) + 1;
  std::string unchained = whole;
  unchained.erase(whole.find('\n') + 1, third - whole.find('\n') - 1);
  struct Case {
    std::string name, text;
    // Read: the started flow ("" none), the confirmed flows. Refused: the
    // error's kind.
    std::optional<K> refused;
    // Defaults to no flow, so the refused rows can leave out this field and the count.
    std::string started;
    size_t confirmed = 0;
  };
  // A line counts only with its line feed. Taking just that off the confirmation drops the whole
  // line, and a is back to started with nothing confirmed. This leniency is for an unfinished last
  // line alone: a finished line that is wrong is refused, and so is a torn creation, without which
  // there is no state to return to. The changed checksum replaces the last four characters, which
  // are its final digit, the quote, the brace and the line feed.
  const Case cases[] = {
      {"the previous version's", kLineJournal, {}, "b.flow.yaml", 1},
      {"whole", whole, {}, "", 1},
      {"confirmation without its line feed", whole.substr(0, whole.size() - 1), {}, "a.flow.yaml", 0},
      {"confirmation torn", whole.substr(0, third + 40), {}, "a.flow.yaml", 0},
      {"start torn", whole.substr(0, third - 5), {}, "", 0},
      {"a line that is no record", whole.substr(0, third) + "{\"event\":1}\n", K::CheckpointInvalid},
      {"a line taken out", unchained, K::CheckpointChanged},
      {"a checksum changed", whole.substr(0, whole.size() - 4) + "0\"}\n", K::CheckpointChanged},
      {"the creation torn", whole.substr(0, whole.find('\n')), K::CheckpointChanged},
      {"the document's schema", Chain{}.add(created_event(kJournalSchema)).text, K::CheckpointChanged},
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
    // The state read from lines already carries the document's schema number and not that of the
    // lines, so the next save writes it as a document without a separate conversion.
    EXPECT_EQ(r->schema, kJournalSchema) << c.name;
    EXPECT_EQ(r->fingerprint, kPrint) << c.name;
    EXPECT_EQ(r->started.value_or(""), c.started) << c.name;
    EXPECT_EQ(r->confirmed.size(), c.confirmed) << c.name;
  }
  // The helper the other tests write lines with writes them as the
  // previous version did.
  auto previous = read_journal(kLineJournal);
  ASSERT_TRUE(previous.ok()) << previous.error().text;
  // Reading the fixed text and writing it again gives the same bytes, which ties the helper to the
  // form real journals have.
  EXPECT_EQ(test::line_journal(*previous), kLineJournal);
  auto bad = read_journal(whole.substr(0, third) + "{\"event\":1}\n");
  // `{"event":` takes nine columns, so the offending 1 stands at column 10, and it is in the third
  // line after two good ones.
  EXPECT_EQ(bad.error().text,
            "invalid checkpoint: invalid type: integer `1`, expected struct JournalEvent at line 3 column 10");
}

// A journal of the previous version's lines, torn in its last line, is
// read, and its next save writes the document of the state read, through a
// temporary file.
TEST(Journal, ALineJournalIsWrittenAsTheDocumentAtItsNextSave) {
  test::TempDir t;
  const Path path(t / "run.ckpt");
  const size_t b_started = kLineJournal.rfind("{\"event\":{\"started\"");
  // `{"event":{"started":` is 20 characters long, so a cut after 30 falls inside the flow's name,
  // leaving `"b.flow.ya` and no line feed.
  test::write(path.str(), kLineJournal.substr(0, b_started + 30));
  auto loaded = read_journal(slurp(path.str()));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  auto lock = Lock::acquire(path);
  ASSERT_TRUE(lock.ok());
  Journal j(path, std::move(*lock), {"a.flow.yaml", "b.flow.yaml"}, *loaded);
  // This can succeed only because the torn start of b was dropped on reading; had it counted, a
  // flow would already be under way.
  ASSERT_TRUE(j.start("b.flow.yaml").ok());
  // The whole file is compared, so a line of the old form left at its start or end would show.
  EXPECT_EQ(slurp(path.str()), "{\n"
                               "  \"state\": {\n"
                               "    \"schema\": 1,\n"
                               "    \"fingerprint\": \"" + kPrint + "\",\n"
                               "    \"started\": \"b.flow.yaml\",\n"
                               "    \"confirmed\": [\n"
                               "      {\n"
                               "        \"spec\": \"a.flow.yaml\",\n"
                               "        \"report\": {\n"
                               "          \"name\": \"a\",\n"
                               "          \"trace_id\": \"t-1\",\n"
                               "          \"passed\": true,\n"
                               "          \"steps\": [],\n"
                               "          \"duration_ms\": 5\n"
                               "        },\n"
                               "        \"exports\": [\n"
                               "          [\n"
                               "            \"ORDER_ID\",\n"
                               "            \"17\"\n"
                               "          ]\n"
                               "        ]\n"
                               "      }\n"
                               "    ]\n"
                               "  },\n"
                               "  \"checksum\": \"" + checksum(j.state()) + "\"\n"
                               "}");
  // The file was first written by the test helper. The private mode comes from the save, whose
  // temporary file takes the journal's place.
  EXPECT_EQ(mode_of(path.str()), 0600u);
  EXPECT_FALSE(entry_exists(temporary_path(path, ::getpid()).str()));
  auto back = read_journal(slurp(path.str()));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, j.state());
}

TEST(Journal, TheLockHoldsThePidKeepsOthersOutAndGoesWithItsOwner) {
  test::TempDir t;
  const Path path(t / "run.ckpt");
  const std::string lock_file = t / "run.ckpt.lock";
  {
    auto lock = Lock::acquire(path);
    ASSERT_TRUE(lock.ok());
    // The process id lets a person who finds a leftover lock check whether its run is still active
    // before removing it, as the message below asks.
    EXPECT_EQ(slurp(lock_file), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_of(lock_file), 0600u);
    // The lock is the existence of the file, so a second attempt is refused even within the
    // process that holds it.
    auto second = Lock::acquire(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, K::CheckpointLocked);
    EXPECT_EQ(second.error().text, "checkpoint is locked or unavailable (creating " + lock_file +
                                       ": File exists (os error 17)); verify no run is active before removing a "
                                       "stale lock");
  }
  // The owner's destructor removed the file at the end of the block, which is what allows the same
  // lock to be taken again below.
  EXPECT_FALSE(entry_exists(lock_file));

  auto lock = Lock::acquire(path);
  ASSERT_TRUE(lock.ok());
  // The owner is still in scope, so it is this call and not a destructor that removes the file.
  // When the owner goes later, its file is no longer there.
  remove_checkpoint_locks_now();
  EXPECT_FALSE(entry_exists(lock_file));
}

}  // namespace
}  // namespace vs::suite
