/*
 * Finds finished downloads in two ways, by listing the directory and by following the browser's
 * events, and keeps one file from being counted by both. Each download gets a rising number when
 * it begins; its completion looks that number up and queues the file, unless the listing had
 * already handed it out. A caller reads the queue with landed() and must then report what it used,
 * through take() or seen_in_listing(), or the file stays queued. A separate function creates the
 * directory itself.
 */
#include "web/downloads.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// Device and inode together identify a folder. stat follows symbolic links, so different spellings
// of one directory compare equal.
std::optional<std::pair<dev_t, ino_t>> identity_of(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

std::string text_at(const json::Value& params, std::string_view key) {
  const json::Value* v = params.get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

DownloadEvents::DownloadEvents(std::string dir) : dir_(std::move(dir)), id_(identity_of(dir_)) {}

void DownloadEvents::on_event(const cdp::Event& event) {
  if (event.method == "Browser.downloadWillBegin") {
    const std::string guid = text_at(event.params, "guid");
    MutexLock lk(mu_);
    running_[guid] = ++begun_;
    return;
  }
  if (event.method != "Browser.downloadProgress") return;
  const std::string state = text_at(event.params, "state");
  // Other states leave the download in running_, so its number is still there when it ends.
  if (state != "completed" && state != "canceled") return;
  const std::string guid = text_at(event.params, "guid");
  // The file, named under this directory, when it lies in it.
  std::optional<std::string> file;
  // The stat behind identity_of runs before the lock is taken, so a slow disk does not block the
  // waiting thread. A bare file name has an empty parent, which is looked up as ".".
  if (state == "completed" && id_) {
    const Path saved(text_at(event.params, "filePath"));
    const auto name = saved.file_name();
    const auto folder = saved.parent();
    if (name && folder && identity_of(folder->empty() ? std::string(".") : folder->str()) == id_)
      file = Path(dir_).join(Path(*name)).str();
  }
  MutexLock lk(mu_);
  // A download begun before this record was made has number 0.
  uint64_t number = 0;
  if (auto it = running_.find(guid); it != running_.end()) {
    number = it->second;
    running_.erase(it);
  }
  if (!file) return;
  // If download 3 was the latest begun when the listing handed the file out, listed_at_ holds 3:
  // completion 3 is dropped, while a repeat begun later as 4 is queued. Number 0 is dropped for
  // any listed file.
  if (auto it = listed_at_.find(*file); it != listed_at_.end() && it->second >= number) return;
  landed_.emplace_back(std::move(*file), number);
}

std::vector<std::string> DownloadEvents::landed() const {
  MutexLock lk(mu_);
  std::vector<std::string> out;
  // A file completed twice keeps the place of its first completion.
  for (const auto& [file, number] : landed_)
    if (std::find(out.begin(), out.end(), file) == out.end()) out.push_back(file);
  return out;
}

void DownloadEvents::take(const std::string& path) {
  MutexLock lk(mu_);
  std::erase_if(landed_, [&](const auto& entry) { return entry.first == path; });
}

void DownloadEvents::seen_in_listing(const std::string& path) {
  MutexLock lk(mu_);
  listed_at_[path] = begun_;
  // One that completed while the listing was read is the same download.
  std::erase_if(landed_, [&](const auto& entry) { return entry.first == path; });
}

Result<std::string, std::string> fresh_downloads_dir(const std::optional<std::string>& temp_dir) {
  // Atomic, so threads calling at the same time get different numbers. A failed attempt uses up
  // its number too.
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1);
  std::string root = "/tmp";
  if (temp_dir && !temp_dir->empty()) root = *temp_dir;
  std::string tmpl = Path(root)
                         .join(Path("vornstead-downloads-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(n) + "-XXXXXX"))
                         .str();
  // mkdtemp replaces the six trailing X characters inside tmpl itself, so after success tmpl holds
  // the real path.
  if (!::mkdtemp(tmpl.data())) return err(os_error_text(errno));
  return tmpl;
}

}  // namespace vs::web
