/*
 * Performs one resolved action on the live application during a recording, and refuses it where a
 * replay could not do the same. `perform` creates a `Performer`, which turns away framed checks
 * the replay cannot judge and then picks the overload for the action's form. Pointer and typing
 * actions find their selector, wait on the driver's gate and then call the driver; checks on the
 * page build a `Reading` and repeat it in `poll` until it holds or its timeout has passed.
 * Captures, secrets and the time of the last action live in `PerformContext` and outlast the call,
 * so later steps can compare with a captured value or wait for the page to settle. Success with an
 * empty optional means done; a `Replan` comes only from a press that stays covered.
 */
#include "recorder/perform.h"

#include <chrono>
#include <iostream>

#include "base/format.h"
#include "base/unicode.h"
#include "driver/counting.h"
#include "driver/oob.h"
#include "driver/verdicts.h"
#include "recorder/encode.h"
#include "recorder/ladder.h"
#include "recorder/waits.h"
#include "replay/expect.h"
#include "replay/relocate.h"
#include "replay/steps.h"

namespace vs::recorder {

namespace {

namespace A = grammar::action;
using driver::AppDriver;
using driver::UiaSelector;
using Outcome = Result<std::optional<Replan>, RecordError>;

// Bounds the recount that words a failed count check; at this bound the text says "50 or more".
// Counting for a capture has its own limit in the driver.
constexpr uint64_t kCountLimit = 50;

constexpr std::string_view kCountNothing =
    "nothing matched, so the count would be a guess - to assert emptiness write 'assert: the "
    "\"<target>\" appears 0 times'";
constexpr std::string_view kOccludedWhy =
    "The click was not recorded, because a click that lands on an occluder records a success the "
    "page never saw";

// The words a cookie fact is judged by.
struct CookieFactWord {
  grammar::CookieFact fact;
  std::string_view word;
};
constexpr CookieFactWord kCookieFactWords[] = {
    {grammar::CookieFact::Exists, "exists"},
    {grammar::CookieFact::HttpOnly, "http_only"},
    {grammar::CookieFact::Secure, "secure"},
    {grammar::CookieFact::Persistent, "persistent"},
};

// A fact without a row in the table is judged as "exists", so a new fact needs its row there or
// its check would pass on any cookie of that name.
std::string_view cookie_word(grammar::CookieFact f) {
  for (const auto& w : kCookieFactWords)
    if (w.fact == f) return w.word;
  return "exists";
}

// One reading of a waiting check: whether it holds, and the texts it fails
// with when it is the last one.
struct Reading {
  bool holds = false;
  std::string expected;
  std::string actual;
};

// Lives for one action and owns nothing: it refers to the context and to the driver, which must
// outlive it. The `operator()` overloads are the visitor over the action's forms, so a new form
// needs an overload here before this compiles.
class Performer {
 public:
  explicit Performer(PerformContext& ctx) : c_(ctx), d_(ctx.driver) {}

  Outcome run(const grammar::ResolvedAction& action) {
    // Must come before the dispatch: once an overload runs, it would judge the framed element by
    // reads of its own.
    if (auto refused = framed_check_refusal(action)) return err(std::move(*refused));
    return std::visit([&](const auto& a) { return (*this)(action, a); }, action.form);
  }

 private:
  PerformContext& c_;
  AppDriver& d_;

  // ---- shared pieces ----

  // A check of a target inside an iframe that the replay's framed check
  // cannot judge (a checked state, an attribute, a style, ...) is refused
  // with the text its replay would fail with, rather than judged here by
  // reads its replay never makes.
  std::optional<RecordError> framed_check_refusal(const grammar::ResolvedAction& action) const {
    const std::optional<UiaSelector> sel = action_selector(action);
    if (!sel || !sel->frame) return std::nullopt;
    // The action is encoded only to see which assertion the trace would hold. The step number and
    // the empty text are fillers, and the step is dropped when the function returns.
    const trace::Step step = step_for(1, c_.intent, "", action, c_.step_timeout_ms);
    const trace::Assertion* assertion = step.action.assertion();
    const auto* state = assertion ? std::get_if<trace::assertion::ElementState>(assertion) : nullptr;
    // Checks that are not encoded as an element state, such as those of text or count, are left to
    // their own overloads.
    if (!state) return std::nullopt;
    auto refused = replay::unsupported_framed_expectation(state->expect);
    if (!refused) return std::nullopt;
    return RecordError::step(c_.intent, std::move(*refused));
  }

  Err<RecordError> fail(std::string expected, std::string actual) const {
    return err(RecordError::assertion_failed(c_.intent, std::move(expected), std::move(actual)));
  }
  static Err<RecordError> driver_error(driver::DriverError e) {
    return err(RecordError::driver(std::move(e)));
  }
  // The empty optional inside a success: the action is done and no replan is wanted.
  static std::optional<Replan> done() { return std::nullopt; }

  // A target that means the whole surface has no selector, so an action that needs an element ends
  // here as a step error. Overloads that also accept the whole page call `action_selector`
  // directly or look at the target first.
  Result<UiaSelector, RecordError> selector_of(const grammar::ResolvedAction& action) const {
    if (auto s = action_selector(action)) return *std::move(s);
    return err(RecordError::step(c_.intent, "the action names no element to act on"));
  }

  // Knows secrets only. Text that may also refer to remembered captures has to go through
  // `fill_all`.
  Result<std::string, RecordError> fill_secrets(std::string_view text) const {
    auto r = trace::resolve_refs(text, c_.secrets);
    if (!r) return err(RecordError(record_error::SecretNotSet{std::move(r).error().name}));
    return std::move(r).value();
  }

  // Both kinds of reference in one pass; a capture failure names
  // `capture_failure` as what was expected.
  Result<std::string, RecordError> fill_all(std::string_view text,
                                            std::string_view capture_failure) const {
    auto r = trace::expand_refs(text, c_.captures, c_.secrets);
    if (r) return std::move(r).value();
    return ref_failure(std::move(r).error(), capture_failure);
  }

  // Splits the two kinds of failure: a secret that is not set is reported under its name as a
  // setup error, while a capture problem becomes a failed assertion of this step with
  // `capture_failure` as the expected text.
  Err<RecordError> ref_failure(trace::RefError e, std::string_view capture_failure) const {
    if (auto* missing = std::get_if<trace::MissingSecret>(&e))
      return err(RecordError(record_error::SecretNotSet{missing->name}));
    return fail(std::string(capture_failure), std::get<trace::CaptureError>(e).message);
  }

  // Before an action a replay waits on the driver's gate for its target
  // and fails the step when the wait runs out; the recording waits on the
  // same gate, as `wait` says, and refuses the step with the replay's text
  // rather than record an action no replay can perform. A hidden or
  // covered target whose lookup has a later match an action would reach
  // says which ordinal reaches that one, as the replay does (`hint`).
  Result<void, RecordError> ready(const UiaSelector& target, GateWait wait, Instant start, bool hint = true) const {
    // The result has two layers. A failed result is the driver's own error; a success holding a
    // text is the gate's last reason for refusing the target; a success holding nothing means the
    // action may go ahead.
    auto refusal = wait_for_gate(d_, target, start, c_.step_timeout_ms, wait);
    if (!refusal) return err(RecordError::driver(std::move(refusal).error()));
    if (!*refusal) return {};
    std::string text = std::move(**refusal);
    if (hint) text += replay::visible_match_hint(d_, target);
    // The reason may quote what the page shows, so it is scrubbed of secret values before it
    // enters the error.
    return err(RecordError::step(c_.intent, c_.secrets.scrub(text)));
  }
  // A native select's choice waits for its list to be enabled, as its
  // replay does; a page's own widget may lie over the list.
  Result<void, RecordError> enabled(const UiaSelector& target) const {
    return ready(target, GateWait::Enabled, Clock::now(), false);
  }
  // A pointer action other than a press: every reason of the gate.
  Result<void, RecordError> actionable(const UiaSelector& target) const {
    return ready(target, GateWait::Pointer, Clock::now());
  }
  // A replay types only into a field a person's click reaches (or one
  // that takes text without a click).
  Result<void, RecordError> typeable(const UiaSelector& target) const {
    return ready(target, GateWait::Typing, Clock::now());
  }

  // Reports where the pointer acts to the run recorder, when there is one. The position is given
  // in percent of the element, so 50, 50 is its middle. It returns nothing and does not decide
  // whether the action succeeds.
  void pointer(const UiaSelector& target, double x_pct, double y_pct) {
    if (c_.run_recorder) c_.run_recorder->pointer_event(d_, target, x_pct, y_pct);
  }

  // Reads until the reading holds or the action's timeout, counted from
  // `start` (default: now), has passed; the last reading's texts are the
  // failure's. `settle` may reword the last reading before it fails.
  template <class Read>
  Outcome poll(uint64_t timeout_ms, Read read,
               std::function<void(Reading&)> settle = nullptr,
               std::optional<Instant> start = std::nullopt) {
    // The deadline counts from `start`, so time already spent settling is taken off. With a
    // timeout of 5000 ms and 3000 ms spent on settling, 2000 ms are left for reading.
    const Instant deadline = deadline_after(start.value_or(Clock::now()), timeout_ms);
    for (;;) {
      auto reading = read();
      // An error from the read ends the poll at once. A state that may still change, such as an
      // element that has not appeared yet, has to come back as a `Reading` that does not hold.
      if (!reading) return err(std::move(reading).error());
      if (reading->holds) return done();
      // Tested after the read, never before it: even a timeout of 0, or one used up by settling,
      // gets one reading, and a reading that holds passes although the deadline has gone by.
      if (Clock::now() >= deadline) {
        // Runs once, after the last reading, so it may make driver calls too costly to repeat in
        // every round.
        if (settle) settle(*reading);
        return fail(std::move(reading->expected), std::move(reading->actual));
      }
      poll_pause();
    }
  }

  // A check that something is absent holds at once on the page an action
  // is leaving: it is judged once the page has settled after the last
  // action (the navigation that action started has finished), within the
  // check's own timeout. The check's start, from which its poll keeps to
  // what is left of that timeout.
  Result<Instant, RecordError> settled_for_absence(uint64_t timeout_ms) {
    const Instant start = Clock::now();
    // A null pointer means that the caller keeps no action time, an empty optional that nothing
    // has acted yet. Either way there is no navigation to wait for.
    if (!c_.acted_at || !*c_.acted_at) return start;
    if (d_.settle_after(**c_.acted_at, deadline_after(start, timeout_ms)) == driver::Settling::StillNavigating) {
      return fail("the page to settle before judging what it does not show",
                  fmt("it was still navigating after {}ms", {std::to_string(timeout_ms)}));
    }
    // The start and not the present time, so that settling and polling together stay within one
    // timeout.
    return start;
  }

  // ---- actions that act ----

  Outcome operator()(const grammar::ResolvedAction& action, const A::Press&) {
    // Taken once and handed to both waits below, so they share a single step timeout instead of
    // getting one each.
    const Instant start = Clock::now();
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    // This wait leaves covering out. It is looked at separately below, because a covered press may
    // lead to a replan where other refusals end the step.
    VS_TRY_VOID(ready(*sel, GateWait::EnabledAndShown, start));
    auto receives = wait_until_receives_events(d_, *sel, start, c_.step_timeout_ms);
    if (!receives) return driver_error(std::move(receives).error());
    if (!*receives) return occluded(*sel);
    // Reported before the click, since the click may remove the element or leave the page, and its
    // position could then no longer be found.
    pointer(*sel, 50, 50);
    if (auto r = d_.invoke(*sel); !r) return driver_error(std::move(r).error());
    return done();
  }

  // Ends a press whose element stayed covered for the whole wait: with a `Replan` if the caller
  // allows one for this element, otherwise with a step error that names both the element and what
  // covers it.
  Outcome occluded(const UiaSelector& sel) {
    const std::string shown = sel.display();
    auto occluder = d_.occluding_element(sel);
    std::optional<std::string> what;
    // A failed query is tolerated here. It only costs the name of the covering element, and the
    // texts fall back to "another element".
    if (occluder && occluder->has_value()) what = **occluder;
    const std::string reason =
        what ? fmt("click on {} - a {} would receive that click instead, and it stayed that way "
                   "for the whole wait",
                   {shown, *what})
             : fmt("click on {} - another element would receive that click, and it stayed that "
                   "way for the whole wait",
                   {shown});
    // Built from the selector's display text, so a repeated press on the same selector gives the
    // same key and `may_replan` can recognise it.
    const std::string key = "occluded:" + shown;
    // `may_replan` may be unset, which means no replanning; calling an empty `std::function` would
    // throw.
    if (c_.may_replan && c_.may_replan(key)) return std::optional<Replan>(Replan{key, reason});
    // A click that cannot be made is no assertion that failed: the step is
    // refused, naming the element it found and the one that would take
    // the click.
    const std::string target = replay::matched_element(d_, sel).value_or("[" + shown + "]");
    const std::string cover = what ? "a " + *what : std::string("another element");
    return err(RecordError::step(
        c_.intent, c_.secrets.scrub(fmt("cannot be done while recording: {} would receive the click meant for {}, "
                                        "and it stayed that way for the whole wait. {}",
                                        {cover, target, kOccludedWhy}) +
                                    replay::visible_match_hint(d_, sel))));
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::TypeText& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    // References are filled in before the wait, so a missing secret or capture fails the step
    // without spending the step timeout or touching the field.
    auto text = fill_all(a.text, "a remembered capture to type");
    if (!text) return err(std::move(text).error());
    VS_TRY_VOID(typeable(*sel));
    // `choose` selects another driver operation for the same text; the gate wait before it is the
    // same for both.
    auto entered = a.choose ? d_.choose_text(*sel, *text) : d_.type_text(*sel, *text);
    if (!entered) return driver_error(std::move(entered).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::Upload& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    // Goes to the driver without waiting on the gate, unlike the typing and pointer actions around
    // it.
    if (auto r = d_.set_files(*sel, {a.path}); !r) return driver_error(std::move(r).error());
    return done();
  }

  // Context click, double click and hover: the pointer, then the operation.
  template <class Op>
  Outcome pointed(const grammar::ResolvedAction& action, Op op) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    // A cover that stays is a plain refusal here, worded by the gate. Only a press handles it
    // apart and can ask for a replan.
    VS_TRY_VOID(actionable(*sel));
    // As with a press, the position is reported while the element is known to be there. The
    // operation may open a menu or change the page.
    pointer(*sel, 50, 50);
    if (auto r = op(*sel); !r) return driver_error(std::move(r).error());
    return done();
  }
  Outcome operator()(const grammar::ResolvedAction& action, const A::ContextClick&) {
    return pointed(action, [&](const UiaSelector& s) { return d_.context_click(s); });
  }
  Outcome operator()(const grammar::ResolvedAction& action, const A::DoubleClick&) {
    return pointed(action, [&](const UiaSelector& s) { return d_.double_click(s); });
  }
  Outcome operator()(const grammar::ResolvedAction& action, const A::Hover&) {
    return pointed(action, [&](const UiaSelector& s) { return d_.hover(s); });
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::Drag& a) {
    auto source = selector_of(action);
    if (!source) return err(std::move(source).error());
    // The action's own selector names the element that is dragged, so the drop target has to be
    // turned into a selector separately.
    auto onto = target_selector(a.onto);
    if (!onto) {
      return fail("the drop target to resolve to an element",
                  "it names nothing that can be dropped onto");
    }
    // Both ends wait as in the replay, the source first; the replay's drag
    // names no other ordinal.
    VS_TRY_VOID(ready(*source, GateWait::Pointer, Clock::now(), false));
    // Each end starts its own clock, so a drag may wait up to two step timeouts before it begins.
    VS_TRY_VOID(ready(*onto, GateWait::Pointer, Clock::now(), false));
    pointer(*source, 50, 50);
    if (auto r = d_.drag(*source, *onto); !r) return driver_error(std::move(r).error());
    // Marks the drop point, and only after the drag has succeeded; a failed drag leaves just the
    // source position in the run recording.
    pointer(*onto, 50, 50);
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction&, const A::AssertScreenshot& a) {
    // The callback is optional. Without it the step is refused, because a recorded screenshot
    // check would have no baseline to be compared with.
    if (!c_.mint_baseline)
      return err(RecordError::message("this recording cannot mint visual baselines"));
    auto r = c_.mint_baseline(a);
    if (!r) return err(std::move(r).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction&, const A::TypeFocused& a) {
    // Typing at the focus has no element, so there is nothing to wait for on the gate. The text
    // may refer to secrets but is not filled from captures.
    auto text = fill_secrets(a.text);
    if (!text) return err(std::move(text).error());
    if (auto r = d_.type_focused(*text); !r) return driver_error(std::move(r).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::Clear&) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    // Recorded as typing an empty text over the field: its replay waits
    // for the field as for any typing.
    VS_TRY_VOID(typeable(*sel));
    if (auto r = d_.clear_text(*sel); !r) return driver_error(std::move(r).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::ClickAt& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    VS_TRY_VOID(actionable(*sel));
    // The run recorder and the driver get the same percentages, so the recorded pointer matches
    // the point that is clicked.
    pointer(*sel, a.x_pct, a.y_pct);
    if (auto r = d_.click_at(*sel, a.x_pct, a.y_pct); !r) return driver_error(std::move(r).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::SelectOptions& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    VS_TRY_VOID(enabled(*sel));
    if (auto r = d_.select_options(*sel, a.values); !r) return driver_error(std::move(r).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::Capture& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    if (!a.count) {
      auto text = d_.read_text(*sel);
      if (!text) return driver_error(std::move(text).error());
      // Assigns by name: a second capture under the same name replaces the first, and later steps
      // see the new value.
      c_.captures[a.name] = std::move(text).value();
      return done();
    }
    // One past the limit tells "exactly the limit" from "more than it".
    auto n = driver::count_matching(d_, *sel, driver::kCountCaptureLimit + 1);
    if (!n) return driver_error(std::move(n).error());
    // Zero is refused instead of stored, since it does not tell an empty list from a selector that
    // finds nothing. A count check is the way to state emptiness.
    if (*n == 0) return fail("at least one matching element to count", std::string(kCountNothing));
    if (*n > driver::kCountCaptureLimit)
      return fail("at most 50 matching elements to count", std::string(driver::kCountOverLimit));
    c_.captures[a.name] = std::to_string(*n);
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction&, const A::CaptureDownload& a) {
    // Waits for the action's own timeout, not the step timeout. What is remembered is the path of
    // the file, not its content.
    auto path = d_.wait_for_download(std::chrono::milliseconds(a.timeout_ms));
    if (!path) return driver_error(std::move(path).error());
    c_.captures[a.name] = std::move(path).value();
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::SetChecked& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    VS_TRY_VOID(actionable(*sel));
    // Passes the state that is wanted, not a toggle, so the same step means the same thing
    // whatever the box shows now.
    if (auto r = d_.set_checked(*sel, a.checked); !r) return driver_error(std::move(r).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction&, const A::PressKey& a) {
    if (auto r = d_.press_key(a.key, driver::key_mods(a.modifiers)); !r)
      return driver_error(std::move(r).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction&, const A::Navigate& a) {
    auto path = fill_secrets(a.path);
    if (!path) return err(std::move(path).error());
    if (c_.launch_target == "about:blank" && path->find("://") == std::string::npos)
      return err(RecordError(record_error::NoPage{c_.intent}));
    if (auto r = d_.navigate(driver::absolute_url(*path, c_.launch_target)); !r)
      return driver_error(std::move(r).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction&, const A::Reload&) {
    if (auto r = d_.reload(); !r) return driver_error(std::move(r).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::Scroll& a) {
    // Stays empty when the action names no target; the driver then receives null and scrolls the
    // page itself.
    std::optional<UiaSelector> sel;
    if (a.target) {
      auto s = selector_of(action);
      if (!s) return err(std::move(s).error());
      sel = std::move(s).value();
    }
    driver::ScrollTarget to = driver::ScrollTarget::top();
    switch (a.to.kind) {
      case grammar::ScrollTo::Kind::Top: to = driver::ScrollTarget::top(); break;
      case grammar::ScrollTo::Kind::Bottom: to = driver::ScrollTarget::bottom(); break;
      case grammar::ScrollTo::Kind::IntoView: to = driver::ScrollTarget::into_view(); break;
      case grammar::ScrollTo::Kind::Offset: to = driver::ScrollTarget::to_px(a.to.offset); break;
    }
    if (auto r = d_.scroll(sel ? &*sel : nullptr, to); !r) return driver_error(std::move(r).error());
    return done();
  }

  // ---- checks ----

  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertText& a) {
    using K = grammar::TextMatch::Kind;
    // Two forms of the text are kept apart: the filled one is compared, while `a.expected`, with
    // its references unfilled, words what was expected.
    auto expected = fill_secrets(a.expected);
    if (!expected) return err(std::move(expected).error());
    const std::string page_expected = fmt("{} shows '{}'", {"page", a.expected});
    // Cookie, address and title belong to the page and not to an element, so they leave before a
    // selector is looked up.
    switch (a.matcher.kind) {
      case K::Cookie: return cookie_check(a, *expected);
      case K::UrlEquals:
      case K::UrlContains:
        return page_check(a, *expected, page_expected, [&] { return d_.current_url(); });
      case K::TitleEquals:
      case K::TitleContains:
        return page_check(a, *expected, page_expected, [&] { return d_.page_title(); });
      default: break;
    }
    // No selector is valid here: the check then reads the text of the whole surface.
    const std::optional<UiaSelector> sel = action_selector(action);
    const bool counted = a.matcher.kind == K::CountEquals;
    // "Appears 0 times" is an absence check just like "does not show". Both would hold too early
    // on a page that is being left, so they wait for it to settle first.
    const bool absence = a.matcher.kind == K::NotContains || (counted && a.matcher.count == 0);
    std::optional<Instant> start;
    if (absence) start = VS_TRY(settled_for_absence(a.timeout_ms));
    const std::string wanted =
        counted ? fmt("'{}' {} times", {a.expected, std::to_string(a.matcher.count)})
                : fmt("{} {} '{}'", {sel ? "element" : "page",
                                     a.matcher.kind == K::NotContains ? "does not show" : "shows",
                                     a.expected});
    // Shared by the two lambdas below: `read` notes whether its last round found the element, and
    // the final rewording uses it. It stays true for a whole-surface check, which has no element
    // to miss.
    bool found = true;
    auto read = [&]() -> Result<Reading, RecordError> {
      std::string text;
      if (!sel) {
        auto t = d_.surface_text();
        if (!t) return driver_error(std::move(t).error());
        text = std::move(t).value();
      } else {
        auto exists = d_.element_exists(*sel);
        if (!exists) return driver_error(std::move(exists).error());
        found = *exists;
        // A missing element fails every matcher, the absence ones included: "does not show" speaks
        // of an element that is there. The poll goes on, as the element may still appear.
        if (!found) return Reading{false, wanted, {}};
        auto t = d_.read_text(*sel);
        if (!t) return driver_error(std::move(t).error());
        text = std::move(t).value();
      }
      const std::string actual =
          counted ? fmt("found {}", {std::to_string(driver::text_occurrences(*expected, text))})
                  : fmt("'{}'", {text});
      return Reading{assert_holds(text, *expected, a.matcher), wanted, actual};
    };
    // Only when the last round found no element is the driver asked why, because an empty text
    // would not tell a missing frame from a missing element.
    return poll(a.timeout_ms, read, [&](Reading& r) {
      if (!found && sel) r.actual = frame_miss_detail(d_, *sel);
    }, start);
  }

  // Polls a text that belongs to the page, read anew each round by `read_page`, so a redirect or a
  // title set late can still make the check hold.
  template <class ReadPage>
  Outcome page_check(const A::AssertText& a, const std::string& expected,
                     const std::string& wanted, ReadPage read_page) {
    return poll(a.timeout_ms, [&]() -> Result<Reading, RecordError> {
      auto text = read_page();
      if (!text) return driver_error(std::move(text).error());
      return Reading{assert_holds(*text, expected, a.matcher), wanted, fmt("'{}'", {*text})};
    });
  }

  // The probe is repeated, since a cookie may be set some time after the action that causes it. An
  // empty verdict means that the fact holds; otherwise the verdict is the text to fail with.
  Outcome cookie_check(const A::AssertText& a, const std::string& name) {
    const std::string_view fact = cookie_word(a.matcher.cookie);
    auto held = poll(a.timeout_ms, [&]() -> Result<Reading, RecordError> {
      auto probe = d_.probe_cookie(name);
      if (!probe) return driver_error(std::move(probe).error());
      auto verdict = driver::cookie_verdict(name, fact, *probe);
      return Reading{!verdict, fmt("cookie '{}'", {a.expected}), verdict.value_or("")};
    });
    if (!held) return held;
    // Needed only for the warning, yet a failure to read the address fails the step even though
    // the cookie check itself has held.
    auto url = d_.current_url();
    if (!url) return driver_error(std::move(url).error());
    // The warning does not change the result. It goes to the context's stream, or to stderr if
    // none is given, with secrets scrubbed and the text made fit for a terminal.
    if (auto warning = driver::secure_over_http_warning(fact, *url)) {
      std::ostream& out = c_.warnings ? *c_.warnings : std::cerr;
      out << terminal_safe(c_.secrets.scrub(*warning)) << "\n";
    }
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertCaptured& a) {
    auto remembered = c_.captures.find(a.name);
    // Fails at once instead of polling, because no waiting can bring a capture into being. The
    // text lists the names in scope and not their values.
    if (remembered == c_.captures.end()) {
      std::vector<std::string> names;
      for (const auto& [name, value] : c_.captures) names.push_back(name);
      return fail(fmt("capture '{}' to have been remembered", {a.name}),
                  names.empty() ? "no captures in scope" : "in scope: " + in_scope(names));
    }
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    const std::string wanted = describe_capture(a.name, remembered->second, a.offset);
    return poll(a.timeout_ms, [&]() -> Result<Reading, RecordError> {
      auto exists = d_.element_exists(*sel);
      if (!exists) return driver_error(std::move(exists).error());
      if (!*exists) return Reading{false, wanted, fmt("no element matched [{}]", {sel->display()})};
      auto text = d_.read_text(*sel);
      if (!text) return driver_error(std::move(text).error());
      // A comparison that gives no answer counts as not holding. The element is then read again
      // until the timeout, since its text may still change.
      auto matches = driver::capture_matches(remembered->second, a.offset, *text);
      return Reading{matches && *matches, wanted, fmt("element shows '{}'", {*text})};
    });
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertCount& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    const std::string wanted = fmt("{} matching elements", {std::to_string(a.count)});
    std::optional<Instant> start;
    // Only a count of 0 is an absence check; any other number needs elements to be there, which
    // the poll waits for anyway.
    if (a.count == 0) start = VS_TRY(settled_for_absence(a.timeout_ms));
    // The rewording step returns nothing, so a driver error during the recount is carried out
    // through this variable and reported in place of the failed assertion.
    std::optional<driver::DriverError> recount_error;
    auto held = poll(
        a.timeout_ms,
        [&]() -> Result<Reading, RecordError> {
          // One more than wanted is enough to decide. For 3 wanted elements the driver counts up
          // to 4: a result of 3 is exact, and 4 already proves too many.
          auto n = driver::count_matching(d_, *sel, a.count + 1);
          if (!n) return driver_error(std::move(n).error());
          return Reading{*n == a.count, wanted, std::to_string(*n)};
        },
        [&](Reading& r) {
          // The readings stop at one past the wanted number and would report 4 where 40 exist.
          // This single recount, up to the larger limit, gives the failure text a more useful
          // number.
          auto n = driver::count_matching(d_, *sel, kCountLimit);
          if (!n) {
            recount_error = std::move(n).error();
            return;
          }
          r.actual = *n >= kCountLimit ? fmt("{} or more", {std::to_string(*n)})
                                       : std::to_string(*n);
        },
        start);
    if (recount_error) return driver_error(std::move(*recount_error));
    return held;
  }

  // The driver is asked for the state only after the element is known to exist, so that an element
  // which has not appeared yet is polled for and not taken for something that is no checkbox.
  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertChecked& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    auto word = [](bool checked) { return checked ? "checked" : "unchecked"; };
    const std::string wanted = fmt("checkbox {}", {word(a.checked)});
    return poll(a.timeout_ms, [&]() -> Result<Reading, RecordError> {
      auto exists = d_.element_exists(*sel);
      if (!exists) return driver_error(std::move(exists).error());
      if (!*exists) return Reading{false, wanted, fmt("no element matched [{}]", {sel->display()})};
      auto checked = d_.element_checked(*sel);
      if (!checked) {
        // A transport fault is the driver's; any other refusal means the
        // element has no checked state.
        if (checked.error().kind == driver::DriverError::Kind::TransportFault)
          return driver_error(std::move(checked).error());
        // A reading and not an error, so the poll goes on: the page may still replace the element
        // by a real checkbox before the timeout.
        return Reading{false, wanted, fmt("[{}] is not a checkbox", {sel->display()})};
      }
      return Reading{*checked == a.checked, wanted, fmt("checkbox {}", {word(*checked)})};
    });
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertEnabled& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    auto word = [](bool enabled) { return enabled ? "enabled" : "disabled"; };
    const std::string wanted = fmt("element {}", {word(a.enabled)});
    return poll(a.timeout_ms, [&]() -> Result<Reading, RecordError> {
      auto exists = d_.element_exists(*sel);
      if (!exists) return driver_error(std::move(exists).error());
      if (!*exists) return Reading{false, wanted, fmt("no element matched [{}]", {sel->display()})};
      auto enabled = d_.element_enabled(*sel);
      // Existence was confirmed just before, so a failure here is passed on as the driver's error
      // and ends the poll, unlike the check for a checked state.
      if (!enabled) return driver_error(std::move(enabled).error());
      return Reading{*enabled == a.enabled, wanted, fmt("element {}", {word(*enabled)})};
    });
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertAttribute& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    // The copy takes the filled value for comparing. `a.check` stays as written, because the
    // failure text is worded from it.
    grammar::AttrCheck check = a.check;
    auto value = fill_secrets(a.check.value);
    if (!value) return err(std::move(value).error());
    check.value = std::move(value).value();
    return poll(a.timeout_ms, [&]() -> Result<Reading, RecordError> {
      auto exists = d_.element_exists(*sel);
      if (!exists) return driver_error(std::move(exists).error());
      std::optional<std::string> attribute;
      bool holds = false;
      // A missing element leaves `holds` false whatever is asked, so "has no such attribute" does
      // not pass merely because the element is absent.
      if (*exists) {
        auto got = d_.element_attribute(*sel, a.name);
        if (!got) return driver_error(std::move(got).error());
        attribute = std::move(got).value();
        if (check.kind == grammar::AttrCheck::Kind::Present) {
          holds = attribute.has_value() == check.present;
        } else {
          // The two sides must differ. With `negate` set, an absent attribute gives false != true
          // and holds, while an equal value gives true != true and fails. Without `negate`, only
          // an equal value holds.
          holds = (attribute && *attribute == check.value) != check.negate;
        }
      }
      // The texts are worded from the action as written: a secret value
      // never reaches a failure text.
      auto [expected, actual] = describe_attribute(a.name, a.check, *exists, attribute);
      return Reading{holds, std::move(expected), std::move(actual)};
    });
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertStyle& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    auto value = fill_secrets(a.value);
    if (!value) return err(std::move(value).error());
    // Worded from the value as written; the comparison below uses the filled one.
    const std::string wanted = describe_style(a.prop, a.value, a.negate);
    return poll(a.timeout_ms, [&]() -> Result<Reading, RecordError> {
      auto exists = d_.element_exists(*sel);
      if (!exists) return driver_error(std::move(exists).error());
      // Fails for a negated check as well: without an element there is no computed style to differ
      // from the value.
      if (!*exists) return Reading{false, wanted, "element not found"};
      auto computed = d_.element_computed_style(*sel, a.prop);
      if (!computed) return driver_error(std::move(computed).error());
      auto matches = driver::style_matches(a.prop, *value, a.negate, *computed);
      return Reading{matches && *matches, wanted, fmt("computed {} is '{}'", {a.prop, *computed})};
    });
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertPresence& a) {
    auto sel = selector_of(action);
    if (!sel) return err(std::move(sel).error());
    const std::string wanted = a.present ? "element visible" : "element not visible";
    std::optional<Instant> start;
    if (!a.present) start = VS_TRY(settled_for_absence(a.timeout_ms));
    // Branches off after settling, so an absence check inside a frame keeps the same start and
    // shares its timeout in the same way.
    if (sel->frame) return framed_presence(*sel->frame, a, start);
    return poll(a.timeout_ms, [&]() -> Result<Reading, RecordError> {
      auto seen = driver::visible_now(d_, *sel);
      if (!seen) return driver_error(std::move(seen).error());
      // Being visible takes both existence and rendering. An element that exists but is not
      // rendered therefore satisfies "not visible" and fails "visible", and the text below tells
      // it from one that never appeared.
      const bool shown = seen->exists && seen->visible;
      std::string actual = !a.present          ? "element still on screen"
                           : seen->exists      ? "element is present but not rendered"
                                               : "element never appeared";
      return Reading{shown == a.present, wanted, std::move(actual)};
    }, nullptr, start);
  }

  // A presence check inside an iframe is judged from the frame probe, by
  // the rule and with the texts of the replay's framed check: a target
  // there but not rendered is not visible, and a frame never found fails
  // either way.
  Outcome framed_presence(const driver::FrameQuery& frame, const A::AssertPresence& a,
                          std::optional<Instant> start) {
    // The texts depend only on the frame query and the wanted state, so they are built once, ahead
    // of the poll.
    const replay::FramedPresenceMiss miss = replay::framed_presence_miss(frame, a.present);
    return poll(a.timeout_ms, [&]() -> Result<Reading, RecordError> {
      auto probe = d_.probe_frame(frame);
      if (!probe) return driver_error(std::move(probe).error());
      // The frame was found, so the target inside it can be judged, whether it is there or not.
      if (const auto* reached = std::get_if<driver::FrameProbe::Reached>(&probe->form))
        return Reading{replay::framed_presence_holds(*reached, a.present), miss.expected, miss.observed};
      // A frame of another origin stays out of reach however long the check waits, so this ends
      // the poll at once as a driver error.
      if (std::holds_alternative<driver::FrameProbe::CrossOrigin>(probe->form))
        return driver_error(driver::DriverError::browser(driver::frame_miss(frame.frame, *probe)));
      // The frame may still be loading, so this is a reading that does not hold and the poll tries
      // again.
      return Reading{false, miss.expected, driver::frame_miss(frame.frame, *probe)};
    }, nullptr, start);
  }

  // ---- out-of-band checks ----

  // The probe of an out-of-band check, built from the trace record the
  // action is encoded as, with its references filled in.
  Result<driver::OobProbe, RecordError> oob_probe(const grammar::ResolvedAction& action,
                                                  std::string_view capture_failure) {
    const trace::Step step = step_for(1, c_.intent, "", action, c_.step_timeout_ms);
    const trace::Assertion* assertion = step.action.assertion();
    if (!assertion) return err(RecordError::step(c_.intent, "the check has no out-of-band form"));
    Result<driver::OobProbe, trace::RefError> probe = std::visit(
        [&](const auto& a) -> Result<driver::OobProbe, trace::RefError> {
          using T = std::decay_t<decltype(a)>;
          // SQL probes are filled from secrets alone; the request and spreadsheet forms may refer
          // to captures too. The branches are chosen at compile time, since the `build_probe`
          // overloads take different arguments.
          if constexpr (std::is_same_v<T, trace::assertion::Sql>) {
            return driver::build_probe(a, c_.secrets);
          } else if constexpr (std::is_same_v<T, trace::assertion::Api> ||
                               std::is_same_v<T, trace::assertion::Spreadsheet>) {
            return driver::build_probe(a, c_.captures, c_.secrets);
          } else {
            // Any other assertion is reported as a capture error, which `ref_failure` then turns
            // into a failed assertion of this step.
            return err(trace::capture_ref_error("not an out-of-band check"));
          }
        },
        *assertion);
    if (!probe) return ref_failure(std::move(probe).error(), capture_failure);
    return std::move(probe).value();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertSql& a) {
    // The text for a capture failure is empty because an SQL probe is built without captures.
    auto probe = oob_probe(action, "");
    if (!probe) return err(std::move(probe).error());
    // The probe is built once and asked repeatedly within the check's own timeout, so its
    // references keep the values they had at the start.
    auto verdict = poll_oob(*probe, a.timeout_ms, c_.intent);
    if (!verdict) return err(std::move(verdict).error());
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertApi& a) {
    auto probe = oob_probe(action, "a remembered capture in the request");
    if (!probe) return err(std::move(probe).error());
    auto verdict = poll_oob(*probe, a.timeout_ms, c_.intent);
    if (!verdict) return err(std::move(verdict).error());
    // A verdict without a body is treated as an empty text, which leaves it to the capture step to
    // decide whether the missing values matter.
    const std::string body = verdict->body.value_or("");
    auto captured = driver::capture_json(body, a.capture);
    if (!captured) return fail("a value at each capture path", std::move(captured).error());
    // Reached only when every capture path gave a value, so a failed extraction leaves the
    // remembered captures as they were.
    for (auto& [name, value] : *captured) c_.captures[name] = std::move(value);
    // The corpus is optional and is filled only when there is a body. The label tells a reader of
    // the corpus where the text came from.
    if (c_.leak_corpus && verdict->body)
      c_.leak_corpus->push_back({"an assert_api response body", *verdict->body});
    return done();
  }

  Outcome operator()(const grammar::ResolvedAction& action, const A::AssertSpreadsheet& a) {
    // The path may contain a capture, for example the file remembered by an earlier download step,
    // so a capture failure is worded for the path.
    auto probe = oob_probe(action, "a remembered capture in the spreadsheet path");
    if (!probe) return err(std::move(probe).error());
    auto verdict = poll_oob(*probe, a.timeout_ms, c_.intent);
    if (!verdict) return err(std::move(verdict).error());
    return done();
  }
};

// Whether the action acts on the application, so that the page may move
// on after it; checks and captures do not.
bool acts_on_application(const grammar::ResolvedAction& action) {
  using K = grammar::ResolvedAction::Kind;
  // A new kind that acts must be listed here. Under `default` it would leave the action time
  // unchanged, and a following absence check would settle against an older action, or against
  // none.
  switch (action.kind()) {
    case K::Press:
    case K::TypeText:
    case K::Upload:
    case K::ContextClick:
    case K::DoubleClick:
    case K::Hover:
    case K::Drag:
    case K::TypeFocused:
    case K::Clear:
    case K::ClickAt:
    case K::SelectOptions:
    case K::SetChecked:
    case K::PressKey:
    case K::Navigate:
    case K::Reload:
    case K::Scroll:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::optional<Replan>, RecordError> perform(PerformContext& ctx,
                                                   const grammar::ResolvedAction& action) {
  auto outcome = Performer(ctx).run(action);
  // Stamped after the driver has returned, so settling is measured from the end of the action. A
  // failed action and a check leave the earlier time in place, and a null `acted_at` means that
  // the caller does not track it.
  if (outcome && ctx.acted_at && acts_on_application(action)) *ctx.acted_at = Clock::now();
  return outcome;
}

}  // namespace vs::recorder
