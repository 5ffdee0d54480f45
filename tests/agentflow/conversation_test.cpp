// Interactive conversation recording: the terminal dialogue on plain
// streams, the rewriting of the flow file, the refusals before any agent
// starts, and whole conversations recorded against a fake model upstream
// with a real agent process (the fake agent) and replayed with the
// upstream gone, in process and through the real `vornstead` program with
// its standard input piped.
#include "agentflow/conversation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agentflow/replay.h"
#include "base/fs.h"
#include "base/spawn.h"
#include "harness/agent_trace.h"
#include "specs.h"
#include "support/fake_model_server.h"
#include "support/processes.h"
#include "support/program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace vs::agentflow {
namespace {

using namespace std::chrono_literals;

using vs::test::kFakeAgent;

// Binary mode writes the bytes as given, so a later `slurp` can be compared exactly. Truncation
// lets the table tests write each row over the file of the one before.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

using vs::test::slurp;

// Any `stat` failure counts as absent, and a symbolic link is followed to its target.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An input stream over `text` and an output stream collected in memory.
struct Streams {
  // `fmemopen` may refuse a buffer of size zero, so empty input reads from /dev/null, which is at
  // its end at once. Otherwise the stream reads straight from `input_text`, so the member, not the
  // caller's string, must be the buffer: it lives as long as the stream.
  explicit Streams(const std::string& text) : input_text(text) {
    in = input_text.empty() ? std::fopen("/dev/null", "r") : fmemopen(input_text.data(), input_text.size(), "r");
    // The stream allocates its own buffer and stores the address and length in `buf` and `len`,
    // which therefore must stay where they are while it is open.
    out = open_memstream(&buf, &len);
  }
  // `out` is closed before `buf` is freed, because closing flushes into the buffer and may move
  // it. The buffer belongs to the caller of `open_memstream`, so it must be freed here.
  ~Streams() {
    std::fclose(in);
    std::fclose(out);
    std::free(buf);
  }
  std::string written() {
    // `buf` and `len` are only up to date after a flush or close; without this the text written
    // last could be missing.
    std::fflush(out);
    return std::string(buf, len);
  }
  std::string input_text;
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  char* buf = nullptr;
  size_t len = 0;
};

// `run` is the limit that fails a delivery which does not settle. 60s is a ceiling the answering
// agents should not come near; the test with a silent agent lowers it to 2s.
AgentLimits fast() {
  AgentLimits l;
  l.run = 60s;
  l.runner.drain_wait = 2s;
  return l;
}

TEST(Conversation, PromptsOneMessagePerLine) {
  struct Case {
    std::string input;
    // None means the conversation is over, which is not an error.
    std::optional<std::string> message;
  };
  // The line is trimmed of blanks and tabs before it is compared, so " Done " ends the
  // conversation, in any of the letter cases shown. The whole line has to match: "donee" is a
  // message. A blank line and the end of input end the conversation too, while a last line without
  // a break still counts.
  const std::vector<Case> cases = {
      {"  Say hello \t\n", "Say hello"}, {"last line without a break", "last line without a break"},
      {"DONE\n", std::nullopt},         {" Done \n", std::nullopt},
      {"done\nmore\n", std::nullopt},    {"   \n", std::nullopt},
      {"", std::nullopt},               {"donee\n", "donee"},
  };
  for (const Case& c : cases) {
    // Each row has its own streams, since one call reads one message and must print the prompt
    // exactly once.
    Streams s(c.input);
    auto got = prompt_message(s.in, s.out);
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error();
    EXPECT_EQ(*got, c.message) << c.input;
    EXPECT_EQ(s.written(), "You> ");
  }
  // The byte 0xE9 opens a three-byte sequence in UTF-8, and the line break after it is not a
  // continuation byte, so the line is invalid.
  Streams bad("caf\xe9\n");
  EXPECT_EQ(prompt_message(bad.in, bad.out).error(), "stream did not contain valid UTF-8");

  // Only the output side is used; a delivery that settled without text still prints a line of its
  // own.
  Streams shown("");
  ASSERT_TRUE(report_settle(shown.out, std::string("hi there")).ok());
  ASSERT_TRUE(report_settle(shown.out, std::nullopt).ok());
  EXPECT_EQ(shown.written(), "Agent> hi there\nAgent> (no reply)\n");
}

TEST(Conversation, RewritesThePlaceholderLineIntoDeliveries) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> messages;
    std::string rewritten;
  };
  // The new list items are indented by the placeholder line's own leading whitespace plus four
  // spaces: two spaces give six, and a tab gives a tab and four spaces. Windows line breaks become
  // plain ones, and a missing break at the end is added. The blank after `interactive` in the
  // second row does not stop the line from matching.
  const std::vector<Case> cases = {
      {"indented by two spaces",
       "name: chat\napp: agent\nsteps:\n  - conversation: interactive\n  - assert: reply contains hi\n",
       {"hello"},
       "name: chat\napp: agent\nsteps:\n  - conversation:\n      - user: hello\n  - assert: reply contains hi\n"},
      {"windows line breaks, no final break", "a\r\n- conversation: interactive \r\nb", {"x", "y"},
       "a\n- conversation:\n    - user: x\n    - user: y\nb\n"},
      {"tab indentation", "steps:\n\t- conversation: interactive\n", {"x"},
       "steps:\n\t- conversation:\n\t    - user: x\n"},
  };
  for (const Case& c : cases) {
    // `placeholder_lines` returns positions in the list from `flow_lines`, so the same `lines`
    // must be handed to `with_deliveries`.
    const auto lines = flow_lines(c.file);
    const auto found = placeholder_lines(lines);
    // Fatal, because `found[0]` is read next.
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(with_deliveries(lines, found[0], c.messages), c.rewritten) << c.name;
  }
  // The match is on the text of the line, not on its YAML meaning: a trailing comment is enough to
  // rule it out.
  EXPECT_TRUE(placeholder_lines(flow_lines("steps:\n  - conversation: interactive # typed\n")).empty());
  // The second line has two blanks after the dash, so only the first one counts.
  EXPECT_EQ(placeholder_lines(flow_lines("- conversation: interactive\n-  conversation: interactive\n")).size(), 1u);

  // Messages that YAML must quote read back as they were typed.
  const std::string file = "name: chat\napp: agent\nagent:\n  command: x\nsteps:\n  - conversation: interactive\n";
  // Written unquoted, these would be read as something other than the typed text: `yes` as a
  // boolean in some YAML versions, `key: value` as a mapping, `#1` as a comment, `- dash` as a
  // list, `007` as a number and `null` as no value.
  const std::vector<std::string> typed = {"yes", "key: value", "#1 \"quoted\" 'single'", "- dash", "007", "null"};
  const auto lines = flow_lines(file);
  auto spec = flow::FlowSpec::parse(with_deliveries(lines, placeholder_lines(lines)[0], typed));
  ASSERT_TRUE(spec.ok()) << spec.error().text();
  const auto* conversation = spec->steps[0].get<flow::ConversationStep>();
  ASSERT_NE(conversation, nullptr);
  std::vector<std::string> read;
  for (const auto& d : conversation->deliveries) read.push_back(d.user);
  // Comparing the whole lists checks the order and the number of messages as well as their text.
  EXPECT_EQ(read, typed);
}

// Every refusal comes before an agent or proxy starts (no upstream is
// configured) and leaves the flow file and the trace path as they were.
TEST(Conversation, RefusesBeforeTheAgentStarts) {
  // The rows share one folder, so a trace written by one row would still be there and fail the
  // rows after it too.
  test::TempDir dir;
  const std::string agent = "agent:\n  command: " + kFakeAgent + " conversation\n";
  struct Case {
    std::string name;
    std::string file;
    std::string input;
    std::string error;
  };
  // Except in the last two rows the input offers a usable message, so the refusal must come from
  // the flow file. In the first row `{conversation: interactive}` parses as the same step, but the
  // rewrite needs the plain line, so it counts as none found. The last two rows have a good file
  // and end the dialogue before a first message.
  const std::vector<Case> cases = {
      {"no placeholder line", "name: c\napp: agent\n" + agent + "steps:\n  - {conversation: interactive}\n", "hi\n",
       "--agent-conversation needs exactly one `- conversation: interactive` step in the flow file, written on its "
       "own line; none found"},
      {"placeholder twice",
       "name: c\napp: agent\n" + agent + "steps:\n  - conversation: interactive\n  - conversation: interactive\n",
       "hi\n", "--agent-conversation needs exactly one `- conversation: interactive` step; found 2"},
      {"placeholder only in a comment",
       "name: c\napp: agent\n" + agent + "steps:\n  - prompt: hi\n  # - conversation: interactive\n", "hi\n",
       "--agent-conversation needs exactly one `- conversation: interactive` step in the flow file, written on its "
       "own line; none found"},
      {"plan refused",
       "name: c\napp: agent\n" + agent + "steps:\n  - conversation: interactive\n  - assert: it works\n", "hi\n",
       "an agent flow's `assert:` only supports `reply contains <text>` in v1; got `it works`"},
      {"url agent",
       "name: c\napp: agent\nagent:\n  url: http://127.0.0.1:9/\n  proxy_port: 9\nsteps:\n"
       "  - conversation: interactive\n",
       "hi\n", "--agent-conversation only supports agent.command today, not agent.url"},
      {"mcp servers",
       "name: c\napp: agent\n" + agent +
           "mcp:\n  - name: docs\n    command: x\nsteps:\n  - conversation: interactive\n",
       "hi\n",
       "interactive conversations do not yet support MCP interception; refusing to start without the declared MCP "
       "boundary"},
      {"done first", "name: c\napp: agent\n" + agent + "steps:\n  - conversation: interactive\n", "done\n",
       "--agent-conversation needs at least one delivery"},
      {"input ends first", "name: c\napp: agent\n" + agent + "steps:\n  - conversation: interactive\n", "",
       "--agent-conversation needs at least one delivery"},
  };
  for (const Case& c : cases) {
    const std::string spec_path = dir / "c.flow.yaml";
    write_text(spec_path, c.file);
    auto spec = flow::FlowSpec::parse(c.file);
    // The file has to parse, so that the refusal checked below comes from `record_interactive` and
    // not from the parser.
    ASSERT_TRUE(spec.ok()) << c.name << ": " << spec.error().text();
    Streams s(c.input);
    trace::SecretSet secrets;
    auto r = record_interactive(*spec, spec_path, dir / "c.trace.jsonl", s.in, s.out, secrets, fast(),
                                upstream_settings(env_get));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // The file on disk must still equal the row's text byte for byte, with the placeholder in
    // place.
    EXPECT_EQ(slurp(spec_path), c.file) << c.name;
    EXPECT_FALSE(exists(dir / "c.trace.jsonl")) << c.name;
  }
}

// Two typed messages (the input simply ends after them) are recorded as two
// deliveries of one model call each; the flow file then holds them and the
// flow replays with the upstream gone.
TEST(Conversation, RecordsATwoDeliveryConversationThatReplays) {
  test::TempDir dir;
  const std::string spec_path = dir / "chat.flow.yaml";
  const std::string trace_path = dir / "chat.trace.jsonl";
  write_text(spec_path, "name: chat\napp: agent\nagent:\n  command: " + kFakeAgent +
                            " conversation\nsteps:\n  - conversation: interactive\n"
                            "  - assert: reply contains second\n");
  auto spec = flow::FlowSpec::load(Path(spec_path));
  ASSERT_TRUE(spec.ok()) << spec.error().text();
  {
    // The server and the environment setting end with this block, before the replay, which
    // therefore has to take its answers from the trace.
    test::FakeModelServer upstream;
    upstream.push(test::ModelReply::answer("first answer"));
    upstream.push(test::ModelReply::answer("second answer"));
    test::ScopedEnv up("VORNSTEAD_AGENT_UPSTREAM", upstream.url("/v1"));
    // The second message is typed with blanks around it and stored without them. There is no
    // `done`: the third prompt meets the end of the input.
    Streams s("Say hello\n  and again  \n");
    trace::SecretSet secrets;
    auto r =
        record_interactive(*spec, spec_path, trace_path, s.in, s.out, secrets, fast(), upstream_settings(env_get));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 2u);
    // What is typed is not echoed to this stream, so each answer follows its prompt on the same
    // line, and the closing notice follows the third, unanswered prompt.
    EXPECT_EQ(s.written(), "You> Agent> first answer\nYou> Agent> second answer\nYou> [record] wrote " + spec_path +
                               " (2 deliveries) - add assert lines under each delivery, then `vornstead run` to "
                               "confirm\n");
    EXPECT_EQ(upstream.request_count(), 2u);
  }
  // Only the placeholder line is replaced; the assertion after it keeps its place and its
  // indentation.
  EXPECT_EQ(slurp(spec_path), "name: chat\napp: agent\nagent:\n  command: " + kFakeAgent +
                                      " conversation\nsteps:\n  - conversation:\n      - user: Say hello\n"
                                      "      - user: and again\n  - assert: reply contains second\n");
  auto trace = harness::read_agent_trace(trace_path);
  ASSERT_TRUE(trace.ok()) << trace.error();
  EXPECT_TRUE(trace->mcp.empty());
  EXPECT_FALSE(trace->egress);
  ASSERT_EQ(trace->cassette.turns.size(), 2u);
  // The counts add up to the two recorded turns, so no turn is left outside a delivery.
  EXPECT_EQ(trace->cassette.deliveries,
            (std::vector<harness::DeliveryMeta>{{"Say hello", 1}, {"and again", 1}}));
  struct stat st {};
  ASSERT_EQ(::stat(trace_path.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries. The trace holds the whole
  // conversation, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The flow is loaded again because `spec` was read before the rewrite and still holds the
  // placeholder instead of the deliveries.
  auto rewritten = flow::FlowSpec::load(Path(spec_path));
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().text();
  trace::SecretSet secrets;
  const AgentOutcome replayed = replay(*rewritten, trace_path, secrets, fast());
  EXPECT_FALSE(replayed.failure) << *replayed.failure;
}

// A check that fails after the conversation writes neither file.
TEST(Conversation, AFailedCheckWritesNothing) {
  test::TempDir dir;
  const std::string spec_path = dir / "chat.flow.yaml";
  const std::string file = "name: chat\napp: agent\nagent:\n  command: " + kFakeAgent +
                           " conversation\nsteps:\n  - conversation: interactive\n  - assert: reply contains nowhere\n";
  write_text(spec_path, file);
  // A trace that already exists shows more than a missing one would: it must be neither replaced
  // nor removed.
  write_text(dir / "chat.trace.jsonl", "old trace");
  auto spec = flow::FlowSpec::parse(file);
  test::FakeModelServer upstream;
  // One answer is enough, since the input is a single line; the reply lacks `nowhere`, so the
  // flow's assertion fails once the dialogue is over.
  upstream.push(test::ModelReply::answer("an answer"));
  test::ScopedEnv up("VORNSTEAD_AGENT_UPSTREAM", upstream.url("/v1"));
  Streams s("hello\n");
  trace::SecretSet secrets;
  auto r = record_interactive(*spec, spec_path, dir / "chat.trace.jsonl", s.in, s.out, secrets, fast(),
                              upstream_settings(env_get));
  ASSERT_FALSE(r.ok());
  // Only the word from the assertion is looked for, so this test does not depend on the wording of
  // the failure.
  EXPECT_NE(r.error().find("nowhere"), std::string::npos) << r.error();
  EXPECT_EQ(slurp(spec_path), file);
  EXPECT_EQ(slurp(dir / "chat.trace.jsonl"), "old trace");
}

// The children of the process `pid` that still run (zombies left out); a
// keeper (base/spawn.h), which comes and goes on its own, stands for the
// child it started.
size_t running_children(const std::string& pid) {
  // A keeper adds nothing for itself, only what runs below it: a process with one keeper that has
  // one live child counts 1, and 0 once that child has ended, even if the keeper is still there.
  size_t n = 0;
  for (const std::string& child : test::child_pids(pid)) {
    if (test::process_name(child) == kKeeperName)
      n += running_children(child);
    else if (!test::process_ended(std::stoi(child)))
      ++n;
  }
  return n;
}

// The processes this test process started that are still there.
size_t child_processes() { return running_children(std::to_string(::getpid())); }

// An agent that never answers: the delivery's time-out fails the call, the
// files stay as they were, and the agent does not outlive the call.
TEST(Conversation, AnAgentThatNeverAnswersFailsTheDeliveryAndIsEnded) {
  test::TempDir dir;
  const std::string spec_path = dir / "chat.flow.yaml";
  const std::string file = "name: chat\napp: agent\nagent:\n  command: " + kFakeAgent +
                           " hang --calls 0\nsteps:\n  - conversation: interactive\n";
  write_text(spec_path, file);
  auto spec = flow::FlowSpec::parse(file);
  test::FakeModelServer upstream;
  test::ScopedEnv up("VORNSTEAD_AGENT_UPSTREAM", upstream.url("/v1"));
  Streams s("hello\n");
  trace::SecretSet secrets;
  AgentLimits limits = fast();
  // Short, because this test waits the limit out in full.
  limits.run = 2s;
  // Compared with a count taken just before the call instead of with zero, so that processes
  // started earlier do not matter.
  const size_t children_before = child_processes();
  auto r = record_interactive(*spec, spec_path, dir / "chat.trace.jsonl", s.in, s.out, secrets, limits,
                              upstream_settings(env_get));
  EXPECT_EQ(r.error(), "delivery 1 did not settle before the timeout");
  // The time-out is still reported to the person typing as a missing reply, and no second prompt
  // follows.
  EXPECT_EQ(s.written(), "You> Agent> (no reply)\n");
  EXPECT_EQ(slurp(spec_path), file);
  EXPECT_FALSE(exists(dir / "chat.trace.jsonl"));
  // Checked straight after the call returns, without waiting: the agent must be gone by then, not
  // merely told to stop.
  EXPECT_EQ(child_processes(), children_before);
}

TEST(Conversation, TheProgramRecordsFromPipedInputAndRunReplays) {
  test::TempDir dir;
  const std::string flow = "name: chat\napp: agent\nagent:\n  command: " + kFakeAgent +
                           " conversation\nsteps:\n  - conversation: interactive\n";
  write_text(dir / "chat.flow.yaml", flow);
  {
    // The server lives only for the recording; the replay further down runs after it is gone.
    test::FakeModelServer upstream;
    upstream.push(test::ModelReply::answer("hello"));
    test::Ran recorded = test::run_program(
        VORNSTEAD_EXE, {"record", "chat.flow.yaml", "--agent-conversation"},
        {.cwd = dir.path(),
         .env = {"VORNSTEAD_AGENT_UPSTREAM=" + upstream.url("/v1"), "VORNSTEAD_NO_UPDATE_CHECK=1"},
         .input = "Say hello\ndone\n"});
    ASSERT_EQ(recorded.code, 0) << recorded.out << recorded.err;
    // The program runs inside the folder and is given a relative name, so the notice shows that
    // name without a directory.
    EXPECT_EQ(recorded.out,
              "You> Agent> hello\nYou> [record] wrote chat.flow.yaml (1 deliveries) - add assert lines under each "
              "delivery, then `vornstead run` to confirm\n");
  }
  // `done` ends the dialogue and is not written as a delivery.
  EXPECT_EQ(slurp(dir / "chat.flow.yaml"), "name: chat\napp: agent\nagent:\n  command: " + kFakeAgent +
                                                   " conversation\nsteps:\n  - conversation:\n"
                                                   "      - user: Say hello\n");
  // The command line gave no trace path: it follows from the flow's, `chat.flow.yaml` becoming
  // `chat.trace.jsonl` beside it.
  EXPECT_TRUE(exists(dir / "chat.trace.jsonl"));
  test::Ran replayed = test::run_program(VORNSTEAD_EXE, {"run", "chat.flow.yaml"},
                                        {.cwd = dir.path(), .env = {"VORNSTEAD_NO_UPDATE_CHECK=1"}});
  // Exit code 0 together with the PASS line shows that the rewritten file and the trace fit each
  // other in a separate process, with nothing carried over in memory.
  EXPECT_EQ(replayed.code, 0) << replayed.out << replayed.err;
  EXPECT_NE(replayed.out.find("PASS: chat"), std::string::npos) << replayed.out;
}

}  // namespace
}  // namespace vs::agentflow
