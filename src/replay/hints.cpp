// Failure hints. When a replayed step fails, its message is extended with
// what helps a tester repair the trace, asking the driver a few cheap
// questions about the page as it is now:
//   - near-miss texts when the step's target was missing (the caption of
//     the recorded control when it was renamed, then texts a few edits
//     away),
//   - a note when a scope's anchor text is on screen but in no container,
//   - the HTTP status the page was answered with, when it was an error,
//   - the page's HTML and console lines, written into the run directory.
// Nothing here can fail the run: a driver or file error only drops the hint
// it would have fed.
#include "replay/hints.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "codec/json.h"
#include "replay/relocate.h"
#include "replay/steps.h"
#include "trace/leak_scan.h"
#include "trace/params.h"

namespace vs::replay {
namespace {

constexpr size_t kMaxHints = 3;

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  size_t pos = 0;
  char32_t cp = 0;
  while (decode_utf8(text, pos, cp)) out.push_back(cp);
  return out;
}

// The anchor text of the first `text_anchor` rung that has one: its "text"
// member, or its "name" member only when there is no "text" member at all.
// A rung whose anchor member is not a text is passed over.
std::optional<std::string> anchor_text(const std::vector<trace::Selector>& ladder) {
  for (const trace::Selector& rung : ladder) {
    if (rung.tier != trace::SelectorTier::TextAnchor) continue;
    const trace::SelectorPayload p = trace::payload_of(rung);
    if (p.text) {
      if (p.text->value) return p.text->value;
    } else if (p.name) {
      return p.name;
    }
  }
  return std::nullopt;
}

// The scope of the first rung that has one, when no rung is a text anchor:
// its container's anchor text is the step's anchor then.
std::optional<driver::ScopeQuery> anchoring_scope(const std::vector<trace::Selector>& ladder) {
  for (const trace::Selector& rung : ladder) {
    auto selector = selector_to_uia(rung);
    if (selector && selector->scope) return std::move(selector->scope);
  }
  return std::nullopt;
}

// The near-miss texts: first the caption the recorded control bears now,
// when it was renamed (a renamed button is seldom within a few edits of its
// old caption, and a neighbour that only begins with the old caption is not
// the control; a link, which has no form name, is found by the one caption
// of its kind that holds its old words), then the screen's texts within a
// small edit distance. A step without a text anchor whose scope's anchor
// is gone is told likewise the text its control's container shows now.
std::string near_miss_suffix(driver::AppDriver& driver, const std::vector<trace::Selector>& ladder,
                             FailureKind kind, const trace::Fingerprint* observed) {
  if (kind != FailureKind::TargetMissing || ladder.empty()) return {};
  auto anchor = anchor_text(ladder);
  std::optional<driver::ScopeQuery> scope;
  if (!anchor) {
    scope = anchoring_scope(ladder);
    if (scope) anchor = scope->anchor;
  }
  if (!anchor) return {};
  std::vector<std::string> hints;
  if (observed) {
    auto renamed = scope ? relocate_anchor(driver, *observed, *scope) : relocate_control(driver, *observed, *anchor);
    if (renamed && to_lower(renamed->caption) != to_lower(collapse_white_space(*anchor)))
      hints.push_back(std::move(renamed->caption));
  }
  if (auto scene = driver.scene(); scene && *scene) {
    for (std::string& near : nearest_anchor_hints(*anchor, **scene)) {
      if (hints.size() == kMaxHints) break;
      if (std::find(hints.begin(), hints.end(), near) == hints.end()) hints.push_back(std::move(near));
    }
  }
  if (hints.empty()) return {};
  std::string list;
  for (const std::string& hint : hints) {
    if (!list.empty()) list += ", ";
    list += "'" + hint + "'";
  }
  return fmt(" — did you mean {}?", {list});
}

std::string list_item_suffix(driver::AppDriver& driver, const std::vector<trace::Selector>& ladder) {
  for (const trace::Selector& rung : ladder) {
    auto selector = selector_to_uia(rung);
    if (!selector || !selector->scope) continue;
    auto hints = driver.scope_hints(*selector);
    if (hints && *hints && (*hints)->anchor_without_container) {
      return fmt(" - '{}' is visible but sits in no list item - name the container with \"css:…\"",
                 {selector->scope->anchor});
    }
    return {};
  }
  return {};
}

// The status the server answered the page with, when it was an error: a
// step that fails on an error page says so first, rather than only what
// the page lacks.
std::string status_suffix(const std::optional<driver::DebugBundle>& bundle) {
  if (!bundle || !bundle->status || *bundle->status < 400) return {};
  return fmt(" — the page answered HTTP {}", {std::to_string(*bundle->status)});
}

// Writes the page's HTML and console lines into `debug` in the run
// directory, with every resolved secret value masked; the names of the
// files written.
std::string captured_suffix(const std::optional<driver::DebugBundle>& bundle, const Path& run_dir,
                            const trace::SecretSet& secrets) {
  if (!bundle) return {};
  const driver::DebugBundle& b = *bundle;
  const Path folder = run_dir.join(Path("debug"));
  if (!create_dir_all(folder.str())) return {};
  std::vector<std::string> written;
  if (b.html) {
    if (atomic_write(folder.join(Path("dom.html")).str(), secrets.scrub(*b.html))) written.push_back("debug/dom.html");
  }
  if (!b.console.empty()) {
    std::string lines;
    for (const std::string& line : b.console) {
      lines += line;
      lines += '\n';
    }
    if (atomic_write(folder.join(Path("console.log")).str(), secrets.scrub(lines))) {
      written.push_back("debug/console.log");
    }
  }
  if (written.empty()) return {};
  std::string names;
  for (const std::string& name : written) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return fmt(" (captured: {})", {names});
}

}  // namespace

size_t edit_distance(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = scalars(a);
  const std::vector<char32_t> y = scalars(b);
  std::vector<size_t> previous(y.size() + 1);
  std::vector<size_t> current(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t substitution = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[y.size()];
}

std::vector<std::string> nearest_anchor_hints(std::string_view anchor, std::string_view scene_json) {
  json::Array elements;
  if (auto parsed = json::parse(scene_json); parsed && parsed->is_array()) elements = std::move(parsed->as_array());

  // Captions are read as a lookup reads them: any kind of space is a
  // plain one, runs count as one and none stands at either end. A caption
  // that differs from the anchor only so is no hint, and one shown is
  // shown so, as it would be quoted in a flow.
  const std::string plain_anchor = collapse_white_space(anchor);
  const std::string target = to_lower(plain_anchor);
  const size_t limit = std::max<size_t>(2, char_count(plain_anchor) / 3);
  // A caption of punctuation or symbols alone ("," or "←") is a couple of
  // edits from any short word and names nothing a tester meant; it is
  // offered only for an anchor that is no word either.
  const bool words_only = has_letter_or_digit(plain_anchor);
  std::vector<std::pair<size_t, std::string>> kept;
  for (const json::Value& element : elements) {
    if (!element.is_object()) continue;
    for (const char* key : {"label", "text", "name"}) {
      const json::Value* v = element.get(key);
      if (v == nullptr || !v->is_string()) continue;
      std::string caption = collapse_white_space(v->as_string());
      if (caption.empty() || (words_only && !has_letter_or_digit(caption))) continue;
      const std::string lower = to_lower(caption);
      if (lower == target) continue;
      const size_t d = edit_distance(target, lower);
      if (d <= limit) kept.emplace_back(d, std::move(caption));
    }
  }
  std::stable_sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const auto& l, const auto& r) { return l.second == r.second; }),
             kept.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < kept.size() && i < kMaxHints; ++i) out.push_back(std::move(kept[i].second));
  return out;
}

std::string augment_failure(driver::AppDriver& driver, const std::vector<trace::Selector>& ladder,
                            const Path& run_dir, const std::string& failure, FailureKind kind,
                            const trace::SecretSet& secrets, const trace::Fingerprint* observed) {
  auto asked = driver.debug_bundle();
  const std::optional<driver::DebugBundle> bundle = asked ? std::move(asked).value() : std::nullopt;
  std::string message = failure;
  message += status_suffix(bundle);
  message += near_miss_suffix(driver, ladder, kind, observed);
  message += list_item_suffix(driver, ladder);
  message += captured_suffix(bundle, run_dir, secrets);
  // The message is a step's detail: no resolved secret value may show in
  // it, whatever the page or the scene held.
  secrets.scrub_in_place(message);
  return message;
}

}  // namespace vs::replay
