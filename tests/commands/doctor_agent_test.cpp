// `vornstead doctor --agent` as a real process: the fake agent reaches the
// probe proxy through the injected base URL and the check passes; the mode
// that ignores the base URL fails the wiring check; the human form prints
// its guidance; a command that cannot start is an error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/json.h"

extern char** environ;

namespace vs::commands {
namespace {

struct Ran {
  int code = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Ran doctor(std::vector<std::string> args) {
  static int n = 0;
  const std::string base = ::testing::TempDir() + "doctor-agent-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  const std::string out = base + ".out", errf = base + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string exe = VORNSTEAD_EXE;
  std::vector<std::string> all = {exe, "doctor"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  Ran r;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(errf);
  unlink(out.c_str());
  unlink(errf.c_str());
  return r;
}

const std::string kAgent = std::string("python3 ") + VS_FAKE_AGENT;

TEST(DoctorAgent, PassesWhenTheAgentReachesTheProxy) {
  Ran r = doctor({"--agent", kAgent + " oneshot", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto report = json::parse(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.substr(0, 39), R"({"area":"agent","pass":true,"checks":[{)");
  const auto& checks = report->get("checks")->as_array();
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.get("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"proxy", "command", "traffic", "exit", "verdict"}));
  EXPECT_EQ(checks[2].get("message")->as_string(), "model requests that reached the proxy: 1");
  // The canned turn matches no real request: the agent got a 409 and gave up.
  EXPECT_EQ(checks[3].get("message")->as_string(), "the agent exited 1");
  EXPECT_EQ(checks[1].get("message")->as_string(), "running: " + kAgent + " oneshot");
}

TEST(DoctorAgent, FailsTheWiringCheckWhenTheBaseUrlIsIgnored) {
  Ran r = doctor({"--agent", kAgent + " ignore", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  auto report = json::parse(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  EXPECT_FALSE(report->get("pass")->as_bool());
  std::vector<std::string> names;
  for (const auto& c : report->get("checks")->as_array()) names.push_back(c.get("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"proxy", "command", "traffic", "exit", "wiring", "stderr"}));
  EXPECT_EQ(r.out.find("NOTHING reached the proxy. The client is not honouring the base URL vornstead\n"),
            std::string::npos);

  Ran human = doctor({"--agent", kAgent + " ignore"});
  EXPECT_EQ(human.code, 1);
  EXPECT_NE(human.out.find("model requests that reached the proxy: 0\n"), std::string::npos);
  EXPECT_NE(human.out.find("      YOUR_VARIABLE: \"${vornstead.proxy_url}\"        # includes /v1\n"), std::string::npos);
  EXPECT_NE(human.out.find("\nstderr:\nmodel call failed: "), std::string::npos) << human.out;
}

TEST(DoctorAgent, StopsAHangingAgentAndRefusesAnUnstartableOne) {
  Ran hung = doctor({"--agent", kAgent + " hang --calls 1", "--timeout", "20", "--json"});
  EXPECT_EQ(hung.code, 0) << hung.out << hung.err;
  EXPECT_NE(hung.out.find("\"name\":\"timeout\""), std::string::npos);
  EXPECT_EQ(hung.out.find("\"name\":\"exit\""), std::string::npos);

  Ran missing = doctor({"--agent", "/nonexistent/agent", "--json"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: starting the agent (/nonexistent/agent): No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace vs::commands
