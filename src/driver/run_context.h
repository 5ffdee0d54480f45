// The run context: everything a flow command reads from its surroundings,
// read once at the command boundary (the command handlers, the command line,
// the Python module) and passed down from there. Lower layers never read
// these settings from the process environment themselves: a driver gets its
// browser settings from the context it is built with, the replay engine its
// secret set from the request it runs.
//
// Plain data apart from the secret set, which the context shares with the
// drivers and registries built for the run (they add the `${NAME}` values
// they resolve to it and mask their texts with it). A context is built and
// filled on the command's thread; afterwards it is only read, and the secret
// set is safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trace/leak_scan.h"

namespace vs::driver {

// How web drivers start and hold their browser. The command boundary fills
// it from the environment variables named below, after the suite context
// and the business values have been placed (a `--var` may set them).
struct BrowserSettings {
  // A visible browser window: VORNSTEAD_HEADED or VORNSTEAD_KEEP_BROWSER_OPEN
  // is set (any value, the empty one included). A headed driver gets a
  // private browser and brings its window to the front.
  bool headed = false;
  // The window is shown only because `record` shows one unless told
  // otherwise (nobody asked for it); a failed launch says so.
  bool headed_by_default = false;
  // VORNSTEAD_KEEP_BROWSER_OPEN is set: releasing a launched private driver
  // waits until its window's tab is closed.
  bool keep_open = false;
  // VORNSTEAD_NO_SHARED_BROWSER is set: every driver gets a private browser.
  bool private_browser = false;
  // CHROME: the browser executable. None lets the protocol client look for
  // one (/usr/bin/chromium, then the directories of `search_path`).
  std::optional<std::string> chrome;
  // PATH: the directories searched for a browser when `chrome` is none.
  std::optional<std::string> search_path;
  // TMPDIR when it is an absolute path: where browser profiles and private
  // downloads directories are made. None means "/tmp".
  std::optional<std::string> temp_dir;
};

// One business-data value: an environment variable that the flow's
// `${NAME}` references read while it runs.
struct BusinessValue {
  std::string name;
  std::string value;
  // The values file it came from; none for a `--var` item.
  std::optional<std::string> file;
};

struct RunContext {
  BrowserSettings browser;
  // The values of the command in the order they are placed into the
  // environment: the values file's entries in document order, then the
  // `--var` items; a later entry for a name wins.
  std::vector<BusinessValue> values;
  // VORNSTEAD_MCP_EXE when set and not blank: the executable an agent's
  // stdio MCP stand-in runs as. None: the engine finds its own.
  std::optional<std::string> mcp_exe;
  // TMPDIR when set and not empty, as given: where the MCP stand-ins' run
  // folders and other scratch folders of the command are made. None means
  // "/tmp". (A browser takes only an absolute TMPDIR: `browser.temp_dir`.)
  std::optional<std::string> temp_root;
  // The real model an agent recording forwards to (VORNSTEAD_AGENT_UPSTREAM,
  // else OPENAI_BASE_URL) and the authorization sent with it; none when
  // not configured.
  std::optional<std::string> agent_upstream;
  std::optional<std::string> agent_upstream_auth;
  // VORNSTEAD_STEP_TIMEOUT_MS when set: the step budget, which also bounds
  // how long a page load is waited for (never less than the driver's floor).
  std::optional<uint64_t> step_timeout_ms;
  // The run's set of resolved secret values. Each context starts with a
  // fresh, empty set of its own; never null.
  std::shared_ptr<trace::SecretSet> secrets = std::make_shared<trace::SecretSet>();
};

}  // namespace vs::driver
