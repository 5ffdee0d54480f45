// The reader's standard error texts, shared by every record and road.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "codec/content.h"

namespace vs::codec {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

// How a value shows in "invalid type: {unexpected}, expected {expected}".
// JSON roads: null, boolean `true`, integer `5`, floating point `5000.0`,
// string "x", sequence, map. YAML roads say `unit value` for null and show a
// float as its plain decimal text.
std::string unexpected(const Content& c, const Road& road);

// Where an error about `c` is reported: after the value, or for a sequence or
// map that was not wanted, before it. Nothing on roads without positions or
// inside kept content.
std::optional<Mark> mark_after(const Content& c, const Road& road);
std::optional<Mark> mark_before(const Content& c, const Road& road);

DeError custom(std::string msg, std::optional<Mark> mark = std::nullopt);
DeError missing_field(std::string_view key, std::optional<Mark> mark = std::nullopt);
DeError duplicate_field(std::string_view key, std::optional<Mark> mark = std::nullopt);
DeError unknown_field(std::string_view key, std::span<const std::string_view> expected,
                      std::optional<Mark> mark = std::nullopt);
DeError unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                        std::optional<Mark> mark = std::nullopt);
DeError invalid_type(const Content& c, const Road& road, std::string_view expected);
DeError invalid_type_text(std::string_view unexpected, std::string_view expected,
                          std::optional<Mark> mark = std::nullopt);
DeError invalid_value(std::string_view unexpected, std::string_view expected,
                      std::optional<Mark> mark = std::nullopt);
DeError invalid_length(size_t len, std::string_view expected,
                       std::optional<Mark> mark = std::nullopt);
// "struct Step with 10 elements", "struct RandomSetup with 1 element"
std::string struct_with(std::string_view name, size_t fields);

// The error of an untagged enum that no variant accepted; never positioned.
DeError no_variant_matched(std::string_view enum_name);

// Gives an error that has no position of its own the end of the kept value
// it arose in (on roads that show positions).
DeError at_end_of(DeError e, const Content& kept, const Road& outer);

}  // namespace vs::codec
