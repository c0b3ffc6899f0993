#include "images/jpeg_dc_only.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tagloom::images {

namespace {

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline unsigned be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

constexpr int kFastBits = 11;  // codes this long or shorter are found with one look-up
constexpr int kRunBits = 12;   // window of the several-symbols-at-once table
constexpr int kMaxBlocksInMcu = 10;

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
};

// Canonical codes as the JPEG file lays them out. Tables a decoder would refuse, and symbols that
// are legal but never written by a sane encoder, are turned down: the caller decodes the file as it is.
bool build_table(Table& t, const uint8_t* counts, const uint8_t* syms, bool ac) {
  t = Table{};
  int code = 0, k = 0;
  for (int l = 1; l <= 16; ++l) {
    t.valoff[l] = k - code;
    for (int i = 0; i < counts[l - 1]; ++i, ++k, ++code) {
      if (code >= (1 << l)) return false;  // more codes than this length has
      const uint8_t sym = syms[k];
      if (ac) {
        const int r = sym >> 4, s = sym & 15;
        if (s > 10 || (s == 0 && r != 0 && r != 15)) return false;
        if (sym == 0) {
          t.eob_code = uint32_t(code);
          t.eob_len = l;
        }
      } else if (sym > 11) {
        return false;
      }
      t.vals[k] = sym;
      if (l <= kFastBits) {
        const int shift = kFastBits - l;
        for (int j = 0; j < (1 << shift); ++j) t.fast[size_t(code << shift | j)] = uint16_t(l << 8 | sym);
      }
    }
    t.maxcode[l] = counts[l - 1] ? code - 1 : -1;
    if (code >= (1 << l)) return false;  // over-full, or an all-ones code
    code <<= 1;
  }
  if (k == 0 || (ac && t.eob_len == 0)) return false;
  if (ac) {
    t.run.assign(size_t(1) << kRunBits, 0);
    for (uint32_t v = 0; v < (1u << kRunBits); ++v) {
      const uint64_t window = uint64_t(v) << (64 - kRunBits);
      int used = 0, passed = 0;
      bool eob = false;
      while (true) {
        const uint16_t e = t.fast[size_t((window << used) >> (64 - kFastBits))];
        if (!e) break;
        const int len = e >> 8, sym = e & 255, s = sym & 15;
        if (len + s > kRunBits - used) {
          // A first code whose value bits run past the window is still passed in one look-up.
          if (used == 0) {
            used = len + s;
            passed = (sym >> 4) + 1;
          }
          break;
        }
        used += len + s;
        if (s == 0 && sym != 0xF0) {
          eob = true;
          break;
        }
        passed += (sym >> 4) + 1;
      }
      t.run[v] = used ? uint16_t(used | (eob ? 32 : 0) | (passed + eob) << 8) : uint16_t(0xFF00);
    }
  }
  t.present = true;
  return true;
}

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
[[gnu::noinline]] Refilled refill_bytewise(const uint8_t* p, const uint8_t* end, uint64_t buf, int cnt, ReaderTail& t) {
  for (const int full = cnt | 56; cnt < full;) {
    uint8_t b = 0;
    if (t.at_marker || p >= end) {
      t.at_marker = true;
      t.padding += 8;
    } else if (*p != 0xFF) {
      b = *p++;
    } else if (p + 1 < end && p[1] == 0) {
      b = 0xFF;
      p += 2;
    } else {
      t.at_marker = true;
      t.padding += 8;
    }
    buf |= uint64_t(b) << (56 - cnt);
    cnt += 8;
  }
  return {buf, p};
}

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
  int closing_marker() {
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
  void restart() {
    buf = 0;
    cnt = 0;
    *tail = ReaderTail{};
  }
};

// The symbol at the reader (which holds at least 16 bits) and its code length, or -1.
inline int decode_symbol(const Table& t, const Reader& r, int& len) {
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
  uint8_t* o;         // the next byte; eight may be stored from here
  uint64_t acc = 0;   // the pending bits, at the top
  int bits = 0;       // how many; fewer than 8 between calls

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
  if (size_t(limit - w.o) >= extra) return;
  w.o = grow(b, size_t(w.o - b.data.get()), extra);
  limit = b.data.get() + b.cap;
}

// Passes over one block's AC coefficients, writing their bits out as they are when `kKeep`;
// false when they do not fit in the block.
template <bool kKeep>
inline bool skip_ac(const Table& t, Reader& r, Writer& w) {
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
  int dc = 0, ac = 0;
  bool dc_only = false;
};

}  // namespace

std::optional<std::string> jpeg_dc_only(std::string_view jpeg) {
  const auto* in = reinterpret_cast<const uint8_t*>(jpeg.data());
  const size_t n = jpeg.size();
  if (n < 4 || in[0] != 0xFF || in[1] != 0xD8) return std::nullopt;

  Table dc_tables[4], ac_tables[4];
  std::vector<Component> frame, scan;
  unsigned width = 0, height = 0, restart = 0;
  size_t pos = 2, data_start = 0;
  while (!data_start) {
    if (pos + 4 > n || in[pos] != 0xFF) return std::nullopt;
    const uint8_t m = in[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    const unsigned len = be16(in + pos + 2);
    if (len < 2 || pos + 2 + len > n) return std::nullopt;
    const uint8_t* seg = in + pos + 4;
    const size_t slen = len - 2;
    switch (m) {
      case 0xC0:
      case 0xC1: {
        if (!frame.empty() || slen < 6 || seg[0] != 8) return std::nullopt;
        height = be16(seg + 1);
        width = be16(seg + 3);
        const unsigned count = seg[5];
        if (!height || !width || count < 1 || count > 4 || slen != 6 + 3 * count) return std::nullopt;
        for (unsigned i = 0; i < count; ++i) {
          Component c;
          c.id = seg[6 + 3 * i];
          c.h = seg[7 + 3 * i] >> 4;
          c.v = seg[7 + 3 * i] & 15;
          if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return std::nullopt;
          for (auto& o : frame)
            if (o.id == c.id) return std::nullopt;
          frame.push_back(c);
        }
        break;
      }
      case 0xC4: {
        for (size_t off = 0; off < slen;) {
          if (off + 17 > slen) return std::nullopt;
          const int cls = seg[off] >> 4, id = seg[off] & 15;
          if (cls > 1 || id > 3) return std::nullopt;
          size_t total = 0;
          for (int i = 0; i < 16; ++i) total += seg[off + 1 + i];
          if (total > 256 || off + 17 + total > slen) return std::nullopt;
          if (!build_table(cls ? ac_tables[id] : dc_tables[id], seg + off + 1, seg + off + 17, cls == 1))
            return std::nullopt;
          off += 17 + total;
        }
        break;
      }
      case 0xDD:
        if (slen != 2) return std::nullopt;
        restart = be16(seg);
        break;
      case 0xDA: {
        if (frame.empty() || slen < 1) return std::nullopt;
        const unsigned count = seg[0];
        if (count != frame.size() || slen != 1 + 2 * count + 3) return std::nullopt;
        for (unsigned i = 0; i < count; ++i) {
          const Component* f = nullptr;
          for (auto& o : frame)
            if (o.id == seg[1 + 2 * i]) f = &o;
          if (!f) return std::nullopt;
          for (auto& o : scan)
            if (o.id == f->id) return std::nullopt;
          Component c = *f;
          c.dc = seg[2 + 2 * i] >> 4;
          c.ac = seg[2 + 2 * i] & 15;
          if (c.dc > 3 || c.ac > 3 || !dc_tables[c.dc].present || !ac_tables[c.ac].present) return std::nullopt;
          scan.push_back(c);
        }
        const uint8_t* tail = seg + 1 + 2 * count;
        if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return std::nullopt;  // a baseline scan
        data_start = pos + 2 + len;
        break;
      }
      case 0xDB:
      case 0xFE:
        break;
      default:
        if (m >= 0xE0 && m <= 0xEF) break;  // application segments
        return std::nullopt;                // another coding, or a marker out of place
    }
    pos += 2 + len;
  }

  int max_h = 1, max_v = 1;
  for (auto& c : frame) {
    max_h = std::max(max_h, c.h);
    max_v = std::max(max_v, c.v);
  }
  uint64_t mcus_x, mcus_y;
  int blocks_in_mcu = 0;
  if (scan.size() == 1) {
    // A picture of one component is coded block by block, whatever its sampling factors say.
    mcus_x = (width + 7) / 8;
    mcus_y = (height + 7) / 8;
    scan[0].h = scan[0].v = 1;
    scan[0].dc_only = true;
    blocks_in_mcu = 1;
  } else {
    mcus_x = (width + 8 * max_h - 1) / (8 * max_h);
    mcus_y = (height + 8 * max_v - 1) / (8 * max_v);
    for (auto& c : scan) {
      c.dc_only = c.h == max_h && c.v == max_v;
      blocks_in_mcu += c.h * c.v;
    }
  }
  if (blocks_in_mcu > kMaxBlocksInMcu) return std::nullopt;
  const uint64_t mcus = mcus_x * mcus_y;

  OutBuf out;
  out.data = std::make_unique_for_overwrite<uint8_t[]>(out.cap = data_start + (n - data_start) / 2 + 8192);
  std::memcpy(out.data.get(), in, data_start);
  Writer w{out.data.get() + data_start};
  uint8_t* limit = out.data.get() + out.cap;

  ReaderTail tail;
  Reader r{in + data_start, in + n, &tail};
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
          w.put(dc_bits << ac.eob_len | ac.eob_code, len + s + ac.eob_len);
        } else {
          w.put(dc_bits, len + s);
          if (!skip_ac<true>(ac, r, w)) return std::nullopt;
        }
      }
    }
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
