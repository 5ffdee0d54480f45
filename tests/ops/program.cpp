/*
 * Helpers for tests that run the built program and look at the files it leaves. The run and the
 * clean environment share one drop list, so settings from the developer's shell do not reach the
 * program; a test passes in what it needs. The file helpers write, test for and inspect files by
 * path.
 */
#include "program.h"
#include "support/files.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace vs::test {

const std::vector<std::string> kOpsVariables = {
    "HOME=", "XDG_CONFIG_HOME=", "NO_COLOR=", "VORNSTEAD_NO_UPDATE_CHECK=", "FIORI_", "SAP_", "VORNSTEAD_AI_",
    "ANTHROPIC_", "OPENAI_"};

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Returns the permission bits with setuid, setgid and sticky, or -1 when stat fails, which no real
// mode can equal.
int mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string vornstead_exe() { return VORNSTEAD_EXE; }

std::vector<std::string> clean_environment() { return environment_for({.drop = kOpsVariables}); }

Ran run_vornstead(const std::string& cwd, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return run_program(VORNSTEAD_EXE, args, {.cwd = cwd, .env = env, .drop = kOpsVariables});
}

}  // namespace vs::test
