// A flow spec whose `foreach` multiplies: `values` iteration values, each a
// list of short texts, and a template of `steps` steps that each copy the
// whole value, with the lists made as long as it takes for the text to be
// about `bytes` long. Written out it would hold values x steps x (list
// length + 1) nodes: a 63 KB spec with 20 values and 100 steps stands for
// some two million, a 603 KB one for twenty million. Header-only, for the
// tests and the benchmarks alike.
#pragma once

#include <cstddef>
#include <string>

namespace vs::test {

inline std::string foreach_bomb(size_t bytes, size_t values, size_t steps) {
  std::string head = "name: bomb\napp: web\nurl: http://127.0.0.1:9/\nsteps:\n  - Open the page\n  - foreach:\n";
  std::string templ = "      steps: [";
  for (size_t s = 0; s < steps; ++s) templ += s ? ", '${each}'" : "'${each}'";
  templ += "]\n";
  const size_t fixed = head.size() + templ.size() + 20 + values * 4;
  const size_t items = bytes > fixed ? (bytes - fixed) / (values * 3) : 1;
  std::string out = head + "      values: [";
  out.reserve(bytes + 64);
  for (size_t v = 0; v < values; ++v) {
    out += v ? ", [" : "[";
    for (size_t i = 0; i < items; ++i) out += i ? ", x" : "x";
    out += "]";
  }
  out += "]\n";
  return out + templ;
}

}  // namespace vs::test
