/*
 * Reads whole files within a byte bound, replaces files through a temporary and a rename, creates
 * folder trees and flushes paths to disk. The functions ending in _os do the work and return error
 * numbers; read_file and atomic_write refuse a NUL in the path and turn those numbers into text.
 * File contents are read only from descriptors that open_for_reading accepted. Descriptors are
 * closed by hand, so an error number has to be taken before close can overwrite errno.
 */
#include "base/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <utility>

#include "base/number.h"
#include "base/os_error.h"
#include "base/unicode.h"

namespace vs {

namespace {

constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept only part of the data; the loop goes on with the rest. On failure errno is
    // left for the caller to read.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool is_dir(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder part of `path` for the create-all walk: trailing separators
// ignored, "" for a single relative name, "/" for an entry of the root,
// nullopt for the root itself.
std::optional<std::string> parent_of(const std::string& path) {
  // For "a//b/" the trailing separator is dropped, the last slash before "b" is found, and the run
  // of slashes is cut to give "a".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 1 && path[0] == '/') return std::nullopt;
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return std::string();
  size_t cut = slash;
  while (cut > 0 && path[cut - 1] == '/') --cut;
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// The folder holding `path` and the final name, for placing a temporary
// file beside it.
std::pair<std::string, std::string> split_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // "/x" gives "/" and "x", since an empty folder part would not name the root. The folder
  // returned is never empty, which temp_name needs for its back() call.
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string temp_name(const std::string& dir, const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t clock = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  // The counter sets apart calls made within one clock tick, and the process id in the name sets
  // apart processes. A clash that still happens is caught by O_EXCL in atomic_write_os.
  const uint64_t salt = clock * 0x9E3779B97F4A7C15ULL ^ (counter.fetch_add(1) << 32);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += '.';
  out += name;
  out += '.';
  out += std::to_string(::getpid());
  out += '.';
  out += hex_lower(salt, 16);
  out += ".tmp";
  return out;
}

Result<void, std::string> create_dir_all_impl(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // ENOENT means a parent is missing. With only "a" present, "a/b/c" fails here, the recursion
  // makes "a/b", and the second mkdir makes "a/b/c".
  if (errno != ENOENT) {
    // Saved first, because the stat in is_dir may change errno.
    const int e = errno;
    if (is_dir(path)) return {};
    return err(os_error_text(e));
  }
  auto parent = parent_of(path);
  if (!parent) return err("failed to create whole tree");
  VS_TRY_VOID(create_dir_all_impl(*parent));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int e = errno;
  // Another process may have created the directory since the first attempt; that counts as
  // success.
  if (is_dir(path)) return {};
  return err(os_error_text(e));
}

}  // namespace

Result<std::string, std::string> read_file(const std::string& path, const limits::FileBound& bound) {
  if (has_nul(path)) return err(kNulInPath);
  return read_file_os(path, bound).map_err([&](int e) {
    // EFBIG gets its own text because only here is the bound known that was exceeded.
    return e == EFBIG ? too_large_text(bound) : os_error_text(e);
  });
}

std::string too_large_text(const limits::FileBound& bound) {
  // Only an exact multiple is given in MiB, so the text does not round the bound.
  std::string size = bound.bytes % limits::kMiB == 0 ? std::to_string(bound.bytes / limits::kMiB) + " MiB"
                                                      : std::to_string(bound.bytes) + " bytes";
  return "larger than " + size + ", the most " + std::string(bound.what) + " may hold";
}

Result<int, int> open_for_reading(const std::string& path) {
  struct stat st;
  // A failing stat is not reported here; the open below gives the error.
  if (::stat(path.c_str(), &st) == 0) {
    if (const int refused = special_file_code(st.st_mode)) return err(refused);
  }
  // Without blocking, so that a FIFO put in place since the check opens at
  // once (and is then refused) instead of waiting for a writer.
  const int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(errno);
  if (::fstat(fd, &st) == 0) {
    if (const int refused = special_file_code(st.st_mode)) {
      ::close(fd);
      return err(refused);
    }
  }
  // Reads of a regular file never wait; the flag goes so that the
  // descriptor behaves like any other.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string, int> read_file_os(const std::string& path, const limits::FileBound& bound) {
  const int fd = VS_TRY(open_for_reading(path));
  // Takes the error by value, so errno is read before close runs.
  auto fail = [fd](int e) -> Result<std::string, int> {
    ::close(fd);
    return err(e);
  };
  std::string data;
  try {
    struct stat st;
    // Files under /proc report size 0 though they have content, so a zero size proves nothing and
    // the read loop finds the end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      if (static_cast<uint64_t>(st.st_size) > bound.bytes) return fail(EFBIG);
      data.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) break;
      // A file that grew since its size was read, or a source without an
      // end, stops at the bound.
      const size_t got = static_cast<size_t>(n);
      // data.size() never exceeds the bound, so the subtraction cannot wrap. With a bound of 100
      // and 90 bytes held, a read of 20 is refused because only 10 fit.
      if (got > bound.bytes - data.size()) return fail(EFBIG);
      // Grows by doubling, but never past the bound.
      if (data.size() + got > data.capacity())
        data.reserve(std::min(std::max(data.capacity() * 2, data.size() + got), bound.bytes));
      data.append(buf, got);
    }
  } catch (const std::bad_alloc&) {
    // Reported as an error number like any other failure, and the descriptor is closed on this
    // path too.
    return fail(ENOMEM);
  }
  ::close(fd);
  return data;
}

Result<std::string, std::string> read_text_file(const std::string& path, const limits::FileBound& bound) {
  std::string data = VS_TRY(read_file(path, bound));
  if (!is_valid_utf8(data)) return err("stream did not contain valid UTF-8");
  return data;
}

Result<void, std::string> atomic_write(const std::string& path, std::string_view data, unsigned mode) {
  if (has_nul(path)) return err(kNulInPath);
  return atomic_write_os(path, data, mode).map_err(os_error_text);
}

Result<void, int> atomic_write_os(const std::string& path, std::string_view data, unsigned mode) {
  const auto [dir, name] = split_dir(path);
  std::string tmp;
  int fd = -1;
  // Only a name that already exists leads to another attempt; any other open error returns at
  // once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temp_name(dir, name);
    fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) return err(errno);
  }
  if (fd < 0) return err(EEXIST);

  int e = 0;
  // The flush must come before the rename, or a crash could leave `path` naming a file whose data
  // never reached the disk. If the write fails, fsync is skipped and errno is still that of the
  // write.
  if (!write_all(fd, data) || fsync_retry(fd) != 0) e = errno;
  // The first error is kept. An interrupted close is ignored because fsync has already flushed the
  // data.
  if (::close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
  if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return err(e);
  }
  // The rename is done; making the new directory entry durable is best
  // effort, since the replacement has already happened either way.
  (void)fsync_path(dir);
  return {};
}

Result<void, std::string> create_dir_all(const std::string& path) {
  if (has_nul(path)) return err(kNulInPath);
  return create_dir_all_impl(path);
}

Result<void, std::string> fsync_path(const std::string& path) {
  if (has_nul(path)) return err(kNulInPath);
  // Read access is enough for fsync, and a directory cannot be opened for writing.
  const int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  if (fsync_retry(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  ::close(fd);
  return {};
}

std::optional<std::string> proc_stat_fields(std::string_view pid) {
  auto stat = read_file("/proc/" + std::string(pid) + "/stat", limits::kSystemFile);
  if (!stat.ok()) return std::nullopt;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The blank after ')' is kept: "7 (sh) S 1 7" gives " S 1 7".
  return stat->substr(close + 1);
}

}  // namespace vs
