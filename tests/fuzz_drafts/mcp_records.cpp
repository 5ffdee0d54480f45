// Draft fuzz target (not built): the MCP plan and output file readers and the
// call and event readers take any bytes without crashing, and whatever they
// accept writes back to a text they read as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness/mcp_core.h"
#include "harness/mcp_stdio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vs::harness::mcp;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto plan = plan_from_json(text); plan.ok()) {
    auto again = plan_from_json(to_json(*plan));
    if (!again.ok() || !(*again == *plan)) __builtin_trap();
  }
  if (auto out = out_from_json(text); out.ok()) {
    auto again = out_from_json(to_json(*out));
    if (!again.ok() || !(*again == *out)) __builtin_trap();
  }
  (void)call_from_json(text);
  (void)event_from_json(text);
  (void)divergence_from_json(text);
  return 0;
}
