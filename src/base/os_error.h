// Texts for operating-system error numbers.
#pragma once

#include <string>

namespace vs {

// The C library's description of `errnum` followed by " (os error N)", e.g.
// "No such file or directory (os error 2)"; for one of the refusal codes
// below, the refusal's own text ("it is a FIFO, not a regular file").
// Independent of the locale and safe to call from any thread.
std::string os_error_text(int errnum);

// The engine's refusal of a path that names neither a regular file nor a
// directory, in the number space of the error numbers the file functions
// return (base/fs.h): negative, so never an OS error number. Reading such a
// path could wait forever (a FIFO with no writer) or never end (a device).
inline constexpr int kIsFifo = -1;
inline constexpr int kIsSocket = -2;
inline constexpr int kIsCharDevice = -3;
inline constexpr int kIsBlockDevice = -4;

// The refusal code for a file of type `mode` (a stat st_mode), or 0 for a
// regular file, a directory or a type the system does not name.
int special_file_code(unsigned mode);

}  // namespace vs
