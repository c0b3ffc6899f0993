#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tagloom {

// Standard alphabet, padded, no line breaks.
std::string base64_encode(std::string_view bytes);
// The same text appended to `out`, so a caller can write it straight into a larger buffer.
void base64_encode_append(std::string& out, std::string_view bytes);
inline size_t base64_encoded_size(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Standard alphabet with padding. Anything else (line breaks, stray characters, padding in the
// middle, a length that is not a multiple of four) gives nothing rather than a partial result.
std::optional<std::string> base64_decode(std::string_view in);

}  // namespace tagloom
