/*
 * Copies one named program out of a ZIP or a gzip-compressed tar held in memory. The ZIP side
 * finds the central directory from the end of the archive, walks its records in order and copies
 * the first match. The tar side has no index to use, so it decompresses from the front and reads
 * past each entry until a name fits. Both write through a Staged object, which has to be opened,
 * filled and then committed; leaving at any point before the commit removes the temporary file.
 */
#include "runtime/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "i18n/translate.hpp"
#include "support/process.hpp"

namespace tagloom::runtime {

namespace {

// The shared message for an archive that cannot be read. The next three helpers only put the kind
// of damage in front of the detail, which stays untranslated.
AppError broken(const std::string& detail) {
  return AppError::message(i18n::tr("解压失败：{e}", {{"e", detail}}));
}
AppError invalid_zip(const std::string& detail) { return broken("invalid Zip archive: " + detail); }
AppError unsupported_zip(const std::string& detail) { return broken("unsupported Zip archive: " + detail); }
AppError invalid_tar(const std::string& detail) { return broken("invalid tar archive: " + detail); }
AppError not_found(const std::string& wanted) {
  return AppError::message(i18n::tr("压缩包里没有 {exe}", {{"exe", wanted}}));
}

// "bin/uv" gives "uv", and a name without a slash is returned whole. The result is a view into the
// argument.
std::string_view last_part(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The destination's temporary twin: removed unless committed.
class Staged {
 public:
  // A non-empty tmp_ means that the temporary file exists and has not been renamed yet.
  ~Staged() {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  // The temporary file is made in the destination's own directory, because rename cannot cross
  // file systems: "/opt/uv" gives "/opt/.uv.XXXXXX". mkostemp fills in the X's in place, hence the
  // writable, NUL-terminated buffer.
  Status open(const std::filesystem::path& dest) {
    dest_ = dest;
    auto dir = dest.parent_path();
    std::string pattern = (dir.empty() ? std::string() : dir.string() + "/") + "." + dest.filename().string() + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return fail(AppError::io_errno(errno));
    // Descriptor and name are recorded before the mode is changed, so a failing fchmod still
    // closes and removes the file.
    fd_ = Fd(fd);
    tmp_ = buf.data();
    // mkostemp creates the file for its owner alone; fchmod sets the exact mode, which the umask
    // does not alter.
    if (::fchmod(fd, 0755) != 0) return fail(AppError::io_errno(errno));
    return {};
  }
  Status write(std::string_view bytes) { return fd_.write_all(bytes); }
  Result<std::filesystem::path> commit() {
    // Ownership is released first so that the descriptor is not closed twice. close can report a
    // delayed write error, so its result is checked before the file takes the destination's place.
    if (::close(fd_.release()) != 0) return fail(AppError::io_errno(errno));
    if (::rename(tmp_.c_str(), dest_.c_str()) != 0) return fail(AppError::io_errno(errno));
    // The temporary name is gone after the rename; clearing it keeps the destructor from unlinking
    // it.
    tmp_.clear();
    return dest_;
  }

 private:
  std::filesystem::path dest_;
  std::string tmp_;
  Fd fd_;
};

// Little-endian reads with bounds checks.
struct Bytes {
  std::string_view data;
  // The second test subtracts rather than adding at + n, which could wrap for a huge n read from
  // the archive. With 30 bytes and at = 10, n may be up to 20.
  bool has(uint64_t at, uint64_t n) const { return at <= data.size() && n <= data.size() - at; }
  // The readers index without a check of their own: the caller must first prove the range, with
  // has() or a comparison of lengths. The bytes 50 4b read as 0x4b50.
  uint16_t u16(uint64_t at) const {
    auto p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
  uint32_t u32(uint64_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }
  uint64_t u64(uint64_t at) const { return u32(at) | static_cast<uint64_t>(u32(at + 4)) << 32; }
};

// Signatures as the little-endian reader sees them: the bytes 50 4b 01 02 become 0x02014b50.
constexpr uint32_t kEocdSig = 0x06054b50, kZip64LocSig = 0x07064b50, kZip64EocdSig = 0x06064b50,
                   kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;

// One central-directory record. The name is a view into the archive, so the archive must outlive
// the entry.
struct ZipEntry {
  std::string_view name;
  uint16_t made_by = 0, flags = 0, method = 0;
  uint32_t crc = 0, ext_attr = 0;
  uint64_t csize = 0, usize = 0, local = 0;
  uint64_t data = 0;  // start of the entry's bytes, after its local header
};

struct CentralDir {
  uint64_t offset = 0, size = 0, count = 0;
};

// Searches backwards, because a comment of up to 65535 bytes may follow the 22-byte end record. A
// signature counts only if the comment length stored with it still fits in the archive.
Result<CentralDir> find_central_dir(const Bytes& z) {
  // Also keeps the subtraction on the next line from wrapping.
  if (z.data.size() < 22) return fail(invalid_zip("too short to hold an end of central directory record"));
  uint64_t end = z.data.size() - 22;
  uint64_t lowest = end > 65535 ? end - 65535 : 0;
  std::optional<uint64_t> eocd;
  // The condition decrements before the body runs, so the loop starts one past the end, still
  // visits `lowest`, and stops cleanly at zero. For 100 bytes the body sees 78 first and 0 last.
  for (uint64_t at = end + 1; at-- > lowest;) {
    if (z.u32(at) == kEocdSig && at + 22 + z.u16(at + 20) <= z.data.size()) {
      eocd = at;
      break;
    }
  }
  if (!eocd) return fail(invalid_zip("no end of central directory record"));
  uint64_t e = *eocd;
  uint16_t disk = z.u16(e + 4), cd_disk = z.u16(e + 6);
  uint64_t on_disk = z.u16(e + 8), count = z.u16(e + 10);
  CentralDir cd{z.u32(e + 16), z.u32(e + 12), count};
  // The ZIP64 locator is 20 bytes long and stands directly before the end record. It holds the
  // position of the larger record, whose 64-bit values then replace the short ones.
  if (e >= 20 && z.u32(e - 20) == kZip64LocSig) {
    if (z.u32(e - 20 + 4) != 0 || z.u32(e - 20 + 16) > 1) return fail(unsupported_zip("archives on several disks"));
    uint64_t r = z.u64(e - 20 + 8);
    // The position comes from the archive itself, so the 56 bytes are proven to be there before
    // one is read.
    if (!z.has(r, 56) || z.u32(r) != kZip64EocdSig) return fail(invalid_zip("bad ZIP64 end of central directory record"));
    // Only zero or not zero matters below. Reducing the number to 0 or 1 keeps a 32-bit disk
    // number such as 65536 from being cut to 0.
    disk = static_cast<uint16_t>(z.u32(r + 16) != 0);
    cd_disk = static_cast<uint16_t>(z.u32(r + 20) != 0);
    on_disk = z.u64(r + 24);
    cd.count = z.u64(r + 32);
    cd.size = z.u64(r + 40);
    cd.offset = z.u64(r + 48);
  }
  if (disk != 0 || cd_disk != 0 || on_disk != cd.count) return fail(unsupported_zip("archives on several disks"));
  // Once this holds, offset + size cannot wrap and every record below that end lies inside the
  // archive.
  if (!z.has(cd.offset, cd.size)) return fail(invalid_zip("central directory outside the archive"));
  return cd;
}

// Reads the central-directory record at `at` and checks its local header.
Result<ZipEntry> read_entry(const Bytes& z, uint64_t& at, uint64_t cd_end) {
  // 46 bytes is the fixed part of a record. As cd_end lies within the archive, this test covers
  // the fixed fields read below.
  if (at + 46 > cd_end || z.u32(at) != kCentralSig) return fail(invalid_zip("bad central directory record"));
  ZipEntry e;
  e.made_by = z.u16(at + 4);
  e.flags = z.u16(at + 8);
  e.method = z.u16(at + 10);
  e.crc = z.u32(at + 16);
  e.csize = z.u32(at + 20);
  e.usize = z.u32(at + 24);
  uint16_t name_len = z.u16(at + 28), extra_len = z.u16(at + 30), comment_len = z.u16(at + 32);
  e.ext_attr = z.u32(at + 38);
  e.local = z.u32(at + 42);
  uint64_t next = at + 46 + name_len + extra_len + comment_len;
  if (next > cd_end) return fail(invalid_zip("central directory record runs past its end"));
  e.name = z.data.substr(at + 46, name_len);
  // ZIP64: the fields stored as all ones follow in the extra field, in this order.
  for (uint64_t x = at + 46 + name_len, xe = x + extra_len; x + 4 <= xe;) {
    uint16_t id = z.u16(x), len = z.u16(x + 2);
    if (x + 4 + len > xe) return fail(invalid_zip("bad extra field"));
    if (id == 0x0001) {
      uint64_t f = x + 4, fe = f + len;
      // The order of the list is the order in the extra field, and a value is present only if its
      // 32-bit field is all ones. If only csize is, the first eight bytes belong to csize, not to
      // usize.
      for (uint64_t* v : {&e.usize, &e.csize, &e.local}) {
        if (*v != 0xFFFFFFFFu) continue;
        if (f + 8 > fe) return fail(invalid_zip("short ZIP64 extra field"));
        *v = z.u64(f);
        f += 8;
      }
    }
    x += 4 + len;
  }
  // `at` moves to the next record here, so the caller can skip a valid entry that does not match.
  at = next;
  // Opening the entry: what we cannot read fails the whole call, matched or not.
  if (e.flags & 0x41) return fail(unsupported_zip("encrypted entry"));
  // Method 0 is stored, 8 is Deflate.
  if (e.method != 0 && e.method != 8) return fail(unsupported_zip("compression method " + std::to_string(e.method)));
  if (!z.has(e.local, 30) || z.u32(e.local) != kLocalSig) return fail(invalid_zip("bad local file header"));
  // The local header has its own name and extra lengths, which may differ from those in the
  // central record, so the start of the data is computed from the local ones.
  e.data = e.local + 30 + z.u16(e.local + 26) + z.u16(e.local + 28);
  // Guarantees that the copy later gets all csize bytes, since substr would silently shorten a
  // range that runs past the end.
  if (!z.has(e.data, e.csize)) return fail(invalid_zip("entry data outside the archive"));
  if (e.method == 0 && e.csize != e.usize) return fail(invalid_zip("stored entry with two sizes"));
  return e;
}

bool zip_regular_file(const ZipEntry& e) {
  if (e.name.empty() || e.name.back() == '/') return false;
  if (e.ext_attr & 0x10) return false;  // the DOS folder attribute
  uint32_t mode = e.ext_attr >> 16;
  // A high byte of 3 means Unix, where the upper half of ext_attr is the file mode: 0x81ED is a
  // regular file with mode 0755, 0xA1FF a symbolic link. A mode of 0 says nothing, so the entry is
  // accepted.
  if ((e.made_by >> 8) == 3 && mode != 0 && !S_ISREG(mode)) return false;  // a Unix link, device, ...
  return true;
}

// Both methods send their output through `put`, which keeps the running CRC and length. The caller
// commits only after the final comparisons succeed.
Status copy_zip_entry(const Bytes& z, const ZipEntry& e, Staged& out) {
  std::string_view in = z.data.substr(e.data, e.csize);
  uLong crc = crc32(0, nullptr, 0);
  uint64_t written = 0;
  auto put = [&](std::string_view piece) -> Status {
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    written += piece.size();
    // Tested before the write, so data that expands beyond the recorded size stops at the first
    // excess piece instead of filling the disk.
    if (written > e.usize) return fail(AppError::io("entry larger than its recorded size"));
    return out.write(piece);
  };
  if (e.method == 0) {
    for (size_t at = 0; at < in.size(); at += 8192) TRY(put(in.substr(at, 8192)));
  } else {
    z_stream s{};
    // Negative window bits select raw Deflate, as ZIP entries carry no zlib header.
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return fail(AppError::io("cannot start decompression"));
    // Frees zlib's state on each way out, including the early returns inside TRY.
    struct End {
      z_stream* s;
      ~End() { inflateEnd(s); }
    } end{&s};
    char buf[8192];
    size_t fed = 0;
    for (;;) {
      if (s.avail_in == 0 && fed < in.size()) {
        // avail_in is narrower than size_t, so large input is handed over at most 1 GiB at a time.
        size_t n = std::min<size_t>(in.size() - fed, 1u << 30);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
        s.avail_in = static_cast<uInt>(n);
        fed += n;
      }
      s.next_out = reinterpret_cast<Bytef*>(buf);
      s.avail_out = sizeof buf;
      int rc = inflate(&s, Z_NO_FLUSH);
      // Z_BUF_ERROR only means that this call made no progress. It becomes fatal further down,
      // once no input is left.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return fail(AppError::io(std::string("invalid deflate data") + (s.msg ? std::string(": ") + s.msg : "")));
      // Output is stored before the end test because the call that returns Z_STREAM_END may also
      // deliver the last bytes.
      TRY(put(std::string_view(buf, sizeof buf - s.avail_out)));
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR && s.avail_in == 0 && fed == in.size())
        return fail(AppError::io("deflate data ends early"));
    }
  }
  // `put` has already refused anything longer, so only a shortfall can show here.
  if (written != e.usize) return fail(AppError::io("entry shorter than its recorded size"));
  if (crc != e.crc) return fail(AppError::io("CRC-32 mismatch"));
  return {};
}

}  // namespace

Result<std::filesystem::path> extract_zip_entry(std::string_view archive, const std::string& wanted,
                                                const std::filesystem::path& dest) {
  Bytes z{archive};
  auto cd = TRY(find_central_dir(z));
  uint64_t at = cd.offset, cd_end = cd.offset + cd.size;
  for (uint64_t i = 0; i < cd.count; ++i) {
    // Records before the match are fully checked too, so one bad entry ends the search with an
    // error; records after the match are not looked at.
    auto e = TRY(read_entry(z, at, cd_end));
    if (!zip_regular_file(e) || last_part(e.name) != wanted) continue;
    Staged out;
    TRY(out.open(dest));
    TRY(copy_zip_entry(z, e, out));
    return out.commit();
  }
  return fail(not_found(wanted));
}

namespace {

// The decompressed bytes of a gzip stream (members one after another), read in order.
class Gunzip {
 public:
  explicit Gunzip(std::string_view in) : in_(in) {
    s_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s_.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), 1u << 30));
    fed_ = s_.avail_in;
    // 16 + MAX_WBITS makes zlib expect a gzip wrapper and check its trailer. A failed start is
    // remembered and reported by the first read; the destructor then skips inflateEnd.
    ok_ = inflateInit2(&s_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Gunzip() {
    if (ok_) inflateEnd(&s_);
  }
  // zlib's internal state refers back to its z_stream, and a copy would free that state twice.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // The most the rest of the stream can still give: Deflate expands a byte to at most 1032. Sizes in
  // the archive are held to it before they are rounded to blocks, so no rounding can wrap.
  uint64_t max_left() const {
    // The cap leaves room for adding 511 when rounding up. An archive of 1000 bytes can give
    // 1,032,000; after 32,000 have been read, 1,000,000 are left.
    constexpr uint64_t kMaxRatio = 1032, kCap = UINT64_MAX - 511;
    uint64_t most = in_.size() > kCap / kMaxRatio ? kCap : in_.size() * kMaxRatio;
    return most - std::min(most, produced_);
  }

  // Up to n bytes; fewer only at the end of the stream. The error is the cause text.
  std::expected<size_t, std::string> read(char* out, size_t n) {
    auto got = read_some(out, n);
    if (got) produced_ += *got;
    return got;
  }

 private:
  std::expected<size_t, std::string> read_some(char* out, size_t n) {
    if (!ok_) return std::unexpected(std::string("cannot start decompression"));
    size_t got = 0;
    // Keeps going until the buffer is full, so a tar block that straddles two gzip members still
    // arrives whole.
    while (got < n && !done_) {
      if (s_.avail_in == 0 && fed_ < in_.size()) {
        size_t k = std::min<size_t>(in_.size() - fed_, 1u << 30);
        s_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data() + fed_));
        s_.avail_in = static_cast<uInt>(k);
        fed_ += k;
      }
      s_.next_out = reinterpret_cast<Bytef*>(out + got);
      s_.avail_out = static_cast<uInt>(n - got);
      int rc = inflate(&s_, Z_NO_FLUSH);
      // avail_out started at n - got, so this yields the total for the whole call, not just for
      // this round.
      got = n - s_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another member may follow; anything else after the last one is ignored as padding.
        size_t rest = s_.avail_in + (in_.size() - fed_);
        // The next byte is either still with zlib or in the part not yet fed. 0x1f is the first
        // byte of a gzip header; inflateReset keeps the input position, so decoding goes on from
        // there.
        unsigned char next = rest == 0 ? 0 : s_.avail_in ? *s_.next_in : static_cast<unsigned char>(in_[fed_]);
        if (next == 0x1f) inflateReset(&s_);
        else done_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR && s_.avail_in == 0 && fed_ == in_.size())
        return std::unexpected(std::string("gzip data ends early"));
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return std::unexpected(std::string("bad gzip data") + (s_.msg ? std::string(": ") + s_.msg : ""));
    }
    return got;
  }

  std::string_view in_;
  z_stream s_{};
  uint64_t produced_ = 0;
  size_t fed_ = 0;
  bool ok_ = false;
  bool done_ = false;
};

// Reads a numeric header field, normally octal text: "00000001750" is 1000. None for a field
// without digits, with other characters after them, or too large.
std::optional<uint64_t> tar_number(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    // Base-256, for sizes beyond the octal field.
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x7f;
    for (size_t i = 1; i < f.size(); ++i) {
      // With the top byte in use, the next shift would push bits out.
      if (v >> 56) return std::nullopt;
      v = v << 8 | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(f[i] - '0');
    any = true;
  }
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

// Without a NUL, find returns npos and the minimum keeps the whole field, as a name may fill it
// completely.
std::string_view c_field(std::string_view f) { return f.substr(0, std::min(f.find('\0'), f.size())); }

// The checksum field itself counts as eight spaces. Both sums are accepted because some tar
// writers added the bytes as signed chars; they differ only when bytes above 127 occur.
bool checksum_ok(const char* h) {
  auto stored = tar_number(std::string_view(h + 148, 8));
  if (!stored) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (int i = 0; i < 512; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

// The value of "path" in pax records "<len> key=value\n...".
std::optional<std::string> pax_value(std::string_view recs, std::string_view key) {
  // A later record with the same key replaces an earlier one, and malformed input ends the scan
  // with what was found so far.
  std::optional<std::string> found;
  while (!recs.empty()) {
    size_t sp = recs.find(' ');
    if (sp == std::string_view::npos) break;
    uint64_t len = 0;
    for (char c : recs.substr(0, sp)) {
      // Stopping once len exceeds the remaining text also keeps the multiplication from
      // overflowing.
      if (c < '0' || c > '9' || len > recs.size()) return found;
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // The length counts its own digits, the space and the line feed: "12 path=a/b\n" is 12 bytes,
    // and with sp = 2 the record is the 9 bytes after the space.
    if (len <= sp || len > recs.size()) break;
    std::string_view rec = recs.substr(sp + 1, len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    auto eq = rec.find('=');
    if (eq != std::string_view::npos && rec.substr(0, eq) == key) found = std::string(rec.substr(eq + 1));
    recs.remove_prefix(len);
  }
  return found;
}

// Name records are collected in memory, unlike file contents, so their size is limited to 1 MiB.
constexpr uint64_t kMaxNameRecord = 1 << 20;

}  // namespace

Result<std::filesystem::path> extract_tar_gz_entry(std::string_view archive, const std::string& wanted,
                                                   const std::filesystem::path& dest) {
  Gunzip gz(archive);
  char block[512];
  auto read_block = [&]() -> Result<bool> {
    auto n = gz.read(block, sizeof block);
    if (!n) return fail(invalid_tar(n.error()));
    // No bytes at a block boundary is a normal end; a partial block is an error.
    if (*n == 0) return false;
    if (*n != sizeof block) return fail(invalid_tar("truncated header"));
    return true;
  };
  // Reads (or skips, with out == nullptr) an entry's data and its padding.
  auto read_data = [&](uint64_t size, std::string* out) -> Result<bool> {
    uint64_t padded = (size + 511) / 512 * 512;
    char buf[8192];
    while (padded > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(padded, sizeof buf));
      auto n = gz.read(buf, want);
      if (!n) return fail(invalid_tar(n.error()));
      if (*n != want) return fail(invalid_tar("entry data ends early"));
      // Only the entry's own bytes are kept, while the padding is still consumed so that the next
      // read starts on a header.
      if (out) out->append(buf, static_cast<size_t>(std::min<uint64_t>(size, want)));
      size -= std::min<uint64_t>(size, want);
      padded -= want;
    }
    return true;
  };

  // Carries a name from an 'L' or 'x' record to the entry that follows it.
  std::optional<std::string> long_name;
  for (;;) {
    if (!TRY(read_block())) break;
    // An all-zero block marks the end of the tar. It has to be recognised before the checksum
    // test, which it would fail.
    if (std::all_of(block, block + 512, [](char c) { return c == '\0'; })) break;
    if (!checksum_ok(block)) return fail(invalid_tar("bad header checksum"));
    auto size = tar_number(std::string_view(block + 124, 12));
    if (!size) return fail(invalid_tar("bad entry size"));
    if (*size > gz.max_left()) return fail(invalid_tar("entry larger than the archive"));
    char type = block[156];
    if (type == 'L' || type == 'x') {
      if (*size > kMaxNameRecord) return fail(invalid_tar("name record too long"));
      std::string data;
      TRY(read_data(*size, &data));
      if (type == 'L') long_name = std::string(c_field(data));
      else if (auto p = pax_value(data, "path")) long_name = *p;
      continue;
    }
    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      // Cleared even if this entry turns out not to match, or the name would stick to later
      // entries.
      long_name.reset();
    } else {
      name = std::string(c_field(std::string_view(block, 100)));
      std::string_view magic(block + 257, 6), prefix = c_field(std::string_view(block + 345, 155));
      // The prefix is used only with the exact magic "ustar" plus NUL, since GNU headers keep
      // other data there. The explicit length of 6 brings the NUL into the comparison.
      if (magic == std::string_view("ustar\0", 6) && !prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    // '0' and NUL both mean a plain file, '7' a contiguous one.
    bool regular = type == '0' || type == '\0' || type == '7';
    if (!regular || last_part(name) != wanted) {
      TRY(read_data(*size, nullptr));
      continue;
    }
    Staged out;
    TRY(out.open(dest));
    char buf[8192];
    // `left` includes the padding, `data_left` does not: for 1000 bytes, 1024 are read and 1000
    // written.
    for (uint64_t left = (*size + 511) / 512 * 512, data_left = *size; left > 0;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
      auto n = gz.read(buf, want);
      if (!n) return fail(AppError::io(n.error()));
      if (*n != want) return fail(AppError::io("entry data ends early"));
      size_t keep = static_cast<size_t>(std::min<uint64_t>(data_left, want));
      TRY(out.write(std::string_view(buf, keep)));
      data_left -= keep;
      left -= want;
    }
    // The gzip trailer's CRC covers the whole stream: read on to it.
    for (;;) {
      auto n = gz.read(buf, sizeof buf);
      if (!n) return fail(AppError::io(n.error()));
      if (*n == 0) break;
    }
    return out.commit();
  }
  return fail(not_found(wanted));
}

}  // namespace tagloom::runtime
