// The readers of the MCP stand-ins' records: the plan file, the output
// file, and one call, event and divergence. Whatever reads is written back
// and must read again as the same record, written the same.
#include <string>

#include "fuzz_target.h"
#include "harness/mcp_core.h"
#include "harness/mcp_stdio.h"

using namespace vs;
using namespace vs::harness::mcp;

namespace {

template <class Record, class Read>
void round_trip(std::string_view text, Read read) {
  auto first = read(text);
  if (!first.ok()) return;
  const std::string written = to_json(*first);
  auto again = read(written);
  FUZZ_CHECK(again.ok(), written + "\n" + again.error());
  FUZZ_CHECK(*again == *first, written);
  FUZZ_CHECK(to_json(*again) == written, written + "\n" + to_json(*again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  round_trip<McpPlan>(text, plan_from_json);
  round_trip<McpOut>(text, out_from_json);
  round_trip<McpCall>(text, call_from_json);
  round_trip<McpServerEvent>(text, event_from_json);
  round_trip<McpDivergence>(text, divergence_from_json);
  return 0;
}
