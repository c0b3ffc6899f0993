#pragma once
// The entropy-coded scan of a baseline JPEG as our own readers walk it: the file's header up to
// the scan, its Huffman tables, and a bit reader and writer fast enough to pass over every AC
// coefficient of a large picture in a few milliseconds.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace tagloom::images::jpeg_scan {

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline unsigned be16(const uint8_t* p) {
  return unsigned(p[0]) << 8 | p[1];
}

// Where each coefficient of the coded order sits in the block, row by row.
inline constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr int kFastBits = 11;  // codes this long or shorter are found with one look-up
constexpr int kRunBits = 12;   // window of the several-symbols-at-once table
constexpr int kMaxBlocksInMcu = 10;
constexpr int kEndOfBlock = 0x40;

struct Table {
  bool present = false;
  // len << 8 | symbol, or 0 when the code is longer than kFastBits.
  std::array<uint16_t, 1 << kFastBits> fast{};
  int32_t maxcode[17] = {};
  int32_t valoff[17] = {};
  uint8_t vals[256] = {};
  uint32_t eob_code = 0;
  int eob_len = 0;
  // AC tables: the symbols a kRunBits window holds completely, codes and value bits, stopping at
  // the first end of block (or the first symbol alone, when its code fits and its value bits do
  // not): bits used (bits 0-4), ends with an end of block (bit 5), coefficient positions passed
  // plus one for the end of block (bits 8-15); 0xFF00 when not even the first code fits, which
  // no block has room for.
  std::vector<uint16_t> run;
  // AC tables, for reading coefficients: by the next kFastBits bits, a symbol whose code and
  // value bits both fit in them, as value << 16 | zeros before it << 8 | bits used (kEndOfBlock
  // in place of the zeros for an end of block, a run of sixteen as 15 zeros before a 0); 0 when
  // they do not fit.
  std::vector<int32_t> coef;
};

// Reads entropy-coded bytes, most significant bit first, dropping the zero stuffed after each
// 0xFF. At a marker it stops and goes on with zero bits, which it counts: reading into them is
// reading past the data. The bit buffer and position never have their address taken (the slow
// refill gets and gives them as values), so the hot loop keeps them in registers rather than
// reloading them after every byte it writes; what only the slow path changes lives aside.
struct ReaderTail {
  int padding = 0;  // zero bits fed after the marker
  bool at_marker = false;
};
struct Refilled {
  uint64_t buf;
  const uint8_t* p;
};

// Fills the buffer byte by byte to `cnt | 56` bits (for `cnt` below 32), as the fast path does.
Refilled refill_bytewise(const uint8_t* p, const uint8_t* end, uint64_t buf, int cnt, ReaderTail& t);

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  ReaderTail* tail;
  uint64_t buf = 0;  // the next `cnt` bits at the top; below them zeros or the bits that follow
  int cnt = 0;

  // Only with fewer than 32 bits held.
  [[gnu::always_inline]] void refill() {
    if (end - p >= 8) {
      const uint64_t v = load_be64(p);
      if (!((~v - 0x0101010101010101ull) & v & 0x8080808080808080ull)) {  // no 0xFF among them
        buf |= v >> cnt;
        p += (63 - cnt) >> 3;
        cnt |= 56;
        return;
      }
    }
    const Refilled f = refill_bytewise(p, end, buf, cnt, *tail);
    buf = f.buf;
    p = f.p;
    cnt |= 56;
  }
  void skip(int n) {
    buf <<= n;
    cnt -= n;
  }
  bool overrun() const { return cnt < tail->padding; }
  // At the end of an interval: whether all but its padding bits were read, and then the marker
  // that follows. Past the end is damage, a byte or more left over is data the decoder would
  // have to step over.
  [[gnu::always_inline]] int closing_marker() {
    if (!tail->at_marker && cnt < 8) {
      const Refilled f = refill_bytewise(p, end, buf, cnt, *tail);
      buf = f.buf;
      p = f.p;
      cnt |= 56;
    }
    if (!tail->at_marker || overrun() || cnt - tail->padding >= 8) return -1;
    const uint8_t* m = p;
    while (m < end && *m == 0xFF) ++m;
    if (m == p || m >= end) return -1;
    p = m + 1;
    return *m;
  }
  [[gnu::always_inline]] void restart() {
    buf = 0;
    cnt = 0;
    *tail = ReaderTail{};
  }
};

// The symbol at the reader (which holds at least 16 bits) and its code length, or -1.
[[gnu::always_inline]] inline int decode_symbol(const Table& t, const Reader& r, int& len) {
  if (const uint16_t e = t.fast[size_t(r.buf >> (64 - kFastBits))]) {
    len = e >> 8;
    return e & 255;
  }
  for (int l = kFastBits + 1; l <= 16; ++l) {
    const int32_t code = int32_t(r.buf >> (64 - l));
    if (code <= t.maxcode[l]) {
      len = l;
      return t.vals[t.valoff[l] + code];
    }
  }
  return -1;
}

// Writes entropy-coded bytes, stuffing a zero after each 0xFF. Like the reader, a value the hot
// loop holds in registers; the buffer it writes into grows outside it. Every call stores eight
// bytes and moves on by the whole ones, so the only branch is the rare 0xFF: a test on how full
// the buffer is would go either way from block to block, and be mispredicted as often.
struct Writer {
  uint8_t* o;        // the next byte; eight may be stored from here
  uint64_t acc = 0;  // the pending bits, at the top
  int bits = 0;      // how many; fewer than 8 between calls

  [[gnu::always_inline]] void put(uint64_t v, int len) {  // 1 <= len <= 56, v below 1 << len
    acc |= v << (64 - bits - len);
    bits += len;
    const uint64_t x = ~acc;  // a 0xFF byte is a zero byte here; those not yet written are 0xFF
    if ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) [[unlikely]] {
      for (; bits >= 8; bits -= 8, acc <<= 8) {
        const uint8_t b = uint8_t(acc >> 56);
        *o++ = b;
        if (b == 0xFF) *o++ = 0;
      }
      return;
    }
    const uint64_t be = __builtin_bswap64(acc);
    std::memcpy(o, &be, 8);
    o += bits >> 3;
    acc <<= bits & ~7;
    bits &= 7;
  }
  void flush_ones() {
    if (bits) put((1u << (8 - bits)) - 1, 8 - bits);
  }
  void raw(uint8_t b) { *o++ = b; }
};

// Passes over one block's AC coefficients, writing their bits out as they are when `kKeep`;
// false when they do not fit in the block.
template <bool kKeep>
[[gnu::always_inline]] inline bool skip_ac(const Table& t, Reader& r, Writer& w) {
  int k = 1;
  const uint16_t* run = t.run.data();
  while (true) {
    if (r.cnt < 32) r.refill();
    const uint16_t e = run[r.buf >> (64 - kRunBits)];
    if (k + (e >> 8) <= 64) {
      if constexpr (kKeep) w.put(r.buf >> (64 - (e & 31)), e & 31);
      r.skip(e & 31);
      k += e >> 8;
      if ((e & 32) || k == 64) return true;
      continue;
    }
    int len = 0;
    const int sym = decode_symbol(t, r, len);
    if (sym < 0) return false;
    const int s = sym & 15;
    if constexpr (kKeep) w.put(r.buf >> (64 - len - s), len + s);
    r.skip(len + s);
    if (s == 0 && sym != 0xF0) return true;
    k += (sym >> 4) + 1;
    if (k > 64) return false;
    if (k == 64) return true;
  }
}

struct Component {
  int id = 0, h = 1, v = 1;
  int tq = 0;  // quantisation table
  int dc = 0, ac = 0;
  bool dc_only = false;
};

// What precedes the scan data of a file our readers take: one baseline (or extended, 8-bit,
// Huffman-coded) frame of one to four components, all of them in its one scan.
struct Header {
  Table dc[4], ac[4];
  std::vector<Component> frame, scan;  // scan: the frame's components in scan order, coding units
  unsigned width = 0, height = 0, restart = 0;
  size_t data_start = 0;
  int max_h = 1, max_v = 1;
  uint64_t mcus_x = 0, mcus_y = 0;
  int blocks_in_mcu = 0;
  // Quantisation tables in natural order, as last defined before the scan.
  uint16_t quant[4][64] = {};
  bool quant_defined[4] = {};
  bool quant_unusual = false;  // a table of more than 8-bit precision, or one cut short
};

// Nothing when the file is not of that kind or anything in its header is out of the ordinary.
std::optional<Header> parse_header(std::string_view jpeg);

}  // namespace tagloom::images::jpeg_scan
