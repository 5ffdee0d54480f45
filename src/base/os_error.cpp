#include "base/os_error.h"

#include <string.h>
#include <sys/stat.h>

namespace vs {

std::string os_error_text(int errnum) {
  switch (errnum) {
    case kIsFifo: return "it is a FIFO, not a regular file";
    case kIsSocket: return "it is a socket, not a regular file";
    case kIsCharDevice: return "it is a character device, not a regular file";
    case kIsBlockDevice: return "it is a block device, not a regular file";
    default: break;
  }
  // strerrordesc_np returns the untranslated description from a static
  // table, so it neither depends on LC_MESSAGES nor shares a buffer.
  const char* desc = strerrordesc_np(errnum);
  std::string out = desc != nullptr ? desc : "Unknown error " + std::to_string(errnum);
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

int special_file_code(unsigned mode) {
  const mode_t type = static_cast<mode_t>(mode) & S_IFMT;
  if (type == S_IFIFO) return kIsFifo;
  if (type == S_IFSOCK) return kIsSocket;
  if (type == S_IFCHR) return kIsCharDevice;
  if (type == S_IFBLK) return kIsBlockDevice;
  return 0;
}

}  // namespace vs
