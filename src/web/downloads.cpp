#include "web/downloads.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"
#include "base/path.h"
#include "web/web_errors.h"

namespace vs::web {

driver::DriverResult<std::vector<std::string>> list_finished_downloads(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return err(web_err("reading the downloads directory", os_error_text(errno)));
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Path p{std::string(name)};
    if (auto ext = p.extension(); ext && *ext == "crdownload") continue;
    out.push_back(Path(dir).join(p).str());
  }
  ::closedir(d);
  return out;
}

Result<std::string, std::string> fresh_downloads_dir(const std::optional<std::string>& temp_dir) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1);
  std::string root = "/tmp";
  if (temp_dir && !temp_dir->empty()) root = *temp_dir;
  std::string tmpl = Path(root)
                         .join(Path("vornstead-downloads-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(n) + "-XXXXXX"))
                         .str();
  if (!::mkdtemp(tmpl.data())) return err(os_error_text(errno));
  return tmpl;
}

}  // namespace vs::web
