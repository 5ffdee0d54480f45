// Random identifiers.
#pragma once

#include <string>

namespace vs {

// A random (version 4, RFC 4122 variant) UUID, lower-case 8-4-4-4-12.
std::string uuid_v4();

}  // namespace vs
