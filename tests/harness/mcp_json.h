// JSON values written as text in the MCP tests: J(R"({"p":1})") is the parsed
// value, so that records and expectations read as the JSON they stand for.
#pragma once

#include <string_view>

#include "codec/json.h"

namespace vs::harness::mcp {

inline json::Value J(std::string_view text) { return *json::parse(text); }

}  // namespace vs::harness::mcp
