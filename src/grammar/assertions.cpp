/*
 * Turns one assertion sentence into one action, or into a refusal that says which wording was
 * expected. resolve takes off the time limit, normalises a leading "the page " and gives the rest
 * to an AssertionReader. Its read() chooses a page-level form by prefix; a sentence starting with
 * "the " goes on to target_form, which works out the element, and then to predicate, which works
 * out what is checked about it. The time limit travels with the reader and ends up in the action.
 */
#include "grammar/assertions.h"

#include <string>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "grammar/phrases.h"
#include "grammar/text.h"

namespace vs::grammar {

namespace {

// Given when no entry of kPageForms matches. A sentence that starts with "the " has matched one,
// so its unknown wordings get kTargetForms instead.
constexpr std::string_view kGeneral =
    "expected '[the ]page shows <text>[ N times]', '[the ]page url is|contains <url>', '[the ]page "
    "title is|contains <title>', 'the \"<target>\" checkbox is [not] checked', '[the ]page does "
    "not show <text>', 'the \"<label>\" field contains <text>', 'the \"<target>\" shows <text>', "
    "'the \"<target>\" is [not] visible', 'the \"<target>\" is enabled|disabled', 'the "
    "\"<target>\" attribute <name> is [not] <value>', 'the \"<target>\" has|does not have "
    "attribute <name>', or 'the \"<target>\" style <prop> is [not] <value>' (an optional role "
    "noun field|button|link|dropdown|checkbox may precede 'is [not] visible', 'is "
    "enabled|disabled', and 'is [not] empty'; see docs/authoring.md for the full grammar)";
constexpr std::string_view kTargetForms =
    "expected 'the \"<label>\" field contains <text>', 'the <id> field contains <text>', 'the "
    "\"<target>\" shows <text>', 'the \"<target>\" is [not] visible', 'the \"<target>\" is "
    "enabled|disabled', 'the \"<target>\" attribute <name> is [not] <value>', 'the \"<target>\" "
    "has|does not have attribute <name>', or 'the \"<target>\" style <prop> is [not] <value>' (an "
    "optional role noun field|button|link|dropdown|checkbox may precede 'is [not] visible', 'is "
    "enabled|disabled', and 'is [not] empty')";
constexpr std::string_view kCookieUnnamed =
    "a cookie must be named: `cookie \"<name>\" is httpOnly`";
constexpr std::string_view kCookieUnterminated = "unterminated cookie name";
constexpr std::string_view kCookieFacts =
    "expected `cookie \"<name>\" exists`, `is httpOnly`, `is secure`, or `is persistent`. A "
    "cookie's VALUE cannot be asserted: it is a credential, and vornstead never puts one in a "
    "trace or a failure";
constexpr std::string_view kCookieBlank = "no cookie name";
constexpr std::string_view kAppearsTimes = "expected 'appears <N> times'";
constexpr std::string_view kNotWholeTimes = "'{}' is not a whole number of times";
constexpr std::string_view kCountOrdinal =
    "an ordinal cannot be counted: drop the `Nth` and count the anchor itself";
constexpr std::string_view kCountScoped =
    "`appears <N> times` cannot be scoped to a container yet: count the anchor itself, or assert "
    "on one container";
constexpr std::string_view kAttributeNoValue = "expected 'attribute <name> is [not] <value>'";
constexpr std::string_view kAttributeNoIs =
    "expected 'attribute <name> is <value>' or 'attribute <name> is not <value>'";
constexpr std::string_view kAttributeCapture =
    "captures compare against visible text with `shows`, not against an attribute value";
constexpr std::string_view kStyleNoValue = "expected 'style <prop> is [not] <value>'";
constexpr std::string_view kStyleNoIs =
    "expected 'style <prop> is <value>' or 'style <prop> is not <value>'";
constexpr std::string_view kStyleProperty =
    "'{}' is not an asserted style property: only color, background-color, and text-transform "
    "are supported (geometry belongs in assert_screenshot, visibility in 'is visible')";

// The page-level forms, tried in this order; the first prefix that matches
// decides.
enum class PageForm { UrlIs, UrlContains, Cookie, TitleIs, TitleContains, Shows, DoesNotShow, The };
struct PagePrefix {
  std::string_view prefix;
  PageForm form;
};
// The trailing space is part of each prefix, so the keyword must be followed by something. A new
// form that starts with "the " has to stand before the last entry, which would otherwise take it.
constexpr PagePrefix kPageForms[] = {
    {"page url is ", PageForm::UrlIs},         {"page url contains ", PageForm::UrlContains},
    {"cookie ", PageForm::Cookie},             {"page title is ", PageForm::TitleIs},
    {"page title contains ", PageForm::TitleContains}, {"page shows ", PageForm::Shows},
    {"page does not show ", PageForm::DoesNotShow},     {"the ", PageForm::The},
};

// A leading "the page " is read as "page ".
constexpr std::string_view kThePage = "the page ";
constexpr std::string_view kPage = "page ";

struct CookieFactWord {
  std::string_view words;
  CookieFact fact;
};
constexpr CookieFactWord kCookieFactWords[] = {{"exists", CookieFact::Exists},
                                               {"is httpOnly", CookieFact::HttpOnly},
                                               {"is secure", CookieFact::Secure},
                                               {"is persistent", CookieFact::Persistent}};

// The state predicates (after an optional role noun), compared whole.
enum class State { Empty, Presence, Enabled, Checked };
struct StatePredicate {
  std::string_view words;
  State state;
  bool value;
};
// Each wording has its own row for the positive and the negative sense, so no separate handling of
// "not" is needed. The Checked rows include the word "checkbox": a bare "is checked" matches
// nothing here and ends in kTargetForms.
constexpr StatePredicate kStatePredicates[] = {
    {"is empty", State::Empty, true},           {"is not empty", State::Empty, false},
    {"is visible", State::Presence, true},      {"is not visible", State::Presence, false},
    {"is enabled", State::Enabled, true},       {"is disabled", State::Enabled, false},
    {"checkbox is checked", State::Checked, true}, {"checkbox is not checked", State::Checked, false},
};

// Entries must be lower case, because the property is lowered before it is compared with them.
constexpr std::string_view kStyleProperties[] = {"color", "background-color", "text-transform"};

constexpr std::string_view kAssertCaptureMarker = "${captured.";

// Splits at the first White_Space character: the word before it and the
// text after it; nothing when there is none.
std::optional<std::pair<std::string_view, std::string_view>> split_first_ws(std::string_view s) {
  // decode_utf8 moves pos past the character it reads, so the second part starts after the
  // separator: "href  is x" gives "href" and " is x". If decoding fails, the search ends as if
  // there were no white space.
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t cp = 0;
    if (!decode_utf8(s, pos, cp)) break;
    if (is_white_space(cp)) return std::pair(s.substr(0, start), s.substr(pos));
  }
  return std::nullopt;
}

// "<name> is [not] <value>": name, value and negation, or which message.
struct NameIsValue {
  // Both views point into the text passed to read_name_is_value and must not outlive it.
  std::string_view name;
  std::string_view value;
  bool negate = false;
};
// NoValue means nothing follows the name, as in "href"; NoIs means something follows that does not
// begin with "is ", as in "href equals x". Callers choose their message by this.
enum class NameIsMiss { NoValue, NoIs };
Result<NameIsValue, NameIsMiss> read_name_is_value(std::string_view text) {
  auto split = split_first_ws(trim_start(text));
  if (!split) return err(NameIsMiss::NoValue);
  std::string_view rest = trim_start(split->second);
  NameIsValue out{split->first, {}, false};
  // "is not " has to be tried before "is ", which also matches it: "href is not /a" would
  // otherwise give the value "not /a" without negation.
  if (auto v = strip_prefix_ci(rest, "is not ")) {
    out.negate = true;
    out.value = trim(*v);
  } else if (auto v2 = strip_prefix_ci(rest, "is ")) {
    out.value = trim(*v2);
  } else {
    return err(NameIsMiss::NoIs);
  }
  return out;
}

// Owns the sentence, since the methods pass around views into it; working_ must stay unchanged
// while read() runs.
class AssertionReader {
 public:
  AssertionReader(std::string working, uint64_t budget)
      : working_(std::move(working)), budget_(budget) {}

  RulesResult<ResolvedAction> read() {
    // Once a prefix matches, its form gives the final answer: an error further down is returned
    // and no later form is tried.
    for (const auto& p : kPageForms) {
      auto rest = strip_prefix_ci(working_, p.prefix);
      if (!rest) continue;
      std::string value(trim(*rest));
      switch (p.form) {
        case PageForm::UrlIs: return page(std::move(value), TextMatch::Kind::UrlEquals);
        case PageForm::UrlContains: return page(std::move(value), TextMatch::Kind::UrlContains);
        case PageForm::Cookie: return cookie(*rest);
        case PageForm::TitleIs: return page(std::move(value), TextMatch::Kind::TitleEquals);
        case PageForm::TitleContains:
          return page(std::move(value), TextMatch::Kind::TitleContains);
        case PageForm::Shows: {
          // "page shows Saved 3 times" becomes a count of 3 for "Saved". Only this form splits off
          // a count; "page does not show Saved 3 times" looks for the whole text. counted.text
          // points into value, so value may be moved only on the path that no longer needs it.
          auto counted = split_count(value);
          if (counted.count)
            return action::AssertText{Target::surface(), std::string(counted.text),
                                      TextMatch::count_equals(*counted.count), budget_};
          return page(std::move(value), TextMatch::Kind::Contains);
        }
        case PageForm::DoesNotShow: return page(std::move(value), TextMatch::Kind::NotContains);
        case PageForm::The: return target_form(*rest);
      }
    }
    return fail(kGeneral);
  }

 private:
  std::string working_;
  uint64_t budget_;

  // The sentence passed on is working_, so it lacks the time limit and has "the page " already
  // shortened to "page ".
  RulesError error(std::string_view reason) const { return unresolvable(working_, reason); }
  Err<RulesError> fail(std::string_view reason) const { return err(error(reason)); }

  // URL, title and page text share one action on the whole surface; the match kind alone says
  // which of them is compared.
  ResolvedAction page(std::string value, TextMatch::Kind kind) const {
    return action::AssertText{Target::surface(), std::move(value), TextMatch::of(kind), budget_};
  }

  RulesResult<ResolvedAction> cookie(std::string_view rest) const {
    rest = trim_start(rest);
    if (!rest.starts_with('"')) return fail(kCookieUnnamed);
    auto q = quoted_label(rest.substr(1));
    if (!q) return fail(kCookieUnterminated);
    // The fact is compared with the whole tail, so extra words after "is secure" are refused. It
    // is also tested before the name, so a blank name with an unknown fact gets the message about
    // facts.
    const CookieFactWord* fact = nullptr;
    for (const auto& f : kCookieFactWords)
      if (eq_ci(q->tail, f.words)) fact = &f;
    if (!fact) return fail(kCookieFacts);
    if (is_blank(q->label)) return fail(kCookieBlank);
    // The cookie's name takes the place of the expected text, and the fact to check sits in the
    // match.
    return action::AssertText{Target::surface(), std::string(q->label),
                              TextMatch::cookie_fact(fact->fact), budget_};
  }

  RulesResult<ResolvedAction> target_form(std::string_view rest) const {
    auto [ordinal, phrase] = split_ordinal(trim(rest));
    // Without quotes only the field form is accepted, and the words before it are an automation
    // id: "the email field contains Ann" checks the id "email" for "Ann". The first occurrence
    // splits the phrase, so the expected text may itself hold " field contains ". An ordinal is
    // not allowed with an id.
    if (!phrase.starts_with('"')) {
      constexpr std::string_view kFieldContains = " field contains ";
      size_t at = phrase.find(kFieldContains);
      if (ordinal || at == std::string_view::npos) return fail(kTargetForms);
      return action::AssertText{Target::automation_id(std::string(trim(phrase.substr(0, at)))),
                                std::string(trim(phrase.substr(at + kFieldContains.size()))),
                                TextMatch::of(TextMatch::Kind::Contains), budget_};
    }
    auto q = quoted_label(phrase.substr(1));
    if (!q) return fail(kTargetForms);
    // The text after the label is divided into the container, which goes into the target, and the
    // predicate. Whether there was an ordinal is passed along separately because count_form must
    // refuse it.
    auto scope = VS_TRY(split_scope(working_, q->tail));
    Target target = VS_TRY(scoped_target(working_, ordinal, q->label, scope.scope));
    return predicate(std::move(target), ordinal.has_value(), scope.rest);
  }

  RulesResult<ResolvedAction> predicate(Target target, bool has_ordinal,
                                        std::string_view pred) const {
    // This is matched on pred before the role noun is removed, because "field" is a role noun as
    // well as part of this wording.
    std::optional<std::string_view> shown = strip_prefix_ci(pred, "field contains ");
    if (!shown) shown = strip_prefix_ci(pred, "shows ");
    if (shown) {
      std::string_view expected = trim(*shown);
      // An expected text that reads as a capture reference gives an action that carries the
      // reference's name and offset; otherwise the text is compared as written.
      if (auto ref = parse_capture_ref(expected))
        return action::AssertCaptured{std::move(target), ref->name, ref->offset, budget_};
      return action::AssertText{std::move(target), std::string(expected),
                                TextMatch::of(TextMatch::Kind::Contains), budget_};
    }
    if (auto count = strip_prefix_ci(pred, "appears "))
      return count_form(std::move(target), has_ordinal, *count);

    // The noun is removed only for the state table. The attribute and style forms below still use
    // pred, so a "button" in front of "has attribute" is refused.
    std::string_view state = strip_role_noun(pred);
    for (const auto& s : kStatePredicates) {
      if (!eq_ci(state, s.words)) continue;
      switch (s.state) {
        case State::Empty:
          return action::AssertText{std::move(target), "", TextMatch::empty_check(s.value),
                                    budget_};
        case State::Presence: return action::AssertPresence{std::move(target), s.value, budget_};
        case State::Enabled: return action::AssertEnabled{std::move(target), s.value, budget_};
        case State::Checked: return action::AssertChecked{std::move(target), s.value, budget_};
      }
    }

    std::optional<std::string_view> name = strip_prefix_ci(pred, "does not have attribute ");
    // Stays false for the negative wording. It also turns true when neither wording matches, so it
    // means something only once name is set.
    bool present = false;
    if (!name) {
      name = strip_prefix_ci(pred, "has attribute ");
      present = true;
    }
    if (name)
      return action::AssertAttribute{std::move(target), std::string(trim(*name)),
                                     AttrCheck::presence(present), budget_};
    if (auto attr = strip_prefix_ci(pred, "attribute ")) {
      auto read = read_name_is_value(*attr);
      if (!read.ok())
        return fail(read.error() == NameIsMiss::NoValue ? kAttributeNoValue : kAttributeNoIs);
      // The marker is looked for anywhere in the value, not just at its start. Without this test
      // the reference would be compared as literal text.
      if (read->value.find(kAssertCaptureMarker) != std::string_view::npos)
        return fail(kAttributeCapture);
      return action::AssertAttribute{std::move(target), std::string(read->name),
                                     AttrCheck::equals(std::string(read->value), read->negate),
                                     budget_};
    }
    if (auto style = strip_prefix_ci(pred, "style ")) {
      auto read = read_name_is_value(*style);
      if (!read.ok())
        return fail(read.error() == NameIsMiss::NoValue ? kStyleNoValue : kStyleNoIs);
      // The lowered name is both compared and stored, so "Background-Color" is accepted as
      // "background-color". The refusal quotes the name as it was written.
      std::string prop = ascii_lower(read->name);
      bool known = false;
      for (auto p : kStyleProperties) known = known || p == prop;
      if (!known) return fail(fmt(kStyleProperty, {read->name}));
      return action::AssertStyle{std::move(target), std::move(prop), std::string(read->value),
                                 read->negate, budget_};
    }
    return fail(kTargetForms);
  }

  RulesResult<ResolvedAction> count_form(Target target, bool has_ordinal,
                                         std::string_view rest) const {
    std::string_view words = trim(rest);
    // Both "times" and "time" are accepted, whatever the number. "appears two times" gets as far
    // as the number and is refused there by name, while "appears twice" fails for lacking the
    // suffix. Zero has no special treatment, so "appears 0 times" is a valid count.
    auto number = strip_suffix_ci(words, " times");
    if (!number) number = strip_suffix_ci(trim(words), " time");
    if (!number) return fail(kAppearsTimes);
    std::string_view digits = trim(*number);
    auto count = parse_u64(digits);
    if (!count) return fail(fmt(kNotWholeTimes, {digits}));
    // Reached only with a valid number. The ordinal is tested first, so a phrase with both an
    // ordinal and a container gets the message about the ordinal.
    if (has_ordinal) return fail(kCountOrdinal);
    if (target.kind() == Target::Kind::Scoped) return fail(kCountScoped);
    return action::AssertCount{std::move(target), *count, budget_};
  }
};

}  // namespace

// Never fails: text that does not end in a count comes back whole with no count. "Saved 3 times"
// loses its suffix, then splits at the last space into "Saved" and 3. "3 times" has no space left
// once the suffix is gone, and in "tried many times" the last word is not a number, so both stay
// plain text. The returned text is a view into the argument.
CountSplit split_count(std::string_view text) {
  auto base = strip_suffix_ci(text, " times");
  if (!base) base = strip_suffix_ci(text, " time");
  if (!base) return {text, std::nullopt};
  size_t space = base->rfind(' ');
  if (space == std::string_view::npos) return {text, std::nullopt};
  auto n = parse_u64(base->substr(space + 1));
  if (!n) return {text, std::nullopt};
  return {trim_end(base->substr(0, space)), *n};
}

namespace assertions {

RulesResult<Actions> resolve(std::string_view text) {
  // The time limit must come off first, or it would be read as the end of the expected text.
  auto within = split_within(trim(text));
  uint64_t budget = within.budget_ms.value_or(kDefaultTimeoutMs);
  std::string working;
  // Left as it is, "the page shows Done" would match the "the " prefix and be refused as a target
  // without quotes.
  if (auto rest = strip_prefix_ci(within.text, kThePage))
    working = std::string(kPage) + std::string(*rest);
  else
    working = std::string(within.text);
  AssertionReader reader(std::move(working), budget);
  auto action = VS_TRY(reader.read());
  return Actions{std::move(action)};
}

}  // namespace assertions

}  // namespace vs::grammar
