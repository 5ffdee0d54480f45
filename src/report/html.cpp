// The page is assembled from fixed templates rather than through a DOM
// library, so its bytes are stable and tests can pin them.
#include "report/html.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/recording.h"
#include "report/report.h"

namespace vs::report {

namespace {

// These colours serve both the step badges and the verdict in the page's head. They go into style
// text unescaped, so they have to stay plain CSS colour values.
constexpr std::string_view kPassColour = "#1a7f37";
constexpr std::string_view kFailColour = "#cf222e";
constexpr std::string_view kSkipColour = "#6e7781";
constexpr std::string_view kErrorColour = "#9a6700";

// This half stops in the middle of the verdict rule, right after "background:". The renderer puts
// the verdict's colour next, and the second half begins with the brace that closes the rule, so
// the three pieces are valid CSS only in that order.
constexpr std::string_view kStyleBefore =
    "body{font:15px/1.5 system-ui,sans-serif;margin:2rem auto;max-width:56rem;padding:0 1rem;"
    "color:#1f2328}.verdict{display:inline-block;padding:.3rem .9rem;border-radius:.4rem;"
    "color:#fff;font-weight:700;background:";
constexpr std::string_view kStyleAfter =
    "}.badge{display:inline-block;padding:.1rem .5rem;border-radius:.3rem;color:#fff;"
    "font-size:.8rem;font-weight:600}table{border-collapse:collapse;width:100%;margin-top:1rem}"
    "th,td{text-align:left;padding:.45rem .6rem;border-bottom:1px solid #d1d9e0}"
    ".num{text-align:right;white-space:nowrap}.meta{color:#59636e;font-size:.9rem}"
    ".frames img{max-width:20rem;margin:.4rem .4rem 0 0;border:1px solid #d1d9e0}"
    ".whole-run{max-width:100%;border:1px solid #d1d9e0;border-radius:.4rem}"
    "details{margin:.5rem 0}summary{cursor:pointer}";

// The badge reuses the verdict class for its shape. Its inline style overrides the class
// background, which would otherwise give it the pass or fail colour.
constexpr std::string_view kDegradedBadge =
    " <span class=\"verdict\" style=\"background:#9a6700\">DEGRADED</span>";

// Both views refer to constants that live as long as the program, so a badge can be returned by
// value and owns nothing.
struct Badge {
  std::string_view word;
  std::string_view colour;
};

Badge badge_for(StepStatus s) {
  switch (s) {
    case StepStatus::Passed: return {"PASS", kPassColour};
    case StepStatus::Failed: return {"FAIL", kFailColour};
    case StepStatus::Skipped: return {"SKIP", kSkipColour};
    case StepStatus::Errored: return {"ERROR", kErrorColour};
  }
  // Reached only by a value that matches no case above, such as one cast from an integer. Without
  // it the function would run off its end.
  return {"ERROR", kErrorColour};
}

// A link to a file of the recording: the recording folder and the file name
// joined by "/" (relative_link).
std::string file_link(std::string_view dir, std::string_view file) {
  std::string joined;
  joined.reserve(dir.size() + 1 + file.size());
  joined.append(dir).push_back('/');
  joined.append(file);
  // Joining comes before encoding, so both parts get the same treatment and the leading "./"
  // appears once: "rec" and "a#1.png" give "./rec/a%231.png".
  return relative_link(joined);
}

// The step's own texts pass through html_escape; the badge's word and colour come from the
// constants above and are added as they are.
void append_row(std::string& out, const StepResult& step) {
  const Badge badge = badge_for(step.status);
  out += "<tr><td><code>";
  out += html_escape(step.id);
  out += "</code></td><td><span class=\"badge\" style=\"background:";
  out += badge.colour;
  out += "\">";
  out += badge.word;
  out += "</span></td><td>";
  out += html_escape(step.intent);
  out += "</td><td>";
  if (step.detail) out += html_escape(*step.detail);
  if (step.degraded) {
    out += "<span class=\"meta\">matched via ";
    out += step.selector_tier ? html_escape(*step.selector_tier) : std::string("fallback");
    out += " fallback \u2014 heal the trace</span>";
  }
  out += "</td><td class=\"num\">";
  out += std::to_string(step.duration_ms);
  out += " ms</td></tr>\n";
}

// The intent of the first step result with this id; empty when none has it.
std::string_view intent_of(const RunReport& report, std::string_view id) {
  // The returned view points into the report's steps, so it is valid only while the report is
  // alive and its steps are unchanged.
  for (const StepResult& s : report.steps)
    if (s.id == id) return s.intent;
  return {};
}

// Writes one collapsible block per timing entry, in the recording's order, even for an entry
// without frames. The timing holds only the step's id, so the intent is looked up in the report by
// that id and stays blank when no step matches.
void append_recording(std::string& out, const RunReport& report,
                      const evidence::Recording& rec) {
  out += "<h2>Recording</h2>\n";
  out +=
      "<p class=\"meta\">step-synchronized keyframes; sensitive regions are masked before "
      "frames are written</p>\n";
  if (rec.gif) {
    out += "<p><img class=\"whole-run\" src=\"";
    out += file_link(rec.dir, *rec.gif);
    out += "\" alt=\"the whole run as an animated recording\"></p>\n";
    out += "<p class=\"meta\">the whole run, paced like the real execution \u2014 per-step frames "
           "below</p>\n";
  }

  // A frame is shown under the first timing entry whose span (both ends
  // included) holds its offset, and under no other.
  std::vector<bool> claimed(rec.frames.size(), false);
  // With spans 0 to 100 and 100 to 200, a frame at 100 lies in both. The first entry claims it,
  // and the second then skips it because its flag is set. A frame outside every span is not shown.
  for (const evidence::StepTiming& timing : rec.steps) {
    std::string strip;
    bool any = false;
    for (size_t i = 0; i < rec.frames.size(); ++i) {
      const evidence::FrameRef& frame = rec.frames[i];
      if (claimed[i] || frame.offset_ms < timing.start_ms || frame.offset_ms > timing.end_ms)
        continue;
      claimed[i] = true;
      any = true;
      // The same link is used for the anchor and for the image, so a click on the scaled-down
      // frame opens the file itself. It is already escaped for an attribute and must not be
      // escaped again.
      const std::string link = file_link(rec.dir, frame.file);
      strip += "<a href=\"";
      strip += link;
      strip += "\"><img src=\"";
      strip += link;
      strip += "\" alt=\"frame at ";
      strip += std::to_string(frame.offset_ms);
      strip += " ms\" loading=\"lazy\"></a>";
    }

    std::string note;
    // A recorded drop reason wins over the plain note and is shown even when some frames survived.
    // The other note appears only for an entry with neither frames nor a reason.
    if (timing.frames_dropped) {
      note = "<p class=\"meta\">some frames were dropped (fail-closed ";
      note += html_escape(*timing.frames_dropped);
      note += ").</p>";
    } else if (!any) {
      note = "<p class=\"meta\">no frames captured.</p>";
    }

    out += "<details><summary><code>";
    out += html_escape(timing.id);
    out += "</code> ";
    out += html_escape(intent_of(report, timing.id));
    out += " <span class=\"meta\">(";
    out += std::to_string(timing.start_ms);
    out += "\u2013";
    out += std::to_string(timing.end_ms);
    out += " ms)</span></summary><div class=\"frames\">";
    out += strip;
    out += "</div>";
    out += note;
    out += "</details>\n";
  }
}

}  // namespace

// Each character of the path is looked at once, so a percent sign added by the encoding is not
// encoded again: "a%20b" becomes "./a%2520b", which names a file with a literal "%20" in its name.
// HTML escaping comes last and leaves the percent codes intact, as they hold none of the
// characters it replaces.
std::string relative_link(std::string_view path) {
  std::string url = "./";
  url.reserve(path.size() + 2);
  for (char c : path) {
    switch (c) {
      case '%': url += "%25"; break;
      case '#': url += "%23"; break;
      case '?': url += "%3F"; break;
      default: url.push_back(c);
    }
  }
  return html_escape(url);
}

// A single pass over the input means that the ampersands of the inserted entities are not escaped
// again: "a<b&c" gives "a&lt;b&amp;c". Calling it twice on one text would show the entities to the
// reader.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The large verdict follows the passed flag alone, so a skipped report, which is built as passed,
// reads PASS here and shows SKIP only in its row. Nothing is masked at this point;
// RunReport::to_html hands in a copy that is already scrubbed.
std::string render_html_report(const RunReport& report) {
  const std::string name = html_escape(report.name);
  const std::string_view verdict_word = report.passed ? "PASS" : "FAIL";
  const std::string_view verdict_colour = report.passed ? kPassColour : kFailColour;

  std::string out;
  // Only an estimate to save reallocations: ten steps reserve 6656 bytes. A longer page simply
  // grows the string.
  out.reserve(4096 + report.steps.size() * 256);
  out += "<!doctype html>\n";
  out += "<html><head><meta charset=\"utf-8\"><title>vornstead: ";
  out += name;
  out += "</title>\n";
  out += "<style>";
  out += kStyleBefore;
  out += verdict_colour;
  out += kStyleAfter;
  out += "</style></head><body>\n";
  out += "<h1>";
  out += name;
  out += "</h1>\n";
  out += "<p><span class=\"verdict\">";
  out += verdict_word;
  out += "</span>";
  if (report.degraded) out += kDegradedBadge;
  out += "</p>\n";
  out += "<p class=\"meta\">trace ";
  out += html_escape(report.trace_id);
  out += " &middot; ";
  out += std::to_string(report.duration_ms);
  out += " ms &middot; generated from result.json</p>\n";
  out +=
      "<table><thead><tr><th>Step</th><th>Status</th><th>Intent</th><th>Detail</th>"
      "<th>Duration</th></tr></thead><tbody>\n";
  for (const StepResult& step : report.steps) append_row(out, step);
  out += "</tbody></table>\n";
  if (report.recording) append_recording(out, report, *report.recording);
  out += "</body></html>\n";
  return out;
}

}  // namespace vs::report
