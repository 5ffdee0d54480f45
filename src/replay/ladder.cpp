// The selector ladder: a rung's payload as a driver selector, and the walk
// that finds the first rung with a live element.
#include <algorithm>
#include <limits>

#include "replay/polling.h"
#include "replay/steps.h"

namespace vs::replay {
namespace {

using driver::UiaSelector;
using trace::SelectorTier;

// A payload member that is a JSON string; anything else counts as absent.
std::optional<std::string> text_at(const json::Object& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

// The text elements of an array member, in order; others are passed over.
std::vector<std::string> texts_at(const json::Object& payload, const char* key) {
  std::vector<std::string> out;
  auto it = payload.find(key);
  if (it == payload.end() || !it->second.is_array()) return out;
  for (const json::Value& v : it->second.as_array()) {
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

// A non-negative integer written without fraction or exponent. A value past
// the 32-bit range saturates, so it addresses a match that is not there
// rather than falling back to the first one.
std::optional<uint32_t> nth_at(const json::Object& payload) {
  auto it = payload.find("nth");
  if (it == payload.end() || !it->second.is_u64()) return std::nullopt;
  const uint64_t n = it->second.as_u64();
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

// The structural part a "kind" names: "cell", "scoped" or "framed",
// compared exactly.
void read_part(const json::Object& p, UiaSelector& out) {
  const std::optional<std::string> kind = text_at(p, "kind");
  if (!kind) return;
  if (*kind == "cell") {
    driver::CellQuery cell;
    cell.column_text = text_at(p, "column_text").value_or("");
    cell.row_anchor = text_at(p, "row_anchor").value_or("");
    cell.row_anchor_also = texts_at(p, "row_anchor_also");
    cell.column_field = text_at(p, "column_field");
    cell.row_id = text_at(p, "row_id");
    out.cell = std::move(cell);
  } else if (*kind == "framed") {
    driver::FrameQuery frame;
    frame.frame = text_at(p, "frame").value_or("");
    frame.css = text_at(p, "inner_css");
    frame.id = text_at(p, "inner_id");
    frame.text = text_at(p, "inner_text");
    out.frame = std::move(frame);
  } else if (*kind == "scoped") {
    driver::ScopeQuery scope;
    scope.container = text_at(p, "container").value_or("");
    scope.anchor = text_at(p, "container_anchor").value_or("");
    scope.anchor_also = texts_at(p, "anchor_also");
    scope.inner_css = text_at(p, "inner_css");
    scope.inner_id = text_at(p, "inner_id");
    scope.inner_text = text_at(p, "inner_text");
    if (!scope.inner_text) scope.inner_text = text_at(p, "inner_name");
    scope.container_id = text_at(p, "container_id");
    out.scope = std::move(scope);
  }
}

}  // namespace

std::optional<UiaSelector> selector_to_uia(const trace::Selector& rung) {
  const json::Object& p = rung.payload;
  UiaSelector out;
  out.nth = nth_at(p);
  switch (rung.tier) {
    case SelectorTier::A11y:
      out.role = text_at(p, "role");
      out.name = text_at(p, "name");
      out.ancestor_name = text_at(p, "ancestor_name");
      out.ancestor_role = text_at(p, "ancestor_role");
      break;
    case SelectorTier::NativeId:
    case SelectorTier::Structural:
      out.automation_id = text_at(p, "automation_id");
      if (!out.automation_id) out.automation_id = text_at(p, "id");
      out.name = text_at(p, "name");
      out.control_type = text_at(p, "control_type");
      out.css = text_at(p, "css");
      read_part(p, out);
      break;
    case SelectorTier::TextAnchor:
      out.name = text_at(p, "text");
      if (!out.name) out.name = text_at(p, "name");
      out.css = text_at(p, "css");
      out.relation = text_at(p, "relation");
      break;
    case SelectorTier::VisualTemplate:
    case SelectorTier::AiRelocation:
      return std::nullopt;
  }
  // Role, ancestors, relation and nth alone locate nothing.
  const bool usable =
      out.automation_id || out.name || out.control_type || out.css || out.cell || out.scope || out.frame;
  if (!usable) return std::nullopt;
  return out;
}

namespace {

Result<std::optional<ResolvedTarget>, ReplayError> walk_once(driver::AppDriver& driver,
                                                             const std::vector<trace::Selector>& ladder) {
  for (size_t i = 0; i < ladder.size(); ++i) {
    std::optional<UiaSelector> sel = selector_to_uia(ladder[i]);
    if (!sel) continue;
    if (VS_TRY(driver.element_exists(*sel).map_err(ReplayError::from_driver))) {
      return std::optional<ResolvedTarget>(ResolvedTarget{std::move(*sel), i, ladder[i].tier, i > 0});
    }
  }
  return std::optional<ResolvedTarget>{};
}

}  // namespace

Result<std::optional<ResolvedTarget>, ReplayError> resolve_target(driver::AppDriver& driver,
                                                                  const std::vector<trace::Selector>& ladder,
                                                                  uint64_t timeout_ms) {
  if (timeout_ms == 0) return walk_once(driver, ladder);
  const polling::Instant deadline = polling::deadline_after(timeout_ms);
  for (;;) {
    auto found = walk_once(driver, ladder);
    if (!found.ok() || found->has_value() || polling::reached(deadline)) return found;
    polling::pause();
  }
}

}  // namespace vs::replay
