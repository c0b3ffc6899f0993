#pragma once
// The thumbnail cache: one 256-pixel JPEG per content hash under .cache/thumbs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "images/decode.hpp"

namespace tagloom::images {

inline constexpr uint32_t kThumbSide = 256;
inline constexpr int kThumbQuality = 82;

fs::path build_thumb_path(const fs::path& project_dir, const std::string& hash);
// The size that fits a w × h picture into 256 × 256, enlarging small ones.
std::pair<uint32_t, uint32_t> thumb_size(uint32_t w, uint32_t h);
// Box-filter reduction (plain block averages); linear interpolation along an enlarged side.
DecodedImage resize_rgb8(const DecodedImage& rgb8, uint32_t tw, uint32_t th);
// Scales `img` (which may already be reduced) to the thumbnail of a full_w × full_h picture and
// writes it to `thumb` through a temporary file and a rename.
Status make_thumbnail(DecodedImage img, uint32_t full_w, uint32_t full_h, const fs::path& thumb);
// Writes finished thumbnail bytes the same way.
Status write_thumbnail(std::string_view jpeg, const fs::path& thumb);
// Takes another project's thumbnail of the same content instead of decoding the picture again.
Status copy_thumbnail(const fs::path& from, const fs::path& thumb);
inline Status make_thumbnail(DecodedImage img, const fs::path& thumb) {
  uint32_t w = img.width, h = img.height;
  return make_thumbnail(std::move(img), w, h, thumb);
}
// Decoding for a thumbnail only: reduced JPEG scales allowed, down to the thumbnail's own size. A
// pixel of a scaled decode already stands for the mean of the block it covers (at 1/8 it is the
// block's DC term, exactly its mean), so the box filter on top averages what it would have. An
// eighth a little short of the thumbnail (a 1920-pixel side gives 240 of 256) is enlarged the
// rest of the way, a tenth at most: the next scale up entropy-decodes every coefficient.
inline DecodeOptions thumbnail_decode_options() {
  return DecodeOptions{kThumbSide, 1, 10};
}

}  // namespace tagloom::images
