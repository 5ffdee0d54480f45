// The HTML run report: the exact page for a full run, the verdict and badge
// variants, escaping, and how recorded frames are shared out among steps.
#include "report/html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evidence/recording.h"
#include "report/report.h"
#include "report_fixtures.h"

namespace vs::report {
namespace {

using evidence::FrameRef;
using evidence::Recording;
using evidence::StepTiming;
using testing::fixture;
using testing::invoice_report;
using testing::no_secrets;
using testing::trace_step;

// Must match the renderer's table head to the last newline, since the test for an empty table
// expects the closing tags directly after it.
constexpr std::string_view kTableHead =
    "<table><thead><tr><th>Step</th><th>Status</th><th>Intent</th><th>Detail</th>"
    "<th>Duration</th></tr></thead><tbody>\n";

// The base that most tests here alter: one passed step, no recording, not degraded. Several tests
// write to steps[0], so that step has to stay.
RunReport plain_report(bool passed) {
  RunReport r;
  r.name = "checkout";
  r.trace_id = "t-1";
  r.passed = passed;
  r.duration_ms = 42;
  r.steps.push_back(StepResult::passed(trace_step("s0001", "open the shop"), 0, 42));
  return r;
}

// The text between the first `open` and the next `close` after it.
std::string between(const std::string& page, std::string_view open, std::string_view close) {
  // A missing marker is returned as "<no ...>" instead of an empty string, so a failed comparison
  // names the marker that was not found.
  const size_t a = page.find(open);
  if (a == std::string::npos) return "<no " + std::string(open) + ">";
  const size_t b = page.find(close, a + open.size());
  if (b == std::string::npos) return "<no " + std::string(close) + ">";
  // With "a[bc]d" and the markers "[" and "]", a is 1 and b is 4, so two characters are taken from
  // index 2: "bc".
  return page.substr(a + open.size(), b - a - open.size());
}

// The `details` lines of the recording section, in page order.
std::vector<std::string> details_lines(const std::string& page) {
  // Relies on each block standing on a single line of the page: a line is cut from its opening tag
  // up to the next newline. A block broken over several lines would be returned only in part.
  std::vector<std::string> out;
  for (size_t at = page.find("<details>"); at != std::string::npos;
       at = page.find("<details>", at + 1))
    out.push_back(page.substr(at, page.find('\n', at) - at));
  return out;
}

// Fits only recordings that leave dir at its default, "recording", and file names that need no
// escaping, as the name goes into the link unchanged.
std::string frame_link(std::string_view file, uint64_t offset) {
  const std::string src = "./recording/" + std::string(file);
  return "<a href=\"" + src + "\"><img src=\"" + src + "\" alt=\"frame at " +
         std::to_string(offset) + " ms\" loading=\"lazy\"></a>";
}

TEST(HtmlReport, FullRunMatchesTheGoldenPage) {
  // The whole page is compared, so a change to markup, style or wording also needs a change to the
  // fixture. The tests below check single parts, which makes it easier to see what broke.
  EXPECT_EQ(render_html_report(invoice_report()), fixture("full_report.html"));
}

TEST(HtmlReport, PassedRunWithoutRecording) {
  const std::string page = render_html_report(plain_report(true));
  EXPECT_NE(page.find("<p><span class=\"verdict\">PASS</span></p>\n"), std::string::npos) << page;
  // The green also colours the PASS badge, so the colour alone would prove little. The text up to
  // ".badge{" ties it to the style rule just before the badge rule, the one for the verdict.
  EXPECT_NE(page.find("font-weight:700;background:#1a7f37}.badge{"), std::string::npos);
  EXPECT_EQ(page.find("DEGRADED"), std::string::npos);
  EXPECT_EQ(page.find("Recording"), std::string::npos);
  EXPECT_EQ(page.find("<details>"), std::string::npos);
  const std::string tail = "</tbody></table>\n</body></html>\n";
  // The sizes are unsigned, so on a page shorter than the tail the subtraction below would wrap
  // around.
  ASSERT_GE(page.size(), tail.size());
  EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix: 0 on a match, npos otherwise.
  EXPECT_EQ(page.rfind("<!doctype html>\n<html><head><meta charset=\"utf-8\">"
                       "<title>vornstead: checkout</title>\n<style>body{",
                       0),
            0u);
  EXPECT_NE(page.find("<p class=\"meta\">trace t-1 &middot; 42 ms &middot; generated from "
                      "result.json</p>\n"),
            std::string::npos);
}

TEST(HtmlReport, FailedDegradedRunShowsFailAndTheDegradedBadge) {
  // The only step has passed, but the page must say FAIL: the verdict comes from the run's own
  // flag and is not worked out from the steps.
  RunReport r = plain_report(false);
  r.degraded = true;
  const std::string page = render_html_report(r);
  EXPECT_NE(page.find("<p><span class=\"verdict\">FAIL</span> <span class=\"verdict\" "
                      "style=\"background:#9a6700\">DEGRADED</span></p>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("font-weight:700;background:#cf222e}.badge{"), std::string::npos);
}

TEST(HtmlReport, NoStepsLeavesAnEmptyTableBody) {
  RunReport r = plain_report(true);
  r.steps.clear();
  const std::string page = render_html_report(r);
  // Nothing may stand between the head and the closing tags, not even a row for "no steps".
  EXPECT_NE(page.find(std::string(kTableHead) + "</tbody></table>\n"), std::string::npos) << page;
}

TEST(HtmlReport, BadgeWordAndColourPerStatus) {
  struct Case {
    StepStatus status;
    std::string_view badge;
  };
  const Case cases[] = {
      {StepStatus::Passed, "<span class=\"badge\" style=\"background:#1a7f37\">PASS</span>"},
      {StepStatus::Failed, "<span class=\"badge\" style=\"background:#cf222e\">FAIL</span>"},
      {StepStatus::Skipped, "<span class=\"badge\" style=\"background:#6e7781\">SKIP</span>"},
      {StepStatus::Errored, "<span class=\"badge\" style=\"background:#9a6700\">ERROR</span>"},
  };
  for (const Case& c : cases) {
    RunReport r = plain_report(true);
    r.steps[0].status = c.status;
    // Differs from the 42 ms of the run, so the row is shown to use the step's own duration.
    r.steps[0].duration_ms = 7;
    // Compares the whole table body, which also shows that a step without a detail gets an empty
    // cell and that no second row appears.
    EXPECT_EQ(between(render_html_report(r), "<tbody>\n", "</tbody>"),
              "<tr><td><code>s0001</code></td><td>" + std::string(c.badge) +
                  "</td><td>open the shop</td><td></td><td class=\"num\">7 ms</td></tr>\n")
        << c.badge;
  }
}

TEST(HtmlReport, DegradedNoteNamesTheTierOrSaysFallback) {
  struct Case {
    std::optional<std::string> detail;
    std::optional<std::string> tier;
    std::string cell;
  };
  // The tier is put in front of the fixed word "fallback". Without a tier the word "fallback"
  // takes its place, hence "fallback fallback" in the second row. In the third row the note
  // follows the escaped detail in the same cell, with no blank between them.
  const Case cases[] = {
      {std::nullopt, "text_anchor",
       "<span class=\"meta\">matched via text_anchor fallback \u2014 heal the trace</span>"},
      {std::nullopt, std::nullopt,
       "<span class=\"meta\">matched via fallback fallback \u2014 heal the trace</span>"},
      {"a<b", "a11y",
       "a&lt;b<span class=\"meta\">matched via a11y fallback \u2014 heal the trace</span>"},
  };
  for (const Case& c : cases) {
    RunReport r = plain_report(true);
    r.steps[0].detail = c.detail;
    r.steps[0].selector_tier = c.tier;
    r.steps[0].degraded = true;
    // The opening marker runs from the end of the intent cell into the detail cell, and the
    // closing one starts at the duration cell, so what is left is the content of the detail cell
    // alone.
    EXPECT_EQ(between(render_html_report(r), "open the shop</td><td>", "</td><td class=\"num\">"),
              c.cell);
  }
  // A tier on a step that is not degraded is not shown.
  RunReport r = plain_report(true);
  r.steps[0].selector_tier = "a11y";
  EXPECT_EQ(render_html_report(r).find("matched via"), std::string::npos);
}

TEST(HtmlReport, EscapeReplacesExactlyFourCharactersInOrder) {
  // The order matters because the replacements themselves contain "&". If "&" were replaced last,
  // "<x>" would turn into "&amp;lt;x&amp;gt;". The apostrophe may stay as it is, since the
  // attributes expected in these tests are in double quotes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a & b", "a &amp; b"},
      {"<x>", "&lt;x&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it's"},
      {"&lt;", "&amp;lt;"},  // "&" goes first, so entities are not left intact
      {"\xC3\xA9/\\\t`", "\xC3\xA9/\\\t`"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_escape(in), out) << in;
}

TEST(HtmlReport, EveryReportTextIsEscaped) {
  RunReport r;
  // Each field gets its own special characters, so a raw piece found at the end points to the
  // field it came from. The apostrophe stays in the expected title and heading.
  r.name = "Bob's <b>shop</b>";
  r.trace_id = "t\"1";
  r.passed = false;
  StepResult s = StepResult::failed(trace_step("id<1>", "type \"x\" & go"), 0, 1, "saw <i>", no_secrets());
  s.selector_tier = "<t>";
  s.degraded = true;
  r.steps.push_back(s);
  Recording rec;
  rec.dir = "rec&dir";
  rec.gif = "a\"b.gif";
  rec.frames.push_back({5, "f<1>.png"});
  // The id equals that of the step above, or the summary line would have no intent to show. The
  // span 0 to 9 holds the frame at 5 ms, so its link is on the page to be checked.
  rec.steps.push_back({"id<1>", 0, 9, "why <not>"});
  r.recording = rec;
  const std::string page = render_html_report(r);

  EXPECT_NE(page.find("<title>vornstead: Bob's &lt;b&gt;shop&lt;/b&gt;</title>"),
            std::string::npos);
  EXPECT_NE(page.find("<h1>Bob's &lt;b&gt;shop&lt;/b&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("trace t&quot;1 &middot;"), std::string::npos);
  EXPECT_NE(page.find("<tr><td><code>id&lt;1&gt;</code></td>"), std::string::npos);
  EXPECT_NE(page.find("<td>type &quot;x&quot; &amp; go</td><td>saw &lt;i&gt;<span class=\"meta\">"
                      "matched via &lt;t&gt; fallback"),
            std::string::npos);
  // Directory and file name are each escaped, and the "/" between them is kept.
  EXPECT_NE(page.find("src=\"./rec&amp;dir/a&quot;b.gif\""), std::string::npos);
  EXPECT_NE(page.find("<a href=\"./rec&amp;dir/f&lt;1&gt;.png\"><img src=\"./rec&amp;dir/f&lt;1&gt;"
                      ".png\" alt=\"frame at 5 ms\""),
            std::string::npos);
  EXPECT_NE(page.find("<summary><code>id&lt;1&gt;</code> type &quot;x&quot; &amp; go <span"),
            std::string::npos);
  EXPECT_NE(page.find("(fail-closed why &lt;not&gt;).</p>"), std::string::npos);
  // Nothing from the report opens a tag of its own.
  for (std::string_view raw : {"<b>", "<i>", "<t>", "<not>", "<1>", "\"x\"", "t\"1"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
}

// Both ends of a span count as inside, and a frame belongs to the first entry that holds it. The
// frame at 200 ms lies in 100 to 200 and in 200 to 210, so it goes to the earlier entry and the
// later one is left empty.
TEST(HtmlReport, FramesGoToTheFirstTimingEntryWhoseSpanHoldsThem) {
  RunReport r = plain_report(true);
  r.steps.push_back(StepResult::passed(trace_step("s0002", "pay"), 100, 100));
  Recording rec;
  rec.frames = {{0, "f0.png"}, {100, "f100.png"}, {150, "f150.png"},
                {200, "f200.png"}, {250, "f250.png"}, {400, "f400.png"}};
  rec.steps = {
      {"s0001", 0, 100, std::nullopt},     // 0 and the shared boundary 100
      {"s0002", 100, 200, std::nullopt},   // 150 and 200; 100 is taken
      {"s0002", 200, 210, std::nullopt},   // a second pass: 200 is taken, nothing left
      {"s0003", 240, 300, "redaction"},    // 250, plus the dropped-frames note
      {"gone", 300, 390, std::nullopt},    // matches no step result
  };
  r.recording = rec;
  const std::vector<std::string> lines = details_lines(render_html_report(r));
  // An entry without frames still gets its block, so five entries give five lines. The check stops
  // the test here because the lines are indexed below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "<details><summary><code>s0001</code> open the shop <span class=\"meta\">"
            "(0\u2013100 ms)</span></summary><div class=\"frames\">" +
                frame_link("f0.png", 0) + frame_link("f100.png", 100) + "</div></details>");
  EXPECT_EQ(lines[1],
            "<details><summary><code>s0002</code> pay <span class=\"meta\">(100\u2013200 ms)"
            "</span></summary><div class=\"frames\">" +
                frame_link("f150.png", 150) + frame_link("f200.png", 200) + "</div></details>");
  // An id that occurs twice gets a block for each pass, both with the same intent.
  EXPECT_EQ(lines[2],
            "<details><summary><code>s0002</code> pay <span class=\"meta\">(200\u2013210 ms)"
            "</span></summary><div class=\"frames\"></div><p class=\"meta\">no frames "
            "captured.</p></details>");
  // No step result has this id, so the intent is empty and two blanks meet after the code tag. The
  // note on dropped frames comes from the entry's reason and appears even though one frame is
  // shown.
  EXPECT_EQ(lines[3],
            "<details><summary><code>s0003</code>  <span class=\"meta\">(240\u2013300 ms)"
            "</span></summary><div class=\"frames\">" +
                frame_link("f250.png", 250) +
                "</div><p class=\"meta\">some frames were dropped (fail-closed redaction)."
                "</p></details>");
  // An entry that matches no step result is still listed, with its id and span but an empty
  // intent.
  EXPECT_EQ(lines[4],
            "<details><summary><code>gone</code>  <span class=\"meta\">(300\u2013390 ms)"
            "</span></summary><div class=\"frames\"></div><p class=\"meta\">no frames "
            "captured.</p></details>");
  // The frame at 400 ms lies outside every span and is not shown.
  EXPECT_EQ(render_html_report(r).find("f400.png"), std::string::npos);
}

TEST(HtmlReport, IntentComesFromTheFirstStepWithTheId) {
  RunReport r = plain_report(true);
  // Repeats the id with another intent. The summary must keep the first one, even though this step
  // comes later in the list.
  r.steps.push_back(StepResult::passed(trace_step("s0001", "second pass"), 50, 1));
  Recording rec;
  rec.frames = {{0, "f.png"}};
  rec.steps = {{"s0001", 0, 10, std::nullopt}};
  r.recording = rec;
  EXPECT_NE(render_html_report(r).find("<code>s0001</code> open the shop <span"),
            std::string::npos);
}

TEST(HtmlReport, RecordingWithoutGifHasNoWholeRunImage) {
  RunReport r = plain_report(true);
  Recording rec;
  rec.frames = {{3, "f.png"}};
  rec.steps = {{"s0001", 0, 10, std::nullopt}};
  r.recording = rec;
  const std::string page = render_html_report(r);
  // The match runs from the end of the table to the first block, so a whole-run image anywhere
  // between the two would break it.
  EXPECT_NE(page.find("</tbody></table>\n<h2>Recording</h2>\n<p class=\"meta\">step-synchronized "
                      "keyframes; sensitive regions are masked before frames are written</p>\n"
                      "<details>"),
            std::string::npos)
      << page;
  // The closing quote limits the search to a class attribute, so a style rule with the same name
  // would not count as a match.
  EXPECT_EQ(page.find("whole-run\""), std::string::npos);
  EXPECT_EQ(page.find("paced like"), std::string::npos);
  EXPECT_EQ(page.find("filmstrip"), std::string::npos);  // the format is not shown
  EXPECT_NE(page.find("</details>\n</body></html>\n"), std::string::npos);
}

TEST(HtmlReport, LinksStayRelativeToTheRunDirectory) {
  struct Case {
    std::string dir;
    std::string file;
    std::string src;
  };
  // The expected address is "./", the directory, "/" and the file name, with an empty directory
  // leaving two slashes. The leading "./" makes "javascript:" or "data:" part of a relative path
  // instead of a scheme. In file names "#", "?" and "%" are percent-encoded, because a browser
  // would otherwise end the path there or read an escape; blanks and colons stay as they are.
  const Case cases[] = {
      {"recording", "frame-00000001-00ff.png", "./recording/frame-00000001-00ff.png"},
      {"rec/sub", "a b.png", "./rec/sub/a b.png"},
      {"javascript:alert(1)", "x", "./javascript:alert(1)/x"},
      {"/etc", "passwd", ".//etc/passwd"},
      {"", "f.png", ".//f.png"},
      {"recording", "a#b?c%d.png", "./recording/a%23b%3Fc%25d.png"},
      {"recording", "data:x", "./recording/data:x"},
      {"data:text/html,<b>x", "y", "./data:text/html,&lt;b&gt;x/y"},
  };
  for (const Case& c : cases) {
    RunReport r = plain_report(true);
    Recording rec;
    rec.dir = c.dir;
    rec.frames = {{1, c.file}};
    // The span must hold the frame at 1 ms, or the page would have no frame link to check.
    rec.steps = {{"s0001", 0, 5, std::nullopt}};
    // The same name serves as GIF and as frame, so one expected address covers both kinds of
    // image.
    rec.gif = c.file;
    r.recording = rec;
    const std::string page = render_html_report(r);
    EXPECT_NE(page.find("<img class=\"whole-run\" src=\"" + c.src + "\""), std::string::npos)
        << c.dir << " " << c.file;
    // The link and the small image inside it must both use the same address.
    EXPECT_NE(page.find("<a href=\"" + c.src + "\"><img src=\"" + c.src + "\""),
              std::string::npos)
        << c.dir << " " << c.file;
  }
}

}  // namespace
}  // namespace vs::report
