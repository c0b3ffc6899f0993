// A reader for Windows bitmaps: core and info headers up to V5, 1/4/8-bit palettes (plain,
// RLE4, RLE8), 16/24/32-bit pixels with default or explicit bit masks, either row order.
#include <array>
#include <cstring>

#include "images/codecs.hpp"

namespace tagloom::images::detail {

namespace {

// Values of the header's compression field; decode_bmp refuses others.
constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

struct Reader {
  const uint8_t* p;
  size_t n;
  // Written as a subtraction because `off + len` could wrap around for a huge `len` and pass.
  bool has(size_t off, size_t len) const { return off <= n && len <= n - off; }
  // u16 and u32 do no bounds check, so callers must have covered the bytes with `has`. They
  // assemble little-endian values byte by byte, whatever the host's order or alignment.
  uint16_t u16(size_t off) const { return uint16_t(p[off] | p[off + 1] << 8); }
  uint32_t u32(size_t off) const {
    return uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 | uint32_t(p[off + 3]) << 24;
  }
};

// Locates one channel inside a pixel: `shift` is the lowest set bit and `bits` the length of the
// run of ones from there, so 0x03E0 gives 5 and 5.
struct Mask {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Mask(uint32_t m = 0) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    while (shift + bits < 32 && ((m >> (shift + bits)) & 1)) ++bits;
  }
  uint8_t get(uint32_t px) const {
    if (!mask) return 0;
    uint32_t v = (px & mask) >> shift;
    // Wide channels keep their top eight bits: a 10-bit 1023 becomes 255.
    if (bits >= 8) return uint8_t(v >> (bits - 8));
    uint32_t maxv = (1u << bits) - 1;
    // Narrow channels are stretched to 0..255 with rounding: a 5-bit 16 gives (4080 + 15) / 31 =
    // 132, and 31 gives 255.
    return uint8_t((v * 255 + maxv / 2) / maxv);
  }
};

AppError bmp_error(const char* what) { return AppError::image(std::string("BMP: ") + what); }

// Expands RLE data into one palette index per pixel, rows bottom to top; skipped pixels stay 0.
Status unpack_rle(const Reader& r, size_t off, size_t end, bool four_bit, uint32_t w, uint32_t h,
                  std::vector<uint8_t>& idx) {
  idx.assign(size_t(w) * h, 0);
  uint32_t x = 0, y = 0;
  // `x` advances even when the pixel is dropped, so a run past the right edge is cut off there and
  // does not wrap into the next row.
  auto put = [&](uint8_t v) {
    if (x < w && y < h) idx[size_t(y) * w + x] = v;
    ++x;
  };
  while (off + 2 <= end) {
    uint8_t count = r.p[off], val = r.p[off + 1];
    off += 2;
    if (count > 0) {
      // In RLE4 the two halves of `val` alternate, high half first: count 5 with 0x12 gives 1, 2,
      // 1, 2, 1.
      for (unsigned i = 0; i < count; ++i) put(four_bit ? uint8_t(i % 2 ? val & 15 : val >> 4) : val);
      continue;
    }
    if (val == 0) {  // end of line
      x = 0;
      ++y;
    } else if (val == 1) {  // end of bitmap
      return {};
    } else if (val == 2) {  // delta
      if (off + 2 > end) return fail(bmp_error("truncated RLE data"));
      x += r.p[off];
      y += r.p[off + 1];
      off += 2;
    } else {  // absolute run of `val` pixels, padded to a 16-bit boundary
      // Five 4-bit pixels take 3 bytes, and the odd length then skips one padding byte below.
      size_t len = four_bit ? (val + 1u) / 2 : val;
      if (off + len > end) return fail(bmp_error("truncated RLE data"));
      for (unsigned i = 0; i < val; ++i) {
        uint8_t b = r.p[off + (four_bit ? i / 2 : i)];
        put(four_bit ? uint8_t(i % 2 ? b & 15 : b >> 4) : b);
      }
      off += len + (len & 1);
    }
    // Once the last row is passed nothing more can be drawn, so an end-of-bitmap mark is not
    // required. Data that merely run out are accepted too.
    if (y >= h) return {};
  }
  return {};
}

}  // namespace

Result<Raw> decode_bmp(std::string_view bytes) {
  Reader r{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  // 18 bytes cover the 14-byte file header and the size field of the header after it.
  if (!r.has(0, 18) || r.p[0] != 'B' || r.p[1] != 'M') return fail(bmp_error("not a bitmap"));
  const uint32_t data_off = r.u32(10);
  const uint32_t hsize = r.u32(14);
  // This check covers the fixed-offset reads below: a 12-byte header ends at offset 26, and one of
  // 40 or more at 54 or beyond.
  if (!r.has(14, hsize)) return fail(bmp_error("truncated header"));
  int64_t w = 0, h = 0;
  uint16_t bpp = 0;
  uint32_t comp = kRgb, colors = 0;
  size_t pal_entry = 4;
  std::array<uint32_t, 4> masks{};  // r, g, b, a
  bool masks_given = false;
  if (hsize == 12) {
    // The core header has unsigned 16-bit sides, no compression or color count, and palette
    // entries of three bytes instead of four.
    w = r.u16(18);
    h = r.u16(20);
    bpp = r.u16(24);
    pal_entry = 3;
  } else if (hsize >= 40) {
    w = int32_t(r.u32(18));
    h = int32_t(r.u32(22));
    bpp = r.u16(28);
    comp = r.u32(30);
    colors = r.u32(46);
    if (comp == kBitfields || comp == kAlphaBitfields) {
      size_t moff = 14 + 40;
      // Only headers of 56 bytes or more, or the alpha variant of the compression, carry a fourth
      // mask.
      size_t count = hsize >= 56 || comp == kAlphaBitfields ? 4 : 3;
      if (hsize == 40) moff = 54;  // the masks follow a plain info header
      if (!r.has(moff, count * 4)) return fail(bmp_error("truncated bit masks"));
      for (size_t i = 0; i < count; ++i) masks[i] = r.u32(moff + 4 * i);
      masks_given = true;
    } else if (hsize >= 56 && (bpp == 16 || bpp == 32)) {
      masks[3] = r.u32(14 + 52);  // a V3+ header may name an alpha channel for plain pixels
    }
  } else {
    return fail(bmp_error("unsupported header size"));
  }
  // A negative height marks rows stored top to bottom. In 64 bits even the smallest 32-bit value
  // can be negated.
  const bool top_down = h < 0;
  if (top_down) h = -h;
  if (w <= 0 || h <= 0) return fail(bmp_error("bad dimensions"));
  if (top_down && (comp == kRle4 || comp == kRle8)) return fail(bmp_error("top-down RLE bitmap"));
  const bool palette = bpp == 1 || bpp == 4 || bpp == 8;
  if (!palette && bpp != 16 && bpp != 24 && bpp != 32) return fail(bmp_error("unsupported bit depth"));
  if ((comp == kRle8 && bpp != 8) || (comp == kRle4 && bpp != 4) ||
      ((comp == kBitfields || comp == kAlphaBitfields) && bpp != 16 && bpp != 32) ||
      (comp != kRgb && comp != kRle8 && comp != kRle4 && comp != kBitfields && comp != kAlphaBitfields))
    return fail(bmp_error("unsupported compression"));

  // Without explicit masks, 16-bit pixels are read as 5-5-5 and 32-bit ones as eight bits per
  // color; `masks[3]` is carried over so that an alpha mask found in the header survives.
  if (!masks_given) {
    if (bpp == 16) masks = {0x7C00, 0x03E0, 0x001F, masks[3]};
    else if (bpp == 32) masks = {0x00FF0000, 0x0000FF00, 0x000000FF, masks[3]};
  }
  const bool alpha = (bpp == 16 || bpp == 32) && masks[3] != 0;
  // Must come before the pixel and index buffers are allocated, since their sizes come straight
  // from the header.
  TRY(check_cap(uint64_t(w), uint64_t(h), alpha ? 4 : 3));
  const uint32_t W = uint32_t(w), H = uint32_t(h);

  std::vector<std::array<uint8_t, 3>> pal;
  if (palette) {
    size_t max_colors = size_t(1) << bpp;
    // A count of 0 stands for the full table, and one too large for the bit depth is cut to it: at
    // 4 bits, 0 and 300 both give 16.
    size_t count = colors == 0 || colors > max_colors ? max_colors : colors;
    size_t poff = 14 + hsize + (masks_given && hsize == 40 ? 12 : 0);
    for (size_t i = 0; i < count && r.has(poff + i * pal_entry, pal_entry); ++i) {
      const uint8_t* e = r.p + poff + i * pal_entry;
      // Palette entries are stored blue, green, red.
      pal.push_back({e[2], e[1], e[0]});
    }
    if (pal.empty()) return fail(bmp_error("missing palette"));
    pal.resize(max_colors, std::array<uint8_t, 3>{0, 0, 0});  // indices past the palette show black
  }

  Raw raw;
  raw.full_width = W;
  raw.full_height = H;
  raw.image.width = W;
  raw.image.height = H;
  raw.image.type = alpha ? PixelType::Rgba8 : PixelType::Rgb8;
  const size_t out_ch = alpha ? 4 : 3;
  raw.image.data.resize(size_t(W) * H * out_ch);
  auto out_row = [&](uint32_t file_row) {
    // Bottom-up files start with the lowest row: at H = 10, file row 0 lands in picture row 9.
    uint32_t y = top_down ? file_row : H - 1 - file_row;
    return raw.image.data.data() + size_t(y) * W * out_ch;
  };

  if (data_off > r.n) return fail(bmp_error("truncated pixel data"));
  if (comp == kRle4 || comp == kRle8) {
    std::vector<uint8_t> idx;
    TRY(unpack_rle(r, data_off, r.n, comp == kRle4, W, H, idx));
    // RLE passes the checks above only with a palette, so the output has three channels. `pal` was
    // resized to every index the bit depth allows, so the lookup stays in range.
    for (uint32_t fy = 0; fy < H; ++fy) {
      uint8_t* o = out_row(fy);
      for (uint32_t x = 0; x < W; ++x) std::memcpy(o + 3 * x, pal[idx[size_t(fy) * W + x]].data(), 3);
    }
    return raw;
  }

  // Rows are padded to four bytes: five 24-bit pixels are 120 bits, which gives a stride of 16 for
  // 15 bytes of pixels.
  const size_t stride = ((size_t(bpp) * W + 31) / 32) * 4;
  // The last row is counted without its padding, so a file that ends right after its last pixel
  // still decodes: two such rows need 16 + 15 = 31 bytes.
  if (!r.has(data_off, stride * (H - 1) + (size_t(bpp) * W + 7) / 8)) return fail(bmp_error("truncated pixel data"));
  Mask mr(masks[0]), mg(masks[1]), mb(masks[2]), ma(masks[3]);
  for (uint32_t fy = 0; fy < H; ++fy) {
    const uint8_t* s = r.p + data_off + size_t(fy) * stride;
    uint8_t* o = out_row(fy);
    for (uint32_t x = 0; x < W; ++x, o += out_ch) {
      if (palette) {
        unsigned i;
        // Below 8 bits the leftmost pixel sits in the highest bits of its byte: at 1 bit, pixel 0
        // is bit 7 and pixel 7 is bit 0.
        if (bpp == 8) i = s[x];
        else if (bpp == 4) i = (s[x / 2] >> (x % 2 ? 0 : 4)) & 15;
        else i = (s[x / 8] >> (7 - x % 8)) & 1;
        std::memcpy(o, pal[i].data(), 3);
      } else if (bpp == 24) {
        o[0] = s[3 * x + 2];
        o[1] = s[3 * x + 1];
        o[2] = s[3 * x];
      } else {
        uint32_t px = bpp == 16 ? uint32_t(s[2 * x] | s[2 * x + 1] << 8)
                                : uint32_t(s[4 * x]) | uint32_t(s[4 * x + 1]) << 8 | uint32_t(s[4 * x + 2]) << 16 |
                                      uint32_t(s[4 * x + 3]) << 24;
        o[0] = mr.get(px);
        o[1] = mg.get(px);
        o[2] = mb.get(px);
        if (alpha) o[3] = ma.get(px);
      }
    }
  }
  return raw;
}

}  // namespace tagloom::images::detail
