/*
 * Builds ZIP and tar.gz archives in memory and returns them as byte strings. Both writers take the
 * same list of entries. The ZIP writer appends local headers and data to the output while it
 * collects the central directory apart, because each central record needs the offset of its local
 * header; the directory and the end records follow. The tar writer emits 512-byte blocks, which
 * then go through the same zlib helper with a gzip wrapper. ZIP numbers are little-endian binary,
 * tar numbers octal text.
 */
#pragma once
// Small ZIP and tar.gz writers for the archive tests: just enough of each format to build the
// cases (stored/Deflate, encrypted flag, Unix modes, ZIP64 records; ustar, GNU and pax names).
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tagloom::testkit {

// For a Symlink, data is the link target: ZIP stores it as the entry's content, tar puts it in the
// header's link field and writes no content.
struct ArchiveEntry {
  std::string name;
  std::string data;
  enum Kind { File, Dir, Symlink } kind = File;
  // Only looked at for a File in a ZIP; tar members are compressed together by gzip.
  bool deflate = true;
  bool encrypted = false;  // ZIP only: the flag is set, the data left as it is
  bool bad_crc = false;    // ZIP only: the recorded CRC-32 is off by one
};

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
// Low half first: 0x04034b50 becomes the bytes 50 4b 03 04.
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
inline void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

// raw: Deflate without a wrapper (ZIP); else a gzip member.
inline std::string compress(const std::string& in, bool raw) {
  z_stream s{};
  // zlib reads negative window bits as raw Deflate and 16 added to them as a gzip header and
  // trailer.
  if (deflateInit2(&s, 6, Z_DEFLATED, raw ? -MAX_WBITS : 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can reach
  // Z_STREAM_END.
  std::string out(deflateBound(&s, in.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

inline std::string make_zip(const std::vector<ArchiveEntry>& entries, bool zip64 = false) {
  std::string out, central;
  for (auto& e : entries) {
    // ZIP marks a directory by the trailing slash of its name, so "docs" is written as "docs/".
    std::string name = e.kind == ArchiveEntry::Dir && !e.name.ends_with("/") ? e.name + "/" : e.name;
    bool deflated = e.deflate && e.kind == ArchiveEntry::File;
    std::string data = deflated ? compress(e.data, true) : e.data;
    // The CRC is taken over the uncompressed bytes, also when the entry is deflated.
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    if (e.bad_crc) crc += 1;
    uint16_t flags = e.encrypted ? 1 : 0x800;
    uint16_t method = deflated ? 8 : 0;
    uint32_t mode = e.kind == ArchiveEntry::Symlink ? 0120777 : e.kind == ArchiveEntry::Dir ? 040755 : 0100755;
    uint64_t offset = out.size();
    std::string extra;
    // The extra field holds three 64-bit values (24 bytes) in the order ZIP64 fixes: uncompressed
    // size, compressed size, local header offset.
    if (zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, e.data.size());
      put64(extra, data.size());
      put64(extra, offset);
    }
    auto head = [&](std::string& s, bool local) {
      put32(s, local ? 0x04034b50 : 0x02014b50);
      if (!local) put16(s, 3 << 8 | 45);  // made on Unix
      put16(s, zip64 ? 45 : 20);
      put16(s, flags);
      put16(s, method);
      put16(s, 0);
      // The smallest valid DOS date: month 1 shifted left by 5, plus day 1, with year offset 0.
      put16(s, 0x21);
      put32(s, crc);
      put32(s, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(data.size()));
      put32(s, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(e.data.size()));
      put16(s, static_cast<uint32_t>(name.size()));
      put16(s, local ? 0 : static_cast<uint32_t>(extra.size()));
      if (!local) {
        put16(s, 0);
        put16(s, 0);
        put16(s, 0);
        // The Unix mode sits in the upper half of the external attributes: 0120777 becomes
        // 0xA1FF0000.
        put32(s, mode << 16);
        put32(s, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
      }
      s += name;
      if (!local) s += extra;
    };
    head(out, true);
    out += data;
    head(central, false);
  }
  uint64_t cd_offset = out.size();
  out += central;
  if (zip64) {
    uint64_t rec = out.size();
    put32(out, 0x06064b50);
    // The size leaves out the signature and this field itself: 2+2+4+4 and four 8-byte values make
    // 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, cd_offset);
    // The locator tells a reader where the ZIP64 end record starts, which is why rec is taken
    // before that record is written.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, rec);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  put16(out, zip64 ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(central.size()));
  put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(cd_offset));
  put16(out, 0);
  return out;
}

enum class TarNames { Ustar, Gnu, Pax };

inline std::string tar_header(const std::string& name, uint64_t size, char type, const std::string& link = "") {
  std::string h(512, '\0');
  // Overwrites as many bytes as it inserts, so the header stays 512 bytes; longer values are cut
  // to the field.
  auto field = [&](size_t at, size_t len, const std::string& v) { h.replace(at, std::min(len, v.size()), v.substr(0, len)); };
  // Writes len - 1 digits and leaves the last byte NUL: 0755 in 8 bytes is "0000755" and a NUL.
  auto octal = [&](size_t at, size_t len, uint64_t v) {
    std::string t(len - 1, '0');
    for (size_t i = len - 1; i-- > 0; v >>= 3) t[i] = static_cast<char>('0' + (v & 7));
    field(at, len, t);
  };
  field(0, 100, name);
  octal(100, 8, type == '5' ? 0755 : 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  field(157, 100, link);
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum is defined over a header whose own checksum field is eight spaces, so they must
  // be in place before the sum.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  // Without the cast, UTF-8 bytes in a name would count as negative where char is signed.
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::string ck(6, '0');
  for (size_t i = 6; i-- > 0; sum >>= 3) ck[i] = static_cast<char>('0' + (sum & 7));
  h.replace(148, 8, ck + std::string("\0 ", 2));
  return h;
}

inline std::string tar_block_pad(std::string data) {
  // Rounds up to whole blocks: 513 bytes become 1024, while 0 and 512 stay as they are.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

inline std::string make_tar(const std::vector<ArchiveEntry>& entries, TarNames names = TarNames::Ustar) {
  std::string out;
  for (auto& e : entries) {
    char type = e.kind == ArchiveEntry::Dir ? '5' : e.kind == ArchiveEntry::Symlink ? '2' : '0';
    std::string data = e.kind == ArchiveEntry::File ? e.data : "";
    std::string name = e.name;
    if (names == TarNames::Gnu) {
      // The size includes the NUL after the long name. The member's own header then carries a
      // placeholder, which a reader that ignored this record would report.
      out += tar_header("././@LongLink", name.size() + 1, 'L');
      out += tar_block_pad(name + '\0');
      name = "placeholder-name";
    } else if (names == TarNames::Pax) {
      std::string rec = " path=" + name + "\n";
      // A pax record starts with its own total length, digits included. For the name "ab" the rest
      // is 9 bytes: 10 does not fit (2 + 9 = 11), 11 does, giving "11 path=ab".
      size_t len = rec.size() + 1;
      while (std::to_string(len).size() + rec.size() != len) ++len;
      rec = std::to_string(len) + rec;
      out += tar_header("PaxHeader/x", rec.size(), 'x');
      out += tar_block_pad(rec);
      name = "placeholder-name";
    }
    out += tar_header(name, data.size(), type, e.kind == ArchiveEntry::Symlink ? e.data : "");
    out += tar_block_pad(data);
  }
  // Two zero blocks mark the end of a tar archive.
  out += std::string(1024, '\0');
  return out;
}

inline std::string make_tar_gz(const std::vector<ArchiveEntry>& entries, TarNames names = TarNames::Ustar) {
  return compress(make_tar(entries, names), false);
}

}  // namespace tagloom::testkit
