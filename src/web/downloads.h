// The web driver's downloads directory.
#pragma once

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

// Makes a new private downloads directory in the system's temporary
// directory: "vornstead-downloads-{pid}-{n}-" and a random suffix, created
// exclusively with mode 0700; n counts the directories made this way in
// this process. Errors are the OS text.
Result<std::string, std::string> fresh_downloads_dir();

}  // namespace vs::web
