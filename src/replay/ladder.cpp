// The selector ladder: a rung's payload as a driver selector, and the walk
// that finds the first rung with a live element.
#include <algorithm>
#include <limits>

#include "base/deadline_scope.h"
#include "base/unicode.h"
#include "replay/polling.h"
#include "replay/relocate.h"
#include "replay/steps.h"
#include "trace/params.h"

namespace vs::replay {
namespace {

using driver::UiaSelector;
using trace::RungPart;
using trace::SelectorPayload;
using trace::SelectorTier;

// The texts of a list member, in order; none when the member is missing.
std::vector<std::string> texts_of(const std::optional<trace::TextList>& list) {
  return list ? list->texts : std::vector<std::string>{};
}

// The structural part the payload's `kind` names.
void read_part(const SelectorPayload& p, UiaSelector& out) {
  if (!p.kind) return;
  switch (*p.kind) {
    case RungPart::Cell: {
      driver::CellQuery cell;
      cell.column_text = p.column_text.value_or("");
      cell.row_anchor = p.row_anchor.value_or("");
      cell.row_anchor_also = texts_of(p.row_anchor_also);
      cell.column_field = p.column_field;
      cell.row_id = p.row_id;
      out.cell = std::move(cell);
      break;
    }
    case RungPart::Framed: {
      driver::FrameQuery frame;
      frame.frame = p.frame.value_or("");
      frame.css = p.inner_css;
      frame.id = p.inner_id;
      frame.text = p.inner_text;
      out.frame = std::move(frame);
      break;
    }
    case RungPart::Scoped: {
      driver::ScopeQuery scope;
      scope.container = p.container.value_or("");
      scope.anchor = p.container_anchor.value_or("");
      scope.anchor_also = texts_of(p.anchor_also);
      scope.inner_css = p.inner_css;
      scope.inner_id = p.inner_id;
      scope.inner_text = p.inner_text ? p.inner_text : p.inner_name;
      scope.container_id = p.container_id;
      out.scope = std::move(scope);
      break;
    }
  }
}

}  // namespace

std::optional<UiaSelector> selector_to_uia(const trace::Selector& rung) {
  const SelectorPayload p = trace::payload_of(rung);
  UiaSelector out;
  // A value past the 32-bit range saturates, so it addresses a match that
  // is not there rather than falling back to the first one.
  if (p.nth)
    out.nth = static_cast<uint32_t>(std::min<uint64_t>(*p.nth, std::numeric_limits<uint32_t>::max()));
  switch (rung.tier) {
    case SelectorTier::A11y:
      out.role = p.role;
      out.name = p.name;
      // A blank ancestor name (an older recording kept a dialog titled
      // "&nbsp;" as " ") names nothing: the rung is read without it.
      if (p.ancestor_name && !is_blank(*p.ancestor_name)) {
        out.ancestor_name = p.ancestor_name;
        out.ancestor_role = p.ancestor_role;
      }
      break;
    case SelectorTier::NativeId:
    case SelectorTier::Structural:
      out.automation_id = p.automation_id ? p.automation_id : p.id;
      out.name = p.name;
      out.control_type = p.control_type;
      out.css = p.css;
      read_part(p, out);
      break;
    case SelectorTier::TextAnchor:
      // The anchor's words, or its name when they are not a text.
      out.name = p.text && p.text->value ? p.text->value : p.name;
      out.css = p.css;
      out.relation = p.relation;
      // A trace that kept how the text matched when recorded is held to
      // that rule; an older one is found by every rule.
      out.text_match = p.match;
      // A field's text prefers, of the elements it names, one that takes
      // typed text.
      out.control_type = p.control_type;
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

// Whether the element a fallback rung found is of the kind the recording
// observed; an element whose kind the driver cannot tell is taken.
Result<bool, ReplayError> of_observed_kind(driver::AppDriver& driver, const UiaSelector& sel,
                                           const trace::Fingerprint* observed) {
  if (observed == nullptr || !observed->kind) return true;
  auto seen = driver.fingerprint(sel);
  if (!seen.ok()) return err(ReplayError::from_driver(std::move(seen).error()));
  if (!*seen || !(*seen)->kind) return true;
  return same_kind(*observed->kind, *(*seen)->kind);
}

// Whether an ordinal rung now lands on another control than the recording
// observed while that control is still on the page under a caption of its
// own (a control before it renamed, so the ordinal counts one further): the
// rung does not resolve, as the recording would not have matched it.
bool ordinal_moved(driver::AppDriver& driver, const UiaSelector& sel, const trace::Fingerprint* observed) {
  return observed != nullptr && sel.nth && found_elsewhere(driver, *observed, sel).has_value();
}

Result<std::optional<ResolvedTarget>, ReplayError> walk_once(driver::AppDriver& driver,
                                                             const std::vector<trace::Selector>& ladder,
                                                             const trace::Fingerprint* observed) {
  for (size_t i = 0; i < ladder.size(); ++i) {
    std::optional<UiaSelector> sel = selector_to_uia(ladder[i]);
    if (!sel) continue;
    if (!VS_TRY(driver.element_exists(*sel).map_err(ReplayError::from_driver))) continue;
    if (i > 0 && !VS_TRY(of_observed_kind(driver, *sel, observed))) continue;
    if (ordinal_moved(driver, *sel, observed)) continue;
    return std::optional<ResolvedTarget>(ResolvedTarget{std::move(*sel), i, ladder[i].tier, fallback_rung(ladder, 0, i)});
  }
  return std::optional<ResolvedTarget>{};
}

}  // namespace

size_t set_rung(const std::vector<trace::Selector>& ladder, size_t preferred) {
  if (preferred >= ladder.size() || ladder[preferred].tier != SelectorTier::A11y) return preferred;
  for (size_t i = 0; i < ladder.size(); ++i)
    if (ladder[i].tier != SelectorTier::A11y && selector_to_uia(ladder[i])) return i;
  return preferred;
}

bool fallback_rung(const std::vector<trace::Selector>& ladder, size_t declared, size_t found) {
  if (found == declared || declared >= ladder.size()) return found != declared;
  const size_t authored = set_rung(ladder, declared);
  if (found == authored) return false;
  // Another accessibility rung the recording put in front of the author's
  // selector.
  return !(ladder[declared].tier == SelectorTier::A11y && found < authored);
}

Result<std::optional<ResolvedTarget>, ReplayError> resolve_target(driver::AppDriver& driver,
                                                                  const std::vector<trace::Selector>& ladder,
                                                                  uint64_t timeout_ms,
                                                                  const trace::Fingerprint* observed) {
  if (timeout_ms == 0) return walk_once(driver, ladder, observed);
  const polling::Instant deadline = polling::deadline_after(timeout_ms);
  for (;;) {
    auto found = walk_once(driver, ladder, observed);
    if (!found.ok() || found->has_value() || polling::reached(deadline)) return found;
    polling::pause();
  }
}

Result<std::optional<ResolvedTarget>, ReplayError> resolve_settled(driver::AppDriver& driver,
                                                                   const std::vector<trace::Selector>& ladder,
                                                                   polling::Instant deadline,
                                                                   const trace::Fingerprint* observed) {
  // No call to the page outlasts the step's budget by much.
  DeadlineScope bound(deadline);
  // The first rung the driver can be asked about; a ladder without one has
  // nothing to wait for.
  size_t first = 0;
  while (first < ladder.size() && !selector_to_uia(ladder[first])) ++first;
  auto found = walk_once(driver, ladder, observed);
  if (!found.ok() || first == ladder.size()) return found;
  // The answer the walks agree on (the rung's index; the ladder's size for
  // none), and since when they have.
  auto answer = [&ladder](const std::optional<ResolvedTarget>& t) { return t ? t->rung : ladder.size(); };
  size_t rung = answer(*found);
  polling::Instant steady_since = polling::Clock::now();
  // The first rung needs no second look; any other answer may only say that
  // the page was still being drawn (a field added after a background
  // request, an accessibility tree a frame behind its document).
  while (rung != first && !polling::reached(deadline) &&
         polling::Clock::now() - steady_since < kLadderSettle) {
    polling::pause();
    auto again = walk_once(driver, ladder, observed);
    if (!again.ok()) return again;
    const size_t now = answer(*again);
    if (now != rung) {
      rung = now;
      steady_since = polling::Clock::now();
    }
    found = std::move(again);
  }
  return found;
}

}  // namespace vs::replay
