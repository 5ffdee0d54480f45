// What an API check asks of the answer to its request: the one record of
// the check's expectations. The flow step (`assert_api`) and the resolved
// action build on it, and a trace stores it as the members of the `api`
// assertion's `expect` object (trace/params.h, `ApiExpectation`); its keys
// are described once (trace/describe.h, `api_expect_fields`) for every
// reader and writer of those three.
//
// Plain values: copy and compare from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "codec/json.h"

namespace vs::trace {

struct ApiExpect {
  std::optional<std::string> body_contains;
  // A path into the response body read as JSON.
  std::optional<std::string> body_json;
  // The leaf expected at `body_json`.
  std::optional<json::Value> equals;
  // A response header's name and what its value must be.
  std::optional<std::string> header;
  std::optional<std::string> header_equals;
  std::optional<std::string> header_contains;
  // The number of elements of the array at `body_json`: exactly, or at least.
  std::optional<uint64_t> count;
  std::optional<uint64_t> count_at_least;
  // Whether a failing attempt may be repeated; unset: by method.
  std::optional<bool> retry;
  // Capture name to response path, for later `${captured.NAME}`.
  std::map<std::string, std::string> capture;
  bool operator==(const ApiExpect&) const = default;
};

}  // namespace vs::trace
