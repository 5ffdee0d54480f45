// Failure hints: what a failed step's message gains before it is reported
// (near-miss texts from the screen, a scope whose anchor sits in no list
// item, the paths of the page's HTML and console lines written for it).
// `augment_failure` itself is declared with the step machinery.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vs::replay {

// The texts of the page inventory (`scene`, a JSON array of element
// objects; their "label", "text" and "name" strings) within a small edit
// distance of the anchor, case ignored, closest first, at most three. An
// exact match ignoring case is no hint, nor, for an anchor with a letter or
// digit, a text without one (",", "←").
std::vector<std::string> nearest_anchor_hints(std::string_view anchor, std::string_view scene_json);

// Levenshtein distance counted in Unicode scalar values.
size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace vs::replay
