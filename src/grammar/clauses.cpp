/*
 * Reads parts of a step sentence by plain prefix and delimiter searches over string views, with
 * fixed tables for the accepted words and fixed messages for the refusals. The key reader splits
 * at plus signs and falls back on function_key for the last piece. Of the two scroll readers, the
 * offset one answers nothing for top and bottom, so that the edge one can claim them. split_dialog
 * finds where a dialog clause begins and leaves the words after accepting or dismissing to
 * parse_dialog_message.
 */
#include "grammar/clauses.h"

#include "base/number.h"
#include "base/unicode.h"
#include "grammar/phrases.h"
#include "grammar/text.h"

namespace vs::grammar {

namespace {

// An empty text gets this message too, because the loop in quoted_list then collects no options.
constexpr std::string_view kListTooShort =
    "a quoted list needs at least two options; to select one, write it unquoted - 'Select Admin "
    "from the \"Role\" field'";
constexpr std::string_view kListUnquoted =
    "every option in a list must be quoted, because option text can itself contain a comma or the "
    "word 'and'";
constexpr std::string_view kOptionUnterminated = "an option is missing its closing quote";
constexpr std::string_view kOptionEmpty = "an option name may not be empty";
constexpr std::string_view kScrollWholePixels =
    "a scroll offset is a whole number of pixels from the top, e.g. 'to 147px'";
constexpr std::string_view kScrollNeedsUnit =
    "a scroll offset needs its unit: write 'to 147px', not 'to 147'";
constexpr std::string_view kDialogSuffix =
    "expected a dialog suffix: 'accepting [the \"<message>\"] dialog', 'dismissing [the "
    "\"<message>\"] dialog', or 'answering the prompt with \"<text>\"'";
constexpr std::string_view kDialogMessage =
    "expected 'the \"<message>\" dialog' or 'the dialog' after accepting/dismissing";

// The named keys in canonical form; a key piece is compared with them
// without regard to ASCII case.
constexpr std::string_view kNamedKeys[] = {"Enter",     "Escape",    "Tab",        "Backspace",
                                           "Delete",    "Space",     "ArrowUp",    "ArrowDown",
                                           "ArrowLeft", "ArrowRight", "Home",      "End",
                                           "PageUp",    "PageDown"};
// Named keys are shorter than this many bytes.
constexpr size_t kNamedKeyLimit = 16;

struct ModifierWord {
  std::string_view word;
  trace::KeyModifier modifier;
};
// parse_key_chord lowercases the written word before comparing it exactly, so every entry must be
// lowercase; an entry with a capital would never match.
constexpr ModifierWord kModifierWords[] = {
    {"ctrl", trace::KeyModifier::Ctrl},          {"control", trace::KeyModifier::Ctrl},
    {"alt", trace::KeyModifier::Alt},            {"option", trace::KeyModifier::Alt},
    {"shift", trace::KeyModifier::Shift},        {"win", trace::KeyModifier::Win},
    {"meta", trace::KeyModifier::Win},           {"cmd", trace::KeyModifier::Win},
    {"command", trace::KeyModifier::Win},        {"mod", trace::KeyModifier::Mod},
    {"ctrlormeta", trace::KeyModifier::Mod},     {"controlormeta", trace::KeyModifier::Mod},
};

// Bounds function_key from above: "F12" is a key, "F13" is not.
constexpr uint8_t kLastFunctionKey = 12;

// The scroll destinations that are edges, left to parse_scroll_edge.
constexpr std::string_view kEdgeDestinations[] = {"top", "the top", "bottom", "the bottom"};

// The words that open a dialog clause.
enum class DialogWord { Accepting, Dismissing, Answering };
struct DialogOpening {
  std::string_view word;
  DialogWord kind;
};
// Needs one row for each DialogWord: dialog_opening finds the kind by its word, and opening_length
// goes back from the kind to the number of bytes to cut off.
constexpr DialogOpening kDialogOpenings[] = {{"accepting", DialogWord::Accepting},
                                             {"dismissing", DialogWord::Dismissing},
                                             {"answering", DialogWord::Answering}};

// Whether the text starts with the word followed by White_Space or the end.
bool starts_with_word_ci(std::string_view text, std::string_view word) {
  if (!starts_with_ci(text, word)) return false;
  // A bare "accepting" counts as an opening, so split_dialog reports the incomplete clause instead
  // of treating it as ordinary sentence text.
  if (text.size() == word.size()) return true;
  size_t pos = word.size();
  char32_t cp = 0;
  // The next character must be White_Space, or a longer word such as "acceptingly" would open a
  // clause.
  return decode_utf8(text, pos, cp) && is_white_space(cp);
}

std::optional<DialogWord> dialog_opening(std::string_view clause) {
  for (const auto& o : kDialogOpenings)
    if (starts_with_word_ci(clause, o.word)) return o.kind;
  return std::nullopt;
}

size_t opening_length(DialogWord w) {
  for (const auto& o : kDialogOpenings)
    if (o.kind == w) return o.word.size();
  // Reached only if a DialogWord has no row in kDialogOpenings.
  return 0;
}

// Skips White_Space at the front.
std::string_view skip_ws(std::string_view s) { return trim_start(s); }

}  // namespace

std::optional<KeyChord> parse_key_chord(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Cuts the text at each plus sign; the piece after the last one ends the loop. start is at most
  // text.size(), which substr accepts, so "ctrl+" yields an empty last piece and not an exception.
  while (true) {
    size_t plus = text.find('+', start);
    std::string_view piece = trim(text.substr(start, plus == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : plus - start));
    // One empty piece refuses the whole chord. This covers an empty text and also "ctrl++", so the
    // plus key itself cannot be named by its sign.
    if (piece.empty()) return std::nullopt;
    pieces.push_back(piece);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  KeyChord chord;
  // Stops before the last piece, which is the key. Writing i + 1 < size avoids the unsigned
  // wraparound that size - 1 would risk on an empty list.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string word = ascii_lower(pieces[i]);
    const ModifierWord* found = nullptr;
    for (const auto& m : kModifierWords)
      if (m.word == word) found = &m;
    if (!found) return std::nullopt;
    chord.modifiers.push_back(found->modifier);
  }
  std::string_view key = pieces.back();
  // The longest name now listed, "ArrowRight", has 10 bytes. A name of 16 bytes or more would need
  // a higher kNamedKeyLimit to be found.
  if (key.size() < kNamedKeyLimit) {
    for (auto named : kNamedKeys) {
      if (eq_ci(key, named)) {
        // Stores the table's spelling and not the written one, so "ENTER" becomes "Enter".
        chord.key = std::string(named);
        return chord;
      }
    }
  }
  // Tried before the single character rule. In "ctrl+F" no number follows the letter, so
  // function_key answers nothing and the key becomes "f" below.
  if (auto f = function_key(key)) {
    chord.key = *f;
    return chord;
  }
  // Counts characters and not bytes, so a letter that takes several UTF-8 bytes still qualifies.
  if (!chord.modifiers.empty() && char_count(key) == 1) {
    chord.key = to_lower(key);
    return chord;
  }
  return std::nullopt;
}

std::optional<std::string> function_key(std::string_view key) {
  // The empty check must come first, since key[0] is read right after it.
  if (key.empty() || (key[0] != 'F' && key[0] != 'f')) return std::nullopt;
  auto n = parse_u8(key.substr(1));
  if (!n || *n < 1 || *n > kLastFunctionKey) return std::nullopt;
  // Prints the parsed number instead of copying the text, which is what drops leading zeros.
  return "F" + std::to_string(*n);
}

RulesResult<std::vector<std::string>> quoted_list(std::string_view step, std::string_view text) {
  text = trim(text);
  std::vector<std::string> options;
  // Each pass takes one quoted option and the separators after it. For "Red", "Blue" the first
  // closing quote is at index 4, so 3 bytes from index 1 give Red; the comma and space are then
  // dropped and the next pass starts at the quote before Blue.
  while (!text.empty()) {
    if (!text.starts_with('"')) return err(unresolvable(step, kListUnquoted));
    // The next quote always ends the option; there is no escape, so an option cannot contain a
    // double quote.
    size_t close = text.find('"', 1);
    if (close == std::string_view::npos) return err(unresolvable(step, kOptionUnterminated));
    if (close == 1) return err(unresolvable(step, kOptionEmpty));
    options.emplace_back(text.substr(1, close - 1));
    text = skip_ws(text.substr(close + 1));
    while (text.starts_with(',')) text.remove_prefix(1);
    text = skip_ws(text);
    while (text.starts_with("and")) text.remove_prefix(3);
    text = skip_ws(text);
  }
  // Counted only after the whole list is read, so a missing or unclosed quote is reported ahead of
  // the length.
  if (options.size() < 2) return err(unresolvable(step, kListTooShort));
  return options;
}

std::optional<ScrollTo> parse_scroll_edge(std::string_view text) {
  auto rest = strip_prefix_ci(trim(text), "to ");
  if (!rest) return std::nullopt;
  std::string_view edge = skip_ws(*rest);
  if (auto after_the = strip_prefix_ci(edge, "the ")) edge = skip_ws(*after_the);
  edge = trim_end(edge);
  if (eq_ci(edge, "top")) return ScrollTo::of(ScrollTo::Kind::Top);
  if (eq_ci(edge, "bottom")) return ScrollTo::of(ScrollTo::Kind::Bottom);
  return std::nullopt;
}

RulesResult<std::optional<uint32_t>> parse_scroll_offset(std::string_view step,
                                                         std::string_view text) {
  text = trim(text);
  std::string_view dest;
  // Takes the last " to ", so a target that contains the word keeps it: in "Go to list" to 147px
  // the destination is 147px. The 4 skips the word and both its spaces.
  if (auto at = rfind_ci(text, " to "))
    dest = text.substr(*at + 4);
  else if (auto after = strip_prefix_ci(text, "to "))
    dest = *after;
  else
    return std::optional<uint32_t>{};
  dest = trim(dest);
  for (auto edge : kEdgeDestinations)
    if (eq_ci(dest, edge)) return std::optional<uint32_t>{};
  // The unit must be lowercase, but space before it is allowed: "147 px" is cut to "147 ", trimmed
  // and read as 147.
  if (dest.ends_with("px")) {
    auto px = parse_u32(trim(dest.substr(0, dest.size() - 2)));
    if (!px) return err(unresolvable(step, kScrollWholePixels));
    return std::optional<uint32_t>(*px);
  }
  return err(unresolvable(step, kScrollNeedsUnit));
}

RulesResult<DialogSplit> split_dialog(std::string_view step, std::string_view text) {
  size_t comma = text.find(',');
  std::optional<DialogWord> word;
  // Tries each comma until one is followed by an opening word. In Click "Save, all", accepting the
  // dialog the first comma leads to all and is passed over. Commas inside the dialog's message
  // come after the match and are never tried.
  while (comma != std::string_view::npos) {
    word = dialog_opening(skip_ws(text.substr(comma + 1)));
    if (word) break;
    comma = text.find(',', comma + 1);
  }
  // Without a clause the text goes back exactly as received, not trimmed.
  if (!word) return DialogSplit{std::nullopt, text};

  // comma still points at the one that opened the clause, so it divides the sentence in two.
  std::string_view clause = trim(text.substr(comma + 1));
  std::string_view rest = trim(text.substr(0, comma));
  std::string_view after_word = clause.substr(opening_length(*word));
  trace::Dialog dialog;
  dialog.match = "contains";
  switch (*word) {
    case DialogWord::Accepting:
    case DialogWord::Dismissing: {
      dialog.disposition = *word == DialogWord::Accepting ? trace::DialogDisposition::Accept
                                                          : trace::DialogDisposition::Dismiss;
      dialog.message = VS_TRY(parse_dialog_message(step, after_word));
      break;
    }
    // Answering a prompt is recorded as accepting it with a reply; the message stays unset.
    case DialogWord::Answering: {
      auto with = strip_prefix_ci(skip_ws(after_word), "the prompt with ");
      if (!with) return err(unresolvable(step, kDialogSuffix));
      std::string_view quoted = skip_ws(*with);
      if (!quoted.starts_with('"')) return err(unresolvable(step, kDialogSuffix));
      size_t close = quoted.find('"', 1);
      // Refuses a missing closing quote, an empty reply, and anything but blank text after the
      // closing quote.
      if (close == std::string_view::npos || close == 1 || !is_blank(quoted.substr(close + 1)))
        return err(unresolvable(step, kDialogSuffix));
      dialog.disposition = trace::DialogDisposition::Accept;
      dialog.reply = std::string(quoted.substr(1, close - 1));
      break;
    }
  }
  return DialogSplit{std::move(dialog), rest};
}

RulesResult<std::optional<std::string>> parse_dialog_message(std::string_view step,
                                                             std::string_view text) {
  auto rest = strip_prefix_ci(skip_ws(text), "the ");
  if (!rest) return err(unresolvable(step, kDialogMessage));
  std::string_view words = trim(*rest);
  // Success with an empty optional: the clause is valid but names no message, which differs from
  // the error at the end.
  if (eq_ci(words, "dialog")) return std::optional<std::string>{};
  if (words.starts_with('"')) {
    // Drops the opening quote before the call. For the "Delete it?" dialog the label is Delete it?
    // and the tail must be the word dialog.
    auto q = quoted_label(words.substr(1));
    if (q && eq_ci(q->tail, "dialog")) return std::optional<std::string>(std::string(q->label));
  }
  return err(unresolvable(step, kDialogMessage));
}

}  // namespace vs::grammar
