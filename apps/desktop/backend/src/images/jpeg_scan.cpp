/*
 * Walks the marker segments up to the scan data, gathering frame, Huffman, quantisation and
 * restart settings into a Header, then works out the MCU grid. Each Huffman table is expanded
 * while parsing into the look-ups that decode_symbol and skip_ac use later. Order matters: a scan
 * segment is refused unless the frame and the Huffman tables it names came before it. Once the
 * scan is being read, refill_bytewise serves the Reader where 0xFF bytes or the end of the data
 * rule out its eight-byte load.
 */
#include "images/jpeg_scan.hpp"

#include <algorithm>

namespace tagloom::images::jpeg_scan {

namespace {

// Canonical codes as the JPEG file lays them out. Tables a decoder would refuse, and symbols that
// are legal but never written by a sane encoder, are turned down: the caller decodes the file as it is.
bool build_table(Table& t, const uint8_t* counts, const uint8_t* syms, bool ac) {
  // A file may define the same table twice; clearing it keeps entries of the earlier one from
  // surviving.
  t = Table{};
  int code = 0, k = 0;
  for (int l = 1; l <= 16; ++l) {
    // Added to a code of this length, this gives its index in vals. With one 2-bit code, the 3-bit
    // codes start at 2 while k is 1, so the offset is -1 and code 4 finds vals[3].
    t.valoff[l] = k - code;
    for (int i = 0; i < counts[l - 1]; ++i, ++k, ++code) {
      if (code >= (1 << l)) return false;  // more codes than this length has
      const uint8_t sym = syms[k];
      if (ac) {
        const int r = sym >> 4, s = sym & 15;
        // Size 0 is taken only as end of block (0x00) or sixteen zeros (0xF0).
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
        // Every window that starts with the code gets the entry: a 9-bit code leaves 2 free bits
        // and fills 4 slots.
        for (int j = 0; j < (1 << shift); ++j) t.fast[size_t(code << shift | j)] = uint16_t(l << 8 | sym);
      }
    }
    // With -1, decode_symbol's comparison fails at a length that has no codes.
    t.maxcode[l] = counts[l - 1] ? code - 1 : -1;
    if (code >= (1 << l)) return false;  // over-full, or an all-ones code
    code <<= 1;
  }
  // jpeg_dc_only writes the end-of-block code itself, so an AC table must have one.
  if (k == 0 || (ac && t.eob_len == 0)) return false;
  if (ac) {
    t.coef.assign(size_t(1) << kFastBits, 0);
    for (uint32_t v = 0; v < (1u << kFastBits); ++v) {
      const uint16_t e = t.fast[v];
      if (!e) continue;
      const int len = e >> 8, sym = e & 255, r = sym >> 4, s = sym & 15;
      if (s == 0) {
        t.coef[v] = (sym == 0 ? kEndOfBlock : 15) << 8 | len;
      } else if (len + s <= kFastBits) {
        // The value bits follow the code. With a 4-bit code and s = 2 the shift is 5; bits 01 give
        // 1, which is below 2 and so becomes 1 - 3 = -2.
        int value = int(v >> (kFastBits - len - s)) & ((1 << s) - 1);
        if (value < (1 << (s - 1))) value -= (1 << s) - 1;
        t.coef[v] = int32_t(uint32_t(value) << 16) | r << 8 | (len + s);
      }
    }
    t.run.assign(size_t(1) << kRunBits, 0);
    for (uint32_t v = 0; v < (1u << kRunBits); ++v) {
      const uint64_t window = uint64_t(v) << (64 - kRunBits);
      int used = 0, passed = 0;
      bool eob = false;
      while (true) {
        const uint16_t e = t.fast[size_t((window << used) >> (64 - kFastBits))];
        if (!e) break;
        const int len = e >> 8, sym = e & 255, s = sym & 15;
        // Bits beyond the window read as zeros, so a look-up may match a symbol that is not wholly
        // inside; this length check turns it down.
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
      // The end of block counts as a position so that skip_ac cannot take one from the next block:
      // at k = 62, two coefficients fill the block, and a following end-of-block match makes 65,
      // over 64, which sends it to decode_symbol. 0xFF00 adds 255 and always goes there too.
      t.run[v] = used ? uint16_t(used | (eob ? 32 : 0) | (passed + eob) << 8) : uint16_t(0xFF00);
    }
  }
  t.present = true;
  return true;
}

}  // namespace

// Fills the buffer byte by byte to `cnt | 56` bits (for `cnt` below 32), as the fast path does.
Refilled refill_bytewise(const uint8_t* p, const uint8_t* end, uint64_t buf, int cnt, ReaderTail& t) {
  // Whole bytes are added, so the low three bits of `cnt` stay: 13 becomes 61 after six bytes.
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
      // `p` stays on the marker's 0xFF, where closing_marker looks for it.
      t.at_marker = true;
      t.padding += 8;
    }
    buf |= uint64_t(b) << (56 - cnt);
    cnt += 8;
  }
  return {buf, p};
}

std::optional<Header> parse_header(std::string_view jpeg) {
  const auto* in = reinterpret_cast<const uint8_t*>(jpeg.data());
  const size_t n = jpeg.size();
  if (n < 4 || in[0] != 0xFF || in[1] != 0xD8) return std::nullopt;

  Header hd;
  auto& frame = hd.frame;
  auto& scan = hd.scan;
  size_t pos = 2;
  while (!hd.data_start) {
    if (pos + 4 > n || in[pos] != 0xFF) return std::nullopt;
    const uint8_t m = in[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    const unsigned len = be16(in + pos + 2);
    // The length counts its own two bytes, and this check keeps the whole segment inside the file
    // for the reads below.
    if (len < 2 || pos + 2 + len > n) return std::nullopt;
    const uint8_t* seg = in + pos + 4;
    const size_t slen = len - 2;
    switch (m) {
      case 0xC0:
      case 0xC1: {
        if (!frame.empty() || slen < 6 || seg[0] != 8) return std::nullopt;
        hd.height = be16(seg + 1);
        hd.width = be16(seg + 3);
        const unsigned count = seg[5];
        if (!hd.height || !hd.width || count < 1 || count > 4 || slen != 6 + 3 * count) return std::nullopt;
        for (unsigned i = 0; i < count; ++i) {
          Component c;
          c.id = seg[6 + 3 * i];
          c.h = seg[7 + 3 * i] >> 4;
          c.v = seg[7 + 3 * i] & 15;
          c.tq = seg[8 + 3 * i];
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
          if (!build_table(cls ? hd.ac[id] : hd.dc[id], seg + off + 1, seg + off + 17, cls == 1))
            return std::nullopt;
          off += 17 + total;
        }
        break;
      }
      case 0xDD:
        if (slen != 2) return std::nullopt;
        hd.restart = be16(seg);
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
          if (c.dc > 3 || c.ac > 3 || !hd.dc[c.dc].present || !hd.ac[c.ac].present) return std::nullopt;
          scan.push_back(c);
        }
        const uint8_t* tail = seg + 1 + 2 * count;
        if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return std::nullopt;  // a baseline scan
        hd.data_start = pos + 2 + len;
        break;
      }
      case 0xDB:
        // Only read here; the lean copy keeps the segment as it is.
        for (size_t off = 0; off < slen;) {
          const int precision = seg[off] >> 4, id = seg[off] & 15;
          const size_t size = precision ? 128 : 64;
          if (precision > 1 || id > 3 || off + 1 + size > slen) {
            // This leaves only the table loop. The file is not refused, since jpeg_dc_only copies
            // the segment unread; jpeg_eighth checks the flag and declines.
            hd.quant_unusual = true;
            break;
          }
          if (precision) hd.quant_unusual = true;
          for (int k = 0; k < 64; ++k)
            hd.quant[id][kZigzag[k]] = precision ? uint16_t(be16(seg + off + 1 + 2 * k)) : seg[off + 1 + k];
          hd.quant_defined[id] = true;
          off += 1 + size;
        }
        break;
      case 0xFE:
        break;
      default:
        if (m >= 0xE0 && m <= 0xEF) break;  // application segments
        return std::nullopt;                // another coding, or a marker out of place
    }
    pos += 2 + len;
  }

  for (auto& c : frame) {
    hd.max_h = std::max(hd.max_h, c.h);
    hd.max_v = std::max(hd.max_v, c.v);
  }
  if (scan.size() == 1) {
    // A picture of one component is coded block by block, whatever its sampling factors say.
    hd.mcus_x = (hd.width + 7) / 8;
    hd.mcus_y = (hd.height + 7) / 8;
    // Only the scan's copy is changed; the frame keeps the file's factors, which jpeg_eighth
    // compares with max_h and max_v.
    scan[0].h = scan[0].v = 1;
    scan[0].dc_only = true;
    hd.blocks_in_mcu = 1;
  } else {
    // Rounds up to whole MCUs: width 100 with max_h 2 gives (100 + 15) / 16 = 7.
    hd.mcus_x = (hd.width + 8 * hd.max_h - 1) / (8 * hd.max_h);
    hd.mcus_y = (hd.height + 8 * hd.max_v - 1) / (8 * hd.max_v);
    for (auto& c : scan) {
      c.dc_only = c.h == hd.max_h && c.v == hd.max_v;
      hd.blocks_in_mcu += c.h * c.v;
    }
  }
  // jpeg_dc_only sizes its room per MCU by this bound.
  if (hd.blocks_in_mcu > kMaxBlocksInMcu) return std::nullopt;
  return hd;
}

}  // namespace tagloom::images::jpeg_scan
