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

// SHA-256 fed in pieces (files read block by block, length-prefixed
// chunks). One owner, one thread; not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The 32 digest bytes. Call once; the hasher is spent afterwards.
  std::string finish();

 private:
  void* ctx_;
};

// Bytes as lower-case hex digits, two per byte.
std::string hex_bytes(std::string_view bytes);

}  // namespace vs
