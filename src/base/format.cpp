/*
 * Expands brace templates in one left-to-right pass, without rescanning inserted arguments, and
 * joins strings with a separator.
 */
#include "base/format.h"

namespace vs {

std::string fmt(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  size_t next_implicit = 0;
  size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    if (c == '}') {
      out += '}';
      i += (i + 1 < tmpl.size() && tmpl[i + 1] == '}') ? 2 : 1;
      continue;
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    // "{" digits* "}"
    size_t j = i + 1;
    size_t index = 0;
    bool overflow = false;
    while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9') {
      // The flag outlives any wrap of the index, so a very long number cannot land on a valid
      // argument by accident.
      if (index > 1'000'000) overflow = true;
      index = index * 10 + static_cast<size_t>(tmpl[j] - '0');
      ++j;
    }
    if (j >= tmpl.size() || tmpl[j] != '}') {
      // Only the brace is copied and scanning resumes right after it, so in "{1{}" the inner "{}"
      // is still filled.
      out += '{';
      ++i;
      continue;
    }
    const bool implicit = j == i + 1;
    if (implicit) index = next_implicit++;
    if (!overflow && index < args.size()) {
      out += args.begin()[index];
    } else {
      out.append(tmpl, i, j + 1 - i);
    }
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace vs
