// Standard base64 (the "+/" alphabet), as pictures, request bodies and
// attached files travel in JSON.
//
// Contract: pure functions, no state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vs {

// `bytes` as base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// The bytes `text` encodes. Padding is optional (any "=" at the end is
// dropped); white space, "=" anywhere else, characters outside the
// alphabet and a length that leaves a lone character over are refused with
// none. Bits left over after the last whole byte are ignored.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vs
