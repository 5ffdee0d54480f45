// The scripts the web driver installs for every new document of its tab
// (Page.addScriptToEvaluateOnNewDocument), so they run before the page's
// own scripts: the pinned clock, the seeded random numbers and the
// local-storage seed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vs::web {

// Replaces Date so that the clock starts at `instant` (read by the page's
// own Date.parse) when the document starts and runs on at real speed. An
// instant the page cannot parse leaves Date untouched.
std::string clock_script(std::string_view instant);

// Replaces Math.random with Mulberry32 seeded with `seed`; every document
// restarts the sequence. Also sets window.__vornsteadRandomPinned.
std::string random_script(uint32_t seed);

// Writes the entries into localStorage, in order, ignoring a storage that
// refuses.
std::string local_storage_seed_script(
    const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace vs::web
