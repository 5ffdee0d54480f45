/*
 * Starts a child with posix_spawn, its standard streams tied to files that share one base path,
 * and collects its status and output. The constructor writes the input file, builds the
 * environment and spawns; wait() polls until the child ends or the deadline passes, then reads the
 * files back. pid_ carries the state between the methods: positive while there is a child to
 * signal or reap, -1 otherwise. The files last as long as the Program, so output can be read both
 * during the run and after it.
 */
#include "support/program.h"
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace vs::test {
namespace {

// Without an equals sign, find gives npos and the whole item is the name.
std::string name_of(const std::string& item) { return item.substr(0, item.find('=')); }

}  // namespace

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // A final line feed adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a",
  // "" and "b".
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> environment_for(const Launch& how) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string item(*e);
    bool dropped = false;
    for (const auto& prefix : how.drop) dropped = dropped || item.rfind(prefix, 0) == 0;
    for (const auto& given : how.env) dropped = dropped || name_of(given) == name_of(item);
    if (!dropped) envs.push_back(item);
  }
  // A name given twice: the later item is the one that counts.
  for (size_t i = 0; i < how.env.size(); ++i) {
    // For A=1 followed by A=2 only the second is added. For A=1 followed by a bare A neither is,
    // so the variable is removed.
    bool later = false;
    for (size_t j = i + 1; j < how.env.size(); ++j) later = later || name_of(how.env[j]) == name_of(how.env[i]);
    if (!later && how.env[i].find('=') != std::string::npos) envs.push_back(how.env[i]);
  }
  return envs;
}

Program::Program(const std::string& exe, std::vector<std::string> args, const Launch& how)
    : deadline_(std::chrono::steady_clock::now() + how.deadline) {
  static int n = 0;
  // The process id keeps parallel test processes apart, the counter the programs within one
  // process.
  base_ = ::testing::TempDir() + "program-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  const std::string in = base_ + ".in", out = base_ + ".out", err = base_ + ".err";
  if (how.input) {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f << *how.input;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, how.input ? in.c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Actions run in the order added, so the stream files are opened before the folder changes,
  // while a relative `exe` is looked up from the new folder.
  if (!how.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, how.cwd.c_str());
  std::vector<std::string> envs = environment_for(how);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = exe;
  std::vector<char*> argv{path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Program::~Program() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (const char* ext : {".in", ".out", ".err"}) std::remove((base_ + ext).c_str());
}

void Program::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string Program::out_so_far() const { return slurp(base_ + ".out"); }
std::string Program::err_so_far() const { return slurp(base_ + ".err"); }

Ran Program::wait() {
  Ran r;
  if (pid_ <= 0) return r;
  int status = 0;
  for (;;) {
    // Polling without blocking lets the loop check the deadline about every 5 ms.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    // The child cannot be waited for, for example because it was already reaped elsewhere; the
    // result keeps its code of -1 and empty streams.
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return r;
    }
    if (std::chrono::steady_clock::now() > deadline_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is reaped and the system may reuse its id, so clearing it keeps signal() and the
  // destructor from hitting another process.
  pid_ = -1;
  r.code = WIFEXITED(status) && !r.timed_out ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) && !r.timed_out ? WTERMSIG(status) : 0;
  r.out = out_so_far();
  r.err = err_so_far();
  return r;
}

Ran run_program(const std::string& exe, std::vector<std::string> args, const Launch& how) {
  Program p(exe, std::move(args), how);
  // The result holds its own copy of the output, so it outlives the files that `p` deletes on
  // return.
  return p.wait();
}

}  // namespace vs::test
