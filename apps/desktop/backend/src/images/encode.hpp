#pragma once
#include <string>

#include "images/decode.hpp"

namespace tagloom::images {
// Baseline JPEG with a JFIF header and no chroma subsampling.
Result<std::string> encode_jpeg(const DecodedImage& rgb8, int quality);
}  // namespace tagloom::images
