/*
 * Turns encoded image bytes into an upright picture and limits the memory that concurrent decodes
 * use. decode_image picks a codec by signature, then by extension, and applies the orientation the
 * codec reports. Codecs call check_cap before allocating, which may block the thread until the
 * process-wide budget has room. What a decode took is tracked per thread: part passes to the
 * finished picture as a share, and DecodeScope returns the rest. to_rgb8 is a separate later step
 * whose copy carries the same share.
 */
#include "images/decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dataset_import/image_files.hpp"
#include "images/codecs.hpp"
#include "support/fs_util.hpp"
#include "support/unicode.hpp"

namespace tagloom::images {

size_t channels_of(PixelType t) {
  switch (t) {
    case PixelType::Gray8:
    case PixelType::Gray16: return 1;
    case PixelType::GrayAlpha8:
    case PixelType::GrayAlpha16: return 2;
    case PixelType::Rgb8:
    case PixelType::Rgb16:
    case PixelType::Rgb32F: return 3;
    default: return 4;
  }
}

size_t bytes_per_sample(PixelType t) {
  switch (t) {
    case PixelType::Gray8:
    case PixelType::GrayAlpha8:
    case PixelType::Rgb8:
    case PixelType::Rgba8: return 1;
    case PixelType::Rgb32F:
    case PixelType::Rgba32F: return 4;
    default: return 2;
  }
}

ImageFormat format_from_signature(std::string_view h) {
  auto starts = [&](std::string_view sig) { return h.substr(0, sig.size()) == sig; };
  if (starts("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  // The length test comes first because substr throws when its start lies past the end.
  if (h.size() >= 12 && starts("RIFF") && h.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  // The explicit length keeps the NUL inside the signature. BigTIFF has 43 in place of 42, so it
  // matches nothing here and depends on the file extension.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ImageFormat::Tiff;
  if (starts("BM")) return ImageFormat::Bmp;
  return ImageFormat::Unknown;
}

ImageFormat format_from_extension(const fs::path& path) {
  auto name = path.filename().native();
  auto ext = dataset_import::name_extension(name);
  if (!ext) return ImageFormat::Unknown;
  std::string e = ascii_lower(*ext);
  if (e == "jpg" || e == "jpeg") return ImageFormat::Jpeg;
  if (e == "png") return ImageFormat::Png;
  if (e == "bmp") return ImageFormat::Bmp;
  if (e == "webp") return ImageFormat::Webp;
  if (e == "tif" || e == "tiff") return ImageFormat::Tiff;
  return ImageFormat::Unknown;
}

namespace detail {
namespace {
// Bytes this thread's decode has taken from the budget, and whether a decode is running here.
thread_local uint64_t t_taken = 0;
// A depth rather than a flag, so that a nested scope does not return the budget while the outer
// decode still needs it.
thread_local int t_decoding = 0;

struct DecodeScope {
  DecodeScope() { ++t_decoding; }
  ~DecodeScope() {
    if (--t_decoding == 0 && t_taken) {
      decode_budget().give(t_taken);
      t_taken = 0;
    }
  }
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;
};

// Grows this thread's part of the budget to `bytes`. What it held is given back first, so no
// thread waits while holding part of the budget.
void take_at_least(uint64_t bytes) {
  // Outside a DecodeScope nothing would give the bytes back, so nothing is taken and check_cap
  // only tests the limits.
  if (t_decoding == 0 || bytes <= t_taken) return;
  if (t_taken) decode_budget().give(t_taken);
  t_taken = 0;
  decode_budget().take(bytes);
  t_taken = bytes;
}

// Hands up to `bytes` of this thread's part over to the picture that keeps them.
std::shared_ptr<const BudgetShare> keep_share(uint64_t bytes) {
  // Cannot hand over more than the thread holds. The amount leaves t_taken, so DecodeScope does
  // not return it a second time.
  bytes = std::min(bytes, t_taken);
  if (bytes == 0) return nullptr;
  t_taken -= bytes;
  return std::make_shared<const BudgetShare>(decode_budget(), bytes);
}
}  // namespace

Status check_cap(uint64_t width, uint64_t height, uint64_t bpp) {
  if (width == 0 || height == 0) return fail(AppError::image("the image has no pixels"));
  // The two range tests keep width * height within 64 bits, and dividing the cap avoids a second
  // product that could overflow.
  if (width > UINT32_MAX || height > UINT32_MAX || width * height > kMaxDecodedBytes / bpp)
    return fail(AppError::image("the image is too large: " + std::to_string(width) + "x" + std::to_string(height) +
                                " would take more than 512 MiB"));
  // The picture's pixels come out of the process-wide budget before they are allocated, with an
  // RGB copy's worth unless they are RGB already: most callers convert next, and a decode must
  // not wait for more while it holds a part.
  take_at_least(width * height * (bpp == 3 ? bpp : bpp + 3));
  return {};
}
}  // namespace detail

BudgetShare::~BudgetShare() { budget_.give(bytes_); }

DecodeBudget::DecodeBudget(uint64_t total) : total_(total), free_(total) {}

void DecodeBudget::take(uint64_t n) {
  // A request above the whole budget would wait forever, so it is cut to the total and waits until
  // everything is free.
  n = std::min(n, total_);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ >= n; });
  free_ -= n;
}

void DecodeBudget::give(uint64_t n) {
  n = std::min(n, total_);
  {
    std::lock_guard lock(mu_);
    free_ = std::min(total_, free_ + n);
  }
  // Wakes all waiters, since they wait for different amounts and a single one woken might still
  // not fit.
  cv_.notify_all();
}

uint64_t DecodeBudget::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

DecodeBudget& decode_budget() {
  static DecodeBudget budget(kDecodeBudgetBytes);
  return budget;
}

namespace {
inline uint16_t rd16(const uint8_t* p, bool le) { return le ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t* p, bool le) {
  return le ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
            : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
}  // namespace

// Walks the first directory of a TIFF-style EXIF block, with or without the "Exif" prefix, looking
// for the orientation tag. Anything malformed, cut short or out of range gives 1.
int exif_orientation(std::string_view exif) {
  if (exif.substr(0, 6) == std::string_view("Exif\0\0", 6)) exif.remove_prefix(6);
  auto p = reinterpret_cast<const uint8_t*>(exif.data());
  size_t n = exif.size();
  if (n < 8) return 1;
  bool le;
  if (p[0] == 'I' && p[1] == 'I') le = true;
  else if (p[0] == 'M' && p[1] == 'M') le = false;
  else return 1;
  if (rd16(p + 2, le) != 42) return 1;
  uint64_t ifd = rd32(p + 4, le);
  if (ifd + 2 > n) return 1;
  unsigned count = rd16(p + ifd, le);
  for (unsigned i = 0; i < count; ++i) {
    // Entries are 12 bytes each after a two-byte count. With the directory at 8, entry 2 starts at
    // 8 + 2 + 24 = 34 and its value at 42. The 64-bit sum cannot wrap, whatever offset the file
    // gives.
    uint64_t e = ifd + 2 + 12ull * i;
    if (e + 12 > n) return 1;
    if (rd16(p + e, le) != 0x0112) continue;
    if (rd16(p + e + 2, le) != 3) return 1;  // SHORT
    int v = rd16(p + e + 8, le);
    return v >= 1 && v <= 8 ? v : 1;
  }
  return 1;
}

// Walks the output and looks up the source pixel for each position. For orientation 6, a 4x3
// picture becomes 3x4, and output (0, 0) comes from source (0, 2), the bottom-left corner: a
// clockwise quarter turn.
DecodedImage apply_orientation(DecodedImage img, int o) {
  if (o < 2 || o > 8) return img;
  const size_t bpp = bytes_per_pixel(img.type);
  const size_t w = img.width, h = img.height;
  const bool swap = o >= 5;
  const size_t ow = swap ? h : w, oh = swap ? w : h;
  DecodedImage out;
  out.share = img.share;
  out.width = uint32_t(ow);
  out.height = uint32_t(oh);
  out.type = img.type;
  out.data.resize(ow * oh * bpp);
  const uint8_t* src = img.data.data();
  uint8_t* dst = out.data.data();
  for (size_t y = 0; y < oh; ++y) {
    for (size_t x = 0; x < ow; ++x) {
      size_t sx, sy;
      switch (o) {
        case 2: sx = w - 1 - x; sy = y; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sx = x; sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        default: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(dst + (y * ow + x) * bpp, src + (sy * w + sx) * bpp, bpp);
    }
  }
  return out;
}

// Drops alpha without blending and repeats grey into all three channels. An RGB8 picture is
// returned without conversion.
DecodedImage to_rgb8(DecodedImage img) {
  if (img.type == PixelType::Rgb8) return img;
  const size_t n = size_t(img.width) * img.height;
  const size_t ch = channels_of(img.type);
  const size_t bs = bytes_per_sample(img.type);
  DecodedImage out;
  out.share = img.share;
  out.width = img.width;
  out.height = img.height;
  out.type = PixelType::Rgb8;
  out.data.resize(n * 3);
  const uint8_t* s = img.data.data();
  uint8_t* d = out.data.data();
  auto sample = [&](size_t i, size_t c) -> uint8_t {
    const uint8_t* p = s + (i * ch + c) * bs;
    if (bs == 1) return *p;
    if (bs == 2) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      // Scales with rounding to the nearest value: 128 gives 0, 129 gives 1 and 65535 gives 255.
      return uint8_t((uint32_t(v) * 255 + 32767) / 65535);
    }
    float f;
    std::memcpy(&f, p, 4);
    // Written as a negation so that NaN gives 0 as well; no comparison with NaN is true.
    if (!(f > 0.0f)) return 0;
    if (f >= 1.0f) return 255;
    return uint8_t(std::lround(f * 255.0f));
  };
  const bool gray = ch <= 2;
  for (size_t i = 0; i < n; ++i) {
    if (gray) {
      uint8_t v = sample(i, 0);
      d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = v;
    } else {
      d[3 * i] = sample(i, 0);
      d[3 * i + 1] = sample(i, 1);
      d[3 * i + 2] = sample(i, 2);
    }
  }
  return out;
}

Result<Decoded> decode_image(std::string_view bytes, const fs::path& path, const DecodeOptions& opt) {
  // Declared first so that it is destroyed last: the budget goes back only after the other locals
  // have freed their pixels.
  detail::DecodeScope scope;
  ImageFormat f = format_from_signature(bytes.substr(0, 16));
  if (f == ImageFormat::Unknown) f = format_from_extension(path);
  // Starts as a failure, which stands if neither the signature nor the extension names a format.
  Result<detail::Raw> raw = fail(AppError::image("The image format could not be determined"));
  switch (f) {
    case ImageFormat::Jpeg: raw = detail::decode_jpeg(bytes, opt); break;
    case ImageFormat::Png: raw = detail::decode_png(bytes); break;
    case ImageFormat::Bmp: raw = detail::decode_bmp(bytes); break;
    case ImageFormat::Webp: raw = detail::decode_webp(bytes); break;
    case ImageFormat::Tiff: raw = detail::decode_tiff(bytes); break;
    case ImageFormat::Unknown: break;
  }
  if (!raw) return fail(raw.error());
  Decoded d;
  bool swap = raw->orientation >= 5 && raw->orientation <= 8;
  d.width = swap ? raw->full_height : raw->full_width;
  d.height = swap ? raw->full_width : raw->full_height;
  // Turning the picture upright copies it: both copies count until the first is freed. Then the
  // upright one and its RGB copy (see check_cap) count.
  const uint64_t size = raw->image.data.size();
  const uint64_t rgb =
      raw->image.type == PixelType::Rgb8 ? 0 : uint64_t(raw->image.width) * raw->image.height * 3;
  // An RGBA picture of 1000x500 to be turned needs 2,000,000 + max(2,000,000, 1,500,000) =
  // 4,000,000 bytes. The finished picture keeps 3,500,000 of them, and the rest returns when the
  // scope ends.
  if (raw->orientation >= 2 && raw->orientation <= 8) detail::take_at_least(size + std::max(size, rgb));
  d.image = apply_orientation(std::move(raw->image), raw->orientation);
  // The pixels keep their part of the budget after the decode, until they are freed; to_rgb8's
  // copy shares it.
  d.image.share = detail::keep_share(d.image.data.size() + rgb);
  return d;
}

// Returns only the upright pixels, in the type the codec produced; callers that need RGB convert
// them with to_rgb8.
Result<DecodedImage> open_image(const fs::path& path) {
  std::string bytes = TRY(read_file(path));
  auto d = TRY(decode_image(bytes, path));
  return std::move(d.image);
}

}  // namespace tagloom::images
