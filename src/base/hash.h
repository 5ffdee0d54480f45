// Hashes as numbers and lower-case hexadecimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vs {

// FNV-1a, 64 bits.
uint64_t fnv1a64(std::string_view data);
// The same as 16 lower-case hex digits.
std::string fnv1a64_hex(std::string_view data);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace vs
