#pragma once
// Near-identical images: a 64-bit difference hash of each cached thumbnail, and the groups of
// images connected by hashes at most 4 bits apart.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "images/decode.hpp"

namespace tagloom::health {

struct ImageRow {
  int64_t id = 0;
  std::string path;  // as stored
  std::string hash;  // content hash
};

struct HashedImage {
  int64_t id = 0;
  uint64_t hash = 0;
};

using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

inline constexpr uint32_t kMaxHashDistance = 4;

// Luma of an 8-bit picture (grey kept as it is), brought to 9 × 8 with a triangle filter.
std::vector<uint8_t> luma_9x8(const images::DecodedImage& img);
// Bit 63 is row 0's first comparison: set where the right neighbour is strictly darker.
uint64_t dhash_of_9x8(const std::vector<uint8_t>& px);
uint64_t dhash_of_image(const images::DecodedImage& img);

// Hashes every row's thumbnail on the data-parallel pool; rows whose thumbnail cannot be made or
// read are left out. Results come in row order. `progress` is called, possibly from several
// threads, when the count of finished rows is a multiple of 50 or the total.
std::vector<HashedImage> hash_thumbnails(const std::filesystem::path& project_dir, const std::vector<ImageRow>& rows,
                                         const ProgressFn& progress);

// Groups of two or more ids, ids ascending, larger groups first, then by first id. Equal hashes
// are joined first; the rest are compared only where one of five blocks of the hash agrees, which
// finds every pair within 4 bits.
std::vector<std::vector<int64_t>> group_near_duplicates(const std::vector<HashedImage>& hashed);
// The same groups from comparing every pair: the reference for tests and benchmarks.
std::vector<std::vector<int64_t>> group_near_duplicates_pairwise(const std::vector<HashedImage>& hashed);

}  // namespace tagloom::health
