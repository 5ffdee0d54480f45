// The engine's one path type: a byte string with component-wise rules.
//
// A path is kept exactly as given (bytes, not necessarily UTF-8) and taken
// apart the same way everywhere: "/" separates components, repeated "/" and
// an interior or trailing "." are no components, a leading "./" and ".." are.
// So `a//b.flow.yaml` equals `a/./b.flow.yaml` but not `./a/b.flow.yaml`,
// the final name of `a/b/` is `b`, and `spec` is no prefix of
// `specs/x.flow.yaml`. std::filesystem decomposes differently (`a/b/` has
// an empty filename there) and is not used for these questions.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

struct PathComponent {
  // In this order components sort before one another.
  enum Kind : unsigned char { Root, CurDir, ParentDir, Normal };
  Kind kind;
  std::string_view text;  // "/", ".", ".." or the name; a view into the path
};

class Path {
 public:
  Path() = default;
  Path(std::string bytes) : s_(std::move(bytes)) {}
  Path(std::string_view bytes) : s_(bytes) {}
  Path(const char* bytes) : s_(bytes) {}

  // The bytes as given.
  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  // Begins with "/".
  bool is_absolute() const { return !s_.empty() && s_[0] == '/'; }

  // The components; the views point into this path. The name, extension,
  // stem and components are views, so they are refused on a temporary path
  // (its bytes are gone at the end of the full expression): name the path
  // first.
  std::vector<PathComponent> components() const&;
  std::vector<PathComponent> components() const&& = delete;

  // The last component when it is a name: `a/b/` → `b`, `a/.` → `a`; none
  // for `/`, the empty path, `.` and a path ending in `..`.
  std::optional<std::string_view> file_name() const&;
  std::optional<std::string_view> file_name() const&& = delete;
  // The path less its last component: `login.flow.yaml` → empty,
  // `/x` → `/`, `a/b/` → `a`; none for `/` and the empty path.
  std::optional<Path> parent() const;
  // The text after the last "." of the final name, not counting a "." at
  // its start: `a.yaml` → `yaml`, `a.` → empty, `.yaml` and `a` → none.
  std::optional<std::string_view> extension() const&;
  std::optional<std::string_view> extension() const&& = delete;
  // The final name less ".extension": `a.b.c` → `a.b`, `.yaml` → `.yaml`.
  std::optional<std::string_view> file_stem() const&;
  std::optional<std::string_view> file_stem() const&& = delete;

  // Whether every component of `base` begins this path, in order.
  bool starts_with(const Path& base) const;
  // The components after `base` as a path (empty when the paths are equal),
  // or none when `base` is not a prefix.
  std::optional<Path> strip_prefix(const Path& base) const;

  // `rhs` appended with a "/" between them when needed; an absolute `rhs`
  // replaces the base.
  Path join(const Path& rhs) const;
  void push(const Path& rhs);
  // Drops the last component; false when there is no parent.
  bool pop();
  // The final name replaced by `name` (appended when there is none).
  Path with_file_name(std::string_view name) const;

  // The path as text for messages and JSON: invalid UTF-8 replaced by
  // U+FFFD.
  std::string display() const;

  // Component-wise: `/a/b` < `/a-b`, `a//b` == `a/./b`.
  friend bool operator==(const Path& a, const Path& b);
  friend std::strong_ordering operator<=>(const Path& a, const Path& b);

 private:
  std::string s_;
};

}  // namespace vs

// Agrees with the component-wise equality: `a//b` and `a/./b` hash alike.
template <>
struct std::hash<vs::Path> {
  size_t operator()(const vs::Path& p) const noexcept;
};
