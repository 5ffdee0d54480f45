// The stdio MCP stand-in in replay: it reads any lines an agent sends
// against a small recorded plan.
//
// Input: the agent's lines. The plan's last two calls were in flight
// together, so they are taken in either order.
//
// Checked for each input:
// - every line the stand-in writes is one compact JSON-RPC message;
// - its output file reads back, counts no more served calls than the plan
//   records, and a divergence lies within the plan.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "codec/json.h"
#include "fuzz_target.h"
#include "harness/mcp_stdio.h"

using namespace vs;
using namespace vs::harness::mcp;

namespace {

const McpPlan& plan() {
  static const McpPlan p = [] {
    auto read = plan_from_json(
        R"({"mode":"replay","calls":[{"method":"initialize","params":{"protocolVersion":"v"},"result":{}},)"
        R"({"method":"tools/call","params":{"name":"t","arguments":{"a":[1]}},"result":null,)"
        R"("error":{"code":-32601,"message":"no tool"}},)"
        R"({"method":"tools/call","params":{"name":"t","arguments":{"a":[2]}},"result":{},"overlaps":[1]}],)"
        R"("events":[{"after":1,"method":"n"}]})");
    if (!read.ok()) fuzz::fail(__FILE__, __LINE__, "plan", read.error());
    return std::move(read).value();
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file("fuzz.out.json");
  // The marker written beside the output file at the end.
  static const std::string marker = file.path().substr(0, file.path().size() - 5) + ".done";
  std::string input(fuzz::as_text(data, size));
  std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
  char* written = nullptr;
  size_t written_size = 0;
  std::FILE* out = ::open_memstream(&written, &written_size);
  FUZZ_CHECK(in != nullptr && out != nullptr, "memory streams");
  ::unlink(file.path().c_str());
  auto ran = run_replay(plan(), file.path(), in, out);
  std::fclose(in);
  std::fclose(out);
  const std::string lines(written, written_size);
  std::free(written);
  ::unlink(marker.c_str());

  FUZZ_CHECK(lines.empty() || lines.back() == '\n', lines);
  for (size_t pos = 0; pos < lines.size();) {
    const size_t nl = lines.find('\n', pos);
    const std::string line = lines.substr(pos, nl - pos);
    auto message = json::parse(line);
    FUZZ_CHECK(message.ok() && message->is_object() && json::write(*message) == line, line);
    pos = nl + 1;
  }
  FUZZ_CHECK(ran.ok(), ran.error());
  auto text = read_text_file(file.path());
  FUZZ_CHECK(text.ok(), "no output file");
  auto out_file = out_from_json(*text);
  FUZZ_CHECK(out_file.ok(), *text + "\n" + out_file.error());
  FUZZ_CHECK(out_file->served.value_or(0) <= plan().calls.size(), *text);
  if (out_file->divergence) FUZZ_CHECK(out_file->divergence->index <= plan().calls.size(), *text);
  return 0;
}
