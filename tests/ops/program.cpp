#include "program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

extern char** environ;

namespace vs::test {

namespace {

constexpr std::string_view kDropped[] = {
    "HOME=", "XDG_CONFIG_HOME=", "NO_COLOR=", "VORNSTEAD_NO_UPDATE_CHECK=", "FIORI_", "SAP_", "VORNSTEAD_AI_",
    "ANTHROPIC_", "OPENAI_"};

}  // namespace

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string vornstead_exe() { return VORNSTEAD_EXE; }

std::vector<std::string> clean_environment() {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (std::string_view prefix : kDropped) drop = drop || entry.substr(0, prefix.size()) == prefix;
    if (!drop) envs.emplace_back(entry);
  }
  return envs;
}

Ran run_vornstead(const std::string& cwd, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& stdin_path) {
  static int n = 0;
  std::string base = ::testing::TempDir() + "ops-cli-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  std::string out = base + ".out", errf = base + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> envs = clean_environment();
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = VORNSTEAD_EXE;
  std::vector<std::string> owned(args);
  std::vector<char*> argv{exe.data()};
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  Ran r;
  pid_t pid;
  const int spawned = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_text(out);
  r.err = read_text(errf);
  std::remove(out.c_str());
  std::remove(errf.c_str());
  return r;
}

}  // namespace vs::test
