// File-system operations whose errors are the OS texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/input_limits.h"
#include "base/result.h"

namespace vs {

// The whole file as bytes, at most `bound.bytes` of them: a larger file
// (or a source that grows without end) is refused with
// "larger than {N} MiB, the most {what} may hold" (`too_large_text`),
// having read no more than one buffer past the bound. A regular file is
// refused by its size before it is read. A FIFO, socket or device is
// refused before anything is read ("it is a FIFO, not a regular file"),
// as open_for_reading does.
Result<std::string, std::string> read_file(const std::string& path,
                                           const limits::FileBound& bound = limits::kAnyFile);

// The whole file, which must be valid UTF-8 ("stream did not contain valid
// UTF-8" otherwise), bounded as read_file.
Result<std::string, std::string> read_text_file(const std::string& path,
                                                const limits::FileBound& bound = limits::kAnyFile);

// The refusal of a file beyond `bound`.
std::string too_large_text(const limits::FileBound& bound);

// Replaces `path` with `data` so that readers see either the old or the new
// content, never a mixture: the data goes to a fresh temporary file in the
// same folder (created with `mode`, subject to the umask), is flushed to
// disk and renamed over `path`. On failure the temporary file is removed
// and an existing file at `path` is left as it was.
Result<void, std::string> atomic_write(const std::string& path, std::string_view data,
                                       unsigned mode = 0644);

// Creates `path` and any missing parents. An existing directory is fine; an
// existing file fails with "File exists (os error 17)".
Result<void, std::string> create_dir_all(const std::string& path);

// Flushes a file or directory to disk.
Result<void, std::string> fsync_path(const std::string& path);

// Opens `path` for reading (close-on-exec) and returns the descriptor, which
// the caller closes. A path that names a FIFO, a socket or a device is
// refused with its refusal code (base/os_error.h) before it is opened, and
// again by the opened descriptor's own type (the open itself never waits:
// a FIFO swapped in between is opened without blocking), so no reader ever
// waits on a writer that does not come. A directory opens; reading it then
// fails as it always did. Other errors are the OS error number.
Result<int, int> open_for_reading(const std::string& path);

// read_file and atomic_write with the error as the operating system's
// error number (os_error_text makes it the text the functions above give),
// for callers that tell errors apart. `path` must hold no NUL byte. A file
// beyond the bound is EFBIG; memory that cannot be had for it, ENOMEM; a
// FIFO, socket or device, its refusal code.
Result<std::string, int> read_file_os(const std::string& path,
                                      const limits::FileBound& bound = limits::kAnyFile);
Result<void, int> atomic_write_os(const std::string& path, std::string_view data, unsigned mode = 0644);

// The fields of /proc/{pid}/stat after the process's name ("state ppid
// pgrp ..."), read after the name's last ')' since the name may hold
// anything; none when no such process runs (or it went meanwhile).
std::optional<std::string> proc_stat_fields(std::string_view pid);

}  // namespace vs
