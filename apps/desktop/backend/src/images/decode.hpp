#pragma once
// Decoding of JPEG, PNG, BMP, WebP and TIFF files into pixels, turned upright.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tagloom::images {
namespace fs = std::filesystem;

enum class PixelType { Gray8, GrayAlpha8, Rgb8, Rgba8, Gray16, GrayAlpha16, Rgb16, Rgba16, Rgb32F, Rgba32F };

size_t channels_of(PixelType t);
size_t bytes_per_sample(PixelType t);
inline size_t bytes_per_pixel(PixelType t) { return channels_of(t) * bytes_per_sample(t); }

class DecodeBudget;

// Bytes taken from a decode budget, given back when the share goes.
class BudgetShare {
 public:
  BudgetShare(DecodeBudget& budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  ~BudgetShare();
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  uint64_t bytes() const { return bytes_; }

 private:
  DecodeBudget& budget_;
  uint64_t bytes_;
};

// Rows top to bottom, no padding; 16-bit and float samples in native byte order.
struct DecodedImage {
  // The decoded pixels' part of the decode budget, held while any copy of the picture lives.
  // First, so that the pixels are freed before it is given back.
  std::shared_ptr<const BudgetShare> share = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  PixelType type = PixelType::Rgb8;
  std::vector<uint8_t> data;
};

enum class ImageFormat { Unknown, Jpeg, Png, Bmp, Webp, Tiff };

// The most a decoded picture may occupy; larger pictures are refused before any pixel is decoded.
inline constexpr uint64_t kMaxDecodedBytes = 512ull << 20;

// What all decoded pictures may occupy together, from the start of their decode until their
// pixels are freed: a picture's decode waits until its pixels fit, so many small files declaring
// huge pictures cannot exhaust memory between them.
inline constexpr uint64_t kDecodeBudgetBytes = 2 * kMaxDecodedBytes;

class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t total);
  // Waits until `n` bytes (at most the total) are free and takes them.
  void take(uint64_t n);
  void give(uint64_t n);
  uint64_t available() const;

 private:
  const uint64_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t free_;
};
// The one budget decode_image draws from.
DecodeBudget& decode_budget();

ImageFormat format_from_signature(std::string_view head);
ImageFormat format_from_extension(const fs::path& path);

struct DecodeOptions {
  // When non-zero the picture is only wanted fitted into fit_side × fit_side: a JPEG may then be
  // decoded at a reduced DCT scale while each side stays at least `oversample` times its fitted size.
  uint32_t fit_side = 0;
  uint32_t oversample = 2;
  // The eighth scale may fall short of that by up to this share of each side (percent), the
  // rest made up by enlarging: its decode reads only the blocks' means, at a fraction of the cost.
  uint32_t eighth_shortfall_pct = 0;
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

// 8-bit RGB: alpha dropped as stored (no background blended), wider samples scaled down. The copy
// shares the picture's part of the decode budget, which decode_image took with room for it.
DecodedImage to_rgb8(DecodedImage img);
// Applies an EXIF orientation (1 to 8); other values leave the picture as it is.
DecodedImage apply_orientation(DecodedImage img, int orientation);
// The orientation tag of an EXIF block (with or without its "Exif\0\0" prefix); 1 when absent.
int exif_orientation(std::string_view exif);

}  // namespace tagloom::images
