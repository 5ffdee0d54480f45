/*
 * Hands out the lines of a file as views into one growing buffer. next() searches the bytes not
 * yet scanned and calls fill() when they hold no newline; fill() may move or replace the buffer,
 * which is why earlier views die. The indexes keep begin_ <= scanned_ <= end_ <= cap_. A regular
 * file is rewound by seeking, while other sources stay in the buffer from their first byte.
 */
#include "base/file_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/fs.h"
#include "base/os_error.h"

namespace vs {

namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

Result<FileLines, std::string> FileLines::open(const std::string& path, const limits::FileBound& line_bound,
                                               const limits::FileBound& file_bound) {
  if (path.find('\0') != std::string::npos) return err(std::string("file name contained an unexpected NUL byte"));
  // A FIFO, socket or device is refused before anything waits on it.
  auto opened = open_for_reading(path);
  if (!opened) return err(os_error_text(opened.error()));
  const int fd = *opened;
  // From here the object owns the descriptor, so its destructor closes it if it is dropped.
  FileLines f(fd);
  f.line_bound_ = line_bound;
  f.file_bound_ = file_bound;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size > 0) f.size_hint_ = static_cast<size_t>(st.st_size);
  } else {
    // Also taken when fstat fails: without a known regular file, seeking back is not relied on.
    f.keep_all_ = true;
  }
  return f;
}

FileLines::FileLines(int fd) : fd_(fd) {}

FileLines::FileLines(FileLines&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      line_bound_(o.line_bound_),
      file_bound_(o.file_bound_),
      keep_all_(o.keep_all_),
      eof_(o.eof_),
      size_hint_(o.size_hint_),
      buf_(std::move(o.buf_)),
      cap_(std::exchange(o.cap_, 0)),
      begin_(std::exchange(o.begin_, 0)),
      scanned_(std::exchange(o.scanned_, 0)),
      end_(std::exchange(o.end_, 0)) {}

FileLines& FileLines::operator=(FileLines&& o) noexcept {
  if (this != &o) {
    // Takes over the old descriptor and buffer, and releases them when this block ends, after the
    // new state is in place.
    FileLines gone(std::move(*this));
    fd_ = std::exchange(o.fd_, -1);
    line_bound_ = o.line_bound_;
    file_bound_ = o.file_bound_;
    keep_all_ = o.keep_all_;
    eof_ = o.eof_;
    size_hint_ = o.size_hint_;
    buf_ = std::move(o.buf_);
    cap_ = std::exchange(o.cap_, 0);
    begin_ = std::exchange(o.begin_, 0);
    scanned_ = std::exchange(o.scanned_, 0);
    end_ = std::exchange(o.end_, 0);
  }
  return *this;
}

FileLines::~FileLines() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads more bytes after end_: first moves the unread bytes to the front
// (unless everything is kept), then doubles the buffer when it is full.
Result<void, std::string> FileLines::fill() {
  if (!keep_all_ && begin_ > 0) {
    // memmove because the two ranges may overlap; all three indexes then shift by the same amount.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  // The bytes held from `begin_` are one line not yet ended; kept whole,
  // everything read so far.
  if (end_ - begin_ > line_bound_.bytes) return err(too_large_text(line_bound_));
  if (keep_all_ && end_ > file_bound_.bytes) return err(too_large_text(file_bound_));
  if (end_ == cap_) {
    // Capacity goes 64 KiB, 128 KiB, 256 KiB and so on, so the copying stays proportional to the
    // bytes held.
    const size_t cap = cap_ == 0 ? kChunk : cap_ * 2;
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return {};
  }
}

Result<bool, std::string> FileLines::next(std::string_view& line) {
  for (;;) {
    // Fetched again on each pass, since fill() may have replaced the buffer.
    const char* base = buf_.get();
    if (scanned_ < end_) {
      const void* nl = std::memchr(base + scanned_, '\n', end_ - scanned_);
      if (nl) {
        // With "ab\r\ncd" held and begin_ at 0, the newline is at 3, the view "ab\r" is cut to
        // "ab", and begin_ moves to 4.
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        line = std::string_view(base + begin_, at - begin_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        begin_ = scanned_ = at + 1;
        return true;
      }
      // These bytes are not searched again after the next fill(), so a long line is scanned once.
      scanned_ = end_;
    }
    if (eof_) {
      if (begin_ == end_) return false;
      // The last line, without a terminator: a "\r" at its end stays.
      line = std::string_view(base + begin_, end_ - begin_);
      begin_ = scanned_ = end_;
      return true;
    }
    if (auto f = fill(); !f.ok()) return err(std::move(f).error());
  }
}

Result<void, std::string> FileLines::rewind() {
  begin_ = scanned_ = 0;
  // The buffer, end_ and eof_ stay: next() walks the held bytes again, then goes on reading if the
  // end was not yet reached.
  if (keep_all_) return {};
  if (::lseek(fd_, 0, SEEK_SET) < 0) return err(os_error_text(errno));
  end_ = 0;
  eof_ = false;
  return {};
}

}  // namespace vs
