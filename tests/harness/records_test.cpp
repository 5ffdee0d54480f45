// The evidence records of agent flows: cassette reading and writing, turn
// matching and divergence texts, the argument diff, trajectory checks, the
// allow-list grammar, side-effect records and the agent trace file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "harness/agent_trace.h"
#include "harness/cassette.h"
#include "harness/egress.h"
#include "harness/expectations.h"
#include "harness/side_effect.h"
#include "support/temp_dir.h"

namespace vs::harness {
namespace {

// Fills role and content and leaves the other members empty. An absent content is not the same as
// "": to_json omits the first and writes the second.
Message msg(std::string role, std::optional<std::string> content) { return Message{std::move(role), std::move(content), {}, {}}; }

// Leaves protocol, tools, stop_reason and delivery_index at their defaults. The default protocol
// counts as "openai" when turns are matched and is not written out.
Turn turn(std::string model, std::vector<Message> messages, Message reply) {
  Turn t;
  t.request.model = std::move(model);
  t.request.messages = std::move(messages);
  t.response.message = std::move(reply);
  return t;
}

TEST(CassetteRecords, WritesOmissionsAndReadsBack) {
  Cassette empty;
  // An empty turns list is still written, while empty deliveries are left out. A Cassette built in
  // code starts with parts_kept true.
  EXPECT_EQ(to_json(empty), R"({"turns":[],"parts_kept":true})");
  EXPECT_EQ(*cassette_from_json(R"({"turns":[],"parts_kept":true})"), empty);
  // The position is where the reader noticed the gap: column 2 of "{}" is the closing brace.
  EXPECT_EQ(cassette_from_json("{}").error(), "missing field `turns` at line 1 column 2");

  Cassette c;
  c.turns.push_back(turn("m", {msg("user", "hi")}, msg("assistant", "")));
  // The second turn sets the members the first leaves at their defaults, so the expected text
  // below shows each of them both omitted and written.
  Turn a = turn("m", {msg("user", std::nullopt)}, msg("assistant", std::nullopt));
  a.protocol = "anthropic";
  a.delivery_index = 2;
  // Arguments are kept as the raw text the model produced. Text that is not JSON must survive the
  // round trip, so it is written as a JSON string and not as a nested value.
  a.response.message.tool_calls.push_back({"c1", "search", "{not json"});
  a.response.stop_reason = "tool_use";
  c.turns.push_back(a);
  c.deliveries.push_back({"hello", 2});
  const std::string text = to_json(c);
  EXPECT_EQ(text,
            R"({"turns":[{"request":{"model":"m","messages":[{"role":"user","content":"hi"}]},)"
            R"("response":{"message":{"role":"assistant","content":""}}},)"
            R"({"protocol":"anthropic","request":{"model":"m","messages":[{"role":"user"}]},)"
            R"("response":{"message":{"role":"assistant","tool_calls":[{"id":"c1","name":"search",)"
            R"("arguments":"{not json"}]},"stop_reason":"tool_use"},"delivery_index":2}],)"
            R"("deliveries":[{"user":"hello","turn_count":2}],"parts_kept":true})");
  EXPECT_EQ(*cassette_from_json(text), c);
  // Parsing happens on request and yields nothing for malformed text; the stored arguments stay as
  // they were.
  EXPECT_FALSE(c.turns[1].response.message.tool_calls[0].arguments_json());

  // Non-text parts come last, a media type only when one was named.
  Message result = msg("tool", "Read image");
  result.tool_call_id = "c1";
  result.parts = {{"image", "image/png", "ab12"}, {"document", std::nullopt, "cd34"}};
  Cassette parts;
  parts.turns.push_back(turn("m", {result}, msg("assistant", "x")));
  const std::string with_parts = to_json(parts);
  EXPECT_EQ(with_parts,
            R"({"turns":[{"request":{"model":"m","messages":[{"role":"tool","content":"Read image","tool_call_id":"c1",)"
            R"("parts":[{"kind":"image","media_type":"image/png","sha256":"ab12"},{"kind":"document","sha256":"cd34"}]}]},)"
            R"("response":{"message":{"role":"assistant","content":"x"}}}],"parts_kept":true})");
  EXPECT_EQ(*cassette_from_json(with_parts), parts);
}

TEST(CassetteRecords, ReaderRules) {
  // Explicit "openai", null content, undeclared members.
  auto c = cassette_from_json(
      R"({"turns":[{"protocol":"openai","request":{"model":"m","temperature":1,"messages":[]},)"
      R"("response":{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"","name":"t","arguments":"{}","x":1}]}}}]})");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->turns[0].protocol, "openai");
  EXPECT_FALSE(c->turns[0].response.message.content);
  // Writing normalises what was read: the explicit default protocol, the null content and the
  // undeclared "temperature" and "x" disappear, while the empty id stays. No parts_kept appears
  // because the input had neither that member nor any parts.
  EXPECT_EQ(to_json(*c), R"({"turns":[{"request":{"model":"m","messages":[]},"response":{"message":{"role":"assistant","tool_calls":[{"id":"","name":"t","arguments":"{}"}]}}}]})");

  // A repeated member is an error; neither occurrence silently wins.
  EXPECT_NE(cassette_from_json(R"({"turns":[],"turns":[]})").error().find("duplicate field `turns`"), std::string::npos);
  EXPECT_NE(cassette_from_json(R"({"turns":[1]})").error().find("expected struct Turn"), std::string::npos);
  EXPECT_NE(cassette_from_json(R"({"turns":[{"request":{"model":"m","messages":[]},"response":{}}]})")
                .error()
                .find("missing field `message`"),
            std::string::npos);
}

TEST(TurnMatching, CountsCallsAgainstTheRecording) {
  Cassette empty;
  // The caller owns the record of consumed turns and passes the same vector to every call of one
  // replay. It may start empty, as match_turn brings it to the size it needs.
  std::vector<bool> marks;
  TurnRequest live{"m", {msg("user", "hi")}, {}};
  auto d = empty.match_turn(marks, live, kOpenAi);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "turn 1: the system under test made 1 model calls, the recording has 0");

  Cassette two;
  two.turns.push_back(turn("m", {msg("user", "hi")}, msg("assistant", "a")));
  two.turns.push_back(turn("m", {msg("user", "hi")}, msg("assistant", "b")));
  // Identical requests are served in recorded order: the first call consumes turn 0, so the second
  // passes over it and gets turn 1. With both consumed, the third call has no candidate left and
  // the error gives counts instead of a difference.
  EXPECT_EQ(two.match_turn(marks, live, kOpenAi)->turn_index, 0u);
  EXPECT_EQ(two.match_turn(marks, live, kOpenAi)->turn_index, 1u);
  EXPECT_EQ(two.match_turn(marks, live, kOpenAi).error().text(),
            "turn 3: the system under test made 3 model calls, the recording has 2");
}

TEST(TurnMatching, SkipsToALaterTurnAndReportsTheFirstUnconsumed) {
  Cassette c;
  for (auto text : {"a", "b", "c"}) c.turns.push_back(turn("m", {msg("user", text)}, msg("assistant", text)));
  std::vector<bool> marks;
  // The request equals neither "a" nor "b", so the search goes on to index 2. Turns 0 and 1 stay
  // unconsumed and can still be matched later.
  auto m = c.match_turn(marks, TurnRequest{"m", {msg("user", "c")}, {}}, kOpenAi);
  EXPECT_EQ(m->turn_index, 2u);
  EXPECT_EQ(m->response->message.content, "c");
  // Contents are compared exactly, so the trailing space prevents a match with "b". The error
  // describes turn 1, the first unconsumed one, although "b" is the closer text. A failed match
  // consumes nothing, which is why "a" still gets turn 0 afterwards.
  auto d = c.match_turn(marks, TurnRequest{"m", {msg("user", "b ")}, {}}, kOpenAi);
  EXPECT_EQ(d.error().text(), "turn 1: message 0 (user) content changed\n  recorded: a\n  replayed: b ");
  EXPECT_EQ(c.match_turn(marks, TurnRequest{"m", {msg("user", "a")}, {}}, kOpenAi)->turn_index, 0u);
}

TEST(TurnMatching, DivergenceTexts) {
  Turn rec = turn("m", {msg("system", "s"), msg("assistant", std::nullopt)}, msg("assistant", "x"));
  rec.request.tools = {"a", "b"};
  rec.request.messages[1].tool_calls = {{"1", "search", R"({"a":1})"}};
  // Each case starts from a copy of the recorded request and changes one thing, because
  // turn_divergence returns a single text. Without the reset, an earlier change could be the one
  // reported.
  TurnRequest live = rec.request;
  EXPECT_EQ(*turn_divergence(rec, live, kAnthropic), "protocol changed: recorded openai, replayed anthropic");
  live.model = "n";
  EXPECT_EQ(*turn_divergence(rec, live, kOpenAi), "model changed: recorded m, replayed n");
  live = rec.request;
  // The same tools in another order are a divergence: the lists are compared by position.
  live.tools = {"b", "a"};
  EXPECT_EQ(*turn_divergence(rec, live, kOpenAi), "tools offered changed\n  recorded: [a, b]\n  replayed: [b, a]");
  live = rec.request;
  // A differing message count is reported by the roles on both sides, as there is no single
  // message to point at.
  live.messages.push_back(msg("user", "u"));
  EXPECT_EQ(*turn_divergence(rec, live, kOpenAi),
            "conversation shape changed: recorded 2 messages [system, assistant], replayed 3 [system, assistant, user]");
  live = rec.request;
  // With id and name unchanged, only the arguments differ, so the text gives the changed leaf as
  // tool name plus path, here "search.a".
  live.messages[1].tool_calls[0].arguments = R"({"a":2})";
  EXPECT_EQ(*turn_divergence(rec, live, kOpenAi),
            "message 1 (assistant) tool call arguments changed\n  search.a: recorded 1, replayed 2");
  // Now the id differs while name and arguments are equal. The text lists tool names only, so both
  // sides read [search] even though the calls are not the same.
  live.messages[1].tool_calls[0] = {"2", "search", R"({"a":1})"};
  EXPECT_EQ(*turn_divergence(rec, live, kOpenAi),
            "message 1 (assistant) tool calls changed\n  recorded: [search]\n  replayed: [search]");
  live = rec.request;
  // The call id is compared on an assistant message too, and a missing id is shown as (absent).
  live.messages[1].tool_call_id = "x";
  EXPECT_EQ(*turn_divergence(rec, live, kOpenAi),
            "message 1 (assistant) tool call id changed\n  recorded: (absent)\n  replayed: x");
  live = rec.request;
  // Absent and empty content are different values here, but both print as nothing, so the two
  // excerpts look alike.
  live.messages[1].content = "";
  EXPECT_EQ(*turn_divergence(rec, live, kOpenAi), "message 1 (assistant) content changed\n  recorded: \n  replayed: ");
  EXPECT_FALSE(turn_divergence(rec, rec.request, kOpenAi));
}

Message result(std::string id, std::string content) {
  Message m = msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  return m;
}

// The results answering one assistant message are paired by call id, in
// whatever order they came; results left unpaired keep their order, and a
// changed one is named by its call.
TEST(TurnMatching, ToolResultsArePairedByTheirCallId) {
  // Two runs of results: indices 2 to 4 answer the assistant message at 1, and index 7 answers the
  // one at 6. The user message at 5 lies between them.
  Turn rec = turn("m", {msg("user", "u"), msg("assistant", std::nullopt), result("a", "A"), result("b", "B"),
                        result("c", "C"), msg("user", "next"), msg("assistant", std::nullopt), result("d", "D")},
                  msg("assistant", "x"));
  TurnRequest live = rec.request;
  // The live order becomes c, b, a. Pairing by id finds each recorded result again, so nothing
  // diverges.
  std::swap(live.messages[2], live.messages[4]);
  EXPECT_FALSE(turn_divergence(rec, live, kOpenAi));
  // Result b sits at index 3 in both orders. Since it was paired by id, the text can name the call
  // along with the message.
  live.messages[3].content = "changed";
  EXPECT_EQ(*turn_divergence(rec, live, kOpenAi),
            "message 3 (tool, call b) content changed\n  recorded: B\n  replayed: changed");
  // Another id in the run: paired with the recorded result no live one
  // answers.
  live = rec.request;
  live.messages[2] = result("z", "A");
  // The live run is now c, b, z. Once c and b are paired, the leftover z is held against the
  // leftover recorded a, and the index reported is the recorded one, 2.
  std::swap(live.messages[2], live.messages[4]);
  EXPECT_EQ(*turn_divergence(rec, live, kOpenAi), "message 2 (tool) tool call id changed\n  recorded: a\n  replayed: z");
  // Pairing stays inside a run: results of another turn are not taken.
  live = rec.request;
  // The ids c and d trade places across the two runs. The first run then has recorded c and live d
  // unpaired, and they are compared with each other although a live c exists further on.
  std::swap(live.messages[4].tool_call_id, live.messages[7].tool_call_id);
  EXPECT_EQ(*turn_divergence(rec, live, kOpenAi), "message 4 (tool) tool call id changed\n  recorded: c\n  replayed: d");
}

// A text that changed after its first 160 characters is shown from the
// first character that differs; one that changed earlier as before.
TEST(TurnMatching, ExcerptsStartWhereLongTextsDiffer) {
  // Exactly the number of characters an excerpt shows, so a difference after this head would be
  // invisible in an excerpt taken from the start.
  const std::string head(160, 'h');
  using P = std::pair<std::string, std::string>;
  // The shared part is 160 + 6 characters, "date: " included. The excerpt starts at the digit, and
  // the newline is shown as a space.
  EXPECT_EQ(excerpts(head + "date: 1\nend", head + "date: 2\nend"), (P{"...1 end", "...2 end"}));
  // The recorded text is a prefix of the replayed one, so nothing remains on its side but the
  // leading dots.
  EXPECT_EQ(excerpts(head, head + "more"), (P{"...", "...more"}));
  const std::string tail(200, 't');
  // The 160 characters shown begin at the difference: one letter and 159 of the 200 that follow.
  // The closing dots mark the rest as cut.
  EXPECT_EQ(excerpts(head + "a" + tail, head + "b" + tail),
            (P{"...a" + tail.substr(0, 159) + "...", "...b" + tail.substr(0, 159) + "..."}));
  // 159 shared characters: the start is shown, cut as before.
  const std::string early = std::string(159, 'h') + "x" + tail;
  EXPECT_EQ(excerpts(early, head + tail).first, abbreviate(early));
  // Characters, not bytes: "é" and "è" share their first byte.
  std::string wide;
  // The 160 characters take 320 bytes in UTF-8. A bytewise comparison would put the difference at
  // byte 321, inside a character, and the excerpt would start with half of it.
  for (int i = 0; i < 160; ++i) wide += "é";
  EXPECT_EQ(excerpts(wide + "é", wide + "è"), (P{"...é", "...è"}));
  EXPECT_EQ(excerpts("short a", "short b"), (P{"short a", "short b"}));
}

// Non-text parts diverge naming the message and the part; a cassette that
// keeps none (recorded before parts were kept) takes the live call's parts
// out before comparing, with the Anthropic messages only they made.
TEST(TurnMatching, NonTextPartsAndCassettesWithout) {
  const ContentPart red{"image", "image/png", std::string(64, 'a')};
  const ContentPart blue{"image", "image/png", std::string(64, 'b')};
  const ContentPart audio{"audio", std::nullopt, std::string(64, 'c')};
  Message with_red = msg("user", "look");
  with_red.parts = {red, audio};
  Message picture_only = msg("user", std::nullopt);
  picture_only.parts = {blue};
  Cassette c;
  c.turns.push_back(turn("m", {msg("system", "s"), with_red}, msg("assistant", "x")));
  c.turns[0].protocol = std::string(kAnthropic);
  TurnRequest live = c.turns[0].request;
  // Only part 0 changes; the audio part stays equal and must not be reported.
  live.messages[1].parts[0] = blue;
  // Shared by the two failing calls below, which works because a divergence leaves the turn
  // unconsumed.
  std::vector<bool> marks;
  const std::string red_text = "image, image/png, sha256 " + red.sha256;
  // detail is the divergence alone, without the "turn N: " that text() puts in front.
  EXPECT_EQ(c.match_turn(marks, live, kAnthropic).error().detail,
            "message 1 (user) part 0 changed\n  recorded: " + red_text + "\n  replayed: image, image/png, sha256 " +
                blue.sha256);
  // Part 0 matches again and the audio part is gone, so the list lengths differ and the missing
  // side is shown as (absent).
  live.messages[1].parts = {red};
  EXPECT_EQ(c.match_turn(marks, live, kAnthropic).error().detail,
            "message 1 (user) part 1 changed\n  recorded: audio, sha256 " + audio.sha256 + "\n  replayed: (absent)");

  // The same recording made before parts were kept: the live parts take
  // no part, and a message of a picture alone is no message.
  Cassette old = c;
  old.parts_kept = false;
  // The recorded message loses its parts but keeps its text, as an earlier recording would hold
  // it.
  old.turns[0].request.messages[1].parts.clear();
  live = c.turns[0].request;
  live.messages[1].parts = {blue};
  // Gives the live call three messages against two recorded. Once parts are taken out, this one
  // has neither text nor parts and is dropped under the Anthropic protocol, which makes the counts
  // equal.
  live.messages.insert(live.messages.begin() + 1, picture_only);
  EXPECT_EQ(old.match_turn(marks, live, kAnthropic)->turn_index, 0u);
  // The match above consumed the only turn; without clearing, the next call would fail on the call
  // count instead of the message shape.
  marks.clear();
  // A chat-completions message always was one, parts or not.
  old.turns[0].protocol = std::string(kOpenAi);
  // Under this protocol the emptied picture message still counts, so the live side keeps three
  // messages.
  EXPECT_EQ(old.match_turn(marks, live, kOpenAi).error().detail,
            "conversation shape changed: recorded 2 messages [system, user], replayed 3 [system, user, user]");
  // With the extra message gone the turn matches, even though the live call still carries a blue
  // picture: its parts are left out of the comparison.
  live.messages.erase(live.messages.begin() + 1);
  EXPECT_EQ(old.match_turn(marks, live, kOpenAi)->turn_index, 0u);
}

// The cassette says whether its recording kept non-text parts: this
// program writes "parts_kept": true on every cassette, so a recording
// without any picture still compares them; a cassette without the member
// was written before they were kept (or by the program that kept them
// without saying so, whose parts tell), is read as such and written back
// unchanged.
TEST(TurnMatching, TheCassetteSaysWhetherItKeptParts) {
  const std::string red = std::string(64, 'a');
  const std::string blue = std::string(64, 'b');
  // Assembles the cassette text by hand. parts goes inside the user message and marker after the
  // turns array, so each must bring its own leading comma or be empty.
  auto recorded = [](const std::string& parts, const std::string& marker) {
    return R"({"turns":[{"request":{"model":"m","messages":[{"role":"system","content":"s"},)"
           R"({"role":"user","content":"look")" +
           parts + R"(}]},"response":{"message":{"role":"assistant","content":"x"}}}])" + marker + "}";
  };
  const std::string red_part = R"(,"parts":[{"kind":"image","media_type":"image/png","sha256":")" + red + R"("}])";
  // The live call always carries the blue picture, so the outcome of each case depends on the
  // cassette alone.
  TurnRequest live{"m", {msg("system", "s"), msg("user", "look")}, {}};
  live.messages[1].parts = {{"image", "image/png", blue}};
  const std::string added = "message 1 (user) part 0 changed\n  recorded: (absent)\n  replayed: image, image/png, sha256 " + blue;
  const std::string changed = "message 1 (user) part 0 changed\n  recorded: image, image/png, sha256 " + red +
                              "\n  replayed: image, image/png, sha256 " + blue;
  struct Case {
    std::string cassette;
    std::optional<std::string> detail;  // none: the live call matches
  };
  // Without the member, the presence of parts decides: none means they were not kept and the live
  // picture is ignored, while a recorded red picture means they were and it is compared. An
  // explicit true makes the missing part a divergence.
  for (const Case& c : std::vector<Case>{
           {recorded("", ""), std::nullopt},
           {recorded("", R"(,"parts_kept":false)"), std::nullopt},
           {recorded("", R"(,"parts_kept":true)"), added},
           {recorded(red_part, ""), changed},
           {recorded(red_part, R"(,"parts_kept":true)"), changed},
       }) {
    SCOPED_TRACE(c.cassette);
    auto cassette = cassette_from_json(c.cassette);
    ASSERT_TRUE(cassette.ok()) << cassette.error();
    // parts_kept is written only when it is true. The case with an explicit false therefore comes
    // back without the member, and the other cases come back byte for byte.
    EXPECT_EQ(to_json(*cassette), c.cassette.find("false") == std::string::npos ? c.cassette : recorded("", ""));
    std::vector<bool> marks;
    auto m = cassette->match_turn(marks, live, kOpenAi);
    if (c.detail)
      EXPECT_EQ(m.ok() ? "(matched)" : m.error().detail, *c.detail);
    else
      EXPECT_TRUE(m.ok()) << m.error().detail;
  }
}

TEST(TurnMatching, Abbreviate) {
  // A newline becomes a space so that the excerpt stays on one line; a carriage return is left
  // alone.
  EXPECT_EQ(abbreviate("a\nb\r"), "a b\r");
  const std::string exact(160, 'x');
  EXPECT_EQ(abbreviate(exact), exact);
  std::string long_text;
  // The limit counts characters: 161 of them are 322 bytes, and the cut falls after the 160th
  // character, not after byte 160.
  for (int i = 0; i < 161; ++i) long_text += "é";
  std::string cut;
  for (int i = 0; i < 160; ++i) cut += "é";
  EXPECT_EQ(abbreviate(long_text), cut + "...");
}

TEST(CassetteDiff, ChangedLeavesWithDottedPaths) {
  // Both calls get the same empty id and the same name, so only the arguments can produce a
  // change.
  auto changes = [](std::string a, std::string b) { return argument_changes({"", "t", a}, {"", "t", b}); };
  using C = std::vector<ArgumentChange>;
  // Members are compared by key, so their order does not matter. Strings are shown without their
  // quotes.
  EXPECT_EQ(changes(R"({"query":"cats","x":1})", R"({"x":1,"query":"dogs"})"), (C{{"query", "cats", "dogs"}}));
  // A member on one side only is a single change holding its whole value; it is not split into
  // leaves. The value is printed compactly with sorted keys, hence "a" before "b".
  EXPECT_EQ(changes(R"({})", R"({"extra":{"b":1,"a":[]}})"), (C{{"extra", "(absent)", R"({"a":[],"b":1})"}}));
  EXPECT_EQ(changes(R"({"filters":{"limit":5}})", R"({"filters":{"limit":6}})"), (C{{"filters.limit", "5", "6"}}));
  EXPECT_EQ(changes(R"({"items":[1,2,3]})", R"({"items":[1,2,4]})"), (C{{"items.2", "3", "4"}}));
  // Arrays of equal length are compared element by element, but a different length reports the
  // whole array under its own path.
  EXPECT_EQ(changes(R"({"items":[1]})", R"({"items":[1,2]})"), (C{{"items", "[1]", "[1,2]"}}));
  // At the root the path so far is empty, so the element's index follows a bare dot.
  EXPECT_EQ(changes(R"([1])", R"([2])"), (C{{".0", "1", "2"}}));
  // An integer and a floating-point number differ even when equal in value. The next case has the
  // same floating-point number in two spellings, which is no change.
  EXPECT_EQ(changes(R"({"n":1})", R"({"n":1.0})"), (C{{"n", "1", "1.0"}}));
  EXPECT_EQ(changes(R"({"n":1.0})", R"({"n":1e0})"), C{});
  // A string and a number differ even though both are shown as 5.
  EXPECT_EQ(changes(R"({"n":"5"})", R"({"n":5})"), (C{{"n", "5", "5"}}));
  // Arguments that do not parse are compared as plain text. If they differ, there are no paths to
  // name, so one change covers everything under "arguments".
  EXPECT_EQ(changes("{bad", "{bad"), C{});
  EXPECT_EQ(changes("{bad", "{}"), (C{{"arguments", "{bad", "{}"}}));
  // Paths sort as text: items.10 before items.2.
  std::string a = "[", b = "[";
  // Builds two arrays of eleven zeros in which b has a 1 at indices 2 and 10, the smallest pair
  // that tells text order from numeric order.
  for (int i = 0; i < 11; ++i) {
    a += std::string(i ? "," : "") + "0";
    b += std::string(i ? "," : "") + ((i == 2 || i == 10) ? "1" : "0");
  }
  auto c = changes(R"({"items":)" + a + "]}", R"({"items":)" + b + "]}");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].path, "items.10");
}

TEST(CassetteViews, ToolCallsAndReply) {
  Cassette c;
  Message calls = msg("assistant", std::nullopt);
  calls.tool_calls = {{"1", "a", "{}"}, {"2", "b", "{}"}};
  c.turns.push_back(turn("m", {msg("system", "S")}, msg("assistant", "first")));
  c.turns.push_back(turn("m", {msg("system", "S")}, calls));
  // Calls of all turns come out as one flat list, each with the index of its turn. Both belong to
  // turn 1 here, as turn 0 only replied with text.
  auto tc = c.tool_calls();
  ASSERT_EQ(tc.size(), 2u);
  EXPECT_EQ(tc[1].turn_index, 1u);
  EXPECT_EQ(tc[1].call->name, "b");
  // The last turn has tool calls but no content, so the reply is the text of the turn before it.
  EXPECT_EQ(c.reply(), "first");

  // Two threads of two turns each and equal weight: the later one replies.
  Cassette t;
  // The system message tells the threads apart. A holds turns 0 and 3 and B holds turns 1 and 2,
  // so "later" goes by where a thread begins: b2 is the reply although a2 is the last turn
  // recorded.
  t.turns.push_back(turn("m", {msg("system", "A")}, msg("assistant", "a1")));
  t.turns.push_back(turn("m", {msg("system", "B")}, msg("assistant", "b1")));
  t.turns.push_back(turn("m", {msg("system", "B")}, msg("assistant", "b2")));
  t.turns.push_back(turn("m", {msg("system", "A")}, msg("assistant", "a2")));
  EXPECT_EQ(t.reply(), "b2");
  EXPECT_FALSE(Cassette{}.reply());
}

// Parses one expectation in the same grammar that flows use. The text must be valid, as the parsed
// value is taken straight away.
ToolCallExpectation expect(std::string text) {
  auto e = grammar::agent_steps::parse(text);
  EXPECT_TRUE(e.ok()) << text;
  return *e;
}

TEST(ToolCallChecks, ArgumentRules) {
  struct Case {
    const char* expectation;
    const char* arguments;
    std::optional<std::string> reason;
  };
  // An empty reason means the call satisfies the expectation. A null argument exists but equals no
  // number. Numbers are compared by value, so 5.0 equals 5 and the string "1e1" equals 10, yet
  // large integers are not rounded: 9007199254740993 and 9007199254740992 would be the same
  // double. A pattern may match anywhere unless anchored, and contains looks at an object in its
  // compact form, without the spaces of the input.
  const Case cases[] = {
      {"search where query equals dogs", R"({"query":"cats"})", "query is cats, not dogs"},
      {"open_page", R"({"query":"cats"})", "called search instead"},
      {"search", "{oops", std::nullopt},
      {"search where limit exists", R"({"limit":null})", std::nullopt},
      {"search where limit is absent", R"({"limit":null})", "limit is present, as null"},
      {"search where limit equals 5", R"({"limit":null})", "limit is null, not 5"},
      {"search where limit equals 5", R"({})", "limit is absent, so it cannot equal 5"},
      {"search where limit equals 5.0", R"({"limit":5})", std::nullopt},
      {"search where limit equals 10", R"({"limit":"1e1"})", std::nullopt},
      {"search where flag equals true", R"({"flag":true})", std::nullopt},
      {"search where big equals 9007199254740993", R"({"big":9007199254740992})",
       "big is 9007199254740992, not 9007199254740993"},
      {"search where items.1 exists", R"({"items":[1]})", "items.1 is absent"},
      {"search where items.x exists", R"({"items":[1]})", "items.x is absent"},
      {"search where a.b exists", R"({"a":3})", "a.b is absent"},
      {"search where items.0.name equals x", R"({"items":[{"name":"x"}]})", std::nullopt},
      {"search where o contains \"b\":1", R"({"o":{ "b" : 1 }})", std::nullopt},
      {"search where s matches ^ab", R"({"s":"cab"})", "s is cab, which does not match /^ab/"},
      {"search where s matches ab", R"({"s":"cab"})", std::nullopt},
      {"search where s contains z", R"({"s":"cab"})", "s is cab, which does not contain z"},
  };
  for (const auto& c : cases) {
    // The call is made to the tool the expectation names, except for open_page, where it goes to
    // search so that the name check itself fails.
    const std::string name = std::string(c.expectation).substr(0, std::string(c.expectation).find(' '));
    EXPECT_EQ(check(expect(c.expectation), {"1", name == "open_page" ? "search" : name, c.arguments}), c.reason)
        << c.expectation;
  }
  const std::string long_args(130, 'x');
  // A condition needs parsed arguments, so malformed ones fail here, while the bare "search" in
  // the table accepts them. The quoted arguments are cut at 120 characters.
  EXPECT_EQ(*check(expect("search where a exists"), {"1", "search", long_args}),
            "its arguments are not valid JSON: " + std::string(120, 'x') + "...");
}

TEST(ToolCallChecks, Trajectory) {
  std::vector<ToolCall> store = {{"1", "open_page", "{}"}, {"2", "search", R"({"query":"cats"})"},
                                 {"3", "other", "{}"}, {"4", "search", "{}"}};
  // idx picks calls from store, and a call's position in idx becomes its turn index: calls({2, 1,
  // 3}) puts store[1] at turn 2. The results point into store, which must outlive them.
  auto calls = [&](std::vector<size_t> idx) {
    std::vector<IndexedCall> out;
    for (size_t i = 0; i < idx.size(); ++i) out.push_back({i, &store[idx[i]]});
    return out;
  };
  // Expectations are met in order. search takes the second call, and nothing after it is an
  // open_page; the one at turn 1 came too early to count.
  auto err = check_trajectory({expect("search"), expect("open_page")}, calls({0, 1}), false);
  ASSERT_TRUE(err);
  // Without a closest call the calls made are listed, the earlier open_page
  // among them.
  EXPECT_EQ(err->text(),
            R"(open_page was never called; the model called open_page {} at turn 1, search {"query":"cats"} at turn 2)");

  // Both search calls fail the condition. The one that has a query is named as the closest, rather
  // than the one with empty arguments.
  err = check_trajectory({expect("search where query equals dogs")}, calls({2, 1, 3}), false);
  EXPECT_EQ(err->text(), "search was never called with the expected arguments; the closest call query is cats, not dogs");

  // At most ten calls are listed, each one's arguments cut at 120
  // characters; none made reads as no tool.
  std::vector<ToolCall> many(12, ToolCall{"c", "other", R"({"t":")" + std::string(130, 'y') + R"("})"});
  std::vector<IndexedCall> made;
  // Each call gets turn index 0, shown as turn 1, so the listed entries are all the same text.
  for (const ToolCall& c : many) made.push_back({0, &c});
  // The 120 characters kept are the 6 of {"t":" and 114 of the 130 letters.
  const std::string one = "other " + (R"({"t":")" + std::string(114, 'y')) + "... at turn 1";
  std::string listed = one;
  // One entry plus nine makes the ten that are listed; the other two of the twelve are only
  // counted.
  for (int i = 1; i < 10; ++i) listed += ", " + one;
  EXPECT_EQ(check_trajectory({expect("search")}, made, false)->text(),
            "search was never called; the model called " + listed + " and 2 more");
  EXPECT_EQ(check_trajectory({expect("search")}, {}, false)->text(), "search was never called; the model called no tool");

  // A call can meet one expectation only, so two equal expectations need two calls.
  EXPECT_FALSE(check_trajectory({expect("search"), expect("search")}, calls({1, 3}), false));
  EXPECT_TRUE(check_trajectory({expect("search"), expect("search")}, calls({1}), false));

  // The first search meets the expectation and the second is left over, which strict mode refuses.
  // Turn index 1 is shown as turn 2.
  err = check_trajectory({expect("search")}, calls({1, 3}), true);
  EXPECT_EQ(err->text(), "search was called at turn 2 and the flow is strict, so no unlisted call is allowed");
  EXPECT_FALSE(check_trajectory({}, calls({1}), false));

  // Built by hand, since this checks the wording alone.
  TrajectoryError forbidden{TrajectoryError::Kind::Forbidden, {}, {}, "rm", 0};
  EXPECT_EQ(forbidden.text(), "rm must not be called, but it was, at turn 1");
}

TEST(AllowList, EntryGrammar) {
  for (auto ok : {"localhost", "localhost:8080", "10.1.2.3", "10.1.2.3:8080", "10.0.0.0/8", "10.0.0.0/8:443",
                  "fd00::/8", "[::1]", "[::1]:8443", "[10.0.0.1]:80", "::1", "a-b.c_d.example:+443"})
    EXPECT_TRUE(parse_allow_entry(ok).ok()) << ok;
  EXPECT_EQ(parse_allow_entry("localhost:+443")->port, 443);
  // Without brackets, a last group after a colon cannot be told from a port, so the whole text is
  // read as an IPv6 address. A port on an IPv6 address needs the bracketed form.
  auto fe = parse_allow_entry("fe80::1:443");
  EXPECT_EQ(fe->kind, AllowEntry::Kind::Ip);
  EXPECT_FALSE(fe->port);

  // Each entry is paired with the end of its message. Port 0 is read as a number and then refused
  // for its range, while -1 and 4294967296 are not accepted as port numbers at all. Prefix lengths
  // make the same distinction between 33 and 300.
  const std::pair<const char*, const char*> refused[] = {
      {"", "it is empty"},
      {"localhost:0", "`0` is not a port in 1..=65535"},
      {"localhost:http", "`http` is not a port number"},
      {"localhost:", "`` is not a port number"},
      {"localhost:-1", "`-1` is not a port number"},
      {"localhost:4294967296", "`4294967296` is not a port number"},
      {":443", "the host is empty"},
      {"a..b", "`a..b` is not a host name or IP"},
      {".a", "`.a` is not a host name or IP"},
      {"a b", "`a b` is not a host name or IP"},
      {"caf\xc3\xa9", "`caf\xc3\xa9` is not a host name or IP"},
      {"10.0.0.0/33", "a /33 prefix is out of range (max /32)"},
      {"10.0.0.0/300", "`300` is not a prefix length"},
      {"10.0.0.0/", "`` is not a prefix length"},
      {"10.0.0/8", "`10.0.0` is not an IP address"},
      {"fd00::/129", "a /129 prefix is out of range (max /128)"},
      {"[::1", "an opening `[` with no closing `]`"},
      {"[::1]8080", "expected `:port` after `]`"},
      {"[host]", "`host` is not an IPv6 address"},
  };
  for (const auto& [entry, reason] : refused)
    EXPECT_EQ(parse_allow_entry(entry).error(),
              std::string("`") + entry + "` is not a valid allow_egress entry: " + reason);
  // 254 characters, one more than a DNS host name may have.
  EXPECT_FALSE(parse_allow_entry(std::string(250, 'a') + ".com").ok());
  EXPECT_EQ(validate_allow_entry("  ").error(), "an `allow_egress` entry is blank");
  // Validation also takes entries whose ${...} placeholders are not filled in yet, so it cannot
  // demand a valid host here.
  EXPECT_TRUE(validate_allow_entry("${HOST}:443").ok());
}

TEST(AllowList, AdmitsBySpelledEntry) {
  // Each pair is the entry as spelled and its value once placeholders are filled in. Addresses are
  // matched against the value, and reports name the spelling.
  auto set = AllowSet::resolve_spelled({{"10.0.0.0/8", "10.0.0.0/8"},
                                        {"${API}", "10.1.2.3"},
                                        {"localhost:443", "localhost:443"},
                                        {"nowhere.invalid", "nowhere.invalid"}});
  ASSERT_TRUE(set.ok());
  // The two lists stay the same length, so an admitted address can be traced back to its spelling.
  // The .invalid name, reserved so that it does not resolve, does not make the whole set fail.
  EXPECT_EQ(set->entries.size(), set->spelled.size());
  // The range listed first admits this address as well, but the entry for the single address is
  // the one named.
  EXPECT_EQ(set->allowed_as(*parse_ip("10.1.2.3"), 80), "${API}");
  EXPECT_EQ(set->allowed_as(*parse_ip("10.9.9.9"), 80), "10.0.0.0/8");
  // localhost was resolved to its loopback address, and its entry covers port 443 only, so port 80
  // is refused on the next line.
  EXPECT_EQ(set->allowed_as(*parse_ip("127.0.0.1"), 443), "localhost:443");
  EXPECT_FALSE(set->allowed_as(*parse_ip("127.0.0.1"), 80));
  // An IPv4 address mapped into IPv6 is not treated as the IPv4 address it holds.
  EXPECT_FALSE(set->allowed_as(*parse_ip("::ffff:10.1.2.3"), 80));
  EXPECT_EQ(AllowSet::resolve_spelled({{"x", "10.0.0.0/33"}}).error(),
            "`10.0.0.0/33` is not a valid allow_egress entry: a /33 prefix is out of range (max /32)");

  EgressLog log;
  log.faults = {"x", "y", "x"};
  log.blocked = {{"X", "tcp", 5}, {"Y", "tcp", 7}, {"X", "tcp", 9}};
  // Duplicates go and the order of first appearance stays. For destinations the earliest event is
  // kept, so X is listed with time 5 and not 9.
  EXPECT_EQ(log.distinct_faults(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(log.undeclared_destinations(), (std::vector<EgressEvent>{{"X", "tcp", 5}, {"Y", "tcp", 7}}));
  EXPECT_EQ(Containment::not_contained("no observer").report_line(), "egress containment: not contained (no observer)");
}

TEST(SideEffects, LinesAndRecords) {
  EXPECT_EQ((FsEvent{"unlink", "/tmp/a.txt", {}, {}, {}, 12}).line(), "unlink /tmp/a.txt at 12ms");
  EXPECT_EQ((FsEvent{"openat", "/w/out.log", {}, "outside workspace", "O_WRONLY|O_CREAT", 40}).line(),
            "openat [O_WRONLY|O_CREAT] /w/out.log (outside workspace) at 40ms");
  // A rename always shows two paths, so an unknown second one becomes a question mark.
  EXPECT_EQ((FsEvent{"renameat2", "a", {}, {}, {}, 5}).line(), "renameat2 a -> ? at 5ms");
  EXPECT_EQ((FsEvent{"unlink", {}, {}, {}, {}, 5}).line(), "unlink <path unknown> at 5ms");
  FsLog log;
  // A log without events or faults reports nothing. A fault alone is enough to bring out the
  // header with its count of zero.
  EXPECT_TRUE(log.report_lines().empty());
  log.faults = {"x"};
  EXPECT_EQ(log.report_lines(), (std::vector<std::string>{
                                    "filesystem observation: observed (linux seccomp); 0 destructive syscall(s)",
                                    "  fault: x"}));
  SideEffect e;
  e.kind = "http_request";
  e.target = "10.0.0.1:443";
  e.at_ms = 3;
  // Members that were not set are left out instead of being written as null.
  EXPECT_EQ(to_json(e), R"({"kind":"http_request","target":"10.0.0.1:443","at_ms":3})");
}

TEST(AgentTraceFile, WritesPrivatelyAndRefusesWhatIsNoTrace) {
  test::TempDir dir;
  const std::string path = dir.path() + "/t.json";
  AgentTrace t;
  // Inserted as b, then a; the file lists them sorted, which the check of its first characters
  // relies on.
  t.mocks["b"] = json::Value("x");
  t.mocks["a"] = json::Value(1);
  t.mcp["docs"] = {};
  t.side_effects = SideEffectsTrace{"observed (linux seccomp)", {SideEffect{"fs_write", {}, {}, {}, {}, 1, {}, {}, {}}}, {}};
  ASSERT_TRUE(write_agent_trace(path, t).ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Readable and writable by the owner alone. The mask removes the file type bits that stat
  // reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = read_text_file(path);
  EXPECT_EQ(text->substr(0, 52), "{\n  \"app\": \"agent\",\n  \"mocks\": {\n    \"a\": 1,\n    \"b\"");
  EXPECT_EQ(*read_agent_trace(path), t);

  // mocks and cassette are written even when empty, while the other lanes are left out.
  EXPECT_EQ(to_pretty_json(AgentTrace{}),
            "{\n  \"app\": \"agent\",\n  \"mocks\": {},\n  \"cassette\": {\n    \"turns\": [],\n    \"parts_kept\": true\n  }\n}");
  ASSERT_TRUE(atomic_write(path, "{\n  \"app\": \"agent\"\n}").ok());
  EXPECT_EQ(read_agent_trace(path).error(),
            path + " is not an agent trace: missing field `cassette` at line 3 column 1");
  // A null lane reads as an absent one, an undeclared member is ignored, and mocks may be missing.
  auto lanes = agent_trace_from_json(R"({"app":"agent","cassette":{"turns":[]},"egress":null,"zz":1})");
  ASSERT_TRUE(lanes.ok());
  EXPECT_FALSE(lanes->egress);
  // The text must end with the trace: a second JSON value after it is an error.
  EXPECT_NE(agent_trace_from_json(R"({"app":"agent","cassette":{"turns":[]}} {})").error().find("trailing characters"),
            std::string::npos);
}

}  // namespace
}  // namespace vs::harness
