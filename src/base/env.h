// The process environment behind one engine-wide lock. setenv and getenv
// are not safe against each other, so every read and write in the engine
// goes through these functions.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vs {

std::mutex& env_mutex();

// The value of `name`; unset, a value that is not valid UTF-8 and a name
// that cannot exist (empty, containing '=' or NUL) all give nullopt.
std::optional<std::string> env_get(std::string_view name);

// Whether `name` is set at all, with any value: the empty one and one that
// is not valid UTF-8 included.
bool env_present(std::string_view name);

// Refuse an empty name, a name containing '=' or NUL and a value containing
// NUL instead of truncating or failing later.
Result<void, std::string> env_set(std::string_view name, std::string_view value);
Result<void, std::string> env_unset(std::string_view name);

// A copy of the whole environment as (name, value) pairs in its own order,
// byte for byte, for starting child processes.
std::vector<std::pair<std::string, std::string>> env_snapshot();

// The same copy as "NAME=value" entries, ready to hand to a child process
// started with the whole environment unchanged.
std::vector<std::string> env_entries();

// Sets or unsets variables for a while: the first time a variable is touched
// its previous state is remembered, and the destructor restores every one of
// them, in reverse order, byte for byte.
class EnvSaver {
 public:
  EnvSaver() = default;
  EnvSaver(const EnvSaver&) = delete;
  EnvSaver& operator=(const EnvSaver&) = delete;
  ~EnvSaver();

  // As env_set / env_unset; a name or value they refuse leaves the
  // environment untouched (try_set / try_unset report why).
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  Result<void, std::string> try_set(std::string_view name, std::string_view value);
  Result<void, std::string> try_unset(std::string_view name);

 private:
  // Callers hold env_mutex().
  void remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vs
