// Fuzz target (libFuzzer) for the readers of agent-flow evidence: the agent
// trace document (with its cassette and lanes), the allow_egress entry
// grammar, and the model-call readers of the model-API proxy (request bodies
// of both protocols, upstream replies, tool-mock rewriting and the stream
// flag).
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_harness and the libraries below it
// (src/layers.txt).
//
// Input: the first byte picks the reader; the rest is its text.
//
// Beyond "no crash", each input checks:
// - an agent trace that reads is written pretty and read back equal, and
//   its compact cassette text reads back equal too;
// - an allow entry that parses validates, and validation of a text holding
//   "${" never fails;
// - a request body that reads gives the same TurnRequest after a second
//   normalisation (mocks and the stream flag are idempotent), and every
//   reply form built from its last message is valid JSON (or frames of it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "harness/agent_trace.h"
#include "harness/egress.h"
#include "harness/wire.h"

using namespace vs;
using namespace vs::harness;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto t = agent_trace_from_json(text);
      if (!t.ok()) return 0;
      auto back = agent_trace_from_json(to_pretty_json(*t));
      if (!back.ok() || !(*back == *t)) std::abort();
      auto c = cassette_from_json(to_json(t->cassette));
      if (!c.ok() || !(*c == t->cassette)) std::abort();
      return 0;
    }
    case 1: {
      auto e = parse_allow_entry(text);
      if (e.ok() && !validate_allow_entry(text).ok()) std::abort();
      if (text.find("${") != std::string::npos && !validate_allow_entry(text).ok()) std::abort();
      return 0;
    }
    case 2: {
      auto body = json::parse(text);
      if (!body.ok()) return 0;
      const ToolMocks mocks = {{"t", json::Value("m")}};
      for (bool anthropic : {false, true}) {
        json::Value v = *body;
        anthropic ? apply_anthropic_mocks(v, mocks) : apply_mocks(v, mocks);
        take_stream_flag(v);
        auto r = anthropic ? request_from_anthropic_json(v) : request_from_json(v);
        json::Value again = v;
        anthropic ? apply_anthropic_mocks(again, mocks) : apply_mocks(again, mocks);
        take_stream_flag(again);
        auto r2 = anthropic ? request_from_anthropic_json(again) : request_from_json(again);
        if (r.ok() != r2.ok() || (r.ok() && !(*r == *r2))) std::abort();
        if (r.ok() && !r->messages.empty()) {
          const Message& m = r->messages.back();
          if (!json::parse(completion_body(m)).ok() || !json::parse(messages_body(m, std::nullopt)).ok())
            std::abort();
          (void)completion_stream_body(m);
          (void)messages_stream_body(m, std::nullopt);
        }
      }
      return 0;
    }
    default: {
      (void)response_from_upstream(kOpenAi, text);
      (void)response_from_upstream(kAnthropic, text);
      return 0;
    }
  }
}
