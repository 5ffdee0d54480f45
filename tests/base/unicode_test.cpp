/*
 * Checks the UTF-8 text helpers: lowercasing, white space, decoding and encoding, counting, and
 * two ways of escaping text for display. Inputs are often written as raw bytes, because much of
 * what is checked is how malformed sequences are treated: lossy decoding, decode_utf8, counting
 * and debug_quote read them as U+FFFD, trimming keeps them, and terminal_safe shows their bytes.
 * Several tests also hold two helpers to one answer, such as is_blank to trim and is_valid_utf8 to
 * lossy_utf8.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace vs {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Lowercase, FullMappingRootLocale) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ΣΑΣ ΟΔΟΣ", "σας οδος"},     // final sigma by context
      {"İ", "i\xCC\x87"},            // i + combining dot above
      {"I", "i"},                    // no Turkish dotless i
      {"ẞ", "ß"},
      {"Größe — OK", "größe — ok"},
      {"ȺȾ", "ⱥⱦ"},                  // grows from 2 to 3 bytes each
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  // Far longer than the table's inputs, so a result that outgrows a small buffer is covered too.
  const std::string long_text(10000, 'A');
  EXPECT_EQ(to_lower(long_text), std::string(10000, 'a'));
}

TEST(Lowercase, AsciiOnly) {
  EXPECT_EQ(ascii_lower("ÀBC-xY"), "Àbc-xy");
  // The explicit lengths keep the NUL and the byte after it; built from a bare literal, both
  // strings would end at the NUL.
  EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

TEST(WhiteSpace, Property) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    // The cast makes the code point print as a number; C++20 deletes stream output of char32_t.
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // Several of these sit right beside a white space range: 0x08 and 0x0E around 0x09 to 0x0D,
  // 0x1FFF and 0x200B around 0x2000 to 0x200A.
  for (char32_t cp : {0x08, 0x0E, 0x1F, 0x41, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x1FFF}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(WhiteSpace, TrimBlankSplit) {
  struct Case {
    std::string in, start, end, both;
  } cases[] = {
      {"  a b  ", "a b  ", "  a b", "a b"},
      {"\u00A0x\u3000", "x\u3000", "\u00A0x", "x"},
      {"\u2028\t\r\n", "", "", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"", "", "", ""},
      // Bytes that are not White_Space characters stay, even when they look
      // like the tail of one.
      {"\xA0 x", "\xA0 x", "\xA0 x", "\xA0 x"},
      {"x \xC2", "x \xC2", "x \xC2", "x \xC2"},
      {"x\xE2\x80\x80\xA0", "x\xE2\x80\x80\xA0", "x\xE2\x80\x80\xA0", "x\xE2\x80\x80\xA0"},
      {"x\xE3\xE2\x80\x80", "x\xE3\xE2\x80\x80", "x\xE3", "x\xE3"},
      {"x\xC2\x85\x80", "x\xC2\x85\x80", "x\xC2\x85\x80", "x\xC2\x85\x80"},
  };
  // Trimming the end removes whole characters only. In E3 E2 80 80 the last three bytes are U+2000
  // and go, leaving the stray E3; in E2 80 80 A0 the stray A0 comes last and shields the space
  // before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
    EXPECT_EQ(trim(c.in), c.both);
    // Blank means that trimming leaves nothing, so the empty string counts as blank.
    EXPECT_EQ(is_blank(c.in), c.both.empty());
  }
  using Words = std::vector<std::string_view>;
  // Runs of white space make no empty words. The words are views, and the literals passed in live
  // as long as the program, so comparing them afterwards is sound.
  EXPECT_EQ(split_whitespace("  a\u00A0b\tc  "), (Words{"a", "b", "c"}));
  EXPECT_EQ(split_whitespace("\u200Bx y\u3000"), (Words{"\u200Bx", "y"}));
  EXPECT_EQ(split_whitespace(" \u2028 "), Words{});
  EXPECT_EQ(split_whitespace(""), Words{});

  // Every kind of space read as a plain one: collapsed and trimmed, or one
  // for one. A zero-width space is no white space.
  EXPECT_EQ(collapse_white_space("\u00A0SQL"), "SQL");
  EXPECT_EQ(collapse_white_space(" a\u2003\u2003b\u202F\n"), "a b");
  EXPECT_EQ(collapse_white_space("\u200Bx"), "\u200Bx");
  // The ideographic space and the tab become one space each, so two stand between a and b, and the
  // ends are not trimmed.
  EXPECT_EQ(plain_spaces("\u00A0a\u3000\tb "), " a  b ");
}

TEST(Utf8, LossyDecodingAndValidation) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x41", kReplacement + "A"},        // truncated sequence: one replacement
      {"\xC0\x80", kReplacement + kReplacement},       // overlong lead bytes
      {"\xE0\x80\x80", kReplacement + kReplacement + kReplacement},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xE2\x82", kReplacement},
      {"\xE2(\xA1", kReplacement + "(" + kReplacement},
      {"a\xFF" "b\xF5", "a" + kReplacement + "b" + kReplacement},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},           // U+10FFFF
      {std::string("\0", 1), std::string("\0", 1)},
  };
  // A cut-off sequence that began well gives one replacement: F0 9F 98 before "A". A byte that
  // cannot follow its lead is judged on its own: after E0 the next byte must be at least A0, so E0
  // 80 80 gives three.
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    // Text is valid exactly when lossy decoding leaves it unchanged, so the table needs no column
    // for it.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, EncodeDecodeRoundTrip) {
  struct Case {
    char32_t cp;
    size_t bytes;
  } cases[] = {{0x00, 1},   {0x41, 1},    {0x7F, 1},    {0x80, 2},     {0x7FF, 2},     {0x800, 3},
               {0xFFFF, 3}, {0x10000, 4}, {0x1F600, 4}, {0x10FFFF, 4}, {0xD800, 3},    {0x110000, 3}};
  // The sizes change at 0x80, 0x800 and 0x10000. The surrogate 0xD800 and the too large 0x110000
  // take three bytes because U+FFFD is written in their place.
  for (const auto& c : cases) {
    std::string s;
    append_utf8(s, c.cp);
    EXPECT_EQ(s.size(), c.bytes);
    size_t pos = 0;
    char32_t back = 0;
    ASSERT_TRUE(decode_utf8(s, pos, back));
    const bool encodable = c.cp < 0xD800 || (c.cp > 0xDFFF && c.cp <= 0x10FFFF);
    EXPECT_EQ(back, encodable ? c.cp : U'\uFFFD');
    EXPECT_EQ(pos, s.size());
    // At the end of the text decode_utf8 returns false, which is how a reading loop stops.
    EXPECT_FALSE(decode_utf8(s, pos, back));
  }
  // Invalid input reads as one replacement per maximal invalid subsequence.
  const std::string bad = "\xF0\x9F\x98" "A";
  size_t pos = 0;
  char32_t cp = 0;
  ASSERT_TRUE(decode_utf8(bad, pos, cp));
  EXPECT_EQ(cp, U'\uFFFD');
  // The three bytes F0 9F 98 are consumed together, and the 'A' that broke the sequence is left
  // for the next call.
  EXPECT_EQ(pos, 3u);
  ASSERT_TRUE(decode_utf8(bad, pos, cp));
  EXPECT_EQ(cp, U'A');
}

TEST(Utf8, CountAndTruncateByCharacters) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("héllo"), 5u);
  // The literal is split because "\x80a" would be read as a single, too large escape.
  EXPECT_EQ(char_count("\xF0\x9F\x98\x80" "a"), 2u);
  // Characters here are code points, not what a reader sees as one letter: i with a combining dot
  // counts as two.
  EXPECT_EQ(char_count("i\xCC\x87"), 2u);
  EXPECT_EQ(char_count("\xF0\x9F\x98\x41"), 2u);
  // The limit counts characters, not bytes, so a cut never splits one: "hé" is two characters in
  // three bytes.
  EXPECT_EQ(truncate_chars("héllo", 2), "hé");
  EXPECT_EQ(truncate_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(truncate_chars("—x", 1), "—");
}

TEST(DebugQuote, EscapesLikeTheDebugForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b\\c\n", R"("a\"b\\c\n")"},
      {"it's", R"("it's")"},
      {std::string("\0", 1), R"("\0")"},
      {"\t\r", R"("\t\r")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u0085", R"("\u{85}")"},            // C1 control
      {"\u00A0", R"("\u{a0}")"},            // Zs other than the space
      {"\u3000", R"("\u{3000}")"},
      {"\u00AD", R"("\u{ad}")"},            // Cf
      {"\u200B", R"("\u{200b}")"},
      {"\uFEFF", R"("\u{feff}")"},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"e\u0301", R"("e\u{301}")"},         // Grapheme_Extend
      {"\uE000", R"("\u{e000}")"},          // Co
      {"\u0378", R"("\u{378}")"},           // Cn
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
      {"a b", R"("a b")"},
      {"é — ok 😀", "\"é — ok 😀\""},
      {"\xFF", "\"" + kReplacement + "\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << testing::PrintToString(c.in);
}

// What a terminal would act on is shown escaped; everything else, tab and
// line feed and other scripts included, stays as it is.
TEST(TerminalSafe, EscapesWhatATerminalWouldActOn) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain \t text\nnext line, caf\u00e9 \u65e5\u672c", "plain \t text\nnext line, caf\u00e9 \u65e5\u672c"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
      {"a\rb\x08" "c", "a\\x0db\\x08c"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\u007f"},
      {"\xc2\x9b" "31m \xc2\x85", "\\u009b31m \\u0085"},
      {"\u202eevil\u202c \u2066x\u2069 \u202a", "\\u202eevil\\u202c \\u2066x\\u2069 \\u202a"},
      // Neighbours of the bidirectional controls are text.
      {"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},
      {"bad \x9b" "31m \xff", "bad \\x9b31m \\xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vs
