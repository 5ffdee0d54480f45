// Nothing the program starts outlives it: the agent under test and a
// suite hook, each a shell that leaves a grandchild behind in its group and
// another in a session of its own, are ended when the program alone is
// sent SIGTERM, SIGINT or SIGKILL (as a supervisor or the out-of-memory
// killer sends them, not a terminal to the whole group): all of them are
// gone as soon as the program is, though each would otherwise run far
// longer than the test. A recording interrupted while the agent's shell
// tool runs in a session of its own says so, and the tool never writes
// again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "commands/test_files.h"
#include "support/fake_model_server.h"
#include "support/files.h"
#include "support/program.h"
#include "support/processes.h"

namespace vs::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the shell and its grandchild would run if nothing ended them:
// longer than the test waits for anything.
constexpr int kLingerSeconds = 120;

// A shell that notes its pid, its grandchild's and the pid of one more
// grandchild in a session of its own (as coding agents start their shell
// tools), then all linger. Their end is what the test waits for, never a
// delay of theirs: on a loaded machine a delay races the test's own steps.
std::string lingerer(const std::string& dir) {
  const std::string linger = "exec sleep " + std::to_string(kLingerSeconds);
  return "echo $$ > " + dir + "/child.pid\n" +                                      //
         "sh -c 'echo $$ > " + dir + "/grand.pid; " + linger + "' &\n" +          //
         "setsid sh -c 'echo $$ > " + dir + "/away.pid; " + linger + "' &\n" +  //
         linger + "\n";
}

const std::string kFlow = "name: lingering agent\napp: agent\nagent:\n  command: sh linger.sh\nsteps:\n  - prompt: hi\n";

// The pid a file holds once it is written whole; 0 before.
pid_t pid_in(const std::string& path) {
  const std::string text = test::slurp(path);
  if (text.empty() || text.back() != '\n') return 0;
  return static_cast<pid_t>(std::stol(text));
}


struct Case {
  const char* what;
  bool hook;  // the writer is a suite hook of `run`, else the agent of `record`
  int sig;
};

TEST(Lifetime, WhatTheProgramStartedEndsWithIt) {
  const Case cases[] = {
      {"agent, SIGTERM", false, SIGTERM}, {"agent, SIGINT", false, SIGINT}, {"agent, SIGKILL", false, SIGKILL},
      {"hook, SIGTERM", true, SIGTERM},   {"hook, SIGINT", true, SIGINT},   {"hook, SIGKILL", true, SIGKILL},
  };
  test::FakeModelServer model;
  // The cases run side by side.
  struct Started {
    const Case* c;
    std::string dir;
    std::unique_ptr<test::Program> program;
    pid_t child = 0, grand = 0, away = 0;
  };
  std::vector<Started> started;
  for (const Case& c : cases) {
    Started s{&c, test::fresh_dir("lifetime"), nullptr};
    test::write_file(s.dir + "/linger.sh", lingerer(s.dir));
    test::write_file(s.dir + "/linger.flow.yaml", kFlow);
    std::vector<std::string> args{"record", "linger.flow.yaml"};
    if (c.hook) {
      test::write_file(s.dir + "/suite.yaml", "before_each: sh linger.sh\n");
      // The hook runs before the trace is read.
      test::write_file(s.dir + "/linger.trace.jsonl", "");
      args = {"run", "linger.flow.yaml"};
    }
    s.program = std::make_unique<test::Program>(
        VORNSTEAD_EXE, args,
        test::Launch{.cwd = s.dir,
                     .env = {"VORNSTEAD_AGENT_UPSTREAM=" + model.url("/v1"), "VORNSTEAD_NO_UPDATE_CHECK=1"},
                     .deadline = 60s});
    ASSERT_GT(s.program->pid(), 0) << c.what;
    started.push_back(std::move(s));
  }
  // Each program is signalled as soon as its shell and grandchild have
  // noted their pids, whichever case gets there first.
  const auto until = Clock::now() + 30s;
  size_t signalled = 0;
  while (signalled < started.size() && Clock::now() < until) {
    for (Started& s : started) {
      if (s.child > 0 && s.grand > 0 && s.away > 0) continue;
      s.child = pid_in(s.dir + "/child.pid");
      s.grand = pid_in(s.dir + "/grand.pid");
      s.away = pid_in(s.dir + "/away.pid");
      if (s.child > 0 && s.grand > 0 && s.away > 0) {
        s.program->signal(s.c->sig);
        ++signalled;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  for (Started& s : started)
    ASSERT_TRUE(s.child > 0 && s.grand > 0 && s.away > 0) << s.c->what << "\n" << s.program->err_so_far();
  for (Started& s : started) {
    SCOPED_TRACE(s.c->what);
    test::Ran r = s.program->wait();
    // A program ended by SIGINT exits 130, by SIGTERM 143.
    if (s.c->sig == SIGKILL) {
      EXPECT_EQ(r.signal, SIGKILL);
    } else {
      EXPECT_EQ(r.code, s.c->sig == SIGINT ? 130 : 143) << r.err;
      // Whatever the killed agent or hook made of it, the command says it
      // was interrupted.
      const std::string said = std::string("error: interrupted by ") + (s.c->sig == SIGINT ? "SIGINT" : "SIGTERM");
      EXPECT_TRUE(r.err.ends_with(said + "\n")) << r.err;
    }
  }
  // The program ends the groups before it exits, or its keepers do the
  // moment it is killed; the bound only spares a loaded machine.
  const auto bound = Clock::now() + 10s;
  auto all_ended = [&] {
    for (const Started& s : started)
      if (!test::process_ended(s.child) || !test::process_ended(s.grand) || !test::process_ended(s.away))
        return false;
    return true;
  };
  while (!all_ended() && Clock::now() < bound) std::this_thread::sleep_for(10ms);
  for (Started& s : started) {
    SCOPED_TRACE(s.c->what);
    EXPECT_TRUE(test::process_ended(s.child));
    EXPECT_TRUE(test::process_ended(s.grand));
    EXPECT_TRUE(test::process_ended(s.away));
    // What outlived its program is ended here, not left to linger.
    for (pid_t pid : {s.child, s.grand, s.away})
      if (!test::process_ended(pid)) ::kill(pid, SIGKILL);
  }
}

// An agent on the wire to the model that starts a shell tool in a session
// of its own (Python's start_new_session, as coding agents start theirs),
// then makes two model calls and waits. The tool notes its pid and writes
// into the working folder once the test lets it.
const std::string kToolAgent = R"(import json, os, subprocess, time, urllib.request
subprocess.Popen(["sh", "-c", "echo $$ > tool.pid; while [ ! -e go ]; do sleep 0.05; done; echo ran >> ran.log"],
                 start_new_session=True)
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
for _ in range(2):
    body = json.dumps({"model": "m", "messages": [{"role": "user", "content": os.environ["VORNSTEAD_PROMPT"]}]})
    req = urllib.request.Request(os.environ["OPENAI_BASE_URL"] + "/chat/completions", data=body.encode(),
                                 headers={"content-type": "application/json"})
    opener.open(req, timeout=30).read()
with open("called", "w") as f:
    f.write("2\n")
time.sleep(120)
)";

TEST(Lifetime, AnInterruptedRecordingEndsTheAgentsToolInASessionOfItsOwn) {
  test::FakeModelServer model;
  for (int i = 0; i < 2; ++i) model.push(test::ModelReply::answer("working on it"));
  const std::string dir = test::fresh_dir("lifetime-tool");
  test::write_file(dir + "/agent.py", kToolAgent);
  test::write_file(dir + "/tool.flow.yaml",
                   "name: tool\napp: agent\nagent:\n  command: python3 agent.py\nsteps:\n  - prompt: hi\n");
  test::Program record(
      VORNSTEAD_EXE, {"record", "tool.flow.yaml"},
      test::Launch{.cwd = dir,
                   .env = {"VORNSTEAD_AGENT_UPSTREAM=" + model.url("/v1"), "VORNSTEAD_NO_UPDATE_CHECK=1"},
                   .deadline = 60s});
  ASSERT_GT(record.pid(), 0);
  // Signalled after the second model call, with the tool running.
  const auto until = Clock::now() + 30s;
  pid_t tool = 0;
  while ((tool == 0 || test::slurp(dir + "/called").empty()) && Clock::now() < until) {
    tool = pid_in(dir + "/tool.pid");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(tool, 0) << record.err_so_far();
  ASSERT_FALSE(test::slurp(dir + "/called").empty()) << record.err_so_far();
  record.signal(SIGTERM);
  test::Ran r = record.wait();
  EXPECT_EQ(r.code, 143) << r.err;
  EXPECT_TRUE(r.err.ends_with("error: interrupted by SIGTERM\n")) << r.err;
  // The program ended the tool before it exited; the bound only spares a
  // loaded machine.
  const auto bound = Clock::now() + 10s;
  while (!test::process_ended(tool) && Clock::now() < bound) std::this_thread::sleep_for(10ms);
  const bool ended = test::process_ended(tool);
  EXPECT_TRUE(ended) << "the agent's tool outlived the program";
  // Let a tool that still runs write, then end it.
  test::write_file(dir + "/go", "");
  if (!ended) {
    const auto wrote = Clock::now() + 10s;
    while (test::slurp(dir + "/ran.log").empty() && Clock::now() < wrote) std::this_thread::sleep_for(10ms);
    ::kill(tool, SIGKILL);
  }
  EXPECT_EQ(test::slurp(dir + "/ran.log"), "");
}

}  // namespace
}  // namespace vs::cli
