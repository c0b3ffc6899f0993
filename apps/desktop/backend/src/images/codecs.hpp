#pragma once
// The per-format decoders behind decode_image. Each reports the picture as stored plus the
// orientation tag it found; decode_image turns it upright.
#include <string_view>

#include "images/decode.hpp"

namespace tagloom::images::detail {

struct Raw {
  DecodedImage image;
  int orientation = 1;
  uint32_t full_width = 0;  // stored (not yet upright) size of the full picture
  uint32_t full_height = 0;
};

// Fails when a picture of this many pixels and bytes per pixel would pass the memory cap.
Status check_cap(uint64_t width, uint64_t height, uint64_t bytes_per_pixel);

Result<Raw> decode_jpeg(std::string_view bytes, const DecodeOptions& opt);
Result<Raw> decode_png(std::string_view bytes);
Result<Raw> decode_bmp(std::string_view bytes);
Result<Raw> decode_webp(std::string_view bytes);
Result<Raw> decode_tiff(std::string_view bytes);

}  // namespace tagloom::images::detail
