/*
 * Reads an app's state through its driver, either repeatedly until a budget runs out or once for a
 * yes or no answer. The element waits share one loop: ask, return on a driver error or a settled
 * answer, test the budget, sleep one pause. Because the reading comes before the budget test, a
 * budget of zero still gets one. A condition is tried as page text, then as a comparison, then as
 * a grammar assertion, whose text checks end in assert_holds. The element waits hand back the
 * driver's own error, while conditions, the out-of-band poll and the field listing wrap it in a
 * RecordError.
 */
#include "recorder/waits.h"

#include <thread>
#include <utility>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "codec/json.h"
#include "driver/counting.h"
#include "driver/verdicts.h"
#include "flow/step.h"
#include "grammar/resolver.h"
#include "recorder/ladder.h"
#include "replay/steps.h"

namespace vs::recorder {

namespace {

// The page text forms of a condition: the prefix and whether the rest must
// occur (true) or must not (false). Compared exactly, case included.
struct PageTextForm {
  std::string_view prefix;
  bool shows;
};
constexpr PageTextForm kPageTextForms[] = {
    {"page shows ", true},
    {"the page shows ", true},
    {"page does not show ", false},
    {"the page does not show ", false},
};

// The comparison words, searched in this order.
struct ComparisonForm {
  std::string_view word;
  bool greater;
};
constexpr ComparisonForm kComparisonForms[] = {
    {" is greater than ", true},
    {" is less than ", false},
};

constexpr std::string_view kConditionForms =
    "a condition that reads state without waiting: `page [does not] show <text>`, "
    "`the \"<target>\" shows <text>`, `the \"<target>\" is [not] visible`, or "
    "`the \"<a>\" is greater/less than the \"<b>\"`";

// Whether `ms` have passed since `start`; a clock behind `start` counts as
// no time passed.
bool budget_spent(Instant start, uint64_t ms) {
  const Instant now = Clock::now();
  // Handled apart because a negative difference cast to unsigned would look like an enormous
  // elapsed time and end the wait at once.
  if (now <= start) return ms == 0;
  // The cast drops fractions of a millisecond, so a budget is never counted as spent early: 999.9
  // ms is still 999.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return static_cast<uint64_t>(elapsed) >= ms;
}

// A number written in ordinary decimal notation; "inf" and "nan" are words,
// not numbers a page shows.
std::optional<double> decimal_number(std::string_view text) {
  for (char c : text) {
    // The letter e passes so that an exponent such as 1e3 reaches the parser. Any other ASCII
    // letter rejects the text, so "12 px" is not read as 12.
    if ((c >= 'a' && c <= 'z' && c != 'e') || (c >= 'A' && c <= 'Z' && c != 'E')) {
      return std::nullopt;
    }
  }
  return parse_f64(text);
}

// The first action of `assert: <text>` under the app's grammar; none when
// the grammar gives no action.
Result<std::optional<grammar::ResolvedAction>, RecordError> assertion_action(
    std::string_view app, std::string text) {
  auto actions = grammar::resolve_step(app, flow::FlowStep::assertion(std::move(text)));
  if (!actions) return err(RecordError::rules(std::move(actions).error()));
  if (actions->empty()) return std::optional<grammar::ResolvedAction>();
  return std::optional<grammar::ResolvedAction>(std::move(actions->front()));
}

// The number one side of a comparison reads.
Result<double, RecordError> side_value(driver::AppDriver& driver, std::string_view app,
                                       std::string_view side, std::string_view condition) {
  const std::string_view trimmed = trim(side);
  // The side is wrapped in a text assertion only so that the grammar yields a selector: `the
  // "Total"` becomes `the "Total" shows _`. The underscore is a filler and is never compared with
  // anything.
  auto action = assertion_action(app, fmt("{} shows _", {trimmed}));
  if (!action) return err(std::move(action).error());
  std::optional<driver::UiaSelector> selector;
  if (*action) selector = action_selector(**action);
  // Reached both when the grammar gives no action and when its action names no element; either way
  // there is nothing to read.
  if (!selector) {
    return err(RecordError::assertion_failed(std::string(trimmed),
                                             "one side of the comparison to name an element",
                                             "it names nothing that can be read"));
  }
  auto text = driver.read_text(*selector);
  if (!text) return err(RecordError::driver(std::move(text).error()));
  if (auto n = decimal_number(trim(*text))) return *n;
  return err(RecordError::assertion_failed(
      std::string(condition), fmt("`{}` to read as a number", {side}),
      fmt("it reads {}, which cannot be compared numerically", {debug_quote(*text)})));
}

Result<bool, RecordError> comparison_holds(driver::AppDriver& driver, std::string_view app,
                                           std::string_view condition, size_t at,
                                           const ComparisonForm& form) {
  // For `the "A" is greater than the "B"` the word starts at 7 and is 17 long, so the left side is
  // the first 7 characters and the right side starts at 24. The two sides are read one after the
  // other, not at one instant, and a failure on the left leaves the right unread.
  auto left = side_value(driver, app, condition.substr(0, at), condition);
  if (!left) return err(std::move(left).error());
  auto right = side_value(driver, app, condition.substr(at + form.word.size()), condition);
  if (!right) return err(std::move(right).error());
  // Both comparisons are strict, so equal numbers satisfy neither form.
  return form.greater ? *left > *right : *left < *right;
}

Result<bool, RecordError> assertion_holds(driver::AppDriver& driver, std::string_view app,
                                          std::string_view condition) {
  auto action = assertion_action(app, std::string(condition));
  if (!action) return err(std::move(action).error());
  // Text that the grammar turns into no action counts as a condition that does not hold, not as an
  // error.
  if (!*action) return false;
  const grammar::ResolvedAction& a = **action;
  if (const auto* text = a.get<grammar::action::AssertText>()) {
    auto selector = action_selector(a);
    if (!selector) return false;
    auto exists = driver.element_exists(*selector);
    if (!exists) return err(RecordError::driver(std::move(exists).error()));
    // A missing element has no text to read. It satisfies "does not contain" and fails every other
    // kind, including the check for empty text.
    if (!*exists) return text->matcher.kind == grammar::TextMatch::Kind::NotContains;
    auto shown = driver.read_text(*selector);
    if (!shown) return err(RecordError::driver(std::move(shown).error()));
    return assert_holds(*shown, text->expected, text->matcher);
  }
  if (const auto* presence = a.get<grammar::action::AssertPresence>()) {
    auto selector = action_selector(a);
    if (!selector) return false;
    auto visible = driver::visible_now(driver, *selector);
    if (!visible) return err(RecordError::driver(std::move(visible).error()));
    // An element must both exist and be visible to count as present, so "is not visible" holds for
    // a hidden element and for a missing one alike.
    return (visible->exists && visible->visible) == presence->present;
  }
  return err(RecordError::assertion_failed(std::string(condition), std::string(kConditionForms),
                                           "this assertion form is not usable as a condition"));
}

}  // namespace

void poll_pause() { std::this_thread::sleep_for(kPollPause); }

Instant deadline_after(Instant start, uint64_t ms) {
  // The room left on the clock is measured first, because adding a huge ms to start directly could
  // overflow the clock's signed count.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max() - start);
  if (ms >= static_cast<uint64_t>(room.count())) return Instant::max();
  return start + std::chrono::milliseconds(ms);
}

// The budget runs from the caller's start, not from this call, so waits given the same start share
// one budget instead of each getting a full one.
driver::DriverResult<bool> wait_until_receives_events(driver::AppDriver& driver,
                                                      const driver::UiaSelector& selector,
                                                      Instant start, uint64_t budget_ms) {
  for (;;) {
    auto answer = driver.element_receives_events(selector);
    if (!answer) return err(std::move(answer).error());
    // The answer has three states. An empty one means the driver cannot tell, and it ends the wait
    // as success, since asking again until the deadline would only delay the action.
    if (!answer->has_value() || **answer) return true;
    if (budget_spent(start, budget_ms)) return false;
    poll_pause();
  }
}

driver::DriverResult<bool> wait_until_exists(driver::AppDriver& driver, const driver::UiaSelector& selector,
                                             Instant start, uint64_t budget_ms) {
  for (;;) {
    auto answer = driver.element_exists(selector);
    if (!answer) return err(std::move(answer).error());
    if (*answer) return true;
    // With a budget of 1000 ms and quick answers, readings fall at about 0, 250, 500, 750 and 1000
    // ms. The pause is not shortened to fit, so a budget of 300 ms ends at about 500.
    if (budget_spent(start, budget_ms)) return false;
    poll_pause();
  }
}

driver::DriverResult<std::optional<std::string>> wait_for_gate(driver::AppDriver& driver,
                                                               const driver::UiaSelector& selector,
                                                               Instant start, uint64_t budget_ms, GateWait wait) {
  // Decides whether a gate reason is worth waiting for. A reason that is not ends the wait at once
  // with no text, which callers see exactly like an open gate.
  auto waited_out = [wait](driver::GateCode code) {
    switch (wait) {
      case GateWait::Enabled: return code == driver::GateCode::Disabled;
      case GateWait::EnabledAndShown: return code == driver::GateCode::Disabled || code == driver::GateCode::Hidden;
      case GateWait::Pointer:
      case GateWait::Typing: return true;
    }
    return true;
  };
  for (;;) {
    auto gate = wait == GateWait::Typing ? driver.typing_gate(selector) : driver.actionability_gate(selector);
    if (!gate) return err(std::move(gate).error());
    // A reason not waited out here is left to the action.
    if (!*gate || !waited_out((*gate)->code)) return std::optional<std::string>();
    // The failure text is built from the latest gate answer, so it names the reason that still
    // holds at the end, which may differ from the one first seen.
    if (budget_spent(start, budget_ms))
      return std::optional<std::string>(replay::not_actionable_text(driver, selector, **gate, budget_ms));
    poll_pause();
  }
}

Result<bool, RecordError> condition_holds(driver::AppDriver& driver, std::string_view app,
                                          std::string_view condition_text) {
  const std::string_view condition = trim(condition_text);
  // Page forms come first and take the rest of the condition literally: `page shows 5 is greater
  // than 3` searches the page for "5 is greater than 3" and compares no numbers.
  for (const auto& form : kPageTextForms) {
    if (!condition.starts_with(form.prefix)) continue;
    auto surface = driver.surface_text();
    if (!surface) return err(RecordError::driver(std::move(surface).error()));
    const bool occurs = driver::text_contains(*surface, trim(condition.substr(form.prefix.size())));
    // Equality covers both polarities: for "page does not show Error" with Error on the page,
    // occurs is true and shows is false, so the condition fails.
    return occurs == form.shows;
  }
  for (const auto& form : kComparisonForms) {
    // The split is made at the first occurrence of the word, even inside a quoted element name.
    const size_t at = condition.find(form.word);
    if (at != std::string_view::npos) return comparison_holds(driver, app, condition, at, form);
  }
  return assertion_holds(driver, app, condition);
}

bool assert_holds(std::string_view actual, std::string_view expected,
                  const grammar::TextMatch& matcher) {
  using K = grammar::TextMatch::Kind;
  switch (matcher.kind) {
    case K::Contains:
    case K::TitleContains:
      return driver::text_contains(actual, expected);
    case K::NotContains:
      // Uses its own search on normalized text rather than negating text_contains, so do not
      // assume the two kinds are exact opposites. An expected text that normalizes to nothing is
      // found in any text, so the check then fails.
      return driver::normalize_visible_text(actual).find(
                 driver::normalize_visible_text(expected)) == std::string::npos;
    case K::CountEquals:
      return driver::text_occurrences(expected, actual) == matcher.count;
    case K::Equals: {
      const std::string a = driver::normalize_visible_text(actual);
      const std::string e = driver::normalize_visible_text(expected);
      // Letter case does not matter here: "Saved" equals "SAVED". TitleEquals below has no such
      // second comparison.
      return a == e || to_lower(a) == to_lower(e);
    }
    case K::NumericEquals: {
      const auto a = driver::numeric_value(actual);
      const auto e = parse_f64(trim(expected));
      // Both sides must yield a number; if either does not, the check fails without an error. The
      // comparison is exact, with no tolerance.
      return a && e && *a == *e;
    }
    case K::UrlEquals:
      // The flag is all that separates the two URL kinds: true here for equality, false below for
      // containment.
      return driver::url_matches(expected, true, actual);
    case K::UrlContains:
      return driver::url_matches(expected, false, actual);
    case K::Cookie:
      return false;
    case K::TitleEquals:
      return trim(driver::normalize_visible_text(actual)) ==
             trim(driver::normalize_visible_text(expected));
    case K::Empty:
      // One kind serves both directions: for the text "abc", empty() is false, so the check holds
      // when matcher.empty is false and fails when it is true.
      return trim(driver::normalize_visible_text(actual)).empty() == matcher.empty;
  }
  return false;
}

Result<driver::OobVerdict, RecordError> poll_oob(const driver::OobProbe& probe,
                                                 uint64_t timeout_ms, std::string_view label) {
  const bool retryable = driver::is_retryable(probe);
  const Instant deadline = deadline_after(Clock::now(), timeout_ms);
  for (;;) {
    const Instant now = Clock::now();
    driver::CheckOptions options;
    // Each check is told how much of the budget is left, cut off at zero: 750 ms into a budget of
    // 1000 it gets 250. A pause can run past the deadline, in which case one last check is made
    // with zero.
    options.remaining = now >= deadline ? std::chrono::milliseconds(0)
                                        : std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - now);
    auto verdict = driver::check(probe, options);
    if (!verdict) return err(RecordError::driver(std::move(verdict).error()));
    if (verdict->passed()) return std::move(verdict).value();
    // Comes before the deadline test, so a probe that must not be repeated fails on its first bad
    // verdict with the note saying so, however much time is left.
    if (!retryable) {
      return err(RecordError::assertion_failed(
          std::string(label), std::string(label),
          verdict->message + " " + std::string(driver::kNotRetriedNote)));
    }
    // The clock is read again because the check itself may have used up the budget.
    if (Clock::now() >= deadline) {
      return err(RecordError::assertion_failed(std::string(label), std::string(label),
                                               std::move(verdict->message)));
    }
    poll_pause();
  }
}

uint64_t oob_timeout_from(const std::optional<json::Value>& expect) {
  return driver::oob_timeout(expect);
}

Result<std::vector<RejectedField>, RecordError> rejected_fields(driver::AppDriver& driver) {
  auto scene = driver.scene();
  if (!scene) return err(RecordError::driver(std::move(scene).error()));
  std::vector<RejectedField> fields;
  if (!scene->has_value()) return fields;
  auto doc = json::parse(**scene);
  // A scene that does not parse is treated like one without rejected fields, so only a driver
  // failure becomes an error.
  if (!doc || !doc->is_array()) return fields;
  for (const json::Value& entry : doc->as_array()) {
    const json::Value* invalid = entry.get("invalid");
    const json::Value* target = entry.get("target");
    // Only a JSON true counts; a missing mark or the string "true" skips the entry.
    if (!invalid || !invalid->is_bool() || !invalid->as_bool()) continue;
    // An entry without a name is skipped, since the description has to say which field is meant.
    if (!target || !target->is_string()) continue;
    const json::Value* value = entry.get("value");
    const json::Value* rule = entry.get("rule");
    const std::string& name = target->as_string();
    // An absent, non-string or empty value all end up as an empty string, so the description then
    // leaves out the "holds" part.
    const std::string shown = value && value->is_string() ? value->as_string() : std::string();
    std::string description;
    if (!shown.empty() && rule && rule->is_string()) {
      // With all three parts this reads, for example, Email holds "abc" (must contain @); without
      // a value it is Email (must contain @).
      description = fmt("{} holds \"{}\" ({})", {name, shown, rule->as_string()});
    } else if (rule && rule->is_string()) {
      description = fmt("{} ({})", {name, rule->as_string()});
    } else if (!shown.empty()) {
      description = fmt("{} holds \"{}\"", {name, shown});
    } else {
      description = name;
    }
    fields.push_back({name, std::move(description)});
  }
  return fields;
}

std::string frame_miss_detail(driver::AppDriver& driver, const driver::UiaSelector& selector) {
  if (!selector.frame) return "element not found";
  auto probe = driver.probe_frame(*selector.frame);
  // A failed probe falls back to the general text, as the function returns only a string and its
  // caller is already reporting a failure.
  if (!probe) return "element not found";
  return driver::frame_miss(selector.frame->frame, *probe);
}

}  // namespace vs::recorder
