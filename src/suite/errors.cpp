/*
 * Builds a suite error's text by using its kind as an index into a template table and filling in
 * the caller's arguments.
 */
#include "suite/errors.h"

#include <array>

#include "base/format.h"

namespace vs::suite {

namespace {

// Expands the same table as the enum, so entry order matches enumerator values: the first kind,
// value 0, finds its text at index 0.
constexpr std::array kTemplates = {
#define VS_SUITE_ERROR(kind, text) std::string_view(text),
#include "suite/errors.def"
#undef VS_SUITE_ERROR
};

}  // namespace

std::string_view error_template(SuiteError::Kind kind) { return kTemplates[static_cast<size_t>(kind)]; }

SuiteError SuiteError::make(Kind kind, std::initializer_list<std::string_view> args) {
  return SuiteError{kind, fmt(error_template(kind), args)};
}

}  // namespace vs::suite
