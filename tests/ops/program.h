// Runs the built `vornstead` program for the ops tests: in a folder, with
// the test process's environment less every variable the configuration
// file, the doctor or the update check reads, plus the given ones.
#pragma once

#include <string>
#include <vector>

#include "support/program.h"
#include "support/files.h"

namespace vs::test {

// The environment entries (by prefix) the ops tests never inherit.
extern const std::vector<std::string> kOpsVariables;

// `env` changes the environment as `Launch::env` does.
Ran run_vornstead(const std::string& cwd, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {});

// The program's path.
std::string vornstead_exe();

// The environment run_vornstead starts from (NAME=VALUE entries).
std::vector<std::string> clean_environment();

// Whole-file writing (whole-file reading: support/files.h).
void write_text(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// The permission bits of a file or folder (-1 when it does not exist).
int mode_of(const std::string& path);

}  // namespace vs::test
