// Texts for operating-system error numbers.
#pragma once

#include <string>

namespace vs {

// The C library's description of `errnum` followed by " (os error N)", e.g.
// "No such file or directory (os error 2)". Independent of the locale and
// safe to call from any thread.
std::string os_error_text(int errnum);

}  // namespace vs
