#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tagloom {

// Standard alphabet, padded, no line breaks.
std::string base64_encode(std::string_view bytes);

// Standard alphabet with padding. Anything else (line breaks, stray characters, padding in the
// middle, a length that is not a multiple of four) gives nothing rather than a partial result.
std::optional<std::string> base64_decode(std::string_view in);

}  // namespace tagloom
