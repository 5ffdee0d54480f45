/*
 * Reads the words that name one element and builds a Target from them. A caller that has the label
 * passes the words after it to split_scope, which goes through strip_scope_suffix to the private
 * find_scope and gets back a Scope and the leftover words; scoped_target then joins ordinal, label
 * and scope. The search works on views but copies what it keeps into strings, so a Scope does not
 * depend on the step text. Scope failures travel as plain messages until split_scope adds the
 * step.
 */
#include "grammar/phrases.h"

#include <algorithm>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "grammar/text.h"

namespace vs::grammar {

namespace {

constexpr std::string_view kOrdinalCell =
    "an ordinal cannot address a cell: a cell is identified by its column and row anchor, not by "
    "position";
constexpr std::string_view kOrdinalScoped =
    "an ordinal cannot address a scoped target: the target is identified by its container and "
    "anchor, not by position";
constexpr std::string_view kOrdinalFrame =
    "an ordinal cannot address an iframe: name the frame by its title, name, or id, not by "
    "position";
constexpr std::string_view kNested =
    "a scoped target cannot be nested: name ONE container (or one cell) and address the element "
    "inside it";
constexpr std::string_view kBadContainer =
    "a container must be the word `item` or a quoted \"css:<selector>\" / \"id:<id>\" - a plain "
    "quoted name does not identify a container";
constexpr std::string_view kFrameUnnamed =
    "an iframe must be named: `in the iframe \"<title>\"` or `in the iframe \"css:<selector>\"`";
constexpr std::string_view kFrameUnterminated = "unterminated iframe name";
constexpr std::string_view kAnchorUnquoted = "expected a quoted {} after 'containing'";
constexpr std::string_view kAnchorUnterminated = "unterminated {}";

// The role nouns, in the order they are tried, and the state phrases a role
// noun may precede.
constexpr std::string_view kRoleNouns[] = {"field", "button", "link", "dropdown", "checkbox"};
constexpr std::string_view kStatePhrases[] = {"is empty",    "is visible",   "is enabled",
                                              "is disabled", "is not empty", "is not visible"};

// The two openings of a row scope; both are 29 bytes long.
constexpr std::string_view kRowScopes[] = {"column of the row containing ",
                                           "column in the row containing "};
constexpr std::string_view kRowAnchor = "row anchor";
constexpr std::string_view kContainerAnchor = "container anchor";
constexpr std::string_view kContaining = " containing ";
constexpr std::string_view kIframeKeyword = "iframe ";

// The ordinal suffixes, compared exactly.
constexpr std::string_view kOrdinalSuffixes[] = {"st", "nd", "rd", "th"};

// The bare-token prefixes of model-authored actions.
enum class TokenKind { Css, Id, Text };
struct TokenPrefix {
  std::string_view prefix;
  TokenKind kind;
};
constexpr TokenPrefix kTokenPrefixes[] = {
    {"css:", TokenKind::Css}, {"id:", TokenKind::Id}, {"text:", TokenKind::Text}};

// The two label prefixes that name a selector instead of a text.
constexpr std::string_view kCssLabelPrefix = "css:";
constexpr std::string_view kIdPrefix = "id:";

// Joins the words before a scope and after it with one space.
std::string join_rest(std::string_view before, std::string_view after) {
  before = trim(before);
  after = trim(after);
  if (before.empty()) return std::string(after);
  if (after.empty()) return std::string(before);
  std::string out(before);
  out += ' ';
  out += after;
  return out;
}

// A container part that is a quoted "css:"/"id:" selector with nothing
// after its closing quote: the label, prefix kept.
std::optional<std::string_view> quoted_selector(std::string_view part) {
  if (!part.starts_with('"')) return std::nullopt;
  auto q = quoted_label(part.substr(1));
  if (!q || !q->tail.empty()) return std::nullopt;
  if (!q->label.starts_with(kCssLabelPrefix) && !q->label.starts_with(kIdPrefix)) return std::nullopt;
  return q->label;
}

// The scope reader without the nesting check: nothing, a scope with the
// remaining words, or a message.
Result<std::optional<ScopeSplit>, std::string> find_scope(std::string_view text) {
  // A row scope stands at the very start.
  for (auto opening : kRowScopes) {
    if (!starts_with_ci(text, opening)) continue;
    // Once the opening matches, a bad anchor is an error at once and the container search is not
    // tried. The opening has a fixed length, so the cut lands right on the anchor.
    auto anchors = quoted_anchors(text.substr(opening.size()), kRowAnchor);
    if (!anchors.ok()) return err(std::move(anchors).error());
    Scope s;
    s.kind = Scope::Kind::Row;
    s.anchor = std::move(anchors->anchor);
    s.also = std::move(anchors->also);
    return std::optional<ScopeSplit>(ScopeSplit{std::move(s), std::string(anchors->rest)});
  }

  auto keywords = container_keyword_positions(text);

  // The first keyword that introduces an iframe wins over every container.
  for (const auto& kw : keywords) {
    // This pass runs over the keywords before any container is tried. In `in the item containing
    // "A" in the iframe "Pay"` the frame is taken although its keyword comes second; the item
    // phrase stays in the rest, where strip_scope_suffix refuses it as nested.
    std::string_view after = trim_start(text.substr(kw.pos + kw.keyword.size()));
    if (!starts_with_ci(after, kIframeKeyword)) continue;
    std::string_view name_part = trim_start(after.substr(kIframeKeyword.size()));
    if (!name_part.starts_with('"')) return err(std::string(kFrameUnnamed));
    auto q = quoted_label(name_part.substr(1));
    if (!q) return err(std::string(kFrameUnterminated));
    if (is_blank(q->label)) return err(std::string(kFrameUnnamed));
    Scope s;
    s.kind = Scope::Kind::Frame;
    s.frame = std::string(q->label);
    return std::optional<ScopeSplit>(
        ScopeSplit{std::move(s), join_rest(text.substr(0, kw.pos), q->tail)});
  }

  // The " containing " positions of the whole text, found once; each
  // keyword's candidate takes those that lie inside it.
  const std::vector<size_t> containing = ci_positions(text, kContaining);
  for (const auto& kw : keywords) {
    std::string_view candidate = trim_start(text.substr(kw.pos + kw.keyword.size()));
    // candidate is a suffix of text, so the difference in length is its start in text; taking it
    // off a position found in text gives the index inside candidate.
    const size_t offset = text.size() - candidate.size();
    std::optional<std::string_view> pending;
    for (auto it = std::lower_bound(containing.begin(), containing.end(), offset);
         it != containing.end(); ++it) {
      const size_t at = *it - offset;
      std::string_view container_part = trim(candidate.substr(0, at));
      std::string_view anchor_part = trim_start(candidate.substr(at + kContaining.size()));
      // A " containing " that is not followed by a quote may be part of a selector, as in
      // `"css:[title='a containing b']" containing "A"`, so the search moves on to the next one
      // without recording a message.
      if (!anchor_part.starts_with('"')) continue;
      if (split_ordinal(container_part).ordinal) {
        pending = kOrdinalScoped;
        continue;
      }
      std::string container;
      if (eq_ci(container_part, "item")) {
        container = "item";
      } else if (auto sel = quoted_selector(container_part)) {
        container = std::string(*sel);
      } else {
        // The message is held back because a later " containing " may still give a good container.
        // In `"css:x containing " containing "A"` the first cut leaves an unclosed quote and sets
        // a message; the second reads the selector and returns a scope.
        pending = kBadContainer;
        continue;
      }
      auto anchors = quoted_anchors(anchor_part, kContainerAnchor);
      if (!anchors.ok()) return err(std::move(anchors).error());
      Scope s;
      s.kind = Scope::Kind::Container;
      s.container = std::move(container);
      s.anchor = std::move(anchors->anchor);
      s.also = std::move(anchors->also);
      return std::optional<ScopeSplit>(
          ScopeSplit{std::move(s), join_rest(text.substr(0, kw.pos), anchors->rest)});
    }
    // A phrase that looked like a container but did not read ends the search, so a later keyword
    // cannot hide its message. With nothing pending, as for ordinary words such as `in the list`,
    // the next keyword gets its turn.
    if (pending) return err(std::string(*pending));
  }
  return std::optional<ScopeSplit>{};
}

}  // namespace

std::optional<QuotedLabel> quoted_label(std::string_view text) {
  size_t close = text.find('"');
  // A quote at position 0 closes an empty label; it gets the same empty answer as a missing quote,
  // so callers cannot tell the two apart.
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  return QuotedLabel{text.substr(0, close), trim(text.substr(close + 1))};
}

Ordinal split_ordinal(std::string_view text) {
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return {std::nullopt, text};
  std::string_view word = text.substr(0, space);
  // A word needs at least one character before its two-letter suffix, which also keeps the size()
  // - 2 below from wrapping.
  if (word.size() < 3) return {std::nullopt, text};
  bool suffixed = std::any_of(std::begin(kOrdinalSuffixes), std::end(kOrdinalSuffixes),
                              [&](std::string_view s) { return word.ends_with(s); });
  if (!suffixed) return {std::nullopt, text};
  // The number decides, since plain words share these endings: `first` ends in `st`, but `fir` is
  // no number, so the text comes back unchanged. `2nd item` gives 2 and `item`.
  auto n = parse_u32(word.substr(0, word.size() - 2));
  if (!n || *n == 0) return {std::nullopt, text};
  return {*n, trim_start(text.substr(space + 1))};
}

Target with_nth(std::optional<uint32_t> ordinal, Target target) {
  if (!ordinal) return target;
  return Target::nth(*ordinal, std::move(target));
}

Target target_from_label(std::string_view label) {
  if (label.starts_with(kCssLabelPrefix)) {
    std::string_view sel = trim(label.substr(kCssLabelPrefix.size()));
    // A prefix with nothing but blanks after it falls through to the end and becomes a text target
    // of the whole label, prefix included; target_from_token answers nothing in that case.
    if (!sel.empty()) return Target::css(std::string(sel));
  }
  if (label.starts_with(kIdPrefix)) {
    std::string_view id = trim(label.substr(kIdPrefix.size()));
    if (!id.empty()) return Target::automation_id(std::string(id));
  }
  return Target::text(std::string(label));
}

std::optional<Target> target_from_token(std::string_view token) {
  if (token == "surface") return Target::surface();
  for (const auto& p : kTokenPrefixes) {
    if (!token.starts_with(p.prefix)) continue;
    std::string value(trim(token.substr(p.prefix.size())));
    if (value.empty()) return std::nullopt;
    switch (p.kind) {
      case TokenKind::Css: return Target::css(std::move(value));
      case TokenKind::Id: return Target::automation_id(std::move(value));
      case TokenKind::Text: return Target::text(std::move(value));
    }
  }
  return std::nullopt;
}

std::string_view strip_role_noun(std::string_view text) {
  for (auto noun : kRoleNouns) {
    // The length test comes before text[noun.size()] so that the read stays inside the view; the
    // blank after the noun keeps `buttons` from matching `button`.
    if (!starts_with_ci(text, noun) || text.size() <= noun.size() || text[noun.size()] != ' ')
      continue;
    std::string_view rest = trim_start(text.substr(noun.size() + 1));
    // The whole remainder must equal a phrase: `button is visible` gives `is visible`, while
    // `button is visible now` stays as it is.
    for (auto phrase : kStatePhrases)
      if (eq_ci(rest, phrase)) return rest;
  }
  return text;
}

std::vector<KeywordAt> container_keyword_positions(std::string_view text) {
  std::vector<KeywordAt> out;
  if (starts_with_ci(text, "in the ")) out.push_back({0, "in the "});
  if (starts_with_ci(text, "inside the ")) out.push_back({0, "inside the "});
  for (size_t p : ci_positions(text, " in the ")) out.push_back({p, " in the "});
  for (size_t p : ci_positions(text, " inside the ")) out.push_back({p, " inside the "});
  // The searches above append one keyword after the other, so the list must be put in text order
  // for find_scope, which takes the first keyword that fits.
  std::stable_sort(out.begin(), out.end(),
                   [](const KeywordAt& a, const KeywordAt& b) { return a.pos < b.pos; });
  return out;
}

Result<Anchors, std::string> quoted_anchors(std::string_view text, std::string_view what) {
  text = trim_start(text);
  if (!text.starts_with('"')) return err(fmt(kAnchorUnquoted, {what}));
  auto first = quoted_label(text.substr(1));
  if (!first) return err(fmt(kAnchorUnterminated, {what}));
  Anchors out;
  out.anchor = std::string(first->label);
  std::string_view rest = first->tail;
  while (true) {
    // rest moves on only after a whole label has been read. In `"A" and "B" and is visible` A
    // becomes the anchor, B goes into also, and `and is visible` stays in rest.
    auto after_and = strip_prefix_ci(rest, "and ");
    if (!after_and) break;
    std::string_view next = trim_start(*after_and);
    if (!next.starts_with('"')) break;
    auto q = quoted_label(next.substr(1));
    if (!q) return err(fmt(kAnchorUnterminated, {what}));
    out.also.emplace_back(q->label);
    rest = q->tail;
  }
  out.rest = rest;
  return out;
}

Result<std::optional<ScopeSplit>, std::string> strip_scope_suffix(std::string_view text) {
  auto found = find_scope(text);
  if (!found.ok() || !found->has_value()) return found;
  // A second scope in what remains, or a malformed one, is a nesting. Only
  // whether the remaining words hold a scope matters, so one more level of
  // search is enough.
  auto inner = find_scope((*found)->rest);
  // An error from the inner search counts as a second scope too: `in the iframe "Pay" in the card
  // containing "A"` leaves a container phrase that does not read, and the answer is kNested
  // instead of kBadContainer.
  if (!inner.ok() || inner->has_value()) return err(std::string(kNested));
  return found;
}

RulesResult<ScopeRead> split_scope(std::string_view step, std::string_view text) {
  auto found = strip_scope_suffix(text);
  if (!found.ok()) return err(unresolvable(step, found.error()));
  if (!found->has_value()) return ScopeRead{std::nullopt, std::string(text)};
  return ScopeRead{std::move((*found)->scope), std::move((*found)->rest)};
}

RulesResult<Target> scoped_target(std::string_view step, std::optional<uint32_t> ordinal,
                                  std::string_view label, const std::optional<Scope>& scope) {
  if (!scope) return with_nth(ordinal, target_from_label(label));
  // Ordinals are refused before any scoped target is built, so the switch below has no ordinal
  // left that it could drop silently.
  if (ordinal) {
    switch (scope->kind) {
      case Scope::Kind::Row: return err(unresolvable(step, kOrdinalCell));
      case Scope::Kind::Container: return err(unresolvable(step, kOrdinalScoped));
      case Scope::Kind::Frame: return err(unresolvable(step, kOrdinalFrame));
    }
  }
  switch (scope->kind) {
    // The label of a cell is passed as written, because it names the column; in the other two
    // kinds target_from_label gives a `css:` or `id:` prefix its meaning.
    case Scope::Kind::Row: return Target::cell(std::string(label), scope->anchor, scope->also);
    case Scope::Kind::Container:
      return Target::scoped(scope->container, scope->anchor, scope->also,
                            target_from_label(label));
    case Scope::Kind::Frame: break;
  }
  return Target::framed(scope->frame, target_from_label(label));
}

}  // namespace vs::grammar
