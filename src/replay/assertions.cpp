// Assertion evaluation: the dispatch over the assertion kinds and every form
// of the `element_state` kind. Each form polls until it holds or its
// deadline passes; a failure is a verdict on the application, a run error
// means the check could not be carried out.
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/deadline_scope.h"
#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "codec/codec.h"
#include "driver/counting.h"
#include "driver/verdicts.h"
#include "replay/expect.h"
#include "replay/oob_assert.h"
#include "replay/polling.h"
#include "replay/steps.h"
#include "trace/leak_scan.h"
#include "trace/params.h"
#include "trace/refs.h"

namespace vs::replay {
namespace {

using driver::DriverError;
using driver::UiaSelector;
using polling::Instant;

constexpr uint64_t kDefaultTimeoutMs = 10000;
constexpr std::string_view kNotFound = "<element not found>";
// The most matches the final message of a count check counts.
constexpr uint64_t kCountCap = 50;

AssertionVerdict held(std::optional<size_t> rung = std::nullopt) { return AssertionVerdict{std::nullopt, rung}; }
AssertionVerdict failed_verdict(std::string text, std::optional<size_t> rung = std::nullopt) {
  return AssertionVerdict{std::move(text), rung};
}
}  // namespace

AssertionVerdict missing_secret_verdict(const trace::MissingSecret& missing, std::optional<size_t> rung) {
  return AssertionVerdict{missing.display(), rung, FailureKind::Other, report::DetailCause::missing_secret(missing.name)};
}

namespace {

// A failure of a check that never read its element.
AssertionVerdict failed_unread(std::string text, bool read, std::optional<size_t> rung = std::nullopt) {
  return AssertionVerdict{std::move(text), rung, read ? FailureKind::Other : FailureKind::TargetMissing};
}

// What every element form works with for one call.
struct ElementCheck {
  driver::AppDriver& driver;
  const std::vector<trace::Selector>& ladder;
  trace::SecretSet& secrets;
  size_t preferred = 0;
  Instant deadline;
  // The most recent transport fault of the whole check.
  std::optional<DriverError> fault;
};

struct Located {
  UiaSelector selector;
  size_t rung = 0;
};

// The element of this poll: the preferred rung first, then every other rung
// in ladder order. A transport fault on a rung is remembered (and noted in
// `met_fault`) and the walk goes on with the next rung.
Result<std::optional<Located>, ReplayError> find_assertion_target(ElementCheck& c, bool& met_fault) {
  std::vector<size_t> order;
  order.reserve(c.ladder.size());
  if (c.preferred < c.ladder.size()) order.push_back(c.preferred);
  for (size_t i = 0; i < c.ladder.size(); ++i) {
    if (i != c.preferred) order.push_back(i);
  }
  for (size_t i : order) {
    auto selector = selector_to_uia(c.ladder[i]);
    if (!selector) continue;
    auto exists = c.driver.element_exists(*selector);
    if (!exists) {
      DriverError e = std::move(exists).error();
      if (e.kind != DriverError::Kind::TransportFault || !polling::fault_may_pass(c.driver))
        return err(ReplayError::driver(std::move(e)));
      c.fault = std::move(e);
      met_fault = true;
      continue;
    }
    if (*exists) return std::optional<Located>(Located{std::move(*selector), i});
  }
  return std::optional<Located>();
}

Result<std::optional<Located>, ReplayError> find_assertion_target(ElementCheck& c) {
  bool met_fault = false;
  return find_assertion_target(c, met_fault);
}

// How polling one element ended: the verdict the judge settled on, or the
// last reading and the rung it came from (none when no poll read the
// element) for the failure text.
template <class V>
struct Polled {
  std::optional<AssertionVerdict> settled;
  std::optional<V> last;
  std::optional<size_t> last_rung;
};

// Polls the element of the ladder until `judge(reading, rung)` settles the
// check or the deadline passes. `read(selector)` takes one reading; a
// transport fault is tolerated and the poll goes on. When the deadline
// passes without any reading and a fault was met, the check could not be
// carried out: the exhausted run error.
template <class V, class Read, class Judge>
Result<Polled<V>, ReplayError> poll_element(ElementCheck& c, Read read, Judge judge) {
  Polled<V> out;
  for (;;) {
    auto located = VS_TRY(find_assertion_target(c));
    if (located) {
      auto value = VS_TRY(polling::tolerate(c.driver, read(located->selector), c.fault));
      if (value) {
        out.settled = judge(*value, located->rung);
        if (out.settled) return out;
        out.last = std::move(*value);
        out.last_rung = located->rung;
      }
    }
    if (polling::reached(c.deadline)) break;
    polling::pause();
  }
  if (!out.last && c.fault) return err(polling::exhausted(std::move(c.fault)));
  return out;
}

// ---- Page forms -------------------------------------------------------------

Result<AssertionVerdict, ReplayError> check_url(driver::AppDriver& driver, const std::string& written, bool whole,
                                               Instant deadline, trace::SecretSet& secrets) {
  auto expected = trace::resolve_refs(written, secrets);
  if (!expected) return missing_secret_verdict(expected.error());
  std::optional<std::string> last;
  std::optional<DriverError> fault;
  for (;;) {
    auto url = VS_TRY(polling::tolerate(driver, driver.current_url(), fault));
    if (url) {
      if (driver::url_matches(*expected, whole, *url)) return held();
      last = std::move(*url);
    }
    if (polling::reached(deadline)) break;
    polling::pause();
  }
  if (!last) return err(polling::exhausted(std::move(fault)));
  return failed_verdict(fmt("expected {} '{}', got '{}'", {whole ? "url" : "url containing", written,
                                                   trace::has_refs(written) ? std::string(kMasked) : *last}));
}

Result<AssertionVerdict, ReplayError> check_cookie(driver::AppDriver& driver, const std::string& name,
                                                  const std::string& fact, Instant deadline) {
  std::optional<std::string> last;
  std::optional<DriverError> fault;
  for (;;) {
    auto probe = VS_TRY(polling::tolerate(driver, driver.probe_cookie(name), fault));
    if (probe) {
      auto verdict = driver::cookie_verdict(name, fact, *probe);
      if (!verdict) {
        // A secure cookie proven over plain http is worth a warning: browsers
        // exempt localhost from the rule the check is meant to certify.
        auto url = driver.current_url();
        if (url) {
          if (auto warning = driver::secure_over_http_warning(fact, *url)) {
            const std::string line = terminal_safe(*warning) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
          }
        } else if (url.error().kind != DriverError::Kind::TransportFault) {
          return err(ReplayError::driver(std::move(url).error()));
        }
        return held();
      }
      last = std::move(*verdict);
    }
    if (polling::reached(deadline)) break;
    polling::pause();
  }
  if (!last) return err(polling::exhausted(std::move(fault)));
  return failed_verdict(std::move(*last));
}

// ---- Element forms ----------------------------------------------------------

Result<AssertionVerdict, ReplayError> check_count(ElementCheck& c, uint64_t wanted) {
  // The set is the one the author's selector matches.
  c.preferred = set_rung(c.ladder, c.preferred);
  std::optional<UiaSelector> selector;
  if (c.preferred < c.ladder.size()) selector = selector_to_uia(c.ladder[c.preferred]);
  if (!selector) return err(ReplayError::unknown_app("count without a selector"));
  auto observed = [wanted](const std::string& found) {
    return fmt("expected {} matching elements, found {}", {std::to_string(wanted), found});
  };
  // One match more than wanted is enough to tell "too many".
  const uint64_t limit = sat_add(wanted, 1);
  std::optional<std::string> last;
  for (;;) {
    auto count = VS_TRY(polling::tolerate(c.driver, driver::count_matching(c.driver, *selector, limit), c.fault));
    if (count) {
      if (*count == wanted) return held(c.preferred);
      last = observed(std::to_string(*count));
    }
    if (polling::reached(c.deadline)) break;
    polling::pause();
  }
  if (!last) return err(polling::exhausted(std::move(c.fault)));
  // The message counts afresh, far enough to say how many there really are.
  auto final_count = VS_TRY(polling::tolerate(c.driver, driver::count_matching(c.driver, *selector, kCountCap), c.fault));
  if (final_count) {
    const std::string found = *final_count >= kCountCap ? fmt("{} or more", {std::to_string(kCountCap)})
                                                        : std::to_string(*final_count);
    return failed_verdict(observed(found), c.preferred);
  }
  return failed_verdict(std::move(*last), c.preferred);
}

Result<AssertionVerdict, ReplayError> check_presence(ElementCheck& c, bool want) {
  bool every_poll_faulted = true;
  bool not_rendered = false;  // the last poll without a fault found it hidden
  std::optional<size_t> last_rung;
  for (;;) {
    bool poll_fault = false;
    auto located = VS_TRY(find_assertion_target(c, poll_fault));
    bool visible = false;
    if (located) {
      auto v = VS_TRY(polling::tolerate(c.driver, c.driver.element_visible(located->selector), c.fault));
      if (v) {
        // A driver that cannot tell counts the element as visible.
        visible = v->value_or(true);
      } else {
        poll_fault = true;
      }
    }
    last_rung = located ? std::optional<size_t>(located->rung) : std::nullopt;
    if (want && located && visible) return held(located->rung);
    if (!want && !poll_fault && !visible) return held(last_rung);
    if (!poll_fault) {
      every_poll_faulted = false;
      not_rendered = located.has_value() && !visible;
    }
    if (polling::reached(c.deadline)) break;
    polling::pause();
  }
  if (every_poll_faulted) return err(polling::exhausted(std::move(c.fault)));
  if (!want) return failed_verdict("expected element to be gone, but it is still on screen", last_rung);
  if (not_rendered) return failed_verdict("expected element to be visible, but it is present and not rendered", last_rung);
  return failed_verdict("expected element to be visible, but it never appeared", last_rung);
}

// The offset as the message shows it: its sign as a word of its own and its
// magnitude as the shortest decimal (whole numbers without a point).
std::pair<std::string, std::string> offset_parts(const trace::Number& offset) {
  if (const auto* u = std::get_if<uint64_t>(&offset.value)) return {"+", std::to_string(*u)};
  if (const auto* i = std::get_if<int64_t>(&offset.value)) {
    const int64_t v = *i;
    if (v >= 0) return {"+", std::to_string(v)};
    return {"-", std::to_string(static_cast<uint64_t>(-(v + 1)) + 1)};
  }
  const double v = offset.to_f64();
  return {v >= 0 || std::isnan(v) ? "+" : "-", format_f64_display(std::fabs(v))};
}

Result<AssertionVerdict, ReplayError> check_capture(ElementCheck& c, const std::string& name,
                                                   const trace::CaptureMap& captures,
                                                   const std::optional<trace::Number>& offset_value) {
  auto it = captures.find(name);
  if (it == captures.end()) {
    std::string scope = "no captures in scope";
    if (!captures.empty()) {
      scope = "in scope: ";
      bool first = true;
      for (const auto& [known, value] : captures) {
        if (!first) scope += ", ";
        scope += known;
        first = false;
      }
    }
    return err(ReplayError::driver(
        DriverError::browser(fmt("capture '{}' was never remembered ({})", {name, scope}))));
  }
  const std::string& captured = it->second;
  std::optional<double> offset;
  if (offset_value) offset = offset_value->to_f64();

  auto polled = VS_TRY(poll_element<std::string>(
      c, [&](const UiaSelector& s) { return c.driver.read_text(s); },
      [&](const std::string& text, size_t rung) -> std::optional<AssertionVerdict> {
        auto matches = driver::capture_matches(captured, offset, text);
        if (!matches) return failed_verdict(std::move(matches.error()), rung);
        if (*matches) return held(rung);
        return std::nullopt;
      }));
  if (polled.settled) return std::move(*polled.settled);
  const std::optional<std::string>& last = polled.last;
  std::string expected = fmt("capture '{}' ('{}')", {name, captured});
  if (offset_value) {
    auto [sign, magnitude] = offset_parts(*offset_value);
    expected = fmt("capture '{}' ('{}') {} {}", {name, captured, sign, magnitude});
  }
  return failed_unread(fmt("expected {}, got '{}'", {expected, last ? *last : std::string(kNotFound)}),
                       last.has_value());
}

// The checkbox and enabled forms: one boolean reading of the element.
template <class Read>
Result<AssertionVerdict, ReplayError> check_flag(ElementCheck& c, bool want, Read read, std::string_view template_text,
                                                std::string_view yes, std::string_view no) {
  auto polled = VS_TRY(poll_element<bool>(c, read, [&](bool value, size_t rung) -> std::optional<AssertionVerdict> {
    if (value == want) return held(rung);
    return std::nullopt;
  }));
  if (polled.settled) return std::move(*polled.settled);
  const std::optional<bool>& last = polled.last;
  const std::string seen = last ? std::string(*last ? yes : no) : std::string(kNotFound);
  return failed_unread(fmt(template_text, {want ? yes : no, seen}), last.has_value());
}

Result<AssertionVerdict, ReplayError> check_attribute(ElementCheck& c, const std::string& name,
                                                     const trace::ElementExpectation& expect) {
  const std::string written = expect.value_equals.value_or("");
  auto expected = trace::resolve_refs(written, c.secrets);
  if (!expected) return missing_secret_verdict(expected.error());
  const std::optional<bool> present = expect.present;
  const bool negate = expect.negate;

  auto polled = VS_TRY(poll_element<std::optional<std::string>>(
      c, [&](const UiaSelector& s) { return c.driver.element_attribute(s, name); },
      [&](const std::optional<std::string>& value, size_t rung) -> std::optional<AssertionVerdict> {
        bool holds = false;
        if (present) {
          holds = value.has_value() == *present;
        } else {
          const bool equal = value.has_value() && *value == *expected;
          holds = equal != negate;
        }
        if (holds) return held(rung);
        return std::nullopt;
      }));
  if (polled.settled) return std::move(*polled.settled);
  if (!polled.last) {
    return failed_unread(fmt("expected attribute `{}`, but the element was not found", {name}), false);
  }
  // The last value read; none: no such attribute.
  const std::optional<std::string>& last = *polled.last;
  if (present) {
    return failed_verdict(fmt("expected attribute `{}` {}, got {}",
                      {name, *present ? "present" : "absent", last ? "present" : "absent"}));
  }
  const std::string wanted = negate ? fmt("attribute `{}` not '{}'", {name, written})
                                    : fmt("attribute `{}` = '{}'", {name, written});
  std::string seen;
  if (!last) {
    seen = fmt("the element has no `{}` attribute", {name});
  } else {
    seen = fmt("attribute `{}` = {}",
               {name, trace::has_refs(written) ? std::string(kMasked) : "'" + *last + "'"});
  }
  return failed_verdict(fmt("expected {}, got {}", {wanted, seen}));
}

Result<AssertionVerdict, ReplayError> check_style(ElementCheck& c, const std::string& property,
                                                 const trace::ElementExpectation& expect) {
  const std::string written = expect.value_equals.value_or("");
  auto expected = trace::resolve_refs(written, c.secrets);
  if (!expected) return missing_secret_verdict(expected.error());
  const bool negate = expect.negate;

  auto polled = VS_TRY(poll_element<std::string>(
      c, [&](const UiaSelector& s) { return c.driver.element_computed_style(s, property); },
      [&](const std::string& value, size_t rung) -> std::optional<AssertionVerdict> {
        auto matches = driver::style_matches(property, *expected, negate, value);
        if (!matches) return failed_verdict(std::move(matches.error()), rung);
        if (*matches) return held(rung);
        return std::nullopt;
      }));
  if (polled.settled) return std::move(*polled.settled);
  const std::optional<std::string>& last = polled.last;
  const std::string wanted = negate ? fmt("style {} is not '{}'", {property, written})
                                    : fmt("style {} is '{}'", {property, written});
  const std::string seen = last ? fmt("computed {} '{}'", {property, *last}) : std::string(kNotFound);
  return failed_unread(fmt("expected {}, got {}", {wanted, seen}), last.has_value());
}

Result<AssertionVerdict, ReplayError> check_element_text(ElementCheck& c, const trace::ElementExpectation& expect,
                                                        const TextExpectation& te) {
  auto expected = trace::resolve_refs(te.expected, c.secrets);
  if (!expected) return missing_secret_verdict(expected.error());

  auto polled = VS_TRY(poll_element<std::string>(
      c, [&](const UiaSelector& s) { return c.driver.read_text(s); },
      [&](const std::string& text, size_t rung) -> std::optional<AssertionVerdict> {
        if (text_matches(expect, *expected, te.negated, text)) return held(rung);
        return std::nullopt;
      }));
  if (polled.settled) return std::move(*polled.settled);
  std::string seen = std::string(kNotFound);
  if (polled.last) seen = trace::has_refs(te.expected) ? std::string(kMasked) : *polled.last;
  return failed_unread(
      fmt("expected {} '{}', got '{}'", {te.negated ? "no element text" : "element text", te.expected, seen}),
      polled.last.has_value(), polled.last_rung);
}

// Whether the check asks that something be absent: a text not shown (or
// shown 0 times), an element gone, no element matching.
bool asks_absence(const trace::ElementExpectation& expect, const std::optional<TextExpectation>& te) {
  if (expect.element_present == false || expect.element_count == 0u) return true;
  return te && (te->negated || expect.count == 0u);
}

Result<AssertionVerdict, ReplayError> check_element_state(driver::AppDriver& driver,
                                                         const trace::assertion::ElementState& a,
                                                         const std::vector<trace::Selector>& ladder,
                                                         const trace::CaptureMap& captures,
                                                         trace::SecretSet& secrets,
                                                         std::optional<Instant> acted_at) {
  const trace::ElementExpectation expect = trace::expectation_of(a.expect);
  const std::optional<TextExpectation> te = text_expectation(expect);
  const uint64_t timeout_ms = expect.timeout_ms.value_or(kDefaultTimeoutMs);

  // A check that something is absent holds at once on the page an action
  // is leaving: it is judged once the page has settled (the navigation the
  // action started has finished), within the check's own budget.
  const bool settles = acted_at && asks_absence(expect, te);
  const Instant settle_deadline = polling::deadline_after(timeout_ms);
  if (settles && driver.settle_after(*acted_at, settle_deadline) == driver::Settling::StillNavigating) {
    return failed_verdict(fmt("the page was still navigating after {}ms: a check that something is absent is "
                              "judged only once the page has settled",
                              {std::to_string(timeout_ms)}));
  }

  // A text or title check first asks for the page inventory, which lets a
  // driver settle its view of the page; the answer itself is not used. A
  // page that does not answer holds it up no longer than the check's
  // budget.
  if (te || expect.title_equals || expect.title_contains) {
    DeadlineScope bound(polling::deadline_after(timeout_ms));
    (void)driver.scene();
  }

  const size_t preferred = a.selector_ref ? static_cast<size_t>(*a.selector_ref) : 0;
  const Instant deadline = settles ? settle_deadline : polling::deadline_after(timeout_ms);
  // No call to the page outlasts the check's deadline by much.
  DeadlineScope bound(deadline);

  if (expect.url_equals) return check_url(driver, *expect.url_equals, true, deadline, secrets);
  if (expect.url_contains) return check_url(driver, *expect.url_contains, false, deadline, secrets);
  if (expect.cookie) return check_cookie(driver, *expect.cookie, expect.cookie_fact.value_or("exists"), deadline);
  if (expect.title_equals) return check_title_expectation(*expect.title_equals, true, deadline, driver, secrets);
  if (expect.title_contains) return check_title_expectation(*expect.title_contains, false, deadline, driver, secrets);
  if (expect.scope == "surface") return check_text_expectation(a.expect, deadline, driver, secrets);
  if (preferred < ladder.size()) {
    if (auto selector = selector_to_uia(ladder[preferred]); selector && selector->frame) {
      return check_framed_expectation(driver, a.expect, *selector->frame, deadline, preferred, secrets);
    }
  }

  ElementCheck c{driver, ladder, secrets, preferred, deadline, std::nullopt};
  if (expect.element_count) return check_count(c, *expect.element_count);
  if (expect.element_present) return check_presence(c, *expect.element_present);
  if (expect.capture) return check_capture(c, *expect.capture, captures, expect.offset);
  if (expect.checked) {
    return check_flag(
        c, *expect.checked, [&](const UiaSelector& s) { return driver.element_checked(s); },
        "expected checkbox {}, got {}", "checked", "not checked");
  }
  if (expect.enabled) {
    return check_flag(
        c, *expect.enabled, [&](const UiaSelector& s) { return driver.element_enabled(s); },
        "expected element to be {}, got {}", "enabled", "disabled");
  }
  if (expect.attribute) return check_attribute(c, *expect.attribute, expect);
  if (expect.style) return check_style(c, *expect.style, expect);
  if (te) return check_element_text(c, expect, *te);
  return failed_verdict(fmt("unsupported element_state expectation: {}", {json::write(a.expect)}));
}

}  // namespace

Result<AssertionVerdict, ReplayError> check_assertion(driver::AppDriver& driver, const trace::Assertion& assertion,
                                                     const std::vector<trace::Selector>& ladder,
                                                     const trace::CaptureMap& captures, trace::Corpus& corpus,
                                                     std::vector<std::pair<std::string, std::string>>& new_captures,
                                                     trace::SecretSet& secrets, std::optional<polling::Instant> acted_at) {
  auto verdict = std::visit(
      [&](const auto& a) -> Result<AssertionVerdict, ReplayError> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, trace::assertion::ElementState>) {
          return check_element_state(driver, a, ladder, captures, secrets, acted_at);
        } else if constexpr (std::is_same_v<A, trace::assertion::Sql>) {
          return check_sql_assertion(a, secrets);
        } else if constexpr (std::is_same_v<A, trace::assertion::Api>) {
          return check_api_assertion(a, captures, corpus, new_captures, secrets);
        } else if constexpr (std::is_same_v<A, trace::assertion::Spreadsheet>) {
          return check_spreadsheet_assertion(a, captures, secrets);
        } else {
          // Text recognition and screenshot comparison are not judged here.
          return failed_verdict(fmt("assertion kind not supported in this slice: {}", {codec::debug(assertion)}));
        }
      },
      assertion);
  // Failure texts end up in reports and on screen: no resolved secret value
  // may appear in them, whatever the application showed.
  if (verdict && verdict->failure) secrets.scrub_in_place(*verdict->failure);
  return verdict;
}

}  // namespace vs::replay
