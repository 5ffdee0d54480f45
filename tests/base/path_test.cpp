/*
 * Checks of Path's operations on the text of a path: splitting it into components, taking names,
 * parents, extensions and prefixes, comparing, joining and displaying. The paths are plain
 * strings, and no case creates or opens a file. Optional results pass through opt(), which makes
 * them comparable strings while keeping an absent result (nullopt) apart from a present but empty
 * one.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vs {
namespace {

using Opt = std::optional<std::string>;

// Copies the characters, so the result does not depend on the storage the view points into.
Opt opt(std::optional<std::string_view> v) { return v ? Opt(std::string(*v)) : std::nullopt; }
Opt opt(std::optional<Path> v) { return v ? Opt(v->str()) : std::nullopt; }

// A lone name has a present, empty parent, while "/" and "" have none. ".." is not resolved:
// "a/.." has no file name, and its parent is "a".
TEST(Path, FinalNameAndParent) {
  struct Case {
    const char* path;
    Opt name;
    Opt parent;
  } cases[] = {
      {"specs/login.flow.yaml", "login.flow.yaml", "specs"},
      {"login.flow.yaml", "login.flow.yaml", ""},
      {"a/b/", "b", "a"},
      {"a//b//", "b", "a"},
      {"a/.", "a", ""},
      {"a/./b", "b", "a"},
      {"./a", "a", "."},
      {"/x", "x", "/"},
      {"//x", "x", "/"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {".", std::nullopt, ""},
      {"..", std::nullopt, ""},
      {"a/..", std::nullopt, "a"},
      {"../a", "a", ".."},
      {"/a/b/c", "c", "/a/b"},
  };
  for (const auto& c : cases) {
    const Path p(c.path);
    EXPECT_EQ(opt(p.file_name()), c.name) << c.path;
    EXPECT_EQ(opt(p.parent()), c.parent) << c.path;
  }
}

TEST(Path, Components) {
  auto texts = [](const char* s) {
    const Path p(s);
    std::vector<std::string> out;
    for (const auto& c : p.components()) {
      // The kind is appended as its number: in the rows below 0 goes with the root, 1 with a
      // leading ".", 2 with ".." and 3 with a name.
      out.push_back(std::string(c.text) + "#" + std::to_string(c.kind));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts("a//b/./c/"), (V{"a#3", "b#3", "c#3"}));
  EXPECT_EQ(texts("./a/../b"), (V{".#1", "a#3", "..#2", "b#3"}));
  EXPECT_EQ(texts("/a"), (V{"/#0", "a#3"}));
  EXPECT_EQ(texts(".hidden/x"), (V{".hidden#3", "x#3"}));
  EXPECT_EQ(texts(""), V{});
}

// The last dot splits the name, unless it is the name's first character: ".yaml" is all stem,
// ".a.b" gives "b". "a." has an extension, the empty one.
TEST(Path, ExtensionAndStem) {
  struct Case {
    const char* path;
    Opt ext;
    Opt stem;
  } cases[] = {
      {"a/trace.jsonl", "jsonl", "trace"},
      {"login.flow.yaml", "yaml", "login.flow"},
      {"x.JSONL", "JSONL", "x"},
      {".yaml", std::nullopt, ".yaml"},
      {".a.b", "b", ".a"},
      {"a.", "", "a"},
      {"notes", std::nullopt, "notes"},
      {"dir.d/", "d", "dir"},
      {"/", std::nullopt, std::nullopt},
      {"a/..", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Path p(c.path);
    EXPECT_EQ(opt(p.extension()), c.ext) << c.path;
    EXPECT_EQ(opt(p.file_stem()), c.stem) << c.path;
  }
}

TEST(Path, PrefixByWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    Opt rest;
  } cases[] = {
      {"specs/x.flow.yaml", "spec", std::nullopt},
      {"specs/x.flow.yaml", "specs", "x.flow.yaml"},
      {"specs//sub/./x.yaml", "specs/", "sub/./x.yaml"},
      {"specs/x.yaml", "specs/x.yaml", ""},
      {"login.flow.yaml", ".", std::nullopt},
      {"./login.flow.yaml", ".", "login.flow.yaml"},
      {"a/b/", "", "a/b"},
      {"/a/b", "/", "a/b"},
      {"a/b", "/a", std::nullopt},
  };
  for (const auto& c : cases) {
    const Path p(c.path);
    EXPECT_EQ(opt(p.strip_prefix(Path(c.base))), c.rest) << c.path << " / " << c.base;
    // Must agree with strip_prefix even when nothing is left: a path starts with itself, and its
    // rest is "", not nullopt.
    EXPECT_EQ(p.starts_with(Path(c.base)), c.rest.has_value()) << c.path << " / " << c.base;
  }
}

TEST(Path, EqualityAndOrderAreComponentWise) {
  EXPECT_EQ(Path("a//b.flow.yaml"), Path("a/./b.flow.yaml"));
  EXPECT_EQ(Path("a/b/"), Path("a/b"));
  EXPECT_NE(Path("a//b.flow.yaml"), Path("./a/b.flow.yaml"));
  EXPECT_NE(Path("/a"), Path("a"));
  // Plain string order would say the opposite, as '-' (0x2D) sorts before '/' (0x2F). By
  // components, "a" comes before "a-b".
  EXPECT_LT(Path("/a/b"), Path("/a-b"));
  EXPECT_LT(Path("a"), Path("a/b"));
  EXPECT_LT(Path("/z"), Path("./a"));   // root before "." before ".." before names
  EXPECT_LT(Path("./z"), Path("../a"));
  EXPECT_LT(Path("../z"), Path("a"));
  // Bytes compare unsigned: a name with non-ASCII sorts after ASCII.
  EXPECT_LT(Path("z"), Path("\xc3\xa9"));

  // The first three spellings are equal and must hash alike to merge; the leading "." keeps the
  // fourth apart.
  const std::unordered_set<Path> set{Path("a//b/"), Path("a/./b"), Path("a/b"), Path("./a/b")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Path, JoinAndFileNameReplacement) {
  EXPECT_EQ(Path("a").join("b").str(), "a/b");
  EXPECT_EQ(Path("a/").join("b").str(), "a/b");
  EXPECT_EQ(Path("").join("b").str(), "b");
  EXPECT_EQ(Path("a").join("/etc/x").str(), "/etc/x");
  EXPECT_EQ(Path("/").join("b").str(), "/b");

  // The last component is replaced only when it is a name. "/" and "a/.." end in none, so "x" is
  // added after them.
  EXPECT_EQ(Path("specs/login.flow.yaml").with_file_name("x").str(), "specs/x");
  EXPECT_EQ(Path("login.flow.yaml").with_file_name("x").str(), "x");
  EXPECT_EQ(Path("a/b/").with_file_name("x").str(), "a/x");
  EXPECT_EQ(Path("/").with_file_name("x").str(), "/x");
  EXPECT_EQ(Path("a/..").with_file_name("x").str(), "a/../x");
  EXPECT_EQ(Path("").with_file_name("x").str(), "x");

  // pop() shortens the path while it has a parent, the empty one included; on "" it returns false.
  Path p("a/b");
  EXPECT_TRUE(p.pop());
  EXPECT_EQ(p.str(), "a");
  EXPECT_TRUE(p.pop());
  EXPECT_EQ(p.str(), "");
  EXPECT_FALSE(p.pop());
}

TEST(Path, DisplayReplacesInvalidUtf8) {
  // A hex escape takes in all hex digits after it; here 'm' and '.' end the escapes.
  const Path p(std::string("dir/na\xffme\xc3\xa9.yaml"));
  EXPECT_EQ(p.display(), "dir/na\xef\xbf\xbdme\xc3\xa9.yaml");
  EXPECT_EQ(opt(p.file_name()), std::string("na\xffme\xc3\xa9.yaml"));  // bytes kept
}

}  // namespace
}  // namespace vs
