// Runs a built program as a real process for the command tests: its exit
// status and everything it wrote to standard output and standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_files.h"

extern char** environ;

namespace vs::test {

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs `exe` with `args` in `cwd`, with the process environment plus `env`
// ("NAME=value" items replacing the variables of those names; a name given twice keeps its later item; an item without "=" removes the variable), standard input closed.
inline Ran run_program(const std::string& exe, const std::string& cwd, std::vector<std::string> args,
                       const std::vector<std::string>& env = {}) {
  static int n = 0;
  std::string base = ::testing::TempDir() + "program-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  std::string out = base + ".out", errf = base + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  auto name_of = [](const std::string& item) { return item.substr(0, item.find('=')); };
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string item(*e);
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || name_of(given) == name_of(item);
    if (!replaced) envs.push_back(std::move(item));
  }
  // A name given twice in `env`: the later item is the one kept.
  for (size_t i = 0; i < env.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < env.size(); ++j) later = later || name_of(env[j]) == name_of(env[i]);
    if (!later && env[i].find('=') != std::string::npos) envs.push_back(env[i]);
  }
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = exe;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Ran r;
  pid_t pid;
  int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file_text(out);
  r.err = read_file_text(errf);
  std::remove(out.c_str());
  std::remove(errf.c_str());
  return r;
}

}  // namespace vs::test
