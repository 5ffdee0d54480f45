// Draft fuzz target (not built): the stdio stand-in's replay reads any
// agent lines against a small recorded plan without crashing, and its
// output file always reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/fs.h"
#include "harness/mcp_stdio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vs::harness::mcp;
  static const McpPlan plan = *plan_from_json(
      R"({"mode":"replay","calls":[{"method":"initialize","params":{"protocolVersion":"v"},"result":{}},)"
      R"({"method":"tools/call","params":{"name":"t","arguments":{"a":[1]}},"result":null}],)"
      R"("events":[{"after":1,"method":"n"}]})");
  std::string input(reinterpret_cast<const char*>(data), size);
  std::FILE* in = fmemopen(input.data(), input.size() + 1, "r");
  std::FILE* out = std::fopen("/dev/null", "w");
  if (in == nullptr || out == nullptr) return 0;
  const std::string path = "/tmp/fuzz-mcp-replay.out.json";
  auto ran = run_replay(plan, path, in, out);
  std::fclose(in);
  std::fclose(out);
  if (ran.ok()) {
    auto text = vs::read_text_file(path);
    if (!text.ok() || !out_from_json(*text).ok()) __builtin_trap();
  }
  return 0;
}
