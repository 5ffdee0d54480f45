// What the tests ask of processes and of the build they run in.
//
// Contract: header only, no state; safe from any thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"

namespace vs::test {

// Whether the build runs under the address sanitizer, whose allocator and
// shadow memory make resident memory and address-space limits say nothing
// of the program's own.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A process that no longer runs: gone, or a zombie nobody reaped yet.
inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const auto fields = proc_stat_fields(std::to_string(pid));
  if (!fields) return true;
  const size_t state = fields->find_first_not_of(' ');
  return state == std::string::npos || (*fields)[state] == 'Z';
}

// The ids of the children of the process `pid` ("self" or a number), as
// the lists of its threads name them, zombies included; none once it has
// ended. A thread or child may end while this reads: what is gone is left
// out.
inline std::vector<std::string> child_pids(const std::string& pid) {
  std::vector<std::string> out;
  std::error_code gone;
  for (std::filesystem::directory_iterator task("/proc/" + pid + "/task", gone), end; !gone && task != end;
       task.increment(gone)) {
    std::ifstream children(task->path() / "children");
    std::string child;
    while (children >> child) out.push_back(child);
  }
  return out;
}

// The command name of the process `pid` (its comm); empty once it has ended.
inline std::string process_name(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace vs::test
