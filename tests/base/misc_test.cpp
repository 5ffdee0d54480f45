/*
 * Checks small helpers that do not depend on each other: a box owning a value, system error texts,
 * random identifiers, hashes, template filling and joining. Each test stands alone and mostly
 * compares with fixed texts. Identifiers are random, so for them only shape and distinctness are
 * checked.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/box.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/uuid.h"

namespace vs {
namespace {

// Copies of a box own values of their own: changing one leaves the other.
TEST(Box, CopiesAreDeepAndCompareByValue) {
  Box<std::string> a(std::string("first"));
  Box<std::string> b = a;
  // get() compares addresses and == the values, so the two checks together show a separate but
  // equal copy.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a == b);
  *b = "second";
  EXPECT_EQ(*a, "first");
  EXPECT_FALSE(a == b);
  a = b;
  EXPECT_EQ(*a, "second");
  EXPECT_NE(a.get(), b.get());
  Box<std::string> c = std::move(a);
  EXPECT_EQ(*c, "second");
  // A default box holds a default value, here an empty string, and not a null pointer.
  EXPECT_EQ(Box<std::string>()->size(), 0u);
}

TEST(OsError, TextAndNumber) {
  struct Case {
    int errnum;
    const char* text;
  } cases[] = {
      {2, "No such file or directory (os error 2)"},
      {13, "Permission denied (os error 13)"},
      {17, "File exists (os error 17)"},
      {21, "Is a directory (os error 21)"},
      {98, "Address already in use (os error 98)"},
      {111, "Connection refused (os error 111)"},
      {9999, "Unknown error 9999 (os error 9999)"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_error_text(c.errnum), c.text);
}

TEST(Uuid, ShapeAndVersionBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    // Index 14 holds the version, index 19 the variant, whose top two bits are 10: that leaves 8,
    // 9, a and b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  // A set drops duplicates, so 200 means all differ.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Hash, KnownValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
  // Bytes above 0x7F are hashed unsigned.
  EXPECT_EQ(fnv1a64("\xFF"), (0xcbf29ce484222325ULL ^ 0xFF) * 0x100000001b3ULL);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Fed in pieces, the same digest.
  Sha256 h;
  h.update("a");
  // An empty piece must leave the state as it is.
  h.update("");
  h.update("bc");
  EXPECT_EQ(hex_bytes(h.finish()), sha256_hex("abc"));
}

TEST(Fmt, Placeholders) {
  // A numbered placeholder does not move the counter of the plain ones: in "{} {1} {}" the last
  // takes argument 1, "b". Placeholders without an argument stay as written, doubled braces give
  // one, and inserted text is not searched again.
  struct Case {
    const char* tmpl;
    std::initializer_list<std::string_view> args;
    const char* out;
  } cases[] = {
      {"{} {1} {}", {"a", "b"}, "a b b"},
      {"{0}{0}{1}", {"x", "y"}, "xxy"},
      {"cannot read trace {}: {}", {"t.jsonl", "No such file"}, "cannot read trace t.jsonl: No such file"},
      {"`{}` is not a port in 1..=65535", {"x"}, "`x` is not a port in 1..=65535"},
      {"{{}} {{{}}}", {"v"}, "{} {v}"},
      {"{} {}", {"a"}, "a {}"},
      {"{5}", {"a"}, "{5}"},
      {"{99999999999999999999999}", {"a"}, "{99999999999999999999999}"},
      {"{:04}", {"a"}, "{:04}"},
      {"a}b{", {}, "a}b{"},
      {"{x} {}", {"a"}, "{x} a"},
      {"{}", {"{}"}, "{}"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.tmpl, c.args), c.out) << c.tmpl;
}

TEST(Join, SeparatorBetweenEachTwo) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  // Empty items count too, so two of them still get a separator.
  EXPECT_EQ(join({"", ""}, "|"), "|");
}

}  // namespace
}  // namespace vs
