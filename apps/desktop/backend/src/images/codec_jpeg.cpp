#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "images/codecs.hpp"
#include "images/encode.hpp"
#include "images/jpeg_dc_only.hpp"
#include "images/jpeg_eighth.hpp"

namespace tagloom::images {

namespace {
struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// The orientation tag of the first Exif APP1 segment before the scan data.
int jpeg_orientation(std::string_view b) {
  auto p = reinterpret_cast<const uint8_t*>(b.data());
  size_t n = b.size(), pos = 2;
  while (pos + 4 <= n) {
    if (p[pos] != 0xFF) break;
    uint8_t m = p[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (m == 0xDA || m == 0xD9) break;
    size_t len = size_t(p[pos + 2]) << 8 | p[pos + 3];
    if (len < 2 || pos + 2 + len > n) break;
    if (m == 0xE1 && len >= 8) {
      std::string_view seg = b.substr(pos + 4, len - 2);
      if (seg.substr(0, 6) == std::string_view("Exif\0\0", 6)) return exif_orientation(seg);
    }
    pos += 2 + len;
  }
  return 1;
}
}  // namespace

namespace detail {

Result<Raw> decode_jpeg(std::string_view bytes, const DecodeOptions& opt) {
  TjHandle h(tjInitDecompress());
  if (!h) return fail(AppError::image(tjGetErrorStr2(nullptr)));
  auto src = reinterpret_cast<const unsigned char*>(bytes.data());
  int w = 0, ht = 0, subsamp = 0, cs = 0;
  // A warning (stray bytes between segments, as some cameras write) leaves a usable header, and
  // the decode below passes such warnings too.
  if (tjDecompressHeader3(h.get(), src, bytes.size(), &w, &ht, &subsamp, &cs) != 0 &&
      (tjGetErrorCode(h.get()) != TJERR_WARNING || w <= 0 || ht <= 0 || subsamp < 0))
    return fail(AppError::image(tjGetErrorStr2(h.get())));
  int pf = TJPF_RGB;
  PixelType type = PixelType::Rgb8;
  int px_bytes = 3;
  if (cs == TJCS_GRAY) {
    pf = TJPF_GRAY;
    type = PixelType::Gray8;
    px_bytes = 1;
  } else if (cs == TJCS_CMYK || cs == TJCS_YCCK) {
    pf = TJPF_CMYK;
    px_bytes = 4;
  }
  TRY(check_cap(uint64_t(w), uint64_t(ht), uint64_t(px_bytes)));

  Raw raw;
  raw.orientation = jpeg_orientation(bytes);
  raw.full_width = uint32_t(w);
  raw.full_height = uint32_t(ht);

  int sw = w, sh = ht;
  bool eighth = false;
  if (opt.fit_side > 0) {
    // The fit does not depend on orientation: a quarter turn swaps both the sides and the fit.
    double ratio = std::min(double(opt.fit_side) / w, double(opt.fit_side) / ht);
    const int over = int(std::max(1u, opt.oversample));
    int need_w = over * std::max(1, int(std::lround(std::min(1.0, ratio) * w)));
    int need_h = over * std::max(1, int(std::lround(std::min(1.0, ratio) * ht)));
    int count = 0;
    tjscalingfactor* sf = tjGetScalingFactors(&count);
    for (int i = 0; i < count; ++i) {
      if (sf[i].num >= sf[i].denom) continue;
      int cw = TJSCALED(w, sf[i]), ch = TJSCALED(ht, sf[i]);
      const bool is_eighth = sf[i].num * 8 == sf[i].denom;
      const int short_pct = is_eighth ? int(std::min(opt.eighth_shortfall_pct, 100u)) : 0;
      const bool fits = int64_t(cw) * 100 >= int64_t(need_w) * (100 - short_pct) &&
                        int64_t(ch) * 100 >= int64_t(need_h) * (100 - short_pct);
      if (fits && cw < sw) {
        sw = cw;
        sh = ch;
        eighth = is_eighth;
      }
    }
  }

  std::vector<uint8_t> buf(size_t(sw) * size_t(sh) * size_t(px_bytes));
  // At an eighth the decoder would throw away the AC coefficients of the full-resolution
  // components anyway: grey and YCbCr pictures are made straight from the scan, others from a
  // copy without those coefficients, which gives the same pixels far sooner. Anything the copy
  // cannot vouch for (a warning too) is decoded from the file itself.
  bool done = false;
  if (eighth && (cs == TJCS_GRAY || cs == TJCS_YCbCr)) done = jpeg_eighth(bytes, px_bytes, buf.data());
  if (eighth && !done) {
    if (auto lean = jpeg_dc_only(bytes)) {
      // A handle of its own: one that failed is not fit to decode the file after it.
      TjHandle lh(tjInitDecompress());
      auto lean_src = reinterpret_cast<const unsigned char*>(lean->data());
      done = lh && tjDecompress2(lh.get(), lean_src, lean->size(), buf.data(), sw, 0, sh, pf, 0) == 0;
    }
  }
  if (!done && tjDecompress2(h.get(), src, bytes.size(), buf.data(), sw, 0, sh, pf, 0) != 0 &&
      tjGetErrorCode(h.get()) != TJERR_WARNING)  // a damaged tail still gives a usable picture
    return fail(AppError::image(tjGetErrorStr2(h.get())));

  if (pf == TJPF_CMYK) {
    // Adobe writes CMYK JPEGs inverted; that is what practically every such file carries.
    std::vector<uint8_t> rgb(size_t(sw) * size_t(sh) * 3);
    for (size_t i = 0, n = size_t(sw) * size_t(sh); i < n; ++i) {
      unsigned c = buf[4 * i], m = buf[4 * i + 1], y = buf[4 * i + 2], k = buf[4 * i + 3];
      rgb[3 * i] = uint8_t((c * k + 127) / 255);
      rgb[3 * i + 1] = uint8_t((m * k + 127) / 255);
      rgb[3 * i + 2] = uint8_t((y * k + 127) / 255);
    }
    buf = std::move(rgb);
  }
  raw.image.width = uint32_t(sw);
  raw.image.height = uint32_t(sh);
  raw.image.type = type;
  raw.image.data = std::move(buf);
  return raw;
}

}  // namespace detail

Result<std::string> encode_jpeg(const DecodedImage& rgb8, int quality) {
  if (rgb8.type != PixelType::Rgb8) return fail(AppError::image("the encoder takes 8-bit RGB"));
  TjHandle h(tjInitCompress());
  if (!h) return fail(AppError::image(tjGetErrorStr2(nullptr)));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.get(), rgb8.data.data(), int(rgb8.width), 0, int(rgb8.height), TJPF_RGB, &out, &size, TJSAMP_444,
                  quality, 0) != 0) {
    std::string err = tjGetErrorStr2(h.get());
    tjFree(out);
    return fail(AppError::image(err));
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

}  // namespace tagloom::images
