/*
 * Turns one plain sentence into actions by trying a fixed table of keyword prefixes in order and
 * handing the words after a match to that form's reader. A reader answers with actions, with an
 * error that ends the reading, or with nothing, which lets the later forms try. A guard on
 * captured values runs before the table. The web entry point adds two things around this: it sends
 * assert steps to the assertion grammar, and it refuses function keys in the finished actions.
 */
#include "grammar/web.h"

#include <span>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "grammar/assertions.h"
#include "grammar/clauses.h"
#include "grammar/phrases.h"
#include "grammar/text.h"

namespace vs::grammar {

namespace {

constexpr std::string_view kHandledBeforeDispatch = "handled before app dispatch";
constexpr std::string_view kFunctionKey =
    "`{}` cannot be dispatched by the browser adapter (no CDP key definition); function keys are "
    "desktop-only — on web, drive the control itself with `Press the \"<label>\" button` or "
    "`Click \"<text>\"`";
constexpr std::string_view kCaptureGuard =
    "a capture may be typed (`Type ${captured.<name>} into the \"<field>\"`) or compared in an "
    "assertion, but not used to choose an element or a destination — that would let the app "
    "under test decide what the flow does next";
constexpr std::string_view kScroll =
    "expected 'Scroll the [2nd ]\"<target>\" to the top|bottom', 'Scroll \"<target>\" into view', "
    "or 'Scroll to the top|bottom'";
constexpr std::string_view kNoDownloadName = "no name to capture the download as";
constexpr std::string_view kMissingText = "missing text to type";
constexpr std::string_view kTypeUsage =
    "expected 'Type <text> into the [2nd ]\"<label>\" field' or 'Type <text> into the <id> field'";
constexpr std::string_view kUpload =
    "expected 'Upload <path> into the [2nd ]\"<label>\" field' or 'Upload <path> into the <id> "
    "field'";
constexpr std::string_view kMissingPath = "missing file path to upload";
constexpr std::string_view kClickOffset =
    "a click offset is a percentage of the element's own box, so both parts must be between 0% "
    "and 100%";
constexpr std::string_view kSelect =
    "expected 'Select <option> from the [2nd ]\"<label>\" field|dropdown' or 'Select <option> from "
    "the <id> field|dropdown'";
constexpr std::string_view kReplace =
    "expected 'Replace the [2nd ]\"<label>\" field with <text>' or 'Replace the <id> field with "
    "<text>'";
constexpr std::string_view kCaptureName =
    "a capture name must start with a lowercase letter and contain only lowercase letters, "
    "digits, and underscores";
constexpr std::string_view kRememberHowMany =
    "expected 'Remember how many \"<target>\" appear as <name>'";
constexpr std::string_view kRemember = "expected 'Remember the [2nd ]\"<target>\" as <name>'";
constexpr std::string_view kClear =
    "expected 'Clear the [2nd ]\"<label>\" field' or 'Clear the <id> field'";
constexpr std::string_view kPressThe =
    "expected 'Press the [2nd ]\"<label>\" button' or 'Press the <id> button'";
constexpr std::string_view kPressKey =
    "expected 'Press the \"<label>\" button' or a key like 'Press Enter' / 'Press Control+V' (to "
    "send a character, use 'Type <text>')";
constexpr std::string_view kRightClick =
    "expected 'Right-click \"<text>\"' or 'Right-click the [2nd ]\"<text>\"'";
constexpr std::string_view kDoubleClick =
    "expected 'Double-click \"<text>\"' or 'Double-click the [2nd ]\"<text>\"'";
constexpr std::string_view kHover =
    "expected 'Hover over \"<text>\"' or 'Hover over the [2nd ]\"<text>\"'";
constexpr std::string_view kDrag =
    "expected 'Drag \"<source>\" onto \"<target>\"' or 'Drag the [2nd ]\"<source>\" onto the [2nd "
    "]\"<target>\"'";
constexpr std::string_view kClick = "expected 'Click \"<text>\"' or 'Click the [2nd ]\"<text>\"'";
constexpr std::string_view kFinal =
    "expected 'Type <text> into the <id>|\"<label>\" field', 'Press the <id>|\"<label>\" button', "
    "'Click \"<text>\"', 'Clear the … field', 'Press <Key>', or 'Wait until page shows <text>'";

// Searched with exact case, unlike the sentence keywords, which are matched without regard to
// ASCII case.
constexpr std::string_view kWebCaptureMarker = "${captured.";
// Both spaces belong to the keyword, so it cannot match inside a longer word. `type`, `upload` and
// `capture_ref_is_typed` split at its last occurrence.
constexpr std::string_view kWebIntoThe = " into the ";

// The role words a field phrase may end with.
constexpr std::string_view kFieldRole[] = {"field"};
constexpr std::string_view kSelectRoles[] = {"field", "dropdown"};
constexpr std::string_view kCheckboxRole[] = {"checkbox"};
constexpr std::string_view kButtonRole = "button";

// The verbs of "remember how many".
constexpr std::string_view kCountVerbs[] = {"appear as ", "appears as "};

// An optional "the ", an ordinal only after it, and a double-quoted label.
struct LabelPhrase {
  std::optional<uint32_t> ordinal;
  // A view, not a copy: the readers turn it into a std::string before it goes into an action.
  std::string_view label;
  // What follows the closing quote; each caller decides which words may stand there.
  std::string_view tail;
};
// An ordinal without "the " is not read: `the 2nd "Save"` yields an ordinal and the label, while
// `2nd "Save"` does not start with a quote at the test below and yields nothing.
std::optional<LabelPhrase> the_ordinal_label(std::string_view text) {
  text = trim(text);
  std::optional<uint32_t> ordinal;
  if (auto after = strip_prefix_ci(text, "the ")) {
    auto o = split_ordinal(trim_start(*after));
    ordinal = o.ordinal;
    text = o.rest;
  }
  if (!text.starts_with('"')) return std::nullopt;
  auto q = quoted_label(text.substr(1));
  if (!q) return std::nullopt;
  return LabelPhrase{ordinal, q->label, q->tail};
}

bool is_any_of_ci(std::string_view words, std::span<const std::string_view> choices) {
  for (auto c : choices)
    if (eq_ci(words, c)) return true;
  return false;
}

// One percentage of a click offset: "50%", " 12.5 % ".
std::optional<double> read_percent(std::string_view half) {
  // Trimmed twice, so " 12.5 % " becomes "12.5 %", then "12.5 " without the sign, then "12.5". A
  // half without the sign yields nothing, which `click_at` takes to mean that the sentence has
  // another shape.
  half = trim(half);
  if (!half.ends_with('%')) return std::nullopt;
  return parse_f64(trim(half.substr(0, half.size() - 1)));
}

// Both ends are allowed, and a NaN fails the comparisons, so it counts as out of range.
bool within_percent_range(double v) { return v >= 0.0 && v <= 100.0; }

// A click phrase: the target, the quoted label and the dialog clause.
struct ClickPhrase {
  Target target;
  std::string label;
  // Empty when the sentence has no dialog clause.
  std::optional<trace::Dialog> dialog;
};

using FormResult = RulesResult<std::optional<Actions>>;

// Holds the whole sentence while each reader gets only the words after its prefix. The readers are
// const and share nothing but that sentence, so a form that gives up leaves no trace for the next
// one.
class SentenceReader {
 public:
  explicit SentenceReader(std::string_view sentence) : s_(sentence) {}

  RulesResult<Actions> read() const;

 private:
  // Borrowed, so the sentence must outlive the reader. Readers use it for errors and for the scope
  // and dialog helpers, which are given the full sentence and not just the part they read.
  std::string_view s_;

  // The error quotes the full sentence, even when only its last words were at fault.
  Err<RulesError> fail(std::string_view reason) const { return err(unresolvable(s_, reason)); }
  static FormResult done(ResolvedAction a) { return std::optional<Actions>(Actions{std::move(a)}); }
  // An empty optional is not an error: `read` goes on to the next form in the table.
  static FormResult pass() { return std::optional<Actions>{}; }

  // A field phrase: nothing when the words are not one; errors of the scope
  // readers are returned.
  RulesResult<std::optional<Target>> field_phrase(std::string_view words,
                                                  std::span<const std::string_view> roles) const {
    words = trim(words);
    auto [ordinal, rest] = split_ordinal(words);
    if (rest.starts_with('"')) {
      auto q = quoted_label(rest.substr(1));
      if (!q) return std::optional<Target>{};
      auto scope = VS_TRY(split_scope(s_, q->tail));
      // The role word may be left out only when a scope clause was found. `"Email" field` fits,
      // but `"Email"` alone does not, and words that are neither role nor scope never do.
      bool fits = is_any_of_ci(scope.rest, roles) || (scope.rest.empty() && scope.scope);
      if (!fits) return std::optional<Target>{};
      return std::optional<Target>(VS_TRY(scoped_target(s_, ordinal, q->label, scope.scope)));
    }
    // An ordinal goes only with a quoted label; the automation id form below has no place for one.
    if (ordinal) return std::optional<Target>{};
    for (auto role : roles) {
      // The length test comes first so that the index of the byte before the role is valid. That
      // byte must be a space: "field" alone and "textfield" are both passed over.
      if (words.size() <= role.size() || !ends_with_ci(words, role) ||
          words[words.size() - role.size() - 1] != ' ')
        continue;
      // For "user name field" the length is 15, less 5 for the role and 1 for the space, so the id
      // is the first 9 bytes, "user name". Its case is kept.
      std::string_view id = trim(words.substr(0, words.size() - role.size() - 1));
      if (!id.empty()) return std::optional<Target>(Target::automation_id(std::string(id)));
    }
    return std::optional<Target>{};
  }

  // A click phrase after the sentence's keyword; nothing when the words are
  // not one.
  RulesResult<std::optional<ClickPhrase>> click_phrase(std::string_view words) const {
    auto phrase = the_ordinal_label(words);
    if (!phrase) return std::optional<ClickPhrase>{};
    // The dialog clause is cut off first, and the scope is then looked for in what remains. Errors
    // from either helper are returned at once.
    auto dialog = VS_TRY(split_dialog(s_, phrase->tail));
    auto scope = VS_TRY(split_scope(s_, dialog.rest));
    // Leftover words mean this is not a click phrase; the caller turns that into its own usage
    // message.
    if (!scope.rest.empty()) return std::optional<ClickPhrase>{};
    Target target = VS_TRY(scoped_target(s_, phrase->ordinal, phrase->label, scope.scope));
    return std::optional<ClickPhrase>(
        ClickPhrase{std::move(target), std::string(phrase->label), std::move(dialog.dialog)});
  }

  template <class A>
  FormResult click_form(std::string_view words, std::string_view message) const {
    // The action type must be constructible from target, label and dialog in that order. Words
    // that are not a click phrase are an error here, not a pass, so the calling form is the last
    // to read the sentence.
    auto phrase = VS_TRY(click_phrase(words));
    if (!phrase) return fail(message);
    return done(A{std::move(phrase->target), std::move(phrase->label), std::move(phrase->dialog)});
  }

  FormResult scroll(std::string_view rest) const {
    rest = trim(rest);
    // The page itself is tried before a label: "to the bottom" names no element, so the target
    // stays empty.
    if (auto edge = parse_scroll_edge(rest)) return done(action::Scroll{std::nullopt, *edge});
    auto phrase = the_ordinal_label(rest);
    if (!phrase) return fail(kScroll);
    // Three outcomes: a bad offset is returned as an error, an offset selects the pixel form, and
    // nothing leaves the tail to the "into view" and edge forms.
    auto offset = VS_TRY(parse_scroll_offset(s_, phrase->tail));
    if (offset) {
      auto scope = VS_TRY(split_scope(s_, phrase->tail));
      Target target = VS_TRY(scoped_target(s_, phrase->ordinal, phrase->label, scope.scope));
      return done(action::Scroll{std::move(target), ScrollTo::pixels(*offset)});
    }
    // No scope is split off for these two endings, so the whole tail must be the ending.
    Target target = with_nth(phrase->ordinal, target_from_label(phrase->label));
    if (eq_ci(phrase->tail, "into view"))
      return done(action::Scroll{std::move(target), ScrollTo::of(ScrollTo::Kind::IntoView)});
    if (auto edge = parse_scroll_edge(phrase->tail))
      return done(action::Scroll{std::move(target), *edge});
    return fail(kScroll);
  }

  FormResult go_to(std::string_view rest) const {
    // `resolve_plain` trimmed the sentence and both prefixes end in a space, so some text is left
    // here. It is passed on without a check of its form.
    return done(action::Navigate{std::string(trim(rest))});
  }

  FormResult reload(std::string_view rest) const {
    // The prefix has no trailing space, so "Reload the page now" also arrives here and must not
    // count as a reload.
    if (!rest.empty()) return pass();
    return done(action::Reload{});
  }

  FormResult download(std::string_view rest) const {
    // The prefix ends in "as" without a space, which lets a sentence that stops there get its own
    // message.
    if (rest.empty()) return fail(kNoDownloadName);
    // Without a space the "as" was only the start of a longer word, such as "assets".
    if (!rest.starts_with(' ')) return pass();
    // The time limit is taken off before the name is read; without one the default wait applies.
    auto within = split_within(trim(rest));
    return done(action::CaptureDownload{std::string(trim(within.text)),
                                        within.budget_ms.value_or(kWaitUntilTimeoutMs)});
  }

  FormResult wait_shows(std::string_view rest) const {
    // The wait is expressed as a "contains" assertion on the whole surface with a time budget, so
    // no separate wait action is needed.
    auto within = split_within(trim(rest));
    return done(action::AssertText{Target::surface(), std::string(trim(within.text)),
                                   TextMatch::of(TextMatch::Kind::Contains),
                                   within.budget_ms.value_or(kWaitUntilTimeoutMs)});
  }

  FormResult type(std::string_view rest) const {
    // The last occurrence splits the sentence, so the text may hold the keyword itself: "go into
    // the red into the email field" types "go into the red".
    auto at = rfind_ci(rest, kWebIntoThe);
    // With no field named, everything goes to whatever has the focus.
    if (!at) return done(action::TypeFocused{std::string(trim(rest))});
    std::string_view text = trim(rest.substr(0, *at));
    // Reached when only spaces stand before the keyword, as in a sentence with two spaces after
    // "Type".
    if (text.empty()) return fail(kMissingText);
    auto target = VS_TRY(field_phrase(rest.substr(*at + kWebIntoThe.size()), kFieldRole));
    if (!target) return fail(kTypeUsage);
    return done(action::TypeText{std::move(*target), std::string(text)});
  }

  FormResult upload(std::string_view rest) const {
    auto at = rfind_ci(rest, kWebIntoThe);
    // Unlike `type`, there is no form without a field, so a missing keyword is an error.
    if (!at) return fail(kUpload);
    // Surrounding quotes are stripped after trimming: `"report.pdf"` gives report.pdf, and a pair
    // of quotes with nothing between them ends as the missing path below.
    std::string_view path = trim(rest.substr(0, *at));
    while (path.starts_with('"')) path.remove_prefix(1);
    while (path.ends_with('"')) path.remove_suffix(1);
    if (path.empty()) return fail(kMissingPath);
    std::string_view field = trim(rest.substr(*at + kWebIntoThe.size()));
    // The field is read here and not through `field_phrase`, so no scope clause is accepted: the
    // tail after a label must be exactly "field".
    auto [ordinal, words] = split_ordinal(field);
    if (words.starts_with('"')) {
      auto q = quoted_label(words.substr(1));
      if (q && eq_ci(q->tail, "field"))
        return done(action::Upload{with_nth(ordinal, target_from_label(q->label)),
                                   std::string(path)});
      return fail(kUpload);
    }
    if (!ordinal) {
      if (auto id = strip_suffix_ci(field, " field"); id && !trim(*id).empty())
        return done(
            action::Upload{Target::automation_id(std::string(trim(*id))), std::string(path)});
    }
    return fail(kUpload);
  }

  // "Click [the] [2nd ]"<label>" at <x>%, <y>%"; the sentence goes on to
  // the later forms when it is not of this shape.
  FormResult click_at(std::string_view rest) const {
    if (auto after = strip_prefix_ci(rest, "the ")) rest = *after;
    // The last " at " is used, and a wrong guess is harmless: `Click "Meet at noon"` splits inside
    // the label, finds no comma after it and passes on to the ordinary click form.
    auto at = rfind_ci(rest, " at ");
    if (!at) return pass();
    std::string_view offset = trim(rest.substr(*at + 4));
    size_t comma = offset.find(',');
    if (comma == std::string_view::npos) return pass();
    auto x = read_percent(offset.substr(0, comma));
    auto y = read_percent(offset.substr(comma + 1));
    if (!x || !y) return pass();
    // Two readable percentages settle that an offset was meant, so "120%, 50%" is an error and is
    // not passed on to the ordinary click form.
    if (!within_percent_range(*x) || !within_percent_range(*y)) return fail(kClickOffset);
    auto [ordinal, words] = split_ordinal(trim(rest.substr(0, *at)));
    if (!words.starts_with('"')) return pass();
    auto q = quoted_label(words.substr(1));
    // Any words between the label and the offset make this another shape.
    if (!q || !q->tail.empty()) return pass();
    // For `the 2nd "Map" at 50%, 25%` this yields the label Map with its ordinal, x = 50 and y =
    // 25; the values stay percentages and are not turned into fractions.
    return done(action::ClickAt{with_nth(ordinal, target_from_label(q->label)), *x, *y});
  }

  FormResult select(std::string_view rest) const {
    // " from the " is looked for first, so an option such as "Best in the West" is not split at
    // its own " in the ".
    auto at = rfind_ci(rest, " from the ");
    // The byte length of the keyword that matched, 10 for " from the " and 8 for " in the "; it
    // must change together with the keyword text.
    size_t keyword = 10;
    if (!at) {
      at = rfind_ci(rest, " in the ");
      keyword = 8;
    }
    if (!at) return fail(kSelect);
    std::string_view options = trim(rest.substr(0, *at));
    auto target = VS_TRY(field_phrase(rest.substr(*at + keyword), kSelectRoles));
    if (!target || options.empty()) return fail(kSelect);
    // A leading quote decides the kind of action: a quoted list becomes a selection of values, and
    // errors in the list are returned.
    if (options.starts_with('"')) {
      auto values = VS_TRY(quoted_list(s_, options));
      return done(action::SelectOptions{std::move(*target), std::move(values)});
    }
    // An unquoted option is typed into the field as one text. The third member is set here, while
    // `type` and `replace` leave it at its default.
    return done(action::TypeText{std::move(*target), std::string(options), true});
  }

  FormResult replace(std::string_view rest) const {
    auto [ordinal, words] = split_ordinal(trim(rest));
    std::optional<Target> target;
    std::string_view text;
    if (words.starts_with('"')) {
      // An unclosed label, or one not followed by "field with ", leaves the target empty and ends
      // in the usage error below.
      auto q = quoted_label(words.substr(1));
      if (q) {
        if (auto after = strip_prefix_ci(q->tail, "field with ")) {
          target = with_nth(ordinal, target_from_label(q->label));
          text = *after;
        }
      }
    } else if (!ordinal) {
      constexpr std::string_view kFieldWith = " field with ";
      // The first occurrence splits here, so the new text may repeat the words: "notes field with
      // a field with grass" gives the id "notes" and the text "a field with grass".
      size_t at = words.find(kFieldWith);
      if (at != std::string_view::npos && !trim(words.substr(0, at)).empty()) {
        target = Target::automation_id(std::string(trim(words.substr(0, at))));
        text = words.substr(at + kFieldWith.size());
      }
    }
    if (!target) return fail(kReplace);
    // Two actions on the same target, and the order matters: clearing comes first, or the typed
    // text would be wiped. The target is copied into the first and moved into the second.
    Actions out;
    out.push_back(action::Clear{*target});
    out.push_back(action::TypeText{std::move(*target), std::string(trim(text))});
    return std::optional<Actions>(std::move(out));
  }

  FormResult remember_count(std::string_view rest) const {
    rest = trim(rest);
    // The label must come at once: a count covers the matches of a label, so neither "the" nor an
    // ordinal is read.
    if (!rest.starts_with('"')) return fail(kRememberHowMany);
    auto q = quoted_label(rest.substr(1));
    if (!q) return fail(kRememberHowMany);
    // Set by the first verb that fits. "appear as " is no prefix of "appears as ", so the order of
    // the verbs does not matter.
    std::optional<std::string_view> name;
    for (auto verb : kCountVerbs)
      if (!name) name = strip_prefix_ci(q->tail, verb);
    if (!name) return fail(kRememberHowMany);
    std::string_view capture = trim(*name);
    if (!valid_capture_name(capture)) return fail(kCaptureName);
    // The last member marks a count; `remember` passes false for the same action.
    return done(action::Capture{target_from_label(q->label), std::string(capture), true});
  }

  FormResult remember(std::string_view rest) const {
    auto [ordinal, words] = split_ordinal(trim(rest));
    if (!words.starts_with('"')) return fail(kRemember);
    auto q = quoted_label(words.substr(1));
    if (!q) return fail(kRemember);
    // The scope clause stands between the label and "as <name>", so it has to be removed before
    // the name can be found.
    auto scope = VS_TRY(split_scope(s_, q->tail));
    auto name = strip_prefix_ci(scope.rest, "as ");
    if (!name) return fail(kRemember);
    std::string_view capture = trim(*name);
    // Checked before the target is built, so a bad name is reported ahead of an error from
    // `scoped_target`.
    if (!valid_capture_name(capture)) return fail(kCaptureName);
    Target target = VS_TRY(scoped_target(s_, ordinal, q->label, scope.scope));
    return done(action::Capture{std::move(target), std::string(capture), false});
  }

  FormResult check(std::string_view rest) const { return set_checked(rest, true); }
  FormResult uncheck(std::string_view rest) const { return set_checked(rest, false); }
  FormResult set_checked(std::string_view rest, bool checked) const {
    auto target = VS_TRY(field_phrase(rest, kCheckboxRole));
    // Not an error at this point, but no later prefix fits a sentence starting with "check the" or
    // "uncheck the", so it ends with the general usage message.
    if (!target) return pass();
    return done(action::SetChecked{std::move(*target), checked});
  }

  FormResult clear(std::string_view rest) const {
    auto target = VS_TRY(field_phrase(rest, kFieldRole));
    if (!target) return fail(kClear);
    return done(action::Clear{std::move(*target)});
  }

  // No path through this reader passes, so a sentence starting with "press the " never reaches
  // `press_key`.
  FormResult press_the(std::string_view rest) const {
    auto [ordinal, words] = split_ordinal(trim(rest));
    if (words.starts_with('"')) {
      auto q = quoted_label(words.substr(1));
      if (!q) return fail(kPressThe);
      auto dialog = VS_TRY(split_dialog(s_, q->tail));
      auto scope = VS_TRY(split_scope(s_, dialog.rest));
      // "button" may be left out only when a scope clause follows the label, the same rule as in
      // `field_phrase`.
      bool fits = eq_ci(scope.rest, kButtonRole) || (scope.rest.empty() && scope.scope);
      if (!fits) return fail(kPressThe);
      Target target = VS_TRY(scoped_target(s_, ordinal, q->label, scope.scope));
      return done(action::Press{std::move(target), std::string(q->label), std::move(dialog.dialog)});
    }
    if (ordinal) return fail(kPressThe);
    // The dialog clause has to go first, because " button" is only recognised at the very end of
    // the words.
    auto dialog = VS_TRY(split_dialog(s_, words));
    auto id = strip_suffix_ci(dialog.rest, " button");
    if (!id || trim(*id).empty()) return fail(kPressThe);
    // With no visible label given, the id serves as both: "save button" presses the automation id
    // "save" and carries the label "save".
    std::string name(trim(*id));
    return done(action::Press{Target::automation_id(name), name, std::move(dialog.dialog)});
  }

  FormResult press_key(std::string_view rest) const {
    auto chord = parse_key_chord(trim(rest));
    if (!chord) return fail(kPressKey);
    return done(action::PressKey{std::move(chord->key), std::move(chord->modifiers)});
  }

  FormResult right_click(std::string_view rest) const {
    return click_form<action::ContextClick>(rest, kRightClick);
  }
  FormResult double_click(std::string_view rest) const {
    return click_form<action::DoubleClick>(rest, kDoubleClick);
  }
  FormResult hover(std::string_view rest) const {
    auto over = strip_prefix_ci(trim_start(rest), "over ");
    if (!over) return fail(kHover);
    return click_form<action::Hover>(*over, kHover);
  }
  // Builds the same action as `press_the`, so clicking a label and pressing a labelled button
  // differ only in wording.
  FormResult click(std::string_view rest) const { return click_form<action::Press>(rest, kClick); }

  FormResult drag(std::string_view rest) const {
    auto source = the_ordinal_label(rest);
    if (!source) return fail(kDrag);
    // The source's tail holds the whole destination phrase, which is then read by the same helper:
    // `the 2nd "Card" onto "Done"` gives Card with its ordinal, then Done without one.
    auto onto = strip_prefix_ci(source->tail, "onto ");
    if (!onto) return fail(kDrag);
    auto dest = the_ordinal_label(*onto);
    // Nothing may follow the second label; scope and dialog clauses are not read for a drag.
    if (!dest || !dest->tail.empty()) return fail(kDrag);
    return done(action::Drag{with_nth(source->ordinal, target_from_label(source->label)),
                             std::string(source->label),
                             with_nth(dest->ordinal, target_from_label(dest->label)),
                             std::string(dest->label)});
  }

  // The sentence forms in the order they are tried: a prefix (and an
  // alternative spelling) and the reader of the words after it.
  using Reader = FormResult (SentenceReader::*)(std::string_view) const;
  // The alternative is tried only when the prefix does not fit, and an empty one means there is
  // none. The reader gets the words after whichever matched.
  struct Form {
    std::string_view prefix;
    std::string_view alternative;
    Reader reader;
  };
  // Order is part of the grammar. "press the " must precede "press ", which also fits its
  // sentences. "click " appears twice: the offset form comes first and passes when it does not
  // apply, and the plain click comes last because it refuses whatever it cannot read.
  static constexpr Form kForms[] = {
      {"scroll ", {}, &SentenceReader::scroll},
      {"go to ", "navigate to ", &SentenceReader::go_to},
      {"reload the page", {}, &SentenceReader::reload},
      {"wait until the download completes as", {}, &SentenceReader::download},
      {"wait until page shows ", {}, &SentenceReader::wait_shows},
      {"type ", {}, &SentenceReader::type},
      {"upload ", {}, &SentenceReader::upload},
      {"click ", {}, &SentenceReader::click_at},
      {"select ", {}, &SentenceReader::select},
      {"replace the ", {}, &SentenceReader::replace},
      {"remember how many ", {}, &SentenceReader::remember_count},
      {"remember the ", {}, &SentenceReader::remember},
      {"check the ", {}, &SentenceReader::check},
      {"uncheck the ", {}, &SentenceReader::uncheck},
      {"clear the ", {}, &SentenceReader::clear},
      {"press the ", {}, &SentenceReader::press_the},
      {"press ", {}, &SentenceReader::press_key},
      {"right-click ", "right click ", &SentenceReader::right_click},
      {"double-click ", "double click ", &SentenceReader::double_click},
      {"hover ", {}, &SentenceReader::hover},
      {"drag ", {}, &SentenceReader::drag},
      {"click ", {}, &SentenceReader::click},
  };
};

RulesResult<Actions> SentenceReader::read() const {
  // Runs before any form, so no reader sees a captured value used as a label or destination:
  // `Click "${captured.id}"` stops here, while `Type ${captured.id} into the "Search" field` goes
  // on.
  if (s_.find(kWebCaptureMarker) != std::string_view::npos && !capture_ref_is_typed(s_))
    return fail(kCaptureGuard);
  for (const auto& form : kForms) {
    auto rest = strip_prefix_ci(s_, form.prefix);
    if (!rest && !form.alternative.empty()) rest = strip_prefix_ci(s_, form.alternative);
    if (!rest) continue;
    // An error from a reader leaves the loop at once; only an empty result continues it, so a form
    // that fails hides the later ones.
    auto out = VS_TRY((this->*form.reader)(*rest));
    if (out) return std::move(*out);
  }
  // Reached when no prefix fits, or when each form that did fit passed.
  return fail(kFinal);
}

}  // namespace

// Splits at the last " into the ", exactly as `type` does, so what is judged here is what will be
// typed. The two must stay in step. False also covers a text with no capture at all, which is why
// `read` looks for the marker first.
bool capture_ref_is_typed(std::string_view text) {
  auto rest = strip_prefix_ci(text, "type ");
  if (!rest) return false;
  auto at = rfind_ci(*rest, kWebIntoThe);
  // Typing a capture into the focused element names no field, so it does not qualify.
  if (!at) return false;
  std::string_view typed = rest->substr(0, *at);
  std::string_view field = rest->substr(*at + kWebIntoThe.size());
  // The marker must be in the typed part and absent from the field part; a capture in both is
  // refused.
  return typed.find(kWebCaptureMarker) != std::string_view::npos &&
         field.find(kWebCaptureMarker) == std::string_view::npos;
}

// Shared with the SAP grammar, so both report a step form they do not read in the same words.
RulesError handled_before_dispatch(const flow::FlowStep& step) {
  return unresolvable(step.intent(), kHandledBeforeDispatch);
}

namespace web {

RulesResult<Actions> resolve_plain(std::string_view text) {
  // Trimming lets the prefixes be tested at offset 0 and keeps outer spaces out of error texts.
  // Function keys are let through, because the SAP grammar calls this directly.
  return SentenceReader(trim(text)).read();
}

RulesResult<Actions> resolve(const flow::FlowStep& step) {
  if (const auto* a = step.get<flow::AssertStep>()) return assertions::resolve(a->text);
  const auto* plain = step.get<flow::PlainStep>();
  if (!plain) return err(handled_before_dispatch(step));
  auto actions = VS_TRY(resolve_plain(plain->text));
  // The keys are checked on the finished actions, since the sentence forms are shared. Only the
  // key itself is tested, so a function key is refused with modifiers too, and one such key
  // refuses the whole step.
  for (const auto& a : actions) {
    const auto* key = a.get<action::PressKey>();
    if (key && function_key(key->key))
      return err(unresolvable(trim(plain->text), fmt(kFunctionKey, {key->key})));
  }
  return actions;
}

}  // namespace web

}  // namespace vs::grammar
