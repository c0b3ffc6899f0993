#include "images/jpeg_eighth.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "images/jpeg_scan.hpp"

namespace tagloom::images {

using namespace jpeg_scan;

namespace {

// The library's sample limit after an inverse transform: the value taken modulo 1024 into
// -512..511, then clamped around the centre. A sane file never wraps; a garbled one's blocks
// wrap as the library's do.
inline uint8_t limit(int64_t v) {
  const int s = int((v + 512) & 1023) - 512 + 128;
  return uint8_t(std::clamp(s, 0, 255));
}

// An eighth of an 8×8 inverse DCT: a block's mean. `dc` is the dequantised coefficient.
inline uint8_t one_by_one(int32_t dc) {
  return limit((int64_t(dc) + 4) >> 3);
}

// A quarter of an 8×8 inverse DCT, 2×2 samples, each the mean of a 4×4 quadrant. The even
// frequencies above zero sum to nothing over a quadrant; what is left is the DC term and the odd
// ones, weighted by 4·√2·Σcos over the quadrant's four positions (13-bit fixed point, in two
// passes with two extra bits between them, as the library computes it). The library's vector
// code holds the coefficients and the first pass in 16 bits and saturates at the end: false for
// a block that would not fit (only a garbled file has one), so that its pixels stay the library's.
inline bool two_by_two(const int32_t* z, uint8_t* out, size_t stride) {
  constexpr int64_t k1 = 29692, k3 = -10426, k5 = 6967, k7 = -5906;
  constexpr int kCols[5] = {0, 1, 3, 5, 7};
  int64_t ws[2][8];  // only the columns read below are filled
  for (const int c : kCols) {
    const int64_t even = int64_t(z[c]) << 15;
    const int64_t odd = k7 * z[56 + c] + k5 * z[40 + c] + k3 * z[24 + c] + k1 * z[8 + c];
    ws[0][c] = (even + odd + (1 << 12)) >> 13;
    ws[1][c] = (even - odd + (1 << 12)) >> 13;
    if (std::max(std::abs(ws[0][c]), std::abs(ws[1][c])) > 32767) return false;
  }
  for (int r = 0; r < 2; ++r) {
    const int64_t* w = ws[r];
    const int64_t even = w[0] << 15;
    const int64_t odd = k7 * w[7] + k5 * w[5] + k3 * w[3] + k1 * w[1];
    const int64_t a = (even + odd + (1 << 19)) >> 20, b = (even - odd + (1 << 19)) >> 20;
    if (a < -512 || a > 511 || b < -512 || b > 511) return false;
    out[r * stride] = limit(a);
    out[r * stride + 1] = limit(b);
  }
  return true;
}

inline int extend(uint64_t bits, int s) {
  const int v = int(bits);
  return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
}

// YCbCr to RGB in 16-bit fixed point, as JFIF defines it and the library rounds it.
struct ColourTables {
  int cr_r[256], cb_b[256], cr_g[256], cb_g[256];
  ColourTables() {
    constexpr int64_t kHalf = 1 << 15;
    for (int i = 0; i < 256; ++i) {
      const int64_t x = i - 128;
      cr_r[i] = int((91881 * x + kHalf) >> 16);   // 1.40200
      cb_b[i] = int((116130 * x + kHalf) >> 16);  // 1.77200
      cr_g[i] = int(-46802 * x);                  // 0.71414
      cb_g[i] = int(-22554 * x + kHalf);          // 0.34414
    }
  }
};

inline uint8_t clamp255(int v) {
  return uint8_t(std::clamp(v, 0, 255));
}

struct Plane {
  int frame_index = 0;
  int scale = 1;             // samples per block side: 1 or 2
  int rep_x = 1, rep_y = 1;  // how often each sample is repeated in the picture
  size_t stride = 0;
  std::vector<uint8_t> px;
  const uint16_t* quant = nullptr;
  int pred = 0;
};

}  // namespace

bool jpeg_eighth(std::string_view jpeg, int channels, uint8_t* out) {
  if (channels != 1 && channels != 3) return false;
  const auto header = parse_header(jpeg);
  if (!header || header->quant_unusual || int(header->frame.size()) != channels) return false;
  const Header& hd = *header;

  // Per component of the scan, where its samples go. The library scales a component that is
  // subsampled by two both ways with a 2×2 transform, and repeats the samples of any other that
  // is subsampled (at this scale it does no smoothing between them).
  std::array<Plane, 4> planes;
  for (size_t i = 0; i < hd.scan.size(); ++i) {
    const Component& c = hd.scan[i];
    Plane& p = planes[i];
    for (size_t f = 0; f < hd.frame.size(); ++f)
      if (hd.frame[f].id == c.id) p.frame_index = int(f);
    const Component& fc = hd.frame[size_t(p.frame_index)];
    int s = 1;
    while (s < 8 && hd.max_h % (fc.h * s * 2) == 0 && hd.max_v % (fc.v * s * 2) == 0) s *= 2;
    if (s > 2 || hd.max_h % (fc.h * s) || hd.max_v % (fc.v * s)) return false;
    p.scale = s;
    p.rep_x = hd.max_h / (fc.h * s);
    p.rep_y = hd.max_v / (fc.v * s);
    if (fc.tq > 3 || !hd.quant_defined[fc.tq]) return false;
    p.quant = hd.quant[fc.tq];
    p.stride = size_t(hd.mcus_x) * size_t(c.h) * size_t(s);
    p.px.resize(p.stride * size_t(hd.mcus_y) * size_t(c.v) * size_t(s));
  }

  const auto* in = reinterpret_cast<const uint8_t*>(jpeg.data());
  ReaderTail tail;
  Reader r{in + hd.data_start, in + jpeg.size(), &tail};
  Writer none{nullptr};
  // Zero between blocks: a block clears what it wrote (a fill of all 64 cost more than the rest).
  int32_t coef[64] = {};
  uint8_t written[64];
  uint64_t in_interval = 0, intervals = 0;
  for (uint64_t my = 0; my < hd.mcus_y; ++my) {
    for (uint64_t mx = 0; mx < hd.mcus_x; ++mx) {
      if (hd.restart && in_interval == hd.restart) {
        if (r.closing_marker() != int(0xD0 + intervals % 8)) return false;
        r.restart();
        for (auto& p : planes) p.pred = 0;
        ++intervals;
        in_interval = 0;
      }
      for (size_t ci = 0; ci < hd.scan.size(); ++ci) {
        const Component& c = hd.scan[ci];
        Plane& p = planes[ci];
        const Table& dc = hd.dc[c.dc];
        const Table& ac = hd.ac[c.ac];
        for (int by = 0; by < c.v; ++by)
          for (int bx = 0; bx < c.h; ++bx) {
            if (r.cnt < 32) r.refill();
            int len = 0;
            const int s = decode_symbol(dc, r, len);
            if (s < 0) return false;
            r.skip(len);
            if (s) {
              p.pred += extend(r.buf >> (64 - s), s);
              r.skip(s);
            }
            // The library keeps coefficients in 16 bits; a predictor beyond them is damage.
            if (p.pred < -32768 || p.pred > 32767) return false;
            const size_t x = (size_t(mx) * size_t(c.h) + size_t(bx)) * size_t(p.scale);
            const size_t y = (size_t(my) * size_t(c.v) + size_t(by)) * size_t(p.scale);
            if (p.scale == 1) {
              if (!skip_ac<false>(ac, r, none)) return false;
              p.px[y * p.stride + x] = one_by_one(p.pred * int32_t(p.quant[0]));
              continue;
            }
            int nw = 0;
            coef[0] = p.pred * int32_t(p.quant[0]);
            if (coef[0] < -32768 || coef[0] > 32767) return false;
            for (int k = 1; k < 64;) {
              if (r.cnt < 32) r.refill();
              if (const int32_t e = ac.coef[r.buf >> (64 - kFastBits)]) {
                r.skip(e & 255);
                const int run = (e >> 8) & 255;
                if (run == kEndOfBlock) break;
                k += run;
                if (k > 63) return false;
                const int pos = kZigzag[k++];
                written[nw++] = uint8_t(pos);
                coef[pos] = (e >> 16) * int32_t(p.quant[pos]);
                if (coef[pos] < -32768 || coef[pos] > 32767) return false;
                continue;
              }
              const int sym = decode_symbol(ac, r, len);
              if (sym < 0) return false;
              r.skip(len);
              const int run = sym >> 4, size = sym & 15;
              if (!size) {
                if (run != 15) break;  // end of block
                k += 16;
                if (k > 64) return false;
                continue;
              }
              k += run;
              if (k > 63) return false;
              const int pos = kZigzag[k];
              written[nw++] = uint8_t(pos);
              coef[pos] = extend(r.buf >> (64 - size), size) * int32_t(p.quant[pos]);
              if (coef[pos] < -32768 || coef[pos] > 32767) return false;
              r.skip(size);
              ++k;
            }
            uint8_t* o = &p.px[y * p.stride + x];
            if (nw == 0 && coef[0] >= -4096 && coef[0] <= 4095) {
              // Only the mean, within the bounds the transform checks: the four samples are the
              // block's pixel at an eighth, exactly.
              o[0] = o[1] = o[p.stride] = o[p.stride + 1] = one_by_one(coef[0]);
              continue;
            }
            if (!two_by_two(coef, o, p.stride)) return false;
            for (int i = 0; i < nw; ++i) coef[written[i]] = 0;
          }
      }
      if (r.overrun()) return false;
      ++in_interval;
    }
  }
  if (r.closing_marker() != 0xD9) return false;

  const size_t w = (size_t(hd.width) + 7) / 8, h = (size_t(hd.height) + 7) / 8;
  // Planes by the frame's order of components: Y, Cb, Cr.
  const Plane* by_frame[3] = {};
  for (size_t i = 0; i < hd.scan.size(); ++i) by_frame[planes[i].frame_index] = &planes[i];
  if (channels == 1) {
    const Plane& g = *by_frame[0];
    for (size_t y = 0; y < h; ++y) std::copy_n(&g.px[y * g.stride], w, out + y * w);
    return true;
  }
  static const ColourTables t;
  const Plane &yp = *by_frame[0], &cbp = *by_frame[1], &crp = *by_frame[2];
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* yr = &yp.px[(y / size_t(yp.rep_y)) * yp.stride];
    const uint8_t* cbr = &cbp.px[(y / size_t(cbp.rep_y)) * cbp.stride];
    const uint8_t* crr = &crp.px[(y / size_t(crp.rep_y)) * crp.stride];
    uint8_t* o = out + y * w * 3;
    for (size_t x = 0; x < w; ++x, o += 3) {
      const int lum = yr[x / size_t(yp.rep_x)];
      const int cb = cbr[x / size_t(cbp.rep_x)];
      const int cr = crr[x / size_t(crp.rep_x)];
      o[0] = clamp255(lum + t.cr_r[cr]);
      o[1] = clamp255(lum + ((t.cb_g[cb] + t.cr_g[cr]) >> 16));
      o[2] = clamp255(lum + t.cb_b[cb]);
    }
  }
  return true;
}

}  // namespace tagloom::images
