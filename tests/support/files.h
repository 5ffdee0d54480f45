// Whole-file reads for tests. Header-only; no state, safe from any thread.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace vs::test {

// The file's bytes; a missing or unreadable file reads as "" (tests compare
// with the text they expect, so a missing file shows as an empty one).
inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace vs::test
