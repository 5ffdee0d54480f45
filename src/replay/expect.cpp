/*
 * Judges expected texts, page titles and iframe targets against a live application by polling
 * until they hold or a deadline passes. Each check resolves the references in its expected text
 * first, since a missing secret ends it before the driver is asked anything. Its loop then probes,
 * judges and keeps the latest observation, and only after the loop is a failure message built from
 * that observation. Surface and iframe texts go through the same `text_matches`, while titles have
 * a comparison of their own. An unmet expectation is a verdict with a failure text, whereas a poll
 * that never got an answer is a run error.
 */
#include "replay/expect.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "driver/verdicts.h"
#include "trace/params.h"
#include "trace/refs.h"

namespace vs::replay {
namespace {

using polling::Instant;

// A whole number written without fraction or exponent, as sign and
// magnitude, so that integers compare exactly beyond 2^53.
struct ExactInteger {
  bool negative = false;
  uint64_t magnitude = 0;
};
std::optional<ExactInteger> exact_integer(std::string_view text) {
  // Unsigned is tried first so that values above the signed 64-bit maximum keep their exact
  // magnitude; the signed parse is then needed for negatives.
  if (auto u = parse_u64(text)) return ExactInteger{false, *u};
  if (auto i = parse_i64(text)) {
    if (*i >= 0) return ExactInteger{false, static_cast<uint64_t>(*i)};
    // Negating the lowest int64 directly would overflow. Adding 1 first avoids it:
    // -9223372036854775808 becomes -9223372036854775807, negates to 9223372036854775807, and the
    // unsigned + 1 gives 9223372036854775808.
    return ExactInteger{true, static_cast<uint64_t>(-(*i + 1)) + 1};
  }
  return std::nullopt;
}

// The number of the text equals the expected number: integers exactly,
// doubles only when a side has a fraction or an exponent (1 equals 1.0).
bool numbers_equal(std::string_view actual_text, std::string_view expected) {
  auto expected_value = parse_f64(expected);
  if (!expected_value) return false;
  auto piece = driver::numeric_piece(actual_text);
  if (!piece) return false;
  auto a = exact_integer(*piece);
  auto e = exact_integer(expected);
  // As doubles, 9007199254740993 and 9007199254740992 would compare equal; here their magnitudes
  // differ, so they do not.
  if (a && e) {
    if (a->magnitude == 0 && e->magnitude == 0) return true;
    return a->negative == e->negative && a->magnitude == e->magnitude;
  }
  auto actual_value = parse_f64(*piece);
  return actual_value && *actual_value == *expected_value;
}

// The choice depends on the text as written, not on the resolved one: an observed text may repeat
// the value a reference stood for, so it is masked as a whole.
std::string shown(const std::string& as_written, const std::string& observed) {
  return trace::has_refs(as_written) ? std::string(kMasked) : observed;
}

}  // namespace

std::optional<TextExpectation> text_expectation(const trace::ElementExpectation& e) {
  if (e.value_empty) return TextExpectation{"", false};
  if (e.value_not_contains) return TextExpectation{*e.value_not_contains, true};
  // A `value_contains` that holds no text is passed over, so `value_equals` can still supply the
  // expected text.
  if (e.value_contains && e.value_contains->value) return TextExpectation{*e.value_contains->value, false};
  if (e.value_equals) return TextExpectation{*e.value_equals, false};
  return std::nullopt;
}

std::optional<TextExpectation> text_expectation(const json::Value& expect) {
  return text_expectation(trace::expectation_of(expect));
}

bool text_matches(const trace::ElementExpectation& e, std::string_view expected, bool negated,
                  std::string_view actual) {
  // Emptiness is decided from the actual text alone, without `expected` or `negated`. Trimming
  // makes a text of only whitespace count as empty, and a value of false asks for the opposite.
  if (e.value_empty && e.value_empty->value) {
    const bool is_empty = trim(driver::normalize_visible_text(actual)).empty();
    return *e.value_empty->value ? is_empty : !is_empty;
  }
  const std::string a = driver::normalize_visible_text(actual);
  const std::string ex = driver::normalize_visible_text(expected);
  // An empty `ex` is found at position 0 of any text, so a negated test with it never holds.
  if (negated) return a.find(ex) == std::string::npos;
  // The count must be tested before containment: with a count of 2 and one occurrence, the
  // containment test below would already pass.
  if (e.count) return driver::text_occurrences(ex, a) == *e.count;
  if (e.value_contains) return driver::text_contains(a, ex);
  // Numeric comparison applies to equality only, because a containment expectation has returned
  // above.
  if (e.normalize == "numeric") return numbers_equal(a, ex);
  return a == ex || to_lower(a) == to_lower(ex);
}

bool text_matches(const json::Value& expect, std::string_view expected, bool negated, std::string_view actual) {
  return text_matches(trace::expectation_of(expect), expected, negated, actual);
}

Result<AssertionVerdict, ReplayError> check_text_expectation(const json::Value& expect, Instant deadline,
                                                            driver::AppDriver& driver, trace::SecretSet& secrets) {
  const trace::ElementExpectation e = trace::expectation_of(expect);
  auto te = text_expectation(e);
  // An expectation without a text is reported as a failed verdict before the first poll, so no
  // time is spent waiting for it.
  if (!te) return AssertionVerdict{fmt("unsupported element_state expectation: {}", {json::write(expect)}), {}};
  auto resolved = trace::resolve_refs(te->expected, secrets);
  if (!resolved) return missing_secret_verdict(resolved.error());

  // A plain or negated occurrence can be judged where the text is
  // (`surface_contains`), so a poll costs what the verdict needs, not what
  // the page holds. The failure text quotes the page, so a check that ends
  // unmet reads the whole text once at its end; that reading is judged too
  // and is the last one.
  const bool judged_there = !e.value_empty && (te->negated || (!e.count && e.value_contains));
  const std::string needle = driver::normalize_visible_text(*resolved);
  // Stays unset until a whole text has been read, which later separates a failed assertion from a
  // run that could not read the surface.
  std::optional<std::string> last;
  std::optional<driver::DriverError> fault;
  bool unmet_there = false;  // the last poll was judged there and did not hold
  for (;;) {
    // Reset on each round, so that after the loop the flag speaks of the last poll only.
    unmet_there = false;
    if (judged_there) {
      auto verdict = VS_TRY(polling::tolerate(driver, driver.surface_contains(needle, te->negated), fault));
      if (verdict && *verdict) {
        // Holds when the text is found and wanted, or not found and negated: found true with
        // negated false passes, as does found false with negated true.
        if (**verdict != te->negated) return AssertionVerdict{};
        unmet_there = true;
      }
    }
    // Also the fallback when `surface_contains` gave no answer in this round; the whole text is
    // then read and judged instead.
    if (!unmet_there) {
      auto reading = VS_TRY(polling::tolerate(driver, driver.surface_text(), fault));
      if (reading) {
        if (text_matches(e, *resolved, te->negated, *reading)) return AssertionVerdict{};
        last = std::move(*reading);
      }
    }
    // The deadline is tested after the attempt, so even a deadline already past allows one poll.
    if (polling::reached(deadline)) break;
    polling::pause();
  }
  if (unmet_there) {
    auto reading = VS_TRY(polling::tolerate(driver, driver.surface_text(), fault));
    if (reading) {
      if (text_matches(e, *resolved, te->negated, *reading)) return AssertionVerdict{};
      last = std::move(*reading);
    }
  }
  if (!last) return err(polling::exhausted(std::move(fault)));

  // This message gives the number found and never quotes the surface, so it needs no masking.
  if (e.count) {
    return AssertionVerdict{fmt("expected text '{}' {} times, found {}",
                                {te->expected, std::to_string(*e.count),
                                 std::to_string(driver::text_occurrences(*resolved, *last))}),
                            {}};
  }
  if (e.value_empty && e.value_empty->value) {
    if (*e.value_empty->value) {
      return AssertionVerdict{
          fmt("expected the target to be empty, but it shows '{}'", {shown(te->expected, *last)}), {}};
    }
    return AssertionVerdict{"expected the target to be non-empty, but it is empty", {}};
  }
  return AssertionVerdict{fmt("expected {} '{}', got '{}'",
                              {te->negated ? "no text" : "text", te->expected, shown(te->expected, *last)}),
                          {}};
}

Result<AssertionVerdict, ReplayError> check_title_expectation(const std::string& expected, bool whole,
                                                             Instant deadline, driver::AppDriver& driver,
                                                             trace::SecretSet& secrets) {
  auto resolved = trace::resolve_refs(expected, secrets);
  if (!resolved) return missing_secret_verdict(resolved.error());
  // Copied into a string of its own because the normalized text is a temporary that ends with this
  // statement.
  const std::string wanted = std::string(trim(driver::normalize_visible_text(*resolved)));

  std::optional<std::string> last;
  std::optional<driver::DriverError> fault;
  for (;;) {
    auto title = VS_TRY(polling::tolerate(driver, driver.page_title(), fault));
    if (title) {
      // A whole title must match in case too, since there is no lowercase fallback here as in
      // `text_matches`; only soft differences removed by normalizing and trimming are forgiven.
      const bool holds = whole ? trim(driver::normalize_visible_text(*title)) == wanted
                               : driver::text_contains(*title, *resolved);
      if (holds) return AssertionVerdict{};
      // The title may be moved from only now, after it has been judged.
      last = std::move(*title);
    }
    if (polling::reached(deadline)) break;
    polling::pause();
  }
  if (!last) return err(polling::exhausted(std::move(fault)));

  const std::string_view mode = whole ? "page title" : "page title containing";
  // An empty title gets its own wording, as quoting it would show only a pair of quotes.
  if (trim(*last).empty()) return AssertionVerdict{fmt("expected {} '{}', but the page title is empty", {mode, expected}), {}};
  return AssertionVerdict{fmt("expected {} '{}', got '{}'", {mode, expected, shown(expected, *last)}), {}};
}

namespace {

// The text expectation a framed check judges: none for an attribute's or a
// style's expected value, which is no text of the target.
std::optional<TextExpectation> framed_text_expectation(const trace::ElementExpectation& e) {
  if (e.attribute || e.style) return std::nullopt;
  return text_expectation(e);
}

// How a failure names the target inside the frame.
std::string framed_target(const driver::FrameQuery& frame) {
  // The first of css, id and text that is set is used, and it serves the messages only; the probe
  // receives the whole query.
  return frame.css ? *frame.css : frame.id ? *frame.id : frame.text ? *frame.text : "the target";
}

}  // namespace

bool framed_presence_holds(const driver::FrameProbe::Reached& probe, bool want) {
  // A target present but hidden gives false, so it fails when presence is wanted and passes when
  // absence is.
  return (probe.present && probe.visible) == want;
}

FramedPresenceMiss framed_presence_miss(const driver::FrameQuery& frame, bool want) {
  const std::string target = framed_target(frame);
  if (want) return {fmt("'{}' inside iframe '{}'", {target, frame.frame}), "but it never appeared there"};
  return {fmt("'{}' to be gone from iframe '{}'", {target, frame.frame}), "but it is still there"};
}

std::optional<std::string> unsupported_framed_expectation(const json::Value& expect) {
  const trace::ElementExpectation e = trace::expectation_of(expect);
  // Must accept the same expectations as the loop of `check_framed_expectation`, which calls this
  // once neither presence nor text is there to judge.
  if (e.element_present || framed_text_expectation(e)) return std::nullopt;
  return fmt("unsupported iframe expectation: {}", {json::write(expect)});
}

Result<AssertionVerdict, ReplayError> check_framed_expectation(driver::AppDriver& driver, const json::Value& expect,
                                                              const driver::FrameQuery& frame, Instant deadline,
                                                              size_t rung, trace::SecretSet& secrets) {
  // Puts the rung on verdicts of either outcome; no failure text means the check held.
  auto verdict = [rung](std::optional<std::string> failure) { return AssertionVerdict{std::move(failure), rung}; };

  const std::string target = framed_target(frame);
  const trace::ElementExpectation e = trace::expectation_of(expect);
  const std::optional<bool> want = e.element_present;
  auto te = framed_text_expectation(e);
  std::string resolved;
  // Done even when presence is wanted as well, so a missing secret fails the check although the
  // presence test decides alone.
  if (te) {
    auto r = trace::resolve_refs(te->expected, secrets);
    if (!r) return missing_secret_verdict(r.error(), rung);
    resolved = std::move(r).value();
  }

  // Describes the latest probe that answered. A poll without an answer leaves it as it was, so
  // None after the loop means that no probe ever answered.
  enum class Answer { None, NoFrame, Found };
  Answer answer = Answer::None;
  std::vector<std::string> frames;
  std::optional<std::string> last;
  std::optional<driver::DriverError> fault;
  for (;;) {
    auto probe = VS_TRY(polling::tolerate(driver, driver.probe_frame(frame), fault));
    if (probe) {
      if (std::holds_alternative<driver::FrameProbe::CrossOrigin>(probe->form)) {
        return err(ReplayError::driver(driver::DriverError::browser(driver::frame_miss(frame.frame, *probe))));
      }
      if (auto* missing = std::get_if<driver::FrameProbe::NoFrame>(&probe->form)) {
        answer = Answer::NoFrame;
        frames = std::move(missing->frames);
      } else {
        // `std::get` throws on any other alternative, so the cross-origin and missing-frame forms
        // have to be ruled out first.
        const auto& reached = std::get<driver::FrameProbe::Reached>(probe->form);
        answer = Answer::Found;
        frames.clear();
        if (want) {
          if (framed_presence_holds(reached, *want)) return verdict(std::nullopt);
        } else if (!te) {
          // Reached only once the frame is found; until then polling goes on, and a frame that
          // never appears is reported as missing instead. The empty default is never used, because
          // this branch has neither presence nor text.
          return verdict(unsupported_framed_expectation(expect).value_or(""));
        } else if (reached.present) {
          // Visibility plays no part in a text check, but presence does: even a negated text does
          // not hold while the target is absent.
          if (text_matches(e, resolved, te->negated, reached.text)) return verdict(std::nullopt);
          last = reached.text;
        } else {
          // Drops the text of an earlier poll, so that the failure does not quote a target that is
          // no longer there.
          last.reset();
        }
      }
    }
    if (polling::reached(deadline)) break;
    polling::pause();
  }

  // Only a found frame goes on to the messages about the target; the other two answers end here.
  switch (answer) {
    case Answer::None: return err(polling::exhausted(std::move(fault)));
    case Answer::NoFrame: return verdict(driver::frame_miss(frame.frame, driver::FrameProbe::no_frame(frames)));
    case Answer::Found: break;
  }
  if (want) {
    const FramedPresenceMiss miss = framed_presence_miss(frame, *want);
    return verdict(fmt("expected {}, {}", {miss.expected, miss.observed}));
  }
  // No text is left to quote when the target was absent at the latest answered probe.
  if (!last) return verdict(fmt("'{}' was never found inside iframe '{}'", {target, frame.frame}));
  return verdict(fmt("expected {} '{}' inside iframe '{}', got '{}'",
                     {te->negated ? "no text" : "text", te->expected, frame.frame, shown(te->expected, *last)}));
}

}  // namespace vs::replay
