#pragma once
// Decoding of JPEG, PNG, BMP, WebP and TIFF files into pixels, turned upright.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tagloom::images {
namespace fs = std::filesystem;

enum class PixelType { Gray8, GrayAlpha8, Rgb8, Rgba8, Gray16, GrayAlpha16, Rgb16, Rgba16, Rgb32F, Rgba32F };

size_t channels_of(PixelType t);
size_t bytes_per_sample(PixelType t);
inline size_t bytes_per_pixel(PixelType t) { return channels_of(t) * bytes_per_sample(t); }

// Rows top to bottom, no padding; 16-bit and float samples in native byte order.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelType type = PixelType::Rgb8;
  std::vector<uint8_t> data;
};

enum class ImageFormat { Unknown, Jpeg, Png, Bmp, Webp, Tiff };

// The most a decoded picture may occupy; larger pictures are refused before any pixel is decoded.
inline constexpr uint64_t kMaxDecodedBytes = 512ull << 20;

ImageFormat format_from_signature(std::string_view head);
ImageFormat format_from_extension(const fs::path& path);

struct DecodeOptions {
  // When non-zero the picture is only wanted fitted into fit_side × fit_side: a JPEG may then be
  // decoded at a reduced DCT scale while each side stays at least twice its fitted size.
  uint32_t fit_side = 0;
};

struct Decoded {
  DecodedImage image;
  // Size of the full upright picture, also when `image` was decoded at a reduced scale.
  uint32_t width = 0;
  uint32_t height = 0;
};

// `path` only names the format when the bytes carry no known signature.
Result<Decoded> decode_image(std::string_view bytes, const fs::path& path, const DecodeOptions& opt = {});
// Reads and decodes a file at full size: Io when it cannot be read, Image when it cannot be decoded.
Result<DecodedImage> open_image(const fs::path& path);

// 8-bit RGB: alpha dropped as stored (no background blended), wider samples scaled down.
DecodedImage to_rgb8(DecodedImage img);
// Applies an EXIF orientation (1 to 8); other values leave the picture as it is.
DecodedImage apply_orientation(DecodedImage img, int orientation);
// The orientation tag of an EXIF block (with or without its "Exif\0\0" prefix); 1 when absent.
int exif_orientation(std::string_view exif);

}  // namespace tagloom::images
