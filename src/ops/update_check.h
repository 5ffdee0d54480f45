// The daily update check: after a command, tell the user on standard error
// when a newer release of the engine exists. The newest release's version
// is fetched from the release-information service at most once a day (a
// successful fetch is cached in `update_check.json` in the per-user
// folder); a failed fetch is retried by the next command. Every failure is
// silent and the exit code is never touched.
//
// Deadline: a fetch is bounded by 1.5 s in all, name resolution included;
// without a fetch the check costs one small file read.
// Threads: runs on the command's thread after the handler has returned; a
// fetch may run while the command ends its browser (`start_update_check`,
// then `finish`). A fetch runs on a thread of its own, which the check
// waits for until the time-out and then abandons (a resolver that never answers
// cannot hold the command); that thread touches only what it owns, never
// the cache file or standard error, and ends with the process if it is
// still waiting then. A fetch that ends in time is joined before the check
// returns. An abandoned thread may still be inside the HTTP and TLS
// libraries, whose exit-time clean-up would free their state under it: a
// program that saw `fetch_abandoned` ends without running exit handlers or
// static destructors (src/main.cpp). Where the process lives on (the
// Python module), the thread finishes on its own within its transfer's
// limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"

namespace vs::ops {

// The content of `update_check.json`.
struct UpdateCache {
  uint64_t checked_at_unix = 0;
  std::string latest_version;
  bool operator==(const UpdateCache&) const = default;
};

// Compact JSON, keys in this order: {"checked_at_unix":N,"latest_version":"…"}.
std::string cache_text(const UpdateCache& cache);
// Both keys required, other keys ignored, a repeated key or anything but
// white space after the object refused.
std::optional<UpdateCache> parse_cache(std::string_view text);

// "1.2.3" (each piece an unsigned decimal, optionally with a leading "+")
// gives (1, 2, 3); anything but exactly three such pieces gives none.
std::optional<std::array<uint64_t, 3>> parse_version_triple(std::string_view text);

// Where releases are looked up: the latest-release resource and the prefix
// of a release page, to which the tag is appended.
struct ReleaseSource {
  std::string latest_url;
  std::string release_page_prefix;
  std::chrono::milliseconds timeout{1500};
};
// The engine's own release-information service.
ReleaseSource default_release_source();

// What the check reads from the environment, once, at the command
// boundary.
struct UpdateSettings {
  // VORNSTEAD_NO_UPDATE_CHECK is present (any value, even empty).
  bool disabled = false;
  // The cache file; none without a home directory.
  std::optional<Path> cache_path;
  // Standard error is a terminal and NO_COLOR is absent.
  bool color = false;
};
UpdateSettings read_update_settings();

// A check under way. `start_update_check` reads the cache and, when a
// fetch is due, starts it on its thread; the caller goes on with other
// work (ending the browser), and `finish` waits for the fetch until the
// source's time-out, counted from the start, writes the cache and gives the
// notice to print (empty: none). Move-only; one `finish` per check (a second
// gives no notice). A check dropped unfinished waits for its fetch as
// `finish` would and writes nothing. Threads: one thread starts and finishes
// a check.
class PendingUpdateCheck {
 public:
  PendingUpdateCheck();
  ~PendingUpdateCheck();
  PendingUpdateCheck(PendingUpdateCheck&&) noexcept;
  PendingUpdateCheck& operator=(PendingUpdateCheck&&) noexcept;

  std::string finish();
  // `finish`, and the notice written to standard error (errors ignored).
  void notify();

  // What `start_update_check` read and started (defined where it is made).
  struct State;
  explicit PendingUpdateCheck(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// `now` is whole seconds since the Unix epoch.
PendingUpdateCheck start_update_check(std::string_view current_version, const UpdateSettings& settings,
                                      const ReleaseSource& source, uint64_t now);
// read_update_settings, then start_update_check with the default source
// and the clock.
PendingUpdateCheck start_update_check(std::string_view current_version);

// The check itself, started and finished at once: the notice to print
// (empty: none).
std::string update_notice(std::string_view current_version, const UpdateSettings& settings,
                          const ReleaseSource& source, uint64_t now);

// A fetch of this process was abandoned at its deadline, so its thread may
// still be running. Once true, stays true. Safe from any thread.
bool fetch_abandoned();

}  // namespace vs::ops
