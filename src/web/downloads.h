// The web driver's downloads directory.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "driver/app_driver.h"

namespace vs::web {

// The finished files of `dir`, as full paths in listing order: every entry
// whose name does not have the extension "crdownload" (Chromium's name for
// a file still being written). Unreadable entries are skipped. A directory
// that cannot be listed gives web_err("reading the downloads directory").
driver::DriverResult<std::vector<std::string>> list_finished_downloads(const std::string& dir);

// Waits until exactly one finished file that is not in `claimed` is in
// `dir` and its size holds still for 100 ms, polling every 100 ms; adds it
// to `claimed` and returns its path. Fails when nothing new landed by the
// deadline ("wait for download: no download landed in {dir} within
// {timeout}") or when several new files are there at once ("wait for
// download: {n} files landed at once - only one download was expected";
// none of them is claimed). A file still growing at the deadline counts as
// nothing landed. Defined in web_downloads.cpp.
driver::DriverResult<std::string> wait_for_new_download(const std::string& dir,
                                                        std::set<std::string>& claimed,
                                                        std::chrono::milliseconds timeout);

// Makes a new private downloads directory in `temp_dir` (none: "/tmp"):
// "vornstead-downloads-{pid}-{n}-" and a random suffix, created exclusively
// with mode 0700; n counts the directories made this way in this process.
// Errors are the OS text.
Result<std::string, std::string> fresh_downloads_dir(const std::optional<std::string>& temp_dir);

}  // namespace vs::web
