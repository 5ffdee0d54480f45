// What a command handler returns: an exit code, or an error text that the
// entry prints as "error: {}" with exit code 2.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vs::commands {

struct Outcome {
  std::variant<uint8_t, std::string> v;

  static Outcome code(uint8_t c) { return Outcome{c}; }
  static Outcome error(std::string text) { return Outcome{std::move(text)}; }
  bool is_error() const { return v.index() == 1; }
  uint8_t exit_code() const { return is_error() ? 2 : std::get<0>(v); }
  const std::string& error_text() const { return std::get<1>(v); }
};

}  // namespace vs::commands
