/*
 * Takes a path string apart into components and answers name, prefix and ordering questions from
 * them. Each query splits the string afresh through spans(), which yields kinds and byte ranges;
 * nothing is cached, so push and pop need only edit the string. Results are cut from the original
 * bytes, so inner spelling such as "a//b" survives. The hash uses the same split as the
 * comparison, which keeps the two in agreement. The file system is not consulted and ".." is kept,
 * not resolved.
 */
#include "base/path.h"

#include <algorithm>

#include "base/unicode.h"

namespace vs {
namespace {

struct Span {
  PathComponent::Kind kind;
  size_t begin, end;  // byte range of the component in the path
};

// Splits the path: an optional root or leading ".", then the names between
// separators; empty parts and "." in the body are no components.
std::vector<Span> spans(std::string_view s) {
  std::vector<Span> out;
  const size_t n = s.size();
  size_t i = 0;
  if (n > 0 && s[0] == '/') {
    // The root is the first byte only; in "//a" the second slash just makes an empty part, which
    // the loop drops.
    out.push_back({PathComponent::Root, 0, 1});
    i = 1;
  } else if (n > 0 && s[0] == '.' && (n == 1 || s[1] == '/')) {
    // Requiring the end or a '/' after the dot leaves ".yaml" and ".." to the loop, as a name and
    // a parent component.
    out.push_back({PathComponent::CurDir, 0, 1});
    i = 1;
  }
  while (i < n) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = n;
    const std::string_view part = s.substr(i, j - i);
    if (part == "..") {
      out.push_back({PathComponent::ParentDir, i, j});
    } else if (!part.empty() && part != ".") {
      out.push_back({PathComponent::Normal, i, j});
    }
    // Steps over the separator. After the last part j is n, so i becomes n + 1 and the loop ends.
    i = j + 1;
  }
  return out;
}

bool same(std::string_view a, const Span& x, std::string_view b, const Span& y) {
  if (x.kind != y.kind) return false;
  // The other kinds have one fixed text each, so equal kinds suffice.
  if (x.kind != PathComponent::Normal) return true;
  return a.substr(x.begin, x.end - x.begin) == b.substr(y.begin, y.end - y.begin);
}

// How many leading components of `path` match all of `base`, or npos.
size_t match_prefix(std::string_view path, const std::vector<Span>& ps, std::string_view base,
                    const std::vector<Span>& bs) {
  if (bs.size() > ps.size()) return std::string_view::npos;
  for (size_t k = 0; k < bs.size(); ++k) {
    if (!same(path, ps[k], base, bs[k])) return std::string_view::npos;
  }
  // An empty base matches with 0, so callers must compare with npos and not test for zero.
  return bs.size();
}

// Splits a final name at its last "." (a "." at the start does not count):
// the part before and, when there is a dot, the part after.
std::pair<std::string_view, std::optional<std::string_view>> split_at_dot(std::string_view name) {
  const size_t dot = name.rfind('.');
  // For ".a.b" the last dot is at 2 and splits off "b"; for ".yaml" it is at 0 and the whole name
  // is the stem.
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::vector<PathComponent> Path::components() const& {
  std::vector<PathComponent> out;
  for (const Span& sp : spans(s_)) {
    // The views point into s_, so they outlast the temporary spans but not a change to the path.
    out.push_back({sp.kind, std::string_view(s_).substr(sp.begin, sp.end - sp.begin)});
  }
  return out;
}

std::optional<std::string_view> Path::file_name() const& {
  const auto sp = spans(s_);
  if (sp.empty() || sp.back().kind != PathComponent::Normal) return std::nullopt;
  return std::string_view(s_).substr(sp.back().begin, sp.back().end - sp.back().begin);
}

std::optional<Path> Path::parent() const {
  const auto sp = spans(s_);
  if (sp.empty() || sp.back().kind == PathComponent::Root) return std::nullopt;
  // Cutting at the end of the previous component also drops the separators after it: "a//b" gives
  // "a", and "/x" keeps its root. A single component leaves the empty path.
  const size_t end = sp.size() >= 2 ? sp[sp.size() - 2].end : 0;
  return Path(s_.substr(0, end));
}

std::optional<std::string_view> Path::extension() const& {
  const auto name = file_name();
  if (!name) return std::nullopt;
  return split_at_dot(*name).second;
}

std::optional<std::string_view> Path::file_stem() const& {
  const auto name = file_name();
  if (!name) return std::nullopt;
  return split_at_dot(*name).first;
}

bool Path::starts_with(const Path& base) const {
  return match_prefix(s_, spans(s_), base.s_, spans(base.s_)) != std::string_view::npos;
}

std::optional<Path> Path::strip_prefix(const Path& base) const {
  const auto ps = spans(s_);
  const size_t k = match_prefix(s_, ps, base.s_, spans(base.s_));
  if (k == std::string_view::npos) return std::nullopt;
  // Nothing is left after the base. Returning here also keeps ps[k] and ps.back() below within
  // bounds.
  if (k == ps.size()) return Path();
  const size_t begin = k == 0 ? 0 : ps[k].begin;
  // Ending at the last component drops trailing separators: "a/b//c/" without "a" gives "b//c".
  return Path(s_.substr(begin, ps.back().end - begin));
}

void Path::push(const Path& rhs) {
  if (rhs.is_absolute()) {
    s_.clear();
  } else if (!s_.empty() && s_.back() != '/') {
    // An empty base gets no separator, since that would turn a relative `rhs` into an absolute
    // path.
    s_ += '/';
  }
  s_ += rhs.s_;
}

Path Path::join(const Path& rhs) const {
  Path out = *this;
  out.push(rhs);
  return out;
}

bool Path::pop() {
  auto p = parent();
  if (!p) return false;
  // The parent is always a leading part of the same bytes, so shortening the string is enough.
  s_.resize(p->s_.size());
  return true;
}

Path Path::with_file_name(std::string_view name) const {
  Path out = *this;
  // Only a final name is removed: "a/b" with "x" gives "a/x", but "a/.." gives "a/../x".
  if (out.file_name()) out.pop();
  out.push(Path(name));
  return out;
}

std::string Path::display() const { return lossy_utf8(s_); }

// Defined through the ordering so that the two cannot disagree.
bool operator==(const Path& a, const Path& b) { return (a <=> b) == 0; }

std::strong_ordering operator<=>(const Path& a, const Path& b) {
  const auto as = spans(a.s_);
  const auto bs = spans(b.s_);
  const size_t n = std::min(as.size(), bs.size());
  for (size_t k = 0; k < n; ++k) {
    // Kinds are ranked by their order in the enum, so an absolute path sorts before a relative
    // one.
    if (as[k].kind != bs[k].kind) return as[k].kind <=> bs[k].kind;
    if (as[k].kind != PathComponent::Normal) continue;
    const std::string_view x = std::string_view(a.s_).substr(as[k].begin, as[k].end - as[k].begin);
    const std::string_view y = std::string_view(b.s_).substr(bs[k].begin, bs[k].end - bs[k].begin);
    const int c = x.compare(y);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // With all shared components equal, the shorter path comes first: "a" before "a/b".
  return as.size() <=> bs.size();
}

}  // namespace vs

size_t std::hash<vs::Path>::operator()(const vs::Path& p) const noexcept {
  size_t h = 0;
  for (const auto& c : p.components()) {
    const size_t part = std::hash<std::string_view>()(c.text) ^ (static_cast<size_t>(c.kind) << 1);
    // Mixing in the running value makes the order of components count, so "a/b" and "b/a" are not
    // bound to collide.
    h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}
