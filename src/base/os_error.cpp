#include "base/os_error.h"

#include <string.h>

namespace vs {

std::string os_error_text(int errnum) {
  // strerrordesc_np returns the untranslated description from a static
  // table, so it neither depends on LC_MESSAGES nor shares a buffer.
  const char* desc = strerrordesc_np(errnum);
  std::string out = desc != nullptr ? desc : "Unknown error " + std::to_string(errnum);
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

}  // namespace vs
