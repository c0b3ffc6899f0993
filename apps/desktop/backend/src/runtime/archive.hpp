#pragma once
// Takes one program out of a downloaded archive held in memory: the first regular file whose last
// name part equals the wanted name byte for byte. Names are only compared; the only path written is
// the caller's destination, through a temporary file beside it (mode 0755) renamed over it, so a
// failure leaves an existing destination as it was.
//
// Failures: a damaged or unsupported archive, or an entry before the match that cannot be opened
// (encrypted, an unknown compression method), gives "解压失败：{e}"; no match gives
// "压缩包里没有 {exe}"; a failure while the entry is copied (its CRC included) is an `Io` error.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tagloom::runtime {

// ZIP: stored or Deflate entries, CRC-32 checked, ZIP64 records read.
Result<std::filesystem::path> extract_zip_entry(std::string_view archive, const std::string& wanted,
                                                const std::filesystem::path& dest);

// gzip-compressed tar: ustar, GNU long names and pax path records; the gzip CRC is checked.
Result<std::filesystem::path> extract_tar_gz_entry(std::string_view archive, const std::string& wanted,
                                                   const std::filesystem::path& dest);

}  // namespace tagloom::runtime
