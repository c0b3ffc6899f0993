/*
 * Checks that pulling one program out of a zip or tar.gz leaves exactly one file at the
 * destination, or reports an error and leaves the folder as it was. Archives are built in memory:
 * build() and extract() pair a Format with its maker and its reader, and folder_names() shows what
 * is on disk afterwards. The case tables use a fresh temporary folder per case, so a leftover
 * belongs to the case that made it. Several damaged archives are valid ones with bytes changed at
 * known header offsets; where a later check is the target, the header checksum is computed again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>

#include "archive_fixtures.hpp"
#include "fake_runtime.hpp"
#include "runtime/archive.hpp"
#include "support/fs_util.hpp"

namespace runtime_archive_test {

using namespace tagloom;
using testkit::ArchiveEntry;
namespace fs = std::filesystem;

namespace {
enum class Format { Zip, Zip64, TarGz, TarGnu, TarPax };

std::string build(Format f, const std::vector<ArchiveEntry>& entries) {
  switch (f) {
    case Format::Zip: return testkit::make_zip(entries);
    case Format::Zip64: return testkit::make_zip(entries, true);
    case Format::TarGz: return testkit::make_tar_gz(entries);
    case Format::TarGnu: return testkit::make_tar_gz(entries, testkit::TarNames::Gnu);
    case Format::TarPax: return testkit::make_tar_gz(entries, testkit::TarNames::Pax);
  }
  return {};
}

// Both zip forms go to one reader and the three tar forms to the other, so the reader itself has
// to recognise which size or name extension the bytes use. wanted is a bare file name, while dest
// is the full path of the file to write, not a folder.
Result<fs::path> extract(Format f, std::string_view bytes, const std::string& wanted, const fs::path& dest) {
  if (f == Format::Zip || f == Format::Zip64) return runtime::extract_zip_entry(bytes, wanted, dest);
  return runtime::extract_tar_gz_entry(bytes, wanted, dest);
}

const char* format_name(Format f) {
  switch (f) {
    case Format::Zip: return "zip";
    case Format::Zip64: return "zip64";
    case Format::TarGz: return "tar.gz";
    case Format::TarGnu: return "tar.gz (GNU long names)";
    case Format::TarPax: return "tar.gz (pax names)";
  }
  return "";
}

// Only the destination may be left in the folder: no temporary file, nothing from the archive.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  // Folders are listed as well, relative to dir: a tool at a/b/tool gives "a", "a/b" and
  // "a/b/tool".
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration has no defined order; without the sort the comparisons with literal lists
  // would depend on the file system.
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the name and data alone. The entry type and the deflate, encrypted and bad_crc switches
// keep their defaults until a test changes them.
ArchiveEntry file(std::string name, std::string data) { return {std::move(name), std::move(data)}; }
}  // namespace

TEST(RuntimeArchive, FindsTheEntryByItsLastNamePart) {
  using E = ArchiveEntry;
  struct Case {
    std::string name;
    std::vector<E> entries;
    std::string wanted;
    std::optional<std::string> content;  // none: "压缩包里没有 {exe}"
  };
  // The last part after a slash must equal the wanted name in full and in case, and the first
  // regular file that does so wins. A folder or link of that name does not end the search: with
  // bin/uv as a link and x/uv as a file, x/uv is extracted.
  std::vector<Case> cases = {
      {"nested folders", {file("build-7/README", "r"), file("build-7/bin/ffmpeg", "FF")}, "ffmpeg", "FF"},
      {"wheel scripts folder", {file("uv-1.0.data/scripts/uv", "UV"), file("uv/__init__.py", "")}, "uv", "UV"},
      {"top level", {file("uv", "TOP")}, "uv", "TOP"},
      {"case differs", {file("bin/FFMPEG", "x")}, "ffmpeg", std::nullopt},
      {"a longer name", {file("uvx", "x"), file("a/uv.txt", "y")}, "uv", std::nullopt},
      {"backslashes are part of the name", {file("bin\\ffmpeg", "x")}, "ffmpeg", std::nullopt},
      {"the first of two matches", {file("a/uv", "FIRST"), file("b/uv", "SECOND")}, "uv", "FIRST"},
      {"a folder of that name is passed over", {E{"pkg/uv", "", E::Dir}, file("pkg/uv/uv", "IN")}, "uv", "IN"},
      {"a link of that name is passed over", {E{"bin/uv", "/bin/sh", E::Symlink}, file("x/uv", "REAL")}, "uv", "REAL"},
      {"only a link", {E{"uv", "/etc/passwd", E::Symlink}}, "uv", std::nullopt},
      {"climbing names reach only the destination", {file("../../uv", "CLIMB")}, "uv", "CLIMB"},
      {"no entries", {}, "uv", std::nullopt},
  };
  for (Format f : {Format::Zip, Format::Zip64, Format::TarGz, Format::TarGnu, Format::TarPax}) {
    for (auto& c : cases) {
      testkit::TempDir dir;
      // The destination sits two folders deep on purpose. If the entry name "../../uv" were
      // followed from a/b, the file would land at the top of the temporary folder, where
      // folder_names() would show it.
      fs::create_directories(dir / "a/b");
      fs::path dest = dir.path() / "a/b/tool";
      auto r = extract(f, build(f, c.entries), c.wanted, dest);
      std::string label = std::string(format_name(f)) + ": " + c.name;
      if (!c.content) {
        ASSERT_FALSE(r) << label;
        // A missing program is an error that names what was wanted, and the folder still holds
        // just the two levels made above.
        EXPECT_EQ(r.error().cause, "压缩包里没有 " + c.wanted) << label;
        EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"a", "a/b"})) << label;
        continue;
      }
      ASSERT_TRUE(r) << label << ": " << r.error().cause;
      EXPECT_EQ(*r, dest) << label;
      EXPECT_EQ(read_file(dest).value_or("?"), *c.content) << label;
      struct stat st;
      ASSERT_EQ(::stat(dest.c_str(), &st), 0);
      // The mask drops the file type bits of st_mode, leaving the permissions. The extracted
      // program has to be executable whatever mode the archive recorded for it.
      EXPECT_EQ(st.st_mode & 0777, 0755u) << label;
      EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/tool"})) << label;
    }
  }
}

TEST(RuntimeArchive, LongNamesAndLargerEntries) {
  // Names beyond the 100 bytes of a plain header, and an entry larger than one copy buffer.
  std::string deep = std::string(120, 'd') + "/" + std::string(60, 'e') + "/uv";
  std::string big(300000, '\0');
  // The bytes repeat with period 251, a prime, so the pattern does not line up with buffers sized
  // in powers of two. A buffer that was dropped, doubled or swapped would therefore show up in the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  for (Format f : {Format::Zip, Format::TarGnu, Format::TarPax}) {
    testkit::TempDir dir;
    auto r = extract(f, build(f, {file(deep, big)}), "uv", dir.path() / "uv");
    ASSERT_TRUE(r) << format_name(f) << ": " << r.error().cause;
    EXPECT_EQ(read_file(dir.path() / "uv").value_or(""), big) << format_name(f);
  }
}

TEST(RuntimeArchive, ExistingDestinationReplacedOnlyOnSuccess) {
  testkit::TempDir dir;
  fs::path dest = dir.path() / "uv";
  testkit::write_text(dest, "an older and longer program");
  // The new content is shorter than the old, so writing over the old file without replacing or
  // truncating it would leave a tail behind "new".
  ASSERT_TRUE(runtime::extract_zip_entry(testkit::make_zip({file("uv", "new")}), "uv", dest));
  EXPECT_EQ(read_file(dest).value_or(""), "new");

  // A CRC failure comes after the content was written: still the old file, no temporary left.
  testkit::write_text(dest, "old");
  ArchiveEntry bad = file("bin/uv", "tampered content");
  // Deflated and stored entries are both tried, since the checksum has to be compared whether or
  // not the data was decompressed on the way.
  for (bool deflate : {true, false}) {
    bad.deflate = deflate;
    bad.bad_crc = true;
    auto r = runtime::extract_zip_entry(testkit::make_zip({bad}), "uv", dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().cause, "CRC-32 mismatch");
    EXPECT_EQ(read_file(dest).value_or(""), "old");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"uv"});
  }

  // tar.gz: the gzip trailer's CRC is checked even though the entry came before it.
  std::string gz = testkit::make_tar_gz({file("x/uv", "tampered"), file("x/uvx", "more")});
  // A gzip stream ends with a 4-byte CRC-32 and a 4-byte length, so the eighth byte from the end
  // is the first one of the CRC. The compressed data itself stays intact, and the reader notices
  // the damage only by reading on to the trailer after it has found x/uv.
  gz[gz.size() - 8] ^= 0x55;
  auto r = runtime::extract_tar_gz_entry(gz, "uv", dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(read_file(dest).value_or(""), "old");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"uv"});

  // A destination folder that does not exist is not created.
  auto missing = runtime::extract_zip_entry(testkit::make_zip({file("uv", "x")}), "uv", dir.path() / "nope/uv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

TEST(RuntimeArchive, UnreadableArchivesAndEntries) {
  // The two encrypted entries differ in where they stand: one is an unrelated file that can come
  // before or after the match, the other is the match.
  ArchiveEntry locked = file("secret/other", "x");
  locked.encrypted = true;
  ArchiveEntry locked_uv = file("bin/uv", "x");
  locked_uv.encrypted = true;
  std::string zip = testkit::make_zip({file("uv", "x")});
  std::string central_bzip2 = zip;
  // A zip without a comment ends in a 22-byte end record, and the central record before it has 46
  // fixed bytes plus the 2 of the name. The method is stored at offset 10 of that record, low byte
  // first, so writing 12 there is what the message reports as "compression method 12".
  size_t cd = zip.size() - 22 - (46 + 2);  // the one central record, name "uv"
  central_bzip2[cd + 10] = 12;              // bzip2

  struct Case {
    std::string name;
    std::string bytes;
    bool tar;
    std::string error;  // the whole text, or its start when it ends with "…"
  };
  // These failures are of kind Message with a readable text, while the checksum failures of the
  // previous test are of kind Io. The cut zip loses 10 of the 22 bytes of its end record, so the
  // reader has no valid place to start from.
  std::vector<Case> cases = {
      {"not an archive", "hello, this is not a zip file at all", false, "解压失败：invalid Zip archive: …"},
      {"empty", "", false, "解压失败：invalid Zip archive: …"},
      {"cut before its end record", zip.substr(0, zip.size() - 10), false, "解压失败：invalid Zip archive: …"},
      {"an encrypted entry before the match", testkit::make_zip({locked, file("bin/uv", "x")}), false,
       "解压失败：unsupported Zip archive: encrypted entry"},
      {"the match itself encrypted", testkit::make_zip({locked_uv}), false,
       "解压失败：unsupported Zip archive: encrypted entry"},
      {"an unknown compression method", central_bzip2, false, "解压失败：unsupported Zip archive: compression method 12"},
      {"not gzip", "plain text", true, "解压失败：invalid tar archive: …"},
      {"a damaged header", [] {
         std::string t = testkit::make_tar({file("uv", "x")});
         // Byte 10 lies in the name field, past the two letters of "uv". Turning that zero into 1
         // changes the sum of the header by one while the stored checksum stays the same.
         t[10] ^= 1;
         return testkit::compress(t, false);
       }(), true, "解压失败：invalid tar archive: bad header checksum"},
      {"cut inside an entry", testkit::compress(testkit::make_tar({file("a/other", std::string(2000, 'x'))}).substr(0, 1024), false), true,
       "解压失败：invalid tar archive: …"},
  };
  for (auto& c : cases) {
    testkit::TempDir dir;
    auto r = c.tar ? runtime::extract_tar_gz_entry(c.bytes, "uv", dir.path() / "uv")
                   : runtime::extract_zip_entry(c.bytes, "uv", dir.path() / "uv");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::Message) << c.name;
    // The ellipsis takes three bytes in UTF-8, so cutting 3 from the end leaves the prefix that
    // has to match. The rest of such a message is left open.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(r.error().cause.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << r.error().cause;
    else
      EXPECT_EQ(r.error().cause, c.error) << c.name;
    // Not even an empty destination file may remain after a refusal.
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
  }

  // An encrypted entry after the match is never looked at.
  testkit::TempDir dir;
  EXPECT_TRUE(runtime::extract_zip_entry(testkit::make_zip({file("uv", "x"), locked}), "uv", dir.path() / "uv"));
}

// A base-256 size of 2^64-1 once wrapped to nothing when rounded to blocks: the wanted entry came out
// empty as a success, or another entry's data was read as the next header.
TEST(RuntimeArchive, EntrySizesBeyondTheArchiveRefused) {
  // Rewrites the 12-byte size field at offset 124 of a tar header. A first byte of 0x80 marks a
  // binary number, and the last eight bytes set to 0xff make it 2^64-1. Rounding that up to blocks
  // by adding 511 in 64 bits would wrap to 510, which is zero whole blocks.
  auto huge = [](std::string header) {
    std::string size(12, '\0');
    size[0] = static_cast<char>(0x80);
    std::fill(size.begin() + 4, size.end(), static_cast<char>(0xff));
    header.replace(124, 12, size);
    // A tar checksum is summed with its own 8-byte field taken as spaces, so the field is blanked
    // first. The result goes back as six octal digits, a NUL and a space. Without this the header
    // would be refused for its checksum before its size was looked at.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    header.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
    return header;
  };
  // A complete little archive: a header for a 6-byte "uv", its padded data and two zero blocks as
  // the end mark. Placed after the huge entry it is that entry's data, and must not be read as a
  // header of its own.
  std::string hidden = testkit::tar_header("uv", 6, '0') + testkit::tar_block_pad("hidden") + std::string(1024, '\0');
  struct Case {
    const char* name;
    std::string tar;
  } cases[] = {
      {"the wanted entry", huge(testkit::tar_header("bin/uv", 0, '0')) + testkit::tar_block_pad("payload") +
                               std::string(1024, '\0')},
      {"a header hidden in another entry", huge(testkit::tar_header("a/other", 0, '0')) + hidden},
  };
  for (auto& c : cases) {
    testkit::TempDir dir;
    auto r = runtime::extract_tar_gz_entry(testkit::compress(c.tar, false), "uv", dir.path() / "uv");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().cause, "解压失败：invalid tar archive: entry larger than the archive") << c.name;
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
  }
}

}  // namespace runtime_archive_test
