/*
 * Reads, changes and restores the process environment under one mutex. The public functions check
 * names and values first, then take the lock and call the raw helpers, which neither lock nor
 * check. EnvSaver follows the same path, but records a variable's earlier state under the same
 * lock as the change, and its destructor plays those records back.
 */
#include "base/env.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>  // environ

#include <algorithm>

#include "base/os_error.h"
#include "base/unicode.h"

namespace vs {

namespace {

Result<void, std::string> check_name(std::string_view name) {
  if (name.empty()) return err("environment variable name is empty");
  // An environment entry is stored as NAME=value, so a '=' inside the name could not be told from
  // the separator.
  if (name.find('=') != std::string_view::npos) {
    return err("environment variable name " + debug_quote(name) + " contains '='");
  }
  // The raw helpers pass c_str(), which C reads up to the first NUL, so a longer name would act on
  // a shorter variable.
  if (name.find('\0') != std::string_view::npos) {
    return err("environment variable name " + debug_quote(name) + " contains a NUL byte");
  }
  return {};
}

Result<void, std::string> check_value(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return err("value of environment variable " + debug_quote(name) + " contains a NUL byte");
  }
  return {};
}

// The raw bytes of a variable; the caller holds the lock and has checked
// the name.
std::optional<std::string> raw_get(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied before the caller releases the lock, since a later setenv may overwrite or free what
  // getenv points to.
  return std::string(v);
}

Result<void, std::string> raw_set(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return err(os_error_text(errno));
  return {};
}

Result<void, std::string> raw_unset(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return err(os_error_text(errno));
  return {};
}

}  // namespace

std::mutex& env_mutex() {
  // Not recursive: a thread that holds it must not call env_get, env_set or another function here
  // that locks, or it deadlocks.
  static std::mutex m;
  return m;
}

std::optional<std::string> env_get(std::string_view name) {
  if (!check_name(name).ok()) return std::nullopt;
  std::optional<std::string> value;
  {
    std::lock_guard<std::mutex> lock(env_mutex());
    value = raw_get(std::string(name));
  }
  // Works on the copy, so the lock is not held during the scan.
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool env_present(std::string_view name) {
  if (!check_name(name).ok()) return false;
  std::lock_guard<std::mutex> lock(env_mutex());
  return raw_get(std::string(name)).has_value();
}

Result<void, std::string> env_set(std::string_view name, std::string_view value) {
  VS_TRY_VOID(check_name(name));
  VS_TRY_VOID(check_value(name, value));
  std::lock_guard<std::mutex> lock(env_mutex());
  return raw_set(std::string(name), std::string(value));
}

Result<void, std::string> env_unset(std::string_view name) {
  VS_TRY_VOID(check_name(name));
  std::lock_guard<std::mutex> lock(env_mutex());
  return raw_unset(std::string(name));
}

std::vector<std::pair<std::string, std::string>> env_snapshot() {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard<std::mutex> lock(env_mutex());
  // environ itself can be null, for instance after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The first '=' splits, so "A=b=c" gives the name "A" and the value "b=c".
    const size_t eq = entry.find('=');
    // An entry without '=' cannot be passed on as a variable.
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::vector<std::string> env_entries() {
  std::vector<std::string> out;
  for (auto& [name, value] : env_snapshot()) out.push_back(name + "=" + value);
  return out;
}

EnvSaver::~EnvSaver() {
  std::lock_guard<std::mutex> lock(env_mutex());
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    // The names were checked when first touched; restoring cannot be
    // refused, and an out-of-memory failure here has nowhere to go.
    if (it->second) {
      (void)raw_set(it->first, *it->second);
    } else {
      (void)raw_unset(it->first);
    }
  }
}

void EnvSaver::remember(const std::string& name) {
  // Only the first touch is stored: a variable at 1 that is set to 2 and then 3 goes back to 1. An
  // unset variable is stored as nullopt, which makes the destructor unset it.
  const bool known = std::any_of(saved_.begin(), saved_.end(),
                                 [&](const auto& entry) { return entry.first == name; });
  if (!known) saved_.emplace_back(name, raw_get(name));
}

void EnvSaver::set(std::string_view name, std::string_view value) { (void)try_set(name, value); }

void EnvSaver::unset(std::string_view name) { (void)try_unset(name); }

Result<void, std::string> EnvSaver::try_set(std::string_view name, std::string_view value) {
  VS_TRY_VOID(check_name(name));
  VS_TRY_VOID(check_value(name, value));
  const std::string key(name);
  std::lock_guard<std::mutex> lock(env_mutex());
  // Must come before raw_set, or the new value would be remembered as the old one. If raw_set then
  // fails, the record stays and restoring it just writes the same state again.
  remember(key);
  return raw_set(key, std::string(value));
}

Result<void, std::string> EnvSaver::try_unset(std::string_view name) {
  VS_TRY_VOID(check_name(name));
  const std::string key(name);
  std::lock_guard<std::mutex> lock(env_mutex());
  remember(key);
  return raw_unset(key);
}

}  // namespace vs
