#include "evidence/deflate_runs.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <queue>
#include <utility>
#include <vector>

namespace vs::evidence {
namespace {

// The deflate alphabets: literals and lengths (0..285), end of block 256.
constexpr size_t kLitLen = 286;
constexpr uint16_t kEndOfBlock = 256;
constexpr size_t kMaxRun = 258;
// A token with this bit set is a run (a match at distance 1) of the length
// in the low bits; else a literal byte.
constexpr uint16_t kRunBit = 0x8000;

// Length codes 257..285: the first length of each and its extra bits.
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The order in which the code-length code lengths are sent.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// For each run length 3..258: the index of its length code.
struct LengthTable {
  std::array<uint8_t, kMaxRun + 1> code{};
  constexpr LengthTable() {
    size_t i = 0;
    for (size_t len = 3; len <= kMaxRun; ++len) {
      while (i + 1 < kLengthBase.size() && kLengthBase[i + 1] <= len) ++i;
      code[len] = static_cast<uint8_t>(i);
    }
  }
};
constexpr LengthTable kLengths;

// Huffman code lengths for the symbol frequencies, none longer than
// `limit` bits, and at least two symbols coded (a complete code).
std::vector<uint8_t> code_lengths(std::vector<uint32_t> freq, unsigned limit) {
  const size_t n = freq.size();
  size_t used = 0;
  for (uint32_t f : freq) used += f != 0;
  for (size_t s = 0; used < 2 && s < n; ++s)
    if (freq[s] == 0) {
      freq[s] = 1;
      ++used;
    }
  std::vector<uint8_t> lengths(n, 0);
  for (;;) {
    // Leaves 0..n-1, inner nodes after them; parent links give the depths.
    std::vector<int> parent(2 * n, -1);
    using Item = std::pair<uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    for (size_t s = 0; s < n; ++s)
      if (freq[s] != 0) heap.emplace(freq[s], static_cast<int>(s));
    int next = static_cast<int>(n);
    while (heap.size() > 1) {
      const Item a = heap.top();
      heap.pop();
      const Item b = heap.top();
      heap.pop();
      parent[a.second] = next;
      parent[b.second] = next;
      heap.emplace(a.first + b.first, next++);
    }
    unsigned longest = 0;
    for (size_t s = 0; s < n; ++s) {
      if (freq[s] == 0) continue;
      unsigned depth = 0;
      for (int p = parent[s]; p != -1; p = parent[p]) ++depth;
      lengths[s] = static_cast<uint8_t>(depth);
      longest = std::max(longest, depth);
    }
    if (longest <= limit) return lengths;
    // Too deep: flatten the frequencies (keeping every used symbol) and
    // build again.
    for (uint32_t& f : freq)
      if (f != 0) f = (f >> 1) | 1;
  }
}

// The canonical codes of the lengths, bit-reversed for the LSB-first
// stream.
std::vector<uint16_t> canonical_codes(const std::vector<uint8_t>& lengths) {
  std::array<uint16_t, 16> count{};
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  std::array<uint16_t, 16> next{};
  uint16_t code = 0;
  for (size_t bits = 1; bits < 16; ++bits) {
    code = static_cast<uint16_t>((code + count[bits - 1]) << 1);
    next[bits] = code;
  }
  std::vector<uint16_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s) {
    const uint8_t l = lengths[s];
    if (l == 0) continue;
    uint16_t c = next[l]++;
    uint16_t reversed = 0;
    for (uint8_t i = 0; i < l; ++i) {
      reversed = static_cast<uint16_t>((reversed << 1) | (c & 1));
      c = static_cast<uint16_t>(c >> 1);
    }
    codes[s] = reversed;
  }
  return codes;
}

class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void put(uint32_t bits, unsigned count) {
    acc_ |= uint64_t{bits} << filled_;
    filled_ += count;
    while (filled_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xff));
      acc_ >>= 8;
      filled_ -= 8;
    }
  }
  void flush() {
    if (filled_ > 0) out_.push_back(static_cast<char>(acc_ & 0xff));
    acc_ = 0;
    filled_ = 0;
  }

 private:
  std::string& out_;
  uint64_t acc_ = 0;
  unsigned filled_ = 0;
};

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The input as literals and runs; `freq` counts the literal/length symbols.
void tokenize(const uint8_t* data, size_t size, std::vector<uint16_t>& tokens, std::vector<uint32_t>& freq) {
  size_t i = 0;
  while (i < size) {
    const uint8_t b = data[i];
    if (i == 0 || data[i - 1] != b) {
      tokens.push_back(b);
      ++freq[b];
      ++i;
      continue;
    }
    // A run of the byte before: it repeats from here to j.
    size_t j = i + 1;
    const uint64_t pattern = 0x0101010101010101ull * b;
    while (j + 8 <= size && load64(data + j) == pattern) j += 8;
    while (j < size && data[j] == b) ++j;
    size_t run = j - i;
    while (run >= 3) {
      const size_t len = std::min(run, kMaxRun);
      tokens.push_back(static_cast<uint16_t>(kRunBit | len));
      ++freq[257 + kLengths.code[len]];
      run -= len;
    }
    for (; run > 0; --run) {
      tokens.push_back(b);
      ++freq[b];
    }
    i = j;
  }
}

}  // namespace

void append_zlib_runs(std::string& out, const uint8_t* data, size_t size) {
  thread_local std::vector<uint16_t> tokens;
  tokens.clear();
  std::vector<uint32_t> freq(kLitLen, 0);
  tokenize(data, size, tokens, freq);
  freq[kEndOfBlock] = 1;

  const std::vector<uint8_t> lit_lengths = code_lengths(freq, 15);
  const std::vector<uint16_t> lit_codes = canonical_codes(lit_lengths);
  // Distances: code 0 (distance 1) is the one used; code 1 completes the
  // code.
  const std::vector<uint8_t> dist_lengths = {1, 1};
  const std::vector<uint16_t> dist_codes = canonical_codes(dist_lengths);

  size_t hlit = kLitLen;
  while (hlit > 257 && lit_lengths[hlit - 1] == 0) --hlit;
  // The code lengths are sent one symbol each (0..15), with a code of
  // their own.
  std::vector<uint8_t> sequence(lit_lengths.begin(), lit_lengths.begin() + static_cast<std::ptrdiff_t>(hlit));
  sequence.insert(sequence.end(), dist_lengths.begin(), dist_lengths.end());
  std::vector<uint32_t> cl_freq(19, 0);
  for (uint8_t l : sequence) ++cl_freq[l];
  const std::vector<uint8_t> cl_lengths = code_lengths(cl_freq, 7);
  const std::vector<uint16_t> cl_codes = canonical_codes(cl_lengths);
  size_t hclen = kCodeLengthOrder.size();
  while (hclen > 4 && cl_lengths[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

  out.append("\x78\x01", 2);
  BitWriter bits(out);
  bits.put(1, 1);  // the final block
  bits.put(2, 2);  // dynamic Huffman codes
  bits.put(static_cast<uint32_t>(hlit - 257), 5);
  bits.put(static_cast<uint32_t>(dist_lengths.size() - 1), 5);
  bits.put(static_cast<uint32_t>(hclen - 4), 4);
  for (size_t k = 0; k < hclen; ++k) bits.put(cl_lengths[kCodeLengthOrder[k]], 3);
  for (uint8_t l : sequence) bits.put(cl_codes[l], cl_lengths[l]);

  const uint32_t dist_one = dist_codes[0];
  const unsigned dist_one_bits = dist_lengths[0];
  for (uint16_t t : tokens) {
    if ((t & kRunBit) == 0) {
      bits.put(lit_codes[t], lit_lengths[t]);
      continue;
    }
    const size_t len = t & ~kRunBit;
    const uint8_t k = kLengths.code[len];
    bits.put(lit_codes[257 + k], lit_lengths[257 + k]);
    if (kLengthExtra[k] != 0) bits.put(static_cast<uint32_t>(len - kLengthBase[k]), kLengthExtra[k]);
    bits.put(dist_one, dist_one_bits);
  }
  bits.put(lit_codes[kEndOfBlock], lit_lengths[kEndOfBlock]);
  bits.flush();

  const uint32_t adler = libdeflate_adler32(1, data, size);
  const char trailer[4] = {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                           static_cast<char>(adler >> 8), static_cast<char>(adler)};
  out.append(trailer, 4);
}

}  // namespace vs::evidence
