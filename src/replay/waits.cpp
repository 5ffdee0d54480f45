// The waits of step execution: actionability before an action and a
// step's sync conditions. Both pause between attempts and run against
// deadlines fixed at their start (replay/polling.h); the driver's calls of
// an attempt are bounded by the deadline that applies to it
// (base/deadline_scope.h).
#include <algorithm>

#include "base/deadline_scope.h"
#include "base/format.h"
#include "base/unicode.h"
#include "replay/polling.h"
#include "replay/step_parts.h"
#include "replay/steps.h"

namespace vs::replay {

// Two deadlines are fixed at the start, and the latest gate answer picks which one counts. The
// result is empty as soon as the gate gives no reason, and a text once the deadline that applies
// has passed. A driver error from the gate ends the wait at once as a run error.
Result<std::optional<std::string>, ReplayError> wait_actionable_with_minimum(driver::AppDriver& driver,
                                                                             const driver::UiaSelector& element,
                                                                             uint64_t timeout_ms,
                                                                             uint64_t obscured_minimum_ms,
                                                                             ReadyFor ready_for) {
  // The minimum is a floor, not a replacement: with a minimum of 30000, a timeout of 5000 gives a
  // covered element 30000 ms, while a timeout of 60000 stays 60000.
  const uint64_t obscured_ms = std::max(timeout_ms, obscured_minimum_ms);
  const polling::Instant plain_deadline = polling::deadline_after(timeout_ms);
  const polling::Instant obscured_deadline = polling::deadline_after(obscured_ms);
  driver::GateReason reason;
  uint64_t applied_ms = timeout_ms;
  bool obscured = false;
  for (;;) {
    std::optional<driver::GateReason> gate;
    {
      // The bound follows the previous answer, so the first question runs under the plain
      // deadline. Once the element was seen covered, the next question must get the longer one, or
      // it would be cut off at a deadline that no longer applies. The scope closes before the
      // pause.
      DeadlineScope bound(obscured ? obscured_deadline : plain_deadline);
      auto answer = ready_for == ReadyFor::Typing ? driver.typing_gate(element) : driver.actionability_gate(element);
      gate = VS_TRY(std::move(answer).map_err(ReplayError::from_driver));
    }
    if (!gate) return std::optional<std::string>{};
    reason = std::move(*gate);
    // A covered element gets the longer wait; the choice is made anew for
    // every answer.
    obscured = reason.code == driver::GateCode::Obscured;
    // The text reports the budget that applied, not the time that passed: with a timeout of 5000,
    // a covered element reads "after 30000ms".
    applied_ms = obscured ? obscured_ms : timeout_ms;
    // The deadline is tested after the question, so even a timeout of 0 asks the gate once. An
    // element uncovered after 12000 ms but then found disabled, with a timeout of 5000, is already
    // past the plain deadline and ends the wait here.
    if (polling::reached(obscured ? obscured_deadline : plain_deadline)) break;
    polling::pause();
  }
  return std::optional<std::string>(not_actionable_text(driver, element, reason, applied_ms));
}

std::string not_actionable_text(std::string_view reason, uint64_t waited_ms,
                                const std::optional<std::string>& occluder,
                                const std::optional<std::string>& target) {
  std::string suffix;
  if (occluder) {
    suffix = fmt(" — a {} would receive the click", {*occluder});
    // The target is worded only as the rest of the occluder's sentence; without an occluder it is
    // dropped.
    if (target) suffix += fmt(" meant for {}", {*target});
  }
  return fmt("element exists but is {} after {}ms{}", {reason, std::to_string(waited_ms), suffix});
}

std::string not_actionable_text(driver::AppDriver& driver, const driver::UiaSelector& element,
                                std::string_view reason, uint64_t waited_ms) {
  auto occluder = driver.occluding_element(element);
  // A driver error here counts as nothing on top, so a failed question shortens the text and never
  // replaces the failure being reported. The target is asked for only when there is a cover, since
  // the text would not use it otherwise.
  std::optional<std::string> cover = occluder.ok() ? *occluder : std::nullopt;
  std::optional<std::string> target;
  if (cover) target = matched_element(driver, element);
  return not_actionable_text(reason, waited_ms, cover, target);
}

std::string not_actionable_text(driver::AppDriver& driver, const driver::UiaSelector& element,
                                const driver::GateReason& reason, uint64_t waited_ms) {
  if (reason.code != driver::GateCode::Hidden) return not_actionable_text(driver, element, reason.text, waited_ms);
  std::string text = not_actionable_text(reason.text, waited_ms, std::nullopt);
  if (auto found = matched_element(driver, element)) text += fmt(" — the element found is {}", {*found});
  return text;
}

std::optional<std::string> matched_element(driver::AppDriver& driver, const driver::UiaSelector& element) {
  auto seen = driver.fingerprint(element);
  // An error, no fingerprint and a fingerprint without a kind are treated alike: the frame names
  // the target if the selector has one, else there is no name.
  if (!seen.ok() || !*seen || !(*seen)->kind) {
    if (element.frame) return fmt("the target inside iframe '{}'", {element.frame->frame});
    return std::nullopt;
  }
  const trace::Fingerprint& fp = **seen;
  std::string out = *fp.kind;
  // The caption is cut to 40 characters to keep the failure text short; an empty one leaves the
  // kind alone.
  if (fp.label && !fp.label->empty()) out += " " + debug_quote(truncate_chars(*fp.label, 40));
  return out;
}

Result<std::optional<std::string>, ReplayError> wait_actionable(driver::AppDriver& driver,
                                                                const driver::UiaSelector& element,
                                                                uint64_t timeout_ms, ReadyFor ready_for) {
  return wait_actionable_with_minimum(driver, element, timeout_ms, kObscuredMinimumMs, ready_for);
}

Result<std::optional<std::string>, ReplayError> wait_enabled(driver::AppDriver& driver,
                                                             const driver::UiaSelector& element,
                                                             uint64_t timeout_ms) {
  const polling::Instant deadline = polling::deadline_after(timeout_ms);
  DeadlineScope bound(deadline);
  for (;;) {
    std::optional<driver::GateReason> gate =
        VS_TRY(driver.actionability_gate(element).map_err(ReplayError::from_driver));
    // Disabled is the one reason that keeps the loop going. An element that is hidden or covered
    // ends the wait as a success, so a caller must not take an empty result to mean that a click
    // would land.
    if (!gate || gate->code != driver::GateCode::Disabled) return std::optional<std::string>{};
    if (polling::reached(deadline))
      return std::optional<std::string>(not_actionable_text(driver, element, gate->text, timeout_ms));
    polling::pause();
  }
}

Result<std::optional<std::string>, ReplayError> wait_for_condition(driver::AppDriver& driver,
                                                                   const trace::Condition& condition,
                                                                   const std::vector<trace::Selector>& ladder) {
  // Only element presence is waited for in replay; the other kinds hold.
  const auto* exists = std::get_if<trace::condition::ElementExists>(&condition);
  if (!exists) return std::optional<std::string>{};

  std::vector<const trace::Selector*> candidates;
  if (exists->selector_ref) {
    // Indexes start at 0, so a reference of 3 into a ladder of 3 rungs names nothing, and the
    // condition counts as held.
    if (*exists->selector_ref >= ladder.size()) return std::optional<std::string>{};
    candidates.push_back(&ladder[*exists->selector_ref]);
  } else {
    for (const trace::Selector& rung : ladder) candidates.push_back(&rung);
  }
  // Without this return an empty ladder would poll until the timeout and then fail.
  if (candidates.empty()) return std::optional<std::string>{};

  // Translation is pure, so it is done once for all passes.
  std::vector<driver::UiaSelector> selectors;
  // Rungs without a driver selector are dropped. If none is left, the loop below has nothing to
  // ask and ends in the timeout text.
  for (const trace::Selector* rung : candidates) {
    if (auto sel = selector_to_uia(*rung)) selectors.push_back(std::move(*sel));
  }

  const polling::Instant deadline = polling::deadline_after(exists->timeout_ms);
  DeadlineScope bound(deadline);
  for (;;) {
    for (const driver::UiaSelector& sel : selectors) {
      // One live rung is enough, whichever it is. A driver error ends the wait instead of counting
      // as an absent element.
      if (VS_TRY(driver.element_exists(sel).map_err(ReplayError::from_driver))) return std::optional<std::string>{};
    }
    if (polling::reached(deadline)) {
      return std::optional<std::string>(
          fmt("element did not appear within {}ms", {std::to_string(exists->timeout_ms)}));
    }
    polling::pause();
  }
}

}  // namespace vs::replay
