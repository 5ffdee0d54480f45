// Loading whole trace files, and the replay engine's error texts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/fixtures.h"
#include "base/fs.h"
#include "replay/load_trace.h"
#include "replay/trace_json.h"
#include "support/temp_dir.h"

namespace {

using vs::replay::load_trace;
using vs::replay::ReplayError;

std::string fixture(const std::string& name) { return std::string(VS_FIXTURES) + "/traces/" + name; }

// "header <line> + N steps [ids]" or "error <text>".
std::string outcome(const std::string& path) {
  auto r = load_trace(path);
  if (!r.ok()) return "error " + r.error().text();
  // The header is shown by its trace id alone, followed by the step count and the step ids in file
  // order, so one string comparison covers successes and failures alike.
  std::string out = "header " + r->header.trace_id + " + " + std::to_string(r->steps.size()) + " steps";
  for (const auto& s : r->steps) out += " " + s.id;
  return out;
}

using vs::test::TempDir;

// The trace id written in the fixtures that load; changing it in one of them means changing it
// here.
constexpr const char* kId = "7d0f5c8e-2b1a-4c3d-9e8f-0a1b2c3d4e5f";

struct Case {
  std::string file;
  std::string expected;
  // GoogleTest finds this by argument-dependent lookup and names the case by its file in messages,
  // instead of dumping the bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }
};

class LoadTraceFixtures : public ::testing::TestWithParam<Case> {};

TEST_P(LoadTraceFixtures, Outcome) { EXPECT_EQ(outcome(fixture(GetParam().file)), GetParam().expected); }

// Blank lines are skipped, so blank_lines gives the same outcome as login. A second header is
// refused with the same text as a missing one. The column in the truncated case follows from the
// bytes of that fixture, so editing the file moves it.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadTraceFixtures,
    ::testing::Values(
        Case{"login.trace.jsonl", std::string("header ") + kId + " + 2 steps s0001 s0002"},
        Case{"blank_lines.trace.jsonl", std::string("header ") + kId + " + 2 steps s0001 s0002"},
        Case{"header_only.trace.jsonl", std::string("header ") + kId + " + 0 steps"},
        Case{"empty.trace.jsonl", "error trace has no header line"},
        Case{"blank_only.trace.jsonl", "error trace has no header line"},
        Case{"step_first.trace.jsonl", "error trace has no header line"},
        Case{"two_headers.trace.jsonl", "error trace has no header line"},
        Case{"version2.trace.jsonl", "error invalid trace: unsupported trace format 'vornstead-trace' version 2"},
        Case{"truncated.trace.jsonl",
             "error invalid trace: invalid trace line: EOF while parsing a string at line 1 column 60"},
        Case{"bad_step.trace.jsonl",
             "error invalid trace: invalid trace line: data did not match any variant of untagged enum TraceLine"}));

TEST(LoadTrace, ReadsTheHeaderAndStepsInOrder) {
  auto r = load_trace(fixture("login.trace.jsonl"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Loading leaves ${...} placeholders as they are written, here and in the cookie below; no value
  // from the environment is needed to read a trace.
  EXPECT_EQ(r->header.app.url, "https://${SHOP_HOST}/login");
  ASSERT_TRUE(r->header.session);
  EXPECT_EQ(r->header.session->cookies.at(0).value, "${SID}");
  ASSERT_EQ(r->header.mock.size(), 1u);
  EXPECT_EQ(r->header.control->id, "AC-1");
  ASSERT_EQ(r->steps.size(), 2u);
  EXPECT_EQ(r->steps[0].intent, "fill in the user");
  EXPECT_EQ(r->steps[1].sync.post.size(), 1u);
}

// Windows line ends load the same as line feeds, and the steps are those
// the file holds, written back unchanged.
TEST(LoadTrace, CrLfLinesReadLikeLf) {
  auto lf = vs::read_text_file(fixture("login.trace.jsonl"));
  ASSERT_TRUE(lf.ok());
  std::string crlf;
  // Each "\n" becomes "\r\n" and nothing else changes, so a difference between the two loads can
  // come only from the line ends.
  for (char ch : *lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  TempDir dir;
  const std::string path = dir.path() + "/crlf.trace.jsonl";
  ASSERT_TRUE(vs::atomic_write(path, crlf).ok());

  auto a = load_trace(fixture("login.trace.jsonl"));
  auto b = load_trace(path);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->header, a->header);
  ASSERT_EQ(b->steps.size(), a->steps.size());
  // Skips the header line, so that line_start stands on the first step.
  size_t line_start = lf->find('\n') + 1;
  for (size_t i = 0; i < a->steps.size(); ++i) {
    size_t line_end = lf->find('\n', line_start);
    // Comparing with the bytes of the original file shows that no carriage return got into a step
    // and that the written form is kept. It needs a fixture whose step lines are exactly what
    // step_line writes, with no blank lines between them.
    EXPECT_EQ(vs::trace::step_line(b->steps[i]), lf->substr(line_start, line_end - line_start));
    line_start = line_end + 1;
  }
}

TEST(LoadTrace, UnreadableFiles) {
  TempDir dir;
  const std::string missing = dir.path() + "/x.trace.jsonl";
  EXPECT_EQ(outcome(missing), "error cannot read trace " + missing + ": No such file or directory (os error 2)");

  const std::string latin1 = dir.path() + "/latin1.trace.jsonl";
  // In UTF-8 the byte e9 opens a character of three bytes, but a quote follows it, so the text is
  // not valid. The line is no trace header either, yet the encoding error is the one reported.
  ASSERT_TRUE(vs::atomic_write(latin1, "{\"a\":\"\xe9\"}\n").ok());
  EXPECT_EQ(outcome(latin1), "error cannot read trace " + latin1 + ": stream did not contain valid UTF-8");

  // The path is shown as the caller gave it, relative or not.
  auto r = load_trace("no/such/dir/../x.trace.jsonl");
  ASSERT_FALSE(r.ok());
  // A path that cannot be opened is an Io error, kept apart from the Trace kind used for content
  // that was read but refused.
  EXPECT_EQ(r.error().kind, ReplayError::Kind::Io);
  EXPECT_EQ(r.error().text(), "cannot read trace no/such/dir/../x.trace.jsonl: No such file or directory (os error 2)");
}

// The file is read line by line, never whole, but every error is the one a
// whole read gives: a byte that is not UTF-8 anywhere in the file wins over
// a line refused before it. load_trace, the get_trace text and the header
// alone agree.
TEST(LoadTrace, ErrorsAsAWholeReadGivesThem) {
  const std::string header = R"({"format":"vornstead-trace","version":1,"trace_id":"t1",)"
                             R"("recorded_at":"2026-01-15T09:00:00Z","app":{"name":"web","adapter":"web"},)"
                             R"("env":{"os":"linux","resolution":[1280,720]}})";
  const std::string step = R"({"id":"s0001","intent":"i","action":{"type":"wait","params":{}},)"
                           R"("selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})";
  const std::string latin1 = "{\"a\":\"\xe9\"}";
  // Long enough to make a single line span several reads, so the pieces must be joined before the
  // line is parsed.
  const std::string long_intent = std::string(200000, 'w');
  std::string long_step = step;
  // The first "i" with both quotes around it is the intent's value, as "id" and "intent" do not
  // match. Its 3 characters are replaced, quotes included.
  long_step.replace(long_step.find("\"i\""), 3, "\"" + long_intent + "\"");
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // "<n> steps" or the error text
  };
  const std::string not_utf8 = "cannot read trace <path>: stream did not contain valid UTF-8";
  const Case cases[] = {
      {"steps", header + "\n" + step + "\r\n\n" + step, "2 steps"},
      {"a step line longer than a read", header + "\n" + long_step + "\n" + step + "\n", "2 steps"},
      {"a bad line, then a byte that is not UTF-8", header + "\n{\n" + step + "\n" + latin1 + "\n", not_utf8},
      {"a step first, then a byte that is not UTF-8", step + "\n" + header + "\n" + latin1, not_utf8},
      {"two headers, then a byte that is not UTF-8", header + "\n" + header + "\n\xff\n", not_utf8},
      {"a blank line holding a byte that is not UTF-8", header + "\n \x80 \n" + step, not_utf8},
      {"not UTF-8 in the last line without a line end", header + "\n" + step + "\n\xc3", not_utf8},
      {"a bad line and nothing wrong after it", header + "\n{\n" + step + "\n",
       "invalid trace: invalid trace line: EOF while parsing an object at line 1 column 1"},
      {"a step first and nothing wrong after it", step + "\n" + header + "\n", "trace has no header line"},
      {"only blank lines", "\n \r\n\t\n", "trace has no header line"},
  };
  TempDir dir;
  const std::string path = dir.path() + "/t.trace.jsonl";
  for (const auto& c : cases) {
    ASSERT_TRUE(vs::atomic_write(path, c.text).ok());
    std::string expected = c.expected;
    // The temporary path is known only at run time, so the 6 characters of "<path>" are replaced
    // here.
    if (auto at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, path);
    auto loaded = load_trace(path);
    EXPECT_EQ(loaded.ok() ? std::to_string(loaded->steps.size()) + " steps" : loaded.error().text(), expected)
        << c.name;
    // Inside the loop this name hides the JSON text called header above. Reading the header alone
    // must still go through the whole file, or a bad byte near the end would give success here and
    // an error from load_trace.
    auto header = vs::replay::load_trace_header(path);
    if (loaded.ok()) {
      ASSERT_TRUE(header.ok()) << c.name << ": " << header.error().text();
      EXPECT_EQ(*header, loaded->header) << c.name;
    } else {
      ASSERT_FALSE(header.ok()) << c.name;
      EXPECT_EQ(header.error(), loaded.error()) << c.name;
    }
    auto text = vs::replay::trace_json(path);
    if (loaded.ok()) {
      ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().text();
      // Only the long-line case contains this text; it checks that the output holds the intent in
      // full and not cut at a read boundary.
      if (c.text.find(long_intent) != std::string::npos) {
        EXPECT_NE(text->find(long_intent), std::string::npos);
      }
    } else {
      ASSERT_FALSE(text.ok()) << c.name;
      EXPECT_EQ(text.error(), loaded.error()) << c.name;
    }
  }
}

// A trace given as a pipe is refused at once, without waiting for a writer
// that may never come.
TEST(LoadTrace, APipeIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.path() + "/pipe.trace.jsonl";
  // Nobody opens the writing end, and a plain blocking open for reading would wait for that. If
  // the refusal came too late, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = load_trace(fifo);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ReplayError::Kind::Io);
  EXPECT_NE(r.error().text().find("it is a FIFO, not a regular file"), std::string::npos) << r.error().text();
}

TEST(LoadTrace, TraceErrorIsKept) {
  auto r = load_trace(fixture("version2.trace.jsonl"));
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind, ReplayError::Kind::Trace);
  // The checks below look inside the kept error, so both the kind and its presence are asserted
  // first.
  ASSERT_TRUE(r.error().trace);
  EXPECT_EQ(r.error().trace->kind, vs::trace::TraceError::Kind::Unsupported);
  EXPECT_EQ(r.error().trace->version, 2u);
}

TEST(ReplayError, Texts) {
  // The path has a space and still appears without quotes, exactly as given.
  EXPECT_EQ(ReplayError::io("a b.trace.jsonl", "Permission denied (os error 13)").text(),
            "cannot read trace a b.trace.jsonl: Permission denied (os error 13)");
  EXPECT_EQ(ReplayError::trace_error(vs::trace::TraceError::json("expected value at line 1 column 1")).text(),
            "invalid trace: invalid trace line: expected value at line 1 column 1");
  EXPECT_EQ(ReplayError::no_header().text(), "trace has no header line");
  EXPECT_EQ(ReplayError::unknown_app("web trace without url").text(),
            "unknown app 'web trace without url' in trace header");
  EXPECT_EQ(ReplayError::driver("browser error: gone").text(), "driver error: browser error: gone");
  EXPECT_EQ(ReplayError::missing_secret("SHOP_USER").text(), "secret ${SHOP_USER} is not set in the environment");
  // A secret given as a trace::MissingSecret must read the same as that type's own text, so the
  // two wordings cannot drift apart.
  EXPECT_EQ(ReplayError::missing_secret(vs::trace::MissingSecret{"A_B"}).text(),
            vs::trace::MissingSecret{"A_B"}.display());
}

}  // namespace
