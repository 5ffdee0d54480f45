/*
 * Builds a static HTML page comparing the old and new form of each changed step. `write_diff_html`
 * chooses the page path and writes what `review_html` returns. That function loads the two trace
 * headers once, then for each change cuts the step's recording span out of its JSON, lists the
 * frames within it through `frames_for_range` and renders both sides with `side_html`. Failures
 * while reading headers, steps or folders become empty optionals or empty lists, so only a failed
 * write reaches the caller as an error.
 */
#include "recorder/review.h"

#include <dirent.h>

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "base/number.h"
#include "report/html.h"

namespace vs::recorder {

namespace {

// Embedded in the page's style element. `min-width:0` lets a side shrink below the width of its
// longest JSON line, so the `pre` scrolls on its own and does not push the pair apart.
constexpr std::string_view kStyle =
    "body{font:15px/1.5 system-ui,sans-serif;margin:2rem auto;max-width:72rem;padding:0 1rem;color:#1f2328}"
    ".meta{color:#59636e;font-size:.9rem}"
    ".pair{display:flex;gap:1rem;align-items:flex-start}"
    ".side{flex:1;min-width:0;border:1px solid #d1d9e0;border-radius:.4rem;padding:.6rem}"
    ".side h4{margin:.1rem 0 .4rem}"
    "pre{overflow-x:auto;background:#f6f8fa;padding:.5rem;border-radius:.3rem;font-size:.8rem}"
    ".frames img{max-width:100%;border:1px solid #d1d9e0;margin-bottom:.4rem}"
    "section{margin-bottom:1.5rem}";

constexpr std::string_view kFramePrefix = "frame-";

// A recording folder named by a trace header may only point below the
// trace's folder.
bool safe_recording_dir(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return false;
  const Path path(dir);
  // Any ".." refuses the folder, even where the path would come back inside: "runs/a" passes,
  // "/runs" and "runs/../a" do not.
  for (const auto& c : path.components()) {
    if (c.kind == PathComponent::ParentDir || c.kind == PathComponent::Root) return false;
  }
  return true;
}

std::optional<uint64_t> frame_offset(std::string_view name) {
  // For "frame-1200-click.png" the prefix is cut off, the rest ends at its first dash, and "1200"
  // is parsed as 1200. A name without a second dash hands its whole remainder to the parser.
  if (name.substr(0, kFramePrefix.size()) != kFramePrefix) return std::nullopt;
  std::string_view rest = name.substr(kFramePrefix.size());
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos) rest = rest.substr(0, dash);
  return parse_u64(rest);
}

std::optional<trace::StepRecording> span_of(const json::Value& step) {
  // A step that cannot be read is treated like one recorded without a span: its side shows no
  // frames, but its JSON is still printed.
  auto s = trace::step_from_value(step);
  if (!s.ok()) return std::nullopt;
  return s->artifacts.recording;
}

std::optional<trace::Header> header_of(const Path& path) {
  auto parts = load_trace_parts(path);
  if (!parts.ok()) return std::nullopt;
  return std::move(parts->header);
}

}  // namespace

// Goes through the text once, character by character, so the "&" of an inserted entity is not
// escaped again: "a<b&c" becomes "a&lt;b&amp;c". Single quotes pass unchanged, so attributes
// holding this text need double quotes.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> frames_for_range(const Path& base_dir, const std::optional<trace::Header>& header,
                                          const std::optional<trace::StepRecording>& span) {
  if (!header || !header->recording || !span) return {};
  const std::string& dir = header->recording->dir;
  // Must come before the join and `opendir`, since `dir` is text from the trace header.
  if (!safe_recording_dir(dir)) return {};
  const Path folder = base_dir.join(Path(dir));
  DIR* d = ::opendir(folder.str().c_str());
  if (!d) return {};
  std::vector<std::pair<uint64_t, std::string>> found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = Path(std::string(e->d_name)).display();
    auto offset = frame_offset(name);
    // Both ends are inclusive: a span of 1000 to 2000 keeps frames at 1000 and 2000 and drops
    // 2001. Entries such as "." have no frame prefix and fall out here too.
    if (!offset || *offset < span->start_ms || *offset > span->end_ms) continue;
    // The path starts at the header's folder, leaving out `base_dir`, because the page lies beside
    // the trace and its links resolve from there.
    found.emplace_back(*offset, dir + "/" + name);
  }
  ::closedir(d);
  // Pairs sort by numeric offset first, so 900 comes before 1000, which sorting by name would
  // reverse.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string side_html(std::string_view title, const json::Value& step, const std::vector<std::string>& frames) {
  std::string frames_part;
  if (frames.empty()) {
    frames_part = "<p class=\"meta\">no frames captured</p>";
  } else {
    frames_part = "<div class=\"frames\">";
    for (const auto& f : frames) {
      const std::string p = report::relative_link(f);
      // The same link is image source and click target, so a click opens the frame at full size.
      // Lazy loading holds back images far from the view, which helps with long spans.
      frames_part += "<a href=\"" + p + "\"><img src=\"" + p + "\" loading=\"lazy\" alt=\"frame\"></a>";
    }
    frames_part += "</div>";
  }
  return "<div class=\"side\"><h4>" + escape_html(title) + "</h4>" + frames_part + "<pre>" +
         escape_html(json::write(step, json::Style::Pretty)) + "</pre></div>";
}

std::string review_html(const HealReport& report, const Path& trace) {
  Path base_dir(".");
  // A bare file name has no usable parent and keeps ".", so the frame folders are looked up in the
  // current directory.
  if (auto parent = trace.parent(); parent && !parent->empty()) base_dir = *parent;
  const std::optional<trace::Header> recorded = header_of(trace);
  std::optional<trace::Header> proposed;
  // Without a proposed trace the header stays empty, and every right side then reports no frames.
  if (report.proposed_path) proposed = header_of(Path(*report.proposed_path));

  std::string body;
  for (const auto& c : report.steps_changed) {
    const auto left_frames = frames_for_range(base_dir, recorded, span_of(c.old_step));
    // Uses the recorded trace's folder for the proposed side as well, since both sides' links are
    // followed from the same page.
    const auto right_frames = frames_for_range(base_dir, proposed, span_of(c.new_step));
    std::string fields;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      if (i) fields += ", ";
      fields += c.fields[i];
    }
    body += "<section><h3><code>" + escape_html(c.id) + "</code> " + escape_html(c.intent) +
            "</h3><p class=\"meta\">changed: " + escape_html(fields) + "</p><div class=\"pair\">" +
            side_html("Before (recorded)", c.old_step, left_frames) +
            side_html("After (proposed)", c.new_step, right_frames) + "</div></section>\n";
  }
  // Added and removed steps appear only as totals; the sections above cover changed steps alone.
  if (report.steps_added != 0 || report.steps_removed != 0) {
    body += "<p class=\"meta\">steps added: " + std::to_string(report.steps_added) +
            ", removed: " + std::to_string(report.steps_removed) + "</p>";
  }

  std::string page;
  page += "<!doctype html>\n";
  page += "<html><head><meta charset=\"utf-8\"><title>vornstead heal review</title>\n";
  page += "<style>" + std::string(kStyle) + "</style></head><body>\n";
  page += "<h1>Heal review</h1>\n";
  page += "<p class=\"meta\">proposed changes to " + escape_html(trace.display()) +
          "; apply with <code>vornstead heal --apply</code>. Generated from the structured heal report.</p>\n";
  page += body + "</body></html>\n";
  return page;
}

Result<Path, std::string> write_diff_html(const HealReport& report, const Path& trace) {
  const Path page = review_path(trace);
  auto wrote = atomic_write(page.str(), review_html(report, trace));
  if (!wrote.ok()) return err(wrote.error());
  return page;
}

}  // namespace vs::recorder
