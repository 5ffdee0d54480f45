// `foreach` templates: a top-level step `foreach: {values, steps}` stands for
// copies of its template steps, one block per iteration value, with
// `${each}` and `${each.<key>}` replaced by the value. The expansion works on
// the generic YAML value of a whole spec before its steps are read.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "codec/yaml.h"

namespace vs::flow {

// The value of a `foreach` key. Refuses undeclared keys; a null list reads
// as empty.
struct ForeachSpec {
  std::vector<yaml::Value> values;
  std::vector<yaml::Value> steps;
};

// Replaces each top-level `foreach` step of the document's `steps` list by
// its copies, in place. A document that is not a mapping, or whose `steps`
// is missing or not a list, is left alone. The first refusal is the message
// (without the "invalid foreach: " prefix); the document is then unchanged.
Result<void, std::string> expand_foreach(yaml::Value& document);

// A copy of one template node for one iteration value.
Result<yaml::Value, std::string> substitute_node(const yaml::Value& node, const yaml::Value& value);

// The text a scalar iteration value puts in place of a token: a string
// itself, "true"/"false", a number as YAML writes it; nothing for null,
// lists and mappings.
std::optional<std::string> scalar_text(const yaml::Value& value);

// Whether some string inside the node (mapping keys aside) still holds
// "${each".
bool has_each_token(const yaml::Value& node);

}  // namespace vs::flow
