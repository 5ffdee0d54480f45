// What an assert step checks (six kinds, tagged by `kind`) and what a step
// waits for (five kinds of `Condition`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "codec/json.h"

namespace vs::trace {

// A screen rectangle: two signed and two unsigned numbers.
using Region = std::tuple<int64_t, int64_t, uint64_t, uint64_t>;

// Each enumerator's value is its position in the name tables of trace/describe.h, so Contains,
// value 1, pairs with "contains". Add or move a mode in both places together.
enum class MatchMode : uint8_t { Equals, Contains, Regex };

struct ApiRequest {
  std::string method;
  std::string url;
  std::optional<json::Value> body;
  std::map<std::string, std::string> headers;
};

namespace assertion {

// Shares its short name with condition::ElementState, which also carries a timeout; only the
// namespace tells them apart.
struct ElementState {
  json::Value expect;
  std::optional<uint64_t> selector_ref;
};

struct OcrText {
  std::string text;
  // Absent is kept apart from Equals, the zero value, so a reader of this field can tell "no mode
  // given" from "equals asked for".
  std::optional<MatchMode> match;
  std::optional<Region> region;
};

struct VisualDiff {
  std::string baseline;
  std::optional<Region> region;
  std::optional<double> threshold;
  std::vector<std::string> masks;
};

struct Sql {
  std::string connection;
  std::string query;
  std::optional<json::Value> expect;
};

struct Api {
  ApiRequest request;
  // Absent and 0 are different states here: absent means the step names no status.
  std::optional<uint16_t> status;
  std::optional<json::Value> expect;
};

struct Spreadsheet {
  std::string path;
  std::optional<std::string> sheet;
  std::optional<std::string> at;
  std::optional<std::string> column;
  std::optional<std::string> row_contains;
  std::optional<json::Value> expect;
};

}  // namespace assertion

using Assertion = std::variant<assertion::ElementState, assertion::OcrText, assertion::VisualDiff,
                               assertion::Sql, assertion::Api, assertion::Spreadsheet>;

namespace condition {

struct ElementExists {
  // The 0 holds only for a value built in code. When read, the key is described without a default,
  // so a record has to give it.
  uint64_t timeout_ms = 0;
  std::optional<uint64_t> selector_ref;
};

struct ElementState {
  uint64_t timeout_ms = 0;
  json::Value expect;
  std::optional<uint64_t> selector_ref;
};

struct WindowTitle {
  uint64_t timeout_ms = 0;
  std::string equals;
};

struct OcrTextPresent {
  uint64_t timeout_ms = 0;
  std::string text;
  std::optional<Region> region;
};

struct VisualStable {
  uint64_t timeout_ms = 0;
  std::optional<Region> region;
};

}  // namespace condition

using Condition = std::variant<condition::ElementExists, condition::ElementState,
                               condition::WindowTitle, condition::OcrTextPresent,
                               condition::VisualStable>;

// The tag text of a kind ("element_state", "visual_stable").
std::string_view kind_name(const Assertion& a);
// Takes the other variant, yet both overloads can give "element_state", so the text alone does not
// say which variant it came from.
std::string_view kind_name(const Condition& c);

}  // namespace vs::trace
