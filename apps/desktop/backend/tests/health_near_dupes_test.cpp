#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include "health/near_dupes.hpp"
#include "health_fixtures.hpp"
#include "image_fixtures.hpp"
#include "images/thumbnail.hpp"

namespace health_near_dupes_test {

using namespace tagloom;
using namespace tagloom::health;
using namespace tagloom::testkit;
using Groups = std::vector<std::vector<int64_t>>;

namespace {

images::DecodedImage gray(uint32_t w, uint32_t h, std::vector<uint8_t> px) {
  return images::DecodedImage{.width = w, .height = h, .type = images::PixelType::Gray8, .data = std::move(px)};
}

images::DecodedImage flat_rgb(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  images::DecodedImage img{.width = w, .height = h, .type = images::PixelType::Rgb8, .data = {}};
  for (size_t i = 0; i < size_t(w) * h; ++i) img.data.insert(img.data.end(), {r, g, b});
  return img;
}

// Both the index and the pair scan, which must always agree.
Groups grouped(const std::vector<HashedImage>& h) {
  auto fast = group_near_duplicates(h);
  EXPECT_EQ(fast, group_near_duplicates_pairwise(h));
  return fast;
}

}  // namespace

TEST(HealthNearDupes, DifferenceHashOfExactNineByEightPictures) {
  // Row 0 gets darker to the right everywhere: all 8 bits set, and they are the top bits.
  std::vector<uint8_t> px(72, 100);
  for (int x = 0; x < 9; ++x) px[x] = uint8_t(200 - 10 * x);
  EXPECT_EQ(dhash_of_image(gray(9, 8, px)), 0xFF00000000000000ull);
  // Row 7, last comparison only: bit 0. Equal neighbours give nothing.
  std::vector<uint8_t> last(72, 50);
  last[7 * 9 + 8] = 49;
  EXPECT_EQ(dhash_of_image(gray(9, 8, last)), 1ull);
  // Getting brighter to the right gives no bits at all.
  std::vector<uint8_t> up(72);
  for (int i = 0; i < 72; ++i) up[i] = uint8_t(i % 9 * 20);
  EXPECT_EQ(dhash_of_image(gray(9, 8, up)), 0ull);
  // A colour picture counts by its luma: pure blue (luma 18) beside pure red (luma 54).
  images::DecodedImage rgb = flat_rgb(9, 8, 0, 0, 255);
  for (int y = 0; y < 8; ++y) {
    uint8_t* p = rgb.data.data() + (y * 9) * 3;
    p[0] = 255, p[1] = 0, p[2] = 0;  // red first: the blue next to it is darker
  }
  EXPECT_EQ(dhash_of_image(rgb), 0x8080808080808080ull);
}

TEST(HealthNearDupes, FlatPicturesOfAnyColourAndSizeHashToZero) {
  for (auto [w, h] : {std::pair{9u, 8u}, {256u, 144u}, {3u, 200u}, {1u, 1u}})
    for (uint8_t v : {0, 77, 255}) EXPECT_EQ(dhash_of_image(flat_rgb(w, h, v, 255 - v, v / 2)), 0u) << w << "x" << h;
  EXPECT_EQ(luma_9x8(gray(0, 5, {})), std::vector<uint8_t>(72, 0));
  // A left-to-right darkening survives the resize from a larger picture.
  std::vector<uint8_t> ramp(180 * 80);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(255 - i % 180);
  EXPECT_EQ(dhash_of_image(gray(180, 80, ramp)), ~0ull);
}

TEST(HealthNearDupes, GroupingRules) {
  const uint64_t four = (1ull << 63) | (1ull << 50) | (1ull << 37) | (1ull << 24);  // one bit in each of four blocks
  const uint64_t five = four | (1ull << 11);
  EXPECT_EQ(grouped({{1, 0}, {2, four}}), (Groups{{1, 2}}));
  EXPECT_EQ(grouped({{1, 0}, {2, five}}), Groups{});
  // A chain: 3 bits, then 3 more; the ends are 6 apart and still one group.
  const uint64_t b = 0b111, c = 0b111111;
  EXPECT_EQ(grouped({{5, 0}, {6, b}, {7, c}}), (Groups{{5, 6, 7}}));
  EXPECT_EQ(grouped({{5, 0}, {7, c}}), Groups{});
  // Nothing or one image: no group.
  EXPECT_EQ(grouped({}), Groups{});
  EXPECT_EQ(grouped({{1, 42}}), Groups{});
  // Groups {9, 5}, {7, 2, 3} and {4, 1}: larger first, then by first id, ids ascending.
  const uint64_t x = 0, y = ~0ull, z = 0xFFFFFFFF00000000ull;
  EXPECT_EQ(grouped({{9, x}, {7, y}, {2, y}, {5, x}, {4, z}, {3, y}, {1, z}}), (Groups{{2, 3, 7}, {1, 4}, {5, 9}}));
}

TEST(HealthNearDupes, IndexFindsTheSameGroupsAsThePairScan) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937_64 rng(seed);
    auto flip = [&](uint64_t h, int bits) {
      std::set<int> chosen;
      while (int(chosen.size()) < bits) chosen.insert(int(rng() % 64));
      for (int bit : chosen) h ^= 1ull << bit;
      return h;
    };
    std::vector<HashedImage> list;
    int64_t id = 0;
    const int centres = 5 + int(rng() % 40);
    for (int k = 0; k < centres; ++k) {
      uint64_t h = rng();
      list.push_back({++id, h});
      switch (rng() % 4) {
        case 0:  // neighbours at every distance around the limit
          for (int d = 0; d <= 6; ++d) list.push_back({++id, flip(h, d)});
          break;
        case 1:  // a run of equal hashes
          for (int n = int(rng() % 6); n >= 0; --n) list.push_back({++id, h});
          break;
        case 2:  // a chain walking away from the centre
          for (int n = 0; n < 6; ++n) {
            h = flip(h, 1 + int(rng() % 5));
            list.push_back({++id, h});
          }
          break;
        default:  // bits crowded into one block, where the index has the least to go on
          list.push_back({++id, h ^ (0xFull << 51)});
          list.push_back({++id, h ^ (0x1Full << 51)});
      }
    }
    std::shuffle(list.begin(), list.end(), rng);
    ASSERT_EQ(group_near_duplicates(list), group_near_duplicates_pairwise(list)) << "seed " << seed;
  }
}

TEST(HealthNearDupes, HashThumbnailsKeepsRowOrderAndCountsEveryRow) {
  HealthProject p;
  const auto thumbs = p.root() / ".cache/thumbs";
  std::filesystem::create_directories(thumbs);
  std::filesystem::create_directories(p.root() / "images");
  // 120 rows: every third has a real picture, one has a broken thumbnail, the rest no file at all.
  std::vector<ImageRow> rows;
  std::vector<int64_t> want;
  for (int i = 1; i <= 120; ++i) {
    char hash[40];
    std::snprintf(hash, sizeof hash, "%032x", i);
    ImageRow r{i, "images/" + std::to_string(i) + ".png", hash};
    if (i % 3 == 0) {
      uint8_t v = uint8_t(i * 2);
      write_file(p.root() / r.path, png_bytes({24, 16, PNG_COLOR_TYPE_RGB, 8, std::vector<uint8_t>(24 * 16 * 3, v)}));
      want.push_back(i);
    }
    if (i == 60) write_file(thumbs / (r.hash + ".jpg"), "not a jpeg");
    rows.push_back(r);
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto hashed = hash_thumbnails(p.root(), rows, [&](uint64_t d, uint64_t t) {
    std::lock_guard lock(mu);
    calls.emplace_back(d, t);
  });
  std::erase(want, 60);
  std::vector<int64_t> ids;
  for (auto& h : hashed) {
    ids.push_back(h.id);
    EXPECT_EQ(h.hash, 0u);  // flat pictures
  }
  EXPECT_EQ(ids, want);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{50, 120}, {100, 120}, {120, 120}}));
  // The missing thumbnails were made on the way.
  EXPECT_TRUE(std::filesystem::exists(thumbs / (rows[2].hash + ".jpg")));

  calls.clear();
  EXPECT_TRUE(hash_thumbnails(p.root(), {}, [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); }).empty());
  EXPECT_TRUE(calls.empty());
}

}  // namespace health_near_dupes_test
