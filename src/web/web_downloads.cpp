// Waiting for a download: one new, completely written file in the driver's
// downloads directory, by the browser's word or by a name not there before.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "base/time.h"
#include "web/downloads.h"
#include "web/web_driver.h"

namespace vs::web {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPoll{100};

// now + timeout, held at the clock's end instead of overflowing.
Clock::time_point deadline_after(Clock::time_point now, milliseconds timeout) {
  if (timeout.count() <= 0) return now;
  const auto room = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<milliseconds>(room) <= timeout) return Clock::time_point::max();
  return now + timeout;
}

// The timeout as the messages write it (30s, 1.5s, 250ms), saturating
// where nanoseconds cannot hold it.
std::string timeout_text(milliseconds timeout) {
  using std::chrono::nanoseconds;
  constexpr auto kMaxMs = std::chrono::duration_cast<milliseconds>(nanoseconds::max());
  if (timeout > kMaxMs) return format_duration_debug(nanoseconds::max());
  return format_duration_debug(std::chrono::duration_cast<nanoseconds>(timeout));
}

// The size the file system reports; a directory has one too. None when the
// entry cannot be read (it may be being renamed).
std::optional<off_t> size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

}  // namespace

driver::DriverResult<std::string> wait_for_new_download(const std::string& dir,
                                                        std::set<std::string>& claimed,
                                                        milliseconds timeout,
                                                        DownloadEvents* events) {
  const Clock::time_point deadline = deadline_after(Clock::now(), timeout);
  auto nothing_landed = [&] {
    return err(driver::DriverError::browser(fmt(
        "wait for download: no download landed in {} within {}", {dir, timeout_text(timeout)})));
  };
  for (;;) {
    auto finished = list_finished_downloads(dir);
    if (!finished) return err(std::move(finished).error());
    std::vector<std::string> fresh;
    for (auto& path : *finished)
      if (!claimed.count(path)) fresh.push_back(std::move(path));
    // What the browser says completed, whether or not its name is new.
    const std::vector<std::string> told = events ? events->landed() : std::vector<std::string>{};
    for (const auto& path : told)
      if (std::find(fresh.begin(), fresh.end(), path) == fresh.end()) fresh.push_back(path);

    if (fresh.size() > 1)
      return err(driver::DriverError::browser(
          fmt("wait for download: {} files landed at once - only one download was expected",
              {std::to_string(fresh.size())})));

    if (fresh.size() == 1) {
      if (!told.empty()) {
        // The browser has finished writing it.
        claimed.insert(fresh.front());
        events->take(fresh.front());
        return std::move(fresh.front());
      }
      // Settled when its size holds still across one poll interval.
      auto before = size_of(fresh.front());
      std::this_thread::sleep_for(kPoll);
      auto after = size_of(fresh.front());
      if (before && after && *before == *after) {
        claimed.insert(fresh.front());
        if (events) events->seen_in_listing(fresh.front());
        return std::move(fresh.front());
      }
    }

    if (Clock::now() >= deadline) return nothing_landed();
    std::this_thread::sleep_for(kPoll);
  }
}

driver::DriverResult<std::string> WebAppDriver::wait_for_download(milliseconds timeout) {
  if (!downloads_dir_) return err(driver::DriverError::browser("no page open: call launch first"));
  return wait_for_new_download(*downloads_dir_, claimed_downloads_, timeout,
                               download_events_.get());
}

}  // namespace vs::web
