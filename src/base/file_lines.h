// The lines of a file, read through a buffer that holds a few of them at a
// time, for readers that take a large file line by line without holding it
// whole.
//
// Lines end as the trace and values readers have always split them: "\n"
// ends a line and a "\r" right before it belongs to the line end; the last
// line needs no terminator, and nothing follows a final "\n" (an empty file
// has no lines, "a\n" has one). The buffer grows to the longest line.
//
// One reader per thread; it owns its descriptor and closes it. Reads block
// like read_file's (a regular file answers at once: a FIFO, socket or device
// is refused when it is opened, "it is a FIFO, not a regular file"). Errors
// are read_file's texts: the operating system's ("No such file or directory
// (os error 2)") or the NUL-in-path refusal; a line longer than the line
// bound, and a source that cannot seek (kept whole) beyond the file bound,
// are refused with too_large_text of that bound.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/input_limits.h"
#include "base/result.h"

namespace vs {

class FileLines {
 public:
  static Result<FileLines, std::string> open(const std::string& path, const limits::FileBound& line_bound,
                                             const limits::FileBound& file_bound);

  FileLines(FileLines&& o) noexcept;
  FileLines& operator=(FileLines&& o) noexcept;
  FileLines(const FileLines&) = delete;
  FileLines& operator=(const FileLines&) = delete;
  ~FileLines();

  // The next line, without its line end, into `line`; false after the last.
  // The view is valid until the next call of next() or rewind().
  Result<bool, std::string> next(std::string_view& line);

  // Starts again at the first line. A file that cannot seek (a pipe) is
  // kept whole in the buffer as it is read, so it can be read again too.
  Result<void, std::string> rewind();

  // The size of a regular file when it was opened (0 for anything else):
  // a hint for sizing what is built from the lines.
  size_t size_hint() const { return size_hint_; }

 private:
  explicit FileLines(int fd);

  int fd_ = -1;
  limits::FileBound line_bound_{0, {}};
  limits::FileBound file_bound_{0, {}};
  bool keep_all_ = false;  // not seekable: nothing read is dropped
  bool eof_ = false;
  size_t size_hint_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;    // first byte not yet handed out
  size_t scanned_ = 0;  // bytes from begin_ known to hold no "\n"
  size_t end_ = 0;      // end of the bytes read

  Result<void, std::string> fill();
};

}  // namespace vs
