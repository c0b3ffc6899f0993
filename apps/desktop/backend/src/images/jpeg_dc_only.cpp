/*
 * Copies the bytes before the scan data unchanged, then walks the scan with a Reader and emits it
 * anew through a Writer. In dc_only components a block's DC bits are followed at once by an
 * end-of-block code; other blocks pass through whole. DC differences move as raw bits, so no
 * predictors are needed and the file's own Huffman tables still fit. Restart and end markers are
 * checked, then written again, since dropping bits shifts the byte alignment.
 */
#include "images/jpeg_dc_only.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "images/jpeg_scan.hpp"

namespace tagloom::images {

using namespace jpeg_scan;

namespace {

// The writer's buffer, grown so that at least `extra` bytes follow the writer's position.
struct OutBuf {
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0;
};
[[gnu::noinline]] uint8_t* grow(OutBuf& b, size_t used, size_t extra) {
  const size_t cap = std::max(b.cap * 2, used + extra);
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap);
  if (used) std::memcpy(bigger.get(), b.data.get(), used);
  b.data = std::move(bigger);
  b.cap = cap;
  return b.data.get() + used;
}
inline void reserve(OutBuf& b, uint8_t*& limit, Writer& w, size_t extra) {
  // The writer's position points into the buffer, so growing must move both it and `limit`.
  if (size_t(limit - w.o) >= extra) return;
  w.o = grow(b, size_t(w.o - b.data.get()), extra);
  limit = b.data.get() + b.cap;
}

}  // namespace

std::optional<std::string> jpeg_dc_only(std::string_view jpeg) {
  const auto* in = reinterpret_cast<const uint8_t*>(jpeg.data());
  const size_t n = jpeg.size();
  if (n < 4 || in[0] != 0xFF || in[1] != 0xD8) return std::nullopt;

  const auto header = jpeg_scan::parse_header(jpeg);
  if (!header) return std::nullopt;
  const auto& dc_tables = header->dc;
  const auto& ac_tables = header->ac;
  const auto& scan = header->scan;
  const unsigned restart = header->restart;
  const size_t data_start = header->data_start;
  const uint64_t mcus = header->mcus_x * header->mcus_y;

  OutBuf out;
  out.data = std::make_unique_for_overwrite<uint8_t[]>(out.cap = data_start + (n - data_start) / 2 + 8192);
  std::memcpy(out.data.get(), in, data_start);
  Writer w{out.data.get() + data_start};
  uint8_t* limit = out.data.get() + out.cap;

  ReaderTail tail;
  Reader r{in + data_start, in + n, &tail};
  // A symbol takes at most 16 code bits and 11 value bits; dividing by 4 instead of 8 leaves room
  // for a zero after every 0xFF. That is 650 × 27 / 4 + 16 = 4403 bytes, so one check per MCU is
  // enough.
  const size_t mcu_bytes = size_t(kMaxBlocksInMcu) * 65 * 27 / 4 + 16;
  uint64_t in_interval = 0, intervals = 0;
  for (uint64_t mcu = 0; mcu < mcus; ++mcu) {
    if (restart && in_interval == restart) {
      if (r.closing_marker() != int(0xD0 + intervals % 8)) return std::nullopt;
      reserve(out, limit, w, 16);
      w.flush_ones();
      w.raw(0xFF);
      w.raw(uint8_t(0xD0 + intervals % 8));
      r.restart();
      ++intervals;
      in_interval = 0;
    }
    reserve(out, limit, w, mcu_bytes);
    for (const auto& c : scan) {
      const Table& dc = dc_tables[c.dc];
      const Table& ac = ac_tables[c.ac];
      for (int b = c.h * c.v; b > 0; --b) {
        if (r.cnt < 32) r.refill();
        int len = 0;
        const int s = decode_symbol(dc, r, len);
        if (s < 0) return std::nullopt;
        const uint64_t dc_bits = r.buf >> (64 - len - s);
        r.skip(len + s);
        if (c.dc_only) {
          if (!skip_ac<false>(ac, r, w)) return std::nullopt;
          // Code, value bits and end of block go out in one put: at most 16 + 11 + 16 = 43 bits,
          // within its 56.
          w.put(dc_bits << ac.eob_len | ac.eob_code, len + s + ac.eob_len);
        } else {
          w.put(dc_bits, len + s);
          if (!skip_ac<true>(ac, r, w)) return std::nullopt;
        }
      }
    }
    // Zeros fed after a marker can still decode as symbols, so reading into them has to be caught
    // here.
    if (r.overrun()) return std::nullopt;
    ++in_interval;
  }
  if (r.closing_marker() != 0xD9) return std::nullopt;
  reserve(out, limit, w, 16);
  w.flush_ones();
  w.raw(0xFF);
  w.raw(0xD9);
  return std::string(reinterpret_cast<const char*>(out.data.get()), size_t(w.o - out.data.get()));
}

}  // namespace tagloom::images
