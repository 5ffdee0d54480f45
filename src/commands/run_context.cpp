#include "commands/run_context.h"

#include "base/env.h"

namespace vs::commands {

driver::BrowserSettings read_browser_settings() {
  auto is_set = [](std::string_view name) { return env_get(name).has_value(); };
  driver::BrowserSettings s;
  s.keep_open = is_set(kKeepOpenVar);
  // Keeping the browser open needs a window to keep: it asks for one too.
  s.headed = is_set(kHeadedVar) || s.keep_open;
  s.private_browser = is_set(kNoSharedBrowserVar);
  s.chrome = env_get(kChromeVar);
  s.search_path = env_get("PATH");
  if (auto t = env_get("TMPDIR"); t && !t->empty() && (*t)[0] == '/') s.temp_dir = std::move(*t);
  return s;
}

}  // namespace vs::commands
