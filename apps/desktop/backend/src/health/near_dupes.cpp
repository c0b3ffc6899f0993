/*
 * Reduces thumbnails to 64-bit difference hashes and gathers images whose hashes lie close
 * together. hash_thumbnails loads and decodes the thumbnails in parallel; luma_9x8 shrinks a
 * picture to a small grey grid, and dhash_of_9x8 turns its left-to-right brightness steps into
 * bits. The grouping functions link close hashes in a UnionFind and hand it to form_groups, which
 * makes the ordered id lists. Links chain, so two images in a group may be further apart than
 * kMaxHashDistance when others lie between them.
 */
#include "health/near_dupes.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "images/catalog.hpp"
#include "support/fs_util.hpp"

namespace tagloom::health {

namespace {

// Triangle-filter weights for one output position along an axis of n source samples.
struct Taps {
  size_t first = 0;
  std::vector<float> w;
};

// Gives each of the t outputs the source samples around its centre c, weighted by distance and
// scaled to sum to 1. For n = 18 and t = 9 the first output has c = 1 and reach 2, so samples 0, 1
// and 2 get 0.75, 0.75 and 0.25, divided by 1.75. n must be at least 1, or the clamps get crossed
// bounds.
std::vector<Taps> triangle_taps(size_t n, size_t t) {
  std::vector<Taps> out(t);
  const float ratio = float(n) / float(t);
  // When enlarging, the reach stays at one sample so that an output still blends its neighbours.
  const float s = std::max(1.0f, ratio);
  for (size_t o = 0; o < t; ++o) {
    const float c = (float(o) + 0.5f) * ratio;
    long first = long(std::floor(c - s));
    first = std::clamp(first, 0L, long(n) - 1);
    long end = long(std::ceil(c + s));
    end = std::clamp(end, first + 1, long(n));
    Taps& tp = out[o];
    tp.first = size_t(first);
    float sum = 0;
    for (long j = first; j < end; ++j) {
      float wj = 1.0f - std::fabs(float(j) - (c - 0.5f)) / s;
      if (wj < 0) wj = 0;
      tp.w.push_back(wj);
      sum += wj;
    }
    if (sum > 0)
      for (float& wj : tp.w) wj /= sum;
  }
  return out;
}

// Clamped before rounding, since the cast to a byte would wrap values outside 0 to 255.
uint8_t to_byte(float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 255.0f))); }

}  // namespace

std::vector<uint8_t> luma_9x8(const images::DecodedImage& img) {
  const size_t W = img.width, H = img.height;
  // Returns early because triangle_taps needs at least one sample; the zero bytes hash to 0.
  if (W == 0 || H == 0) return std::vector<uint8_t>(72, 0);
  std::vector<uint8_t> luma(W * H);
  if (img.type == images::PixelType::Gray8) {
    luma.assign(img.data.begin(), img.data.begin() + ptrdiff_t(W * H));
  } else {
    const images::DecodedImage rgb = images::to_rgb8(img);
    for (size_t i = 0; i < W * H; ++i) {
      const uint8_t* p = rgb.data.data() + 3 * i;
      float l = 0.2126f * (p[0] / 255.0f) + 0.7152f * (p[1] / 255.0f) + 0.0722f * (p[2] / 255.0f);
      luma[i] = to_byte(l * 255.0f);
    }
  }
  // At this size each output would put its whole weight on the matching sample, so filtering would
  // change nothing.
  if (W == 9 && H == 8) return luma;
  // Rows first (H to 8), then columns (W to 9); floats between the passes.
  auto ty = triangle_taps(H, 8);
  std::vector<float> mid(W * 8);
  for (size_t y = 0; y < 8; ++y)
    for (size_t x = 0; x < W; ++x) {
      float v = 0;
      for (size_t k = 0; k < ty[y].w.size(); ++k) v += ty[y].w[k] * float(luma[(ty[y].first + k) * W + x]);
      mid[y * W + x] = v;
    }
  auto tx = triangle_taps(W, 9);
  std::vector<uint8_t> out(72);
  for (size_t y = 0; y < 8; ++y)
    for (size_t x = 0; x < 9; ++x) {
      float v = 0;
      for (size_t k = 0; k < tx[x].w.size(); ++k) v += tx[x].w[k] * mid[y * W + tx[x].first + k];
      out[y * 9 + x] = to_byte(v);
    }
  return out;
}

// Nine columns give eight comparisons a row, 64 in all. A row starting 10, 20, 15 gives the bits 0
// then 1; equal neighbours give 0. px must hold 72 bytes in row order.
uint64_t dhash_of_9x8(const std::vector<uint8_t>& px) {
  uint64_t h = 0;
  for (size_t y = 0; y < 8; ++y)
    for (size_t x = 0; x < 8; ++x) h = (h << 1) | (px[y * 9 + x + 1] < px[y * 9 + x] ? 1u : 0u);
  return h;
}

uint64_t dhash_of_image(const images::DecodedImage& img) { return dhash_of_9x8(luma_9x8(img)); }

namespace {
std::optional<uint64_t> hash_one(const std::filesystem::path& dir, const ImageRow& row) {
  auto thumb = images::ensure_thumbnail(dir, row.path, row.hash);
  if (!thumb) return std::nullopt;
  auto bytes = read_file(*thumb);
  if (!bytes) return std::nullopt;
  auto d = images::decode_image(*bytes, *thumb);
  if (!d) return std::nullopt;
  return dhash_of_image(d->image);
}
}  // namespace

std::vector<HashedImage> hash_thumbnails(const std::filesystem::path& project_dir, const std::vector<ImageRow>& rows,
                                         const ProgressFn& progress) {
  const uint64_t total = rows.size();
  // One slot per row lets the threads write without a lock and keeps row order, whichever finishes
  // first.
  std::vector<std::optional<uint64_t>> slots(rows.size());
  std::atomic<uint64_t> done{0};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      slots[i] = hash_one(project_dir, rows[i]);
      // fetch_add returns the count before the addition, so every row gets its own n and the total
      // is reported once, though calls may arrive out of order. Rows that failed are counted too.
      uint64_t n = done.fetch_add(1) + 1;
      if (progress && (n % 50 == 0 || n == total)) progress(n, total);
    }
  });
  std::vector<HashedImage> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (slots[i]) out.push_back({rows[i].id, *slots[i]});
  return out;
}

namespace {

struct UnionFind {
  std::vector<size_t> parent;
  explicit UnionFind(size_t n) : parent(n) {
    for (size_t i = 0; i < n; ++i) parent[i] = i;
  }
  size_t find(size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void join(size_t a, size_t b) {
    size_t ra = find(a), rb = find(b);
    if (ra != rb) parent[rb] = ra;
  }
};

std::vector<std::vector<int64_t>> form_groups(const std::vector<HashedImage>& hashed, UnionFind& uf) {
  std::unordered_map<size_t, size_t> slot_of_root;
  std::vector<std::vector<int64_t>> groups;
  for (size_t i = 0; i < hashed.size(); ++i) {
    size_t root = uf.find(i);
    // A root seen for the first time takes the next free slot; the slot numbers stop being valid
    // once groups are erased and sorted below.
    auto [it, fresh] = slot_of_root.try_emplace(root, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(hashed[i].id);
  }
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  for (auto& g : groups) std::sort(g.begin(), g.end());
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a.front() < b.front();
  });
  return groups;
}

bool near(uint64_t a, uint64_t b) { return std::popcount(a ^ b) <= int(kMaxHashDistance); }

}  // namespace

std::vector<std::vector<int64_t>> group_near_duplicates_pairwise(const std::vector<HashedImage>& hashed) {
  UnionFind uf(hashed.size());
  for (size_t i = 0; i + 1 < hashed.size(); ++i)
    for (size_t j = i + 1; j < hashed.size(); ++j)
      if (near(hashed[i].hash, hashed[j].hash)) uf.join(i, j);
  return form_groups(hashed, uf);
}

std::vector<std::vector<int64_t>> group_near_duplicates(const std::vector<HashedImage>& hashed) {
  const size_t n = hashed.size();
  UnionFind uf(n);
  // Equal hashes first: one of each distinct hash stands for the others from here on.
  std::vector<std::pair<uint64_t, size_t>> by_hash(n);
  for (size_t i = 0; i < n; ++i) by_hash[i] = {hashed[i].hash, i};
  // Ties sort by position, so equal hashes become neighbours and the one earliest in `hashed`
  // represents them.
  std::sort(by_hash.begin(), by_hash.end());
  std::vector<size_t> reps;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && by_hash[k].first == by_hash[k - 1].first)
      uf.join(reps.back(), by_hash[k].second);
    else
      reps.push_back(by_hash[k].second);
  }
  // Two hashes within 4 bits differ in at most 4 of these 5 blocks, so they agree on a whole one.
  static constexpr int kShift[5] = {51, 38, 25, 12, 0};
  // Widths and shifts must tile all 64 bits, and there must be more blocks than kMaxHashDistance;
  // a larger distance would need more blocks to find every pair.
  static constexpr int kWidth[5] = {13, 13, 13, 13, 12};
  std::vector<std::pair<uint64_t, size_t>> keyed(reps.size());
  for (int b = 0; b < 5; ++b) {
    const uint64_t mask = (uint64_t(1) << kWidth[b]) - 1;
    for (size_t k = 0; k < reps.size(); ++k) keyed[k] = {(hashed[reps[k]].hash >> kShift[b]) & mask, reps[k]};
    std::sort(keyed.begin(), keyed.end());
    for (size_t lo = 0; lo < keyed.size();) {
      size_t hi = lo + 1;
      while (hi < keyed.size() && keyed[hi].first == keyed[lo].first) ++hi;
      for (size_t i = lo; i + 1 < hi; ++i)
        for (size_t j = i + 1; j < hi; ++j) {
          size_t a = keyed[i].second, c = keyed[j].second;
          size_t ra = uf.find(a), rc = uf.find(c);
          if (ra == rc) continue;
          // Links the roots just found instead of calling join, which would search for both again.
          if (near(hashed[a].hash, hashed[c].hash)) uf.parent[rc] = ra;
        }
      lo = hi;
    }
  }
  return form_groups(hashed, uf);
}

}  // namespace tagloom::health
