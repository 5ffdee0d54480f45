// `foreach` templates: a top-level step `foreach: {values, steps}` stands for
// copies of its template steps, one block per iteration value, with
// `${each}` and `${each.<key>}` replaced by the value. The expansion works on
// the composed YAML document of a whole spec before its steps are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/yaml.h"
#include "codec/yaml_expansion.h"

namespace vs::flow {

// The value of a `foreach` key. Refuses undeclared keys; a null list reads
// as empty.
struct ForeachSpec {
  std::vector<yaml::Value> values;
  std::vector<yaml::Value> steps;
};

// Why an expansion stopped.
struct ForeachError {
  enum class Kind : uint8_t {
    // A refusal of the template or of a value: `message` is the text
    // without the "invalid foreach: " prefix.
    Refused,
    // The copies would pass the document's expansion budget: `step` is the
    // index, in the `steps` list, of the foreach step being expanded.
    Limit,
  };
  Kind kind = Kind::Refused;
  std::string message;
  size_t step = 0;
};

// The text of a Limit error, before its position.
inline constexpr std::string_view kForeachLimitText = "foreach expansion limit exceeded";

// Replaces each top-level `foreach` step of the composed document's
// `steps` list (the last `steps` entry, the one the spec reader takes) by
// its copies, in place. A document that is not a mapping, or whose `steps`
// is missing or not a list, is left alone. The copies are composed content
// like the rest of the document: each node keeps its position, style and,
// for a plain scalar, the text it was written with, so the expanded
// document reads as if the copies had been written out by hand. Every node
// a copy creates is spent from `budget` (the document's alias budget,
// yaml::compose, whose limit is the same for every document): the expansion
// stops with a Limit error before it holds more than the budget allows, and
// a `foreach` whose copies cannot fit even at their least is refused before
// any copy is made, so no spec, small or large, can make it exhaust memory
// or take time beyond the budget's. On any error the document is unchanged.
Result<void, ForeachError> expand_foreach(codec::Content& document, yaml::Expansion& budget);
// The same on a generic value with a whole budget of its own, the error as
// its text: a refusal's message, or the limit text.
Result<void, std::string> expand_foreach(yaml::Value& document);

// A copy of one template node for one iteration value (unbudgeted: for
// single nodes).
Result<yaml::Value, std::string> substitute_node(const yaml::Value& node, const yaml::Value& value);

// The text a scalar iteration value puts in place of a token: a string
// itself, "true"/"false", a number as YAML writes it; nothing for null,
// lists and mappings.
std::optional<std::string> scalar_text(const yaml::Value& value);

// Whether some string inside the node (mapping keys aside) still holds
// "${each".
bool has_each_token(const yaml::Value& node);

}  // namespace vs::flow
