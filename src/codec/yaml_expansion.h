// The expansion budget of a YAML document: how many nodes alias expansion,
// and what is made from the composed document afterwards (foreach copies),
// may create in all. Not thread-safe; one budget belongs to one document.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/input_limits.h"
#include "base/result.h"
#include "codec/content.h"
#include "codec/yaml.h"

namespace vs::yaml {

// How many nodes the expansions of one document may create, and how many
// they have created. Alias expansion spends from it while composing; what
// is made from the composed document later (foreach copies) spends from the
// same budget. A node counts one, a text one more for every 64 bytes, so
// that copies of long texts are bounded too. The limit is the same for
// every document, whatever its size (limits::kExpansionNodes).
struct Expansion {
  static constexpr size_t kLimit = limits::kExpansionNodes;
  static constexpr size_t kTextBytesPerNode = limits::kTextBytesPerNode;

  size_t limit = kLimit;
  size_t used = 0;

  // The weight of one node: 1, and for a text of `text_bytes` bytes one
  // more per 64 bytes.
  static size_t weight(size_t text_bytes) { return 1 + text_bytes / kTextBytesPerNode; }
  // Spends `nodes`; false once more than the limit has been spent.
  bool spend(size_t nodes) {
    used = nodes > limit - std::min(used, limit) ? limit + 1 : used + nodes;
    return used <= limit;
  }
  bool exceeded() const { return used > limit; }
};

// A plain scalar whose last line goes on with a comment ("a b #c" is the
// scalar "a b" and the comment "#c"): where the scalar starts, and what its
// line holds after it, the blanks before the comment included and blanks at
// the end of the line left out (" #c").
struct TrailingComment {
  codec::Mark scalar;
  std::string after;
};

// compose() that also hands out the document's budget: its limit and what
// the aliases spent of it are stored in `expansion`, for expansions made
// from the content afterwards. A long text weighs more (Expansion::weight)
// on every road, so aliases of it are bounded by the bytes they copy.
Result<codec::Content, std::string> compose(std::string_view text, Expansion& expansion);
// The same, noting in `comments` (when given) every plain scalar that a
// comment follows on its line, in document order. Alias copies are not
// noted again.
Result<codec::Content, std::string> compose(std::string_view text, Expansion& expansion,
                                            std::vector<TrailingComment>* comments);

}  // namespace vs::yaml
