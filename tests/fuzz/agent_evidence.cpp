// The readers of agent-flow evidence: the agent trace document (with its
// cassette and lanes), the allow_egress entry grammar, and the model-call
// readers of the model-API proxy (request bodies of both protocols, upstream
// replies, tool-mock rewriting and the stream flag).
//
// Input: the first byte picks the reader; the rest is its text.
//
// Checked for each input:
// - an agent trace that reads is written pretty and read back equal, and
//   its compact cassette text reads back equal too;
// - an allow entry that parses also passes the check at spec load, and a
//   text holding "${" always passes it;
// - a request body that reads gives the same request after a second
//   normalisation (mocks and the stream flag are idempotent), matches
//   itself (with or without its non-text parts), and every reply built from
//   its last message is JSON (the stream forms are built without a crash).
#include <optional>
#include <string>

#include "codec/json.h"
#include "fuzz_target.h"
#include "harness/agent_trace.h"
#include "harness/egress.h"
#include "harness/wire.h"

using namespace vs;
using namespace vs::harness;

namespace {

void check_request(const json::Value& body, bool anthropic) {
  const ToolMocks mocks = {{"t", json::Value("m")}};
  auto normalise = [&](json::Value& v) {
    anthropic ? apply_anthropic_mocks(v, mocks) : apply_mocks(v, mocks);
    take_stream_flag(v);
  };
  json::Value once = body;
  normalise(once);
  json::Value twice = once;
  normalise(twice);
  FUZZ_CHECK(twice == once, json::write(once) + "\n" + json::write(twice));
  auto r = anthropic ? request_from_anthropic_json(once) : request_from_json(once);
  if (!r.ok()) return;
  const std::string_view protocol = anthropic ? kAnthropic : kOpenAi;
  const auto same = message_divergence(r->messages, r->messages);
  FUZZ_CHECK(!same, *same);
  const TurnRequest partless = without_parts(*r, protocol);
  const auto still = message_divergence(partless.messages, without_parts(partless, protocol).messages);
  FUZZ_CHECK(!still, *still);
  if (r->messages.empty()) return;
  const Message& m = r->messages.back();
  const std::string completion = completion_body(m);
  FUZZ_CHECK(json::parse(completion).ok(), completion);
  const std::string messages = messages_body(m, std::nullopt);
  FUZZ_CHECK(json::parse(messages).ok(), messages);
  (void)completion_stream_body(m);
  (void)messages_stream_body(m, std::string("end_turn"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto t = agent_trace_from_json(text);
      if (!t.ok()) return 0;
      const std::string pretty = to_pretty_json(*t);
      auto back = agent_trace_from_json(pretty);
      FUZZ_CHECK(back.ok(), pretty + "\n" + back.error());
      FUZZ_CHECK(*back == *t, pretty);
      FUZZ_CHECK(to_pretty_json(*back) == pretty, pretty);
      const std::string cassette = to_json(t->cassette);
      auto c = cassette_from_json(cassette);
      FUZZ_CHECK(c.ok(), cassette + "\n" + c.error());
      FUZZ_CHECK(*c == t->cassette, cassette);
      return 0;
    }
    case 1: {
      auto entry = parse_allow_entry(text);
      auto valid = validate_allow_entry(text);
      if (entry.ok()) FUZZ_CHECK(valid.ok(), valid.error());
      if (text.find("${") != std::string_view::npos) FUZZ_CHECK(valid.ok(), valid.error());
      return 0;
    }
    case 2: {
      auto body = json::parse(text);
      if (!body.ok()) return 0;
      check_request(*body, false);
      check_request(*body, true);
      return 0;
    }
    default:
      (void)response_from_upstream(kOpenAi, text);
      (void)response_from_upstream(kAnthropic, text);
      return 0;
  }
}
