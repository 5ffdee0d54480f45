// The web driver's downloads directory, and what the browser reports of
// the downloads it saves there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "driver/app_driver.h"
#include "web/cdp.h"

namespace vs::web {

// The downloads the browser reports finished into one directory, from its
// Browser.downloadWillBegin and Browser.downloadProgress events. A file
// name alone cannot tell a repeated download: the browser saves a file of
// a name already in the directory over the old file, so nothing new shows
// in the listing. Its events say each download that completes, and where.
//
// The browser sends the events of every download of every context on its
// connection; a download counts here when its last progress says
// "completed" with a file path whose folder is this directory (the same
// folder on disk, however its path is written). Its file is then named as
// the directory joined with the file's name, the form the listing gives.
// A completion without a file path is not counted.
//
// `on_event` runs on the protocol client's event thread; the other
// members on the waiting thread. One lock guards the state, held for a
// few statements and taking no other lock.
class DownloadEvents {
 public:
  // `dir` as the driver names it. A directory that cannot be read counts
  // no download.
  explicit DownloadEvents(std::string dir);

  // Notes a download that begins, and one that completes into this
  // directory or is canceled. Other events are ignored.
  void on_event(const cdp::Event& event);
  // The files of completed downloads not yet taken, in completion order,
  // each once.
  std::vector<std::string> landed() const;
  // `path` was handed out on the browser's word: every completed download
  // of that file is taken.
  void take(const std::string& path);
  // `path` was handed out because the listing showed it new. A download
  // that had begun by now and completes into that file later is the one
  // handed out (its file showed under its final name before the browser
  // said it was complete); it is not counted again.
  void seen_in_listing(const std::string& path);

 private:
  const std::string dir_;
  // The directory's identity on disk, none when it could not be read.
  std::optional<std::pair<dev_t, ino_t>> id_;
  mutable Mutex mu_;
  // How many downloads have begun; each takes the next number.
  uint64_t begun_ GUARDED_BY(mu_) = 0;
  // Downloads under way, by guid: their number.
  std::map<std::string, uint64_t> running_ GUARDED_BY(mu_);
  // Completed downloads not yet taken: file and number.
  std::vector<std::pair<std::string, uint64_t>> landed_ GUARDED_BY(mu_);
  // Files the listing handed out: how many downloads had begun by then.
  std::map<std::string, uint64_t> listed_at_ GUARDED_BY(mu_);
};

// The finished files of `dir`, as full paths in listing order: every entry
// whose name does not have the extension "crdownload" (Chromium's name for
// a file still being written). Unreadable entries are skipped. A directory
// that cannot be listed gives web_err("reading the downloads directory").
driver::DriverResult<std::vector<std::string>> list_finished_downloads(const std::string& dir);

// Waits until exactly one new download is in `dir`, polling every 100 ms,
// and returns its path. A download is new when the browser reports it
// completed there and it is not yet taken from `events` (even into a file
// of `claimed`: a repeated download replaces the file), or when the
// listing shows a finished file not in `claimed` whose size holds still
// for 100 ms. The same file both ways is one download. The path returned
// is added to `claimed` and taken from `events`. Fails when nothing new
// landed by the deadline ("wait for download: no download landed in {dir}
// within {timeout}") or when several new files are there at once ("wait
// for download: {n} files landed at once - only one download was
// expected"; none of them is claimed or taken). A file still growing at
// the deadline counts as nothing landed. `events` may be null (the
// listing alone). Defined in web_downloads.cpp.
driver::DriverResult<std::string> wait_for_new_download(const std::string& dir,
                                                        std::set<std::string>& claimed,
                                                        std::chrono::milliseconds timeout,
                                                        DownloadEvents* events = nullptr);

// Makes a new private downloads directory in `temp_dir` (none: "/tmp"):
// "vornstead-downloads-{pid}-{n}-" and a random suffix, created exclusively
// with mode 0700; n counts the directories made this way in this process.
// Errors are the OS text.
Result<std::string, std::string> fresh_downloads_dir(const std::optional<std::string>& temp_dir);

}  // namespace vs::web
