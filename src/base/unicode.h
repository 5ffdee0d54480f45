// UTF-8 and Unicode text rules: validation, lossy decoding, lowercase,
// White_Space trimming, character counts and debug quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

bool is_valid_utf8(std::string_view text);

// The text as a terminal shows it without acting on it: what would move
// the cursor, recolour, hide, retitle or reorder the output is written
// escaped. C0 controls other than tab and line feed as \xNN ("\x1b"),
// DEL, C1 controls (U+0080-U+009F) and the bidirectional embeddings,
// overrides and isolates (U+202A-U+202E, U+2066-U+2069) as \uNNNN
// ("\u202e"), each byte of invalid UTF-8 as \xNN. Everything else stays,
// and a text without such characters comes back unchanged. The escapes
// that can meet a JSON document (those of DEL, C1 and the bidirectional
// characters; JSON writes the C0 ones escaped already) are JSON escapes of
// the same character, so a JSON document stays valid and means the same.
std::string terminal_safe(std::string_view text);

// Replaces each maximal invalid subsequence with one U+FFFD (F0 9F 98 41 →
// U+FFFD "A"; C0 80 → two U+FFFD). Valid text comes back unchanged.
std::string lossy_utf8(std::string_view text);

// Reads the code point at `pos` and moves `pos` past it; false at the end of
// `text`. A maximal invalid subsequence reads as one U+FFFD.
bool decode_utf8(std::string_view text, size_t& pos, char32_t& cp);

// Appends `cp` as UTF-8; a surrogate or a value above U+10FFFF appends
// U+FFFD instead.
void append_utf8(std::string& out, char32_t cp);

// Full Unicode lowercase with the root locale's rules, whatever the process
// locale ("ΣΑΣ ΟΔΟΣ" → "σας οδος", "İ" → "i̇").
std::string to_lower(std::string_view text);

// Lowercases A-Z only; every other byte stays.
std::string ascii_lower(std::string_view text);

// Equal but for the letter case of A-Z (header names, keywords).
bool ascii_iequal(std::string_view a, std::string_view b);

// The Unicode White_Space property (includes U+00A0; not U+200B or U+FEFF).
bool is_white_space(char32_t cp);

// Whether the text holds a letter or a digit of any script (Unicode's
// alphabetic and decimal digit characters): a caption such as "," or "←"
// holds none.
bool has_letter_or_digit(std::string_view text);

// Trimming and splitting by White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_blank(std::string_view text);
std::vector<std::string_view> split_whitespace(std::string_view text);
// The text with every White_Space character (the no-break space and the
// other Unicode spaces included) read as a plain space: runs of them become
// one space, and none is left at either end ("\u00a0Save\u2003 all" →
// "Save all").
std::string collapse_white_space(std::string_view text);
// The text with every White_Space character replaced by a plain space, one
// for one; nothing is collapsed or trimmed.
std::string plain_spaces(std::string_view text);

// Number of Unicode scalar values (an invalid subsequence counts as one).
size_t char_count(std::string_view text);

// The first `n` characters of `text`, cut at a character boundary.
std::string truncate_chars(std::string_view text, size_t n);

// The quoted debug form of a text: "…" with \\, \", \0, \t, \n, \r escaped
// and every other unprintable character (controls, separators other than
// the space, format, private-use, unassigned and combining characters)
// written as \u{hex}. Invalid UTF-8 is shown as U+FFFD.
std::string debug_quote(std::string_view text);

}  // namespace vs
