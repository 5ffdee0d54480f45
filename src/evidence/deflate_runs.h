// A zlib stream writer for data that is almost all runs of one byte: the
// rows of a screenshot after the PNG "up" filter, where an unchanged row
// becomes zeros. It looks for no matches but runs (distance 1), so it
// reads each byte once and skips runs eight bytes at a time, and it codes
// the whole input as one deflate block with Huffman codes fitted to it.
// Many times quicker than a general compressor on such data, and within a
// small factor of its size; on data without runs it is a plain Huffman
// coder.
//
// Threads: any; no state is kept between calls. Cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vs::evidence {

// Appends the zlib stream (header, one final deflate block, Adler-32) of
// `size` bytes at `data` to `out`.
void append_zlib_runs(std::string& out, const uint8_t* data, size_t size);

}  // namespace vs::evidence
