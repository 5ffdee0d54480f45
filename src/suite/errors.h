// The suite runner's error: a kind callers branch on and the text users see.
// Every kind and its text template come from the one table in
// suite/errors.def. Plain value; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vs::suite {

struct SuiteError {
  enum class Kind : uint8_t {
#define VS_SUITE_ERROR(kind, text) kind,
#include "suite/errors.def"
#undef VS_SUITE_ERROR
  };

  Kind kind = Kind::Passed;
  // The complete text, placeholders filled.
  std::string text;

  // The kind's template with `args` in its placeholders, in order.
  static SuiteError make(Kind kind, std::initializer_list<std::string_view> args = {});
  // An operating-system error text alone.
  static SuiteError os(std::string text) { return SuiteError{Kind::Os, std::move(text)}; }
  // A lower layer's text, unchanged (a mapper for map_err).
  static SuiteError passed(std::string text) { return SuiteError{Kind::Passed, std::move(text)}; }

  bool operator==(const SuiteError&) const = default;
};

// The template of a kind, as the table writes it.
std::string_view error_template(SuiteError::Kind kind);

}  // namespace vs::suite
