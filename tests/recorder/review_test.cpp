// The heal review page: escaping, frames chosen by a step's span, the
// refusal of a recording folder outside the trace's folder, the page's
// text, and the written page opened in headless Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "recorder/heal.h"
#include "recorder/review.h"
#include "support/temp_dir.h"
#include "web/web_driver.h"

namespace vs::recorder {
namespace {

// Only the recording folder varies between the tests; the other header fields keep their defaults.
trace::Header header_with(std::string dir) {
  trace::Header h;
  h.recording = trace::RecordingRef{"filmstrip/1", std::move(dir), std::nullopt};
  return h;
}

// The file holds the single letter x, not a picture, which is enough where names and elements are
// checked. A failed ASSERT leaves only this helper, and the calling test carries on.
void touch(const std::string& path) { ASSERT_TRUE(atomic_write(path, "x").ok()) << path; }

TEST(ReviewPage, EscapesTheFourSpecialCharacters) {
  // The ampersands of the inserted entities must not be escaped again: "<" has to end as "&lt;",
  // not as "&amp;lt;". The single quote is left alone.
  EXPECT_EQ(escape_html(R"(a<b & "c" > 'd')"), "a&lt;b &amp; &quot;c&quot; &gt; 'd'");
}

TEST(ReviewPage, FramesWithinTheSpanInOffsetOrder) {
  test::TempDir dir;
  const std::string rec = ".vornstead/recordings/abc/rec1";
  std::filesystem::create_directories(dir / rec);
  for (const char* name : {"frame-3000-a.png", "frame-2500-b.png", "frame-900-c.png", "frame-1000-d.png",
                           "frame-1000.png", "index.json", "frame--1.png", "frame-x-1.png", "frame-+1200-e.png",
                           "frame-99999999999999999999-f.png"}) {
    touch(dir / rec + "/" + name);
  }
  // Both ends of the span count, so 1000 and 2500 are in while 900 and 3000 are out. Order follows
  // the number and not the name: as text, "+1200" would sort ahead of "1000". A leading plus is
  // accepted, and the twenty-digit number, too large for 64 bits, drops its file. The results keep
  // the recording folder as the header wrote it, relative to the trace's folder.
  auto frames = frames_for_range(Path(dir.path()), header_with(rec), trace::StepRecording{1000, 2500});
  // "frame-1000.png" has no number before a dash or the end of its name.
  EXPECT_EQ(frames, (std::vector<std::string>{rec + "/frame-1000-d.png", rec + "/frame-+1200-e.png",
                                              rec + "/frame-2500-b.png"}));

  // No header, no recording, no span, no folder: no frames.
  EXPECT_TRUE(frames_for_range(Path(dir.path()), std::nullopt, trace::StepRecording{0, 9999}).empty());
  EXPECT_TRUE(frames_for_range(Path(dir.path()), trace::Header{}, trace::StepRecording{0, 9999}).empty());
  EXPECT_TRUE(frames_for_range(Path(dir.path()), header_with(rec), std::nullopt).empty());
  // This folder name stays inside the trace's folder but does not exist, which gives an empty list
  // and not an error.
  EXPECT_TRUE(frames_for_range(Path(dir.path()), header_with("nowhere"), trace::StepRecording{0, 9999}).empty());
}

TEST(ReviewPage, RecordingFolderOutsideTheTraceFolderIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "inner/rec");
  std::filesystem::create_directories(dir / "elsewhere");
  // The outside folder exists and holds a frame that fits the span, so the empty results below can
  // come only from where the folder lies.
  touch(dir / "elsewhere/frame-10-a.png");
  touch(dir / "inner/rec/frame-10-a.png");
  const Path base(dir / "inner");
  const trace::StepRecording span{0, 100};
  // The control case: the same span and frame name inside the trace's folder do give a frame.
  EXPECT_EQ(frames_for_range(base, header_with("rec"), span).size(), 1u);
  EXPECT_TRUE(frames_for_range(base, header_with("../elsewhere"), span).empty());
  // This path starts in a real inner folder and then climbs out, so looking at its first part is
  // not enough; the place it resolves to decides.
  EXPECT_TRUE(frames_for_range(base, header_with("rec/../../elsewhere"), span).empty());
  // An absolute folder is refused as well, even though it names an existing place.
  EXPECT_TRUE(frames_for_range(base, header_with(dir / "elsewhere"), span).empty());
}

TEST(ReviewPage, SideShowsFramesOrTheirAbsenceAndEscapedPrettyJson) {
  json::Value step = json::parse(R"({"intent":"a<b","n":[]})").value();
  // The step is first written as indented JSON and then escaped as HTML, which is why its quotes
  // appear as &quot;. An empty array stays on one line.
  EXPECT_EQ(side_html("Before", step, {}),
            "<div class=\"side\"><h4>Before</h4><p class=\"meta\">no frames captured</p><pre>{\n"
            "  &quot;intent&quot;: &quot;a&lt;b&quot;,\n  &quot;n&quot;: []\n}</pre></div>");
  // The ampersand in a frame's name is escaped in both the link and the picture address. Frames
  // keep the order they were given, and an empty object prints as {}.
  EXPECT_EQ(side_html("After", json::Value::object(), {"r/frame-1-&.png", "r/frame-2.png"}),
            "<div class=\"side\"><h4>After</h4><div class=\"frames\">"
            "<a href=\"./r/frame-1-&amp;.png\"><img src=\"./r/frame-1-&amp;.png\" loading=\"lazy\" alt=\"frame\"></a>"
            "<a href=\"./r/frame-2.png\"><img src=\"./r/frame-2.png\" loading=\"lazy\" alt=\"frame\"></a>"
            "</div><pre>{}</pre></div>");
}

TEST(ReviewPage, OnlyTheCountParagraphWithoutChanges) {
  HealReport r;
  r.changed = true;
  r.steps_added = 1;
  // The path supplies only the name shown in the text; no such trace is created here. With no
  // changes in the report, the page ends after the line of counts, with no section for a step.
  const std::string page = review_html(r, Path("orders.trace.jsonl"));
  EXPECT_EQ(page,
            "<!doctype html>\n"
            "<html><head><meta charset=\"utf-8\"><title>vornstead heal review</title>\n"
            "<style>body{font:15px/1.5 system-ui,sans-serif;margin:2rem auto;max-width:72rem;padding:0 1rem;"
            "color:#1f2328}.meta{color:#59636e;font-size:.9rem}.pair{display:flex;gap:1rem;align-items:flex-start}"
            ".side{flex:1;min-width:0;border:1px solid #d1d9e0;border-radius:.4rem;padding:.6rem}"
            ".side h4{margin:.1rem 0 .4rem}pre{overflow-x:auto;background:#f6f8fa;padding:.5rem;"
            "border-radius:.3rem;font-size:.8rem}.frames img{max-width:100%;border:1px solid #d1d9e0;"
            "margin-bottom:.4rem}section{margin-bottom:1.5rem}</style></head><body>\n"
            "<h1>Heal review</h1>\n"
            "<p class=\"meta\">proposed changes to orders.trace.jsonl; apply with <code>vornstead heal --apply</code>."
            " Generated from the structured heal report.</p>\n"
            "<p class=\"meta\">steps added: 1, removed: 0</p></body></html>\n");
}

// A trace is one JSON value per line, so this header has to stay on a single line. The recording
// folder in it is the one the browser test creates, and the test after that swaps it for another.
constexpr std::string_view kReviewTraceHeader =
    R"({"format":"vornstead-trace","version":1,"trace_id":"7d0f5c8e-2b1a-4c3d-9e8f-0a1b2c3d4e5f","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"orders"},"app":{"name":"web","adapter":"web"},"env":{"os":"linux","resolution":[1280,720]},"recording":{"format":"filmstrip/1","dir":".vornstead/recordings/old"}})";
// The step has two selectors, native_id ahead of a11y, so that a promotion has something to
// reorder. Its intent holds angle brackets, an ampersand and quotes to exercise the escaping, and
// its span runs from 100 to 300.
constexpr std::string_view kStep =
    R"({"id":"s0001","intent":"press <Save> & \"go\"","action":{"type":"click","params":{}},"selectors":[{"tier":"native_id","provenance":"web","payload":{"id":"save"}},{"tier":"a11y","provenance":"web","payload":{"name":"Save","role":"button"}}],"sync":{"pre":[],"post":[]},"artifacts":{"recording":{"start_ms":100,"end_ms":300}}})";

// A promotion's page, opened in Chromium: the changed step's heading with
// its escaped intent, both sides with their titles, the recorded side with
// its frame and the proposed side (its header has the same recording).
TEST(ReviewPage, OpensInHeadlessChromiumWithBothSides) {
  test::TempDir dir;
  const std::string trace = dir / "orders.trace.jsonl";
  std::filesystem::create_directories(dir / ".vornstead/recordings/old");
  // Offset 200 lies within the step's span of 100 to 300, so this frame belongs to the step.
  touch(dir / ".vornstead/recordings/old/frame-200-x.png");
  ASSERT_TRUE(atomic_write(trace, std::string(kReviewTraceHeader) + "\n" + std::string(kStep) + "\n").ok());
  // Names the step and the selector tier to promote. The report's diff_html is the path of the
  // written page, not its markup.
  auto report = heal_fallbacks(Path(trace), {{"s0001", "a11y"}});
  ASSERT_TRUE(report.ok()) << report.error().display();
  ASSERT_TRUE(report->diff_html);
  const std::string html = read_file(*report->diff_html).value();
  EXPECT_NE(html.find("<h3><code>s0001</code> press &lt;Save&gt; &amp; &quot;go&quot;</h3>"), std::string::npos);
  // Two escapings meet here. JSON turns each quote around go into \" and HTML then turns the quote
  // character into &quot;, so a backslash stands in front of the entity.
  EXPECT_NE(html.find("&quot;intent&quot;: &quot;press &lt;Save&gt; &amp; \\&quot;go\\&quot;&quot;"),
            std::string::npos);

  auto driver = web::WebAppDriver::create();
  ASSERT_TRUE(driver.ok()) << driver.error().text();
  auto launched = (*driver)->launch("file://" + *report->diff_html, "", std::chrono::seconds(10));
  ASSERT_TRUE(launched.ok()) << launched.error().text();
  auto tab = (*driver)->tab();
  ASSERT_TRUE(tab.ok());
  cdp::EvalOptions opts;
  // The script gathers its findings into one JSON string, so a single comparison covers them.
  // Parsing the text of each pre block also proves that the browser turns the escaped step back
  // into valid JSON.
  auto shown = tab->evaluate(
      "JSON.stringify({sides:[...document.querySelectorAll('.pair .side h4')].map(e=>e.textContent),"
      "heading:document.querySelector('h3').textContent,"
      "frames:[...document.querySelectorAll('.side')].map(s=>s.querySelectorAll('img').length),"
      "json:[...document.querySelectorAll('.side pre')].map(p=>JSON.parse(p.textContent).selectors[0].tier),"
      "visible:[...document.querySelectorAll('.side')].every(s=>s.getBoundingClientRect().width>0)})",
      opts);
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  ASSERT_TRUE(shown->value && shown->value->is_string());
  // The first selector shows the promotion: native_id before, a11y after. The frame counts are img
  // elements, so they hold although the file is no real picture.
  EXPECT_EQ(shown->value->as_string(),
            R"x({"sides":["Before (recorded)","After (proposed)"],"heading":"s0001 press <Save> & \"go\"",)x"
            R"x("frames":[1,1],"json":["native_id","a11y"],"visible":true})x");
}

// A trace header whose recording folder reads as a script URL, with that
// folder present: every link and picture of the page names a file beside
// it, and following the link runs nothing.
TEST(ReviewPage, AHostileRecordingFolderYieldsOnlyFileLinks) {
  test::TempDir dir;
  const std::string trace = dir / "orders.trace.jsonl";
  // The name contains slashes, so on disk it becomes a folder with r inside it. Read as a script,
  // it would set the page's title, which the last check looks for.
  const std::string hostile = "javascript:document.title='PWNED'//r";
  std::filesystem::create_directories(dir / hostile);
  touch(dir / hostile + "/frame-200-x.png");
  std::string header(kReviewTraceHeader);
  const std::string old_dir = ".vornstead/recordings/old";
  header.replace(header.find(old_dir), old_dir.size(), "javascript:document.title='PWNED'//r");
  ASSERT_TRUE(atomic_write(trace, header + "\n" + std::string(kStep) + "\n").ok());
  auto report = heal_fallbacks(Path(trace), {{"s0001", "a11y"}});
  ASSERT_TRUE(report.ok()) << report.error().display();
  ASSERT_TRUE(report->diff_html);
  const std::string html = read_file(*report->diff_html).value();
  // The leading "./" makes the address a relative path. Without it, the text before the first
  // colon would be read as a URL scheme.
  EXPECT_NE(html.find("<a href=\"./javascript:document.title='PWNED'//r/frame-200-x.png\">"), std::string::npos)
      << html;
  EXPECT_EQ(html.find("href=\"javascript:"), std::string::npos);

  auto driver = web::WebAppDriver::create();
  ASSERT_TRUE(driver.ok()) << driver.error().text();
  auto launched = (*driver)->launch("file://" + *report->diff_html, "", std::chrono::seconds(10));
  ASSERT_TRUE(launched.ok()) << launched.error().text();
  auto tab = (*driver)->tab();
  ASSERT_TRUE(tab.ok());
  cdp::EvalOptions opts;
  // Each address is resolved against the page's own location, as the browser does, and only its
  // scheme is kept. Two sides with one link and one picture each give four entries.
  auto schemes = tab->evaluate(
      "JSON.stringify([...document.querySelectorAll('a[href],img[src]')].map(e=>new URL(e.getAttribute('href')||"
      "e.getAttribute('src'),location).protocol))",
      opts);
  ASSERT_TRUE(schemes.ok()) << schemes.error().message;
  ASSERT_TRUE(schemes->value && schemes->value->is_string());
  EXPECT_EQ(schemes->value->as_string(), R"(["file:","file:","file:","file:"])");
  // The trailing 1 gives the expression a plain value to return, since click() itself returns
  // undefined.
  auto clicked = tab->evaluate("document.querySelector('.frames a').click(), 1", opts);
  ASSERT_TRUE(clicked.ok()) << clicked.error().message;
  // Leaves time for whatever the click starts to take effect; a title read at once could still be
  // the one from before.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto title = tab->evaluate("document.title", opts);
  ASSERT_TRUE(title.ok()) << title.error().message;
  ASSERT_TRUE(title->value && title->value->is_string());
  EXPECT_NE(title->value->as_string(), "PWNED");
}

}  // namespace
}  // namespace vs::recorder
