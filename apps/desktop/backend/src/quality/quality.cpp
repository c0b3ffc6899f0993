/*
 * Measures sharpness, brightness, overexposure and contrast of project images and reports those
 * that cross fixed limits. run_quality_scan reads the rows under the project lock, then checks
 * images in parallel; each check decodes, scales to a common size, converts to grey, measures and
 * names the issues. Results land in one slot per row, so they can be gathered in id order and then
 * sorted worst first. An image that cannot be measured is counted as failed and does not stop the
 * scan.
 */
#include "quality/quality.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "images/catalog.hpp"
#include "images/thumbnail.hpp"
#include "lib/progress.hpp"
#include "support/fs_util.hpp"

namespace tagloom::quality {

// `p` must hold w * h grey values, row by row. Below 3 pixels on a side there is no inner pixel
// for the sharpness filter, hence nullopt.
std::optional<QualityStats> measure_grey(const std::vector<uint8_t>& p, uint32_t w, uint32_t h) {
  if (w < 3 || h < 3) return std::nullopt;
  const size_t N = size_t(w) * h;
  QualityStats s;
  double sum = 0;
  size_t over = 0;
  for (size_t i = 0; i < N; ++i) {
    sum += p[i];
    if (p[i] > 249) ++over;
  }
  s.brightness = sum / double(N);
  double sq = 0;
  for (size_t i = 0; i < N; ++i) {
    double d = p[i] - s.brightness;
    sq += d * d;
  }
  // Contrast is the standard deviation of grey: half the pixels at 100 and half at 120 give a mean
  // of 110 and a contrast of 10.
  s.contrast = std::sqrt(sq / double(N));
  s.overexposed = double(over) / double(N);

  // The filter needs four neighbours, so the one-pixel border is left out: a 5 x 4 image has 3 * 2
  // = 6 inner pixels.
  const size_t n = size_t(w - 2) * (h - 2);
  std::vector<double> lap;
  lap.reserve(n);
  double lsum = 0;
  for (uint32_t y = 1; y + 1 < h; ++y)
    for (uint32_t x = 1; x + 1 < w; ++x) {
      auto at = [&](uint32_t xx, uint32_t yy) { return double(p[size_t(yy) * w + xx]); };
      // Laplacian: zero on flat areas and even gradients, large at edges and fine detail. Its
      // variance is the sharpness, so a blurred image scores low.
      double L = 4 * at(x, y) - at(x, y - 1) - at(x, y + 1) - at(x - 1, y) - at(x + 1, y);
      lap.push_back(L);
      lsum += L;
    }
  const double m = lsum / double(n);
  double lsq = 0;
  for (double L : lap) lsq += (L - m) * (L - m);
  s.sharpness = lsq / double(n);
  return s;
}

// The tests are independent and one image may collect several names; a uniform grey of 20 gives
// "blur", "dark" and "flat". Limits themselves do not count: a brightness of exactly 40 is not
// "dark".
std::vector<std::string> quality_issues(const QualityStats& s) {
  std::vector<std::string> out;
  if (s.sharpness < 60) out.push_back("blur");
  if (s.brightness < 40) out.push_back("dark");
  if (s.brightness > 215 || s.overexposed > 0.25) out.push_back("bright");
  if (s.contrast < 18) out.push_back("flat");
  return out;
}

namespace {
// Scales the longer side to kQualitySide and keeps the proportions. The ratio is not capped at 1,
// so smaller images are enlarged and all are measured at one scale. A very thin image keeps at
// least 1 pixel per side.
std::pair<uint32_t, uint32_t> fitted_size(uint32_t w, uint32_t h) {
  double ratio = std::min(double(kQualitySide) / w, double(kQualitySide) / h);
  auto side = [&](uint32_t v) {
    double r = std::round(v * ratio);  // halves away from zero
    return r < 1 ? 1u : uint32_t(r);
  };
  return {side(w), side(h)};
}
}  // namespace

std::optional<QualityItem> check_image_quality(const std::filesystem::path& project_dir, int64_t image_id,
                                               const std::string& stored_path) {
  auto file = images::resolve_stored_path(project_dir, stored_path);
  auto bytes = read_file(file);
  if (!bytes) return std::nullopt;
  // A reduced-scale decode keeps the memory of one image small even for huge pictures; one the
  // decoder refuses for its size counts as failed.
  auto d = images::decode_image(*bytes, file, images::DecodeOptions{kQualitySide});
  if (!d) return std::nullopt;
  *bytes = {};
  auto [tw, th] = fitted_size(d->width, d->height);
  // Extreme proportions can shrink the short side below what measure_grey accepts, so stop before
  // the resize.
  if (tw < 3 || th < 3) return std::nullopt;
  images::DecodedImage rgb = images::to_rgb8(std::move(d->image));
  images::DecodedImage fit = images::resize_rgb8(rgb, tw, th);
  rgb = {};
  std::vector<uint8_t> grey(size_t(tw) * th);
  for (size_t i = 0; i < grey.size(); ++i) {
    const uint8_t* px = fit.data.data() + 3 * i;
    // The weights sum to 1, so pure white stays at 255; green counts most.
    double g = 0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2];
    grey[i] = uint8_t(std::clamp(std::lround(g), 0l, 255l));
  }
  auto stats = measure_grey(grey, tw, th);
  if (!stats) return std::nullopt;
  QualityItem item;
  item.image_id = image_id;
  item.stats = *stats;
  item.issues = quality_issues(*stats);
  return item;
}

// Most issues first, then the least sharp. The stable sort keeps id order among full ties, so the
// list does not depend on thread timing.
void sort_quality_items(std::vector<QualityItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const QualityItem& a, const QualityItem& b) {
    if (a.issues.size() != b.issues.size()) return a.issues.size() > b.issues.size();
    return a.stats.sharpness < b.stats.sharpness;
  });
}

Result<QualityResult> run_quality_scan(state::Project& project, lib::AppHandle& app, bool only_todo) {
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    // The lock lasts for this block only, leaving the project free for others during the long
    // scan.
    auto l = project.lock();
    auto st = TRY(l.db.prepare(only_todo ? "SELECT id, path FROM images WHERE status = 'todo' ORDER BY id"
                                         : "SELECT id, path FROM images ORDER BY id"));
    while (TRY(st.step())) rows.emplace_back(st.col<int64_t>(0), st.col<std::string>(1));
  }
  const uint64_t total = rows.size();
  lib::ProgressEmitter progress(app, "quality-progress");
  progress(0, total);
  std::vector<std::optional<QualityItem>> slots(rows.size());
  std::atomic<uint64_t> done{0};
  tbb::parallel_for(size_t(0), rows.size(), [&](size_t i) {
    // Each task writes only its own slot, and the vector is never resized, so no lock is needed.
    slots[i] = check_image_quality(project.folder, rows[i].first, rows[i].second);
    // fetch_add returns the old value, so every task gets a distinct n and exactly one sees the
    // total. With 45 images, reports go out at 20, 40 and 45.
    uint64_t n = done.fetch_add(1) + 1;
    if (n % 20 == 0 || n == total) progress(n, total);
  });
  QualityResult r;
  r.checked = total;
  for (auto& s : slots) {
    if (!s) {
      ++r.failed;
      continue;
    }
    // Images without issues are left out of the items but still count in `checked`, as do the
    // failed ones.
    if (!s->issues.empty()) r.items.push_back(std::move(*s));
  }
  sort_quality_items(r.items);
  return r;
}

json quality_result_to_json(const QualityResult& r) {
  // JSON has no notation for NaN or infinity, so such values are written as null.
  auto num = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
  json items = json::array();
  for (auto& it : r.items) {
    json o = json::object();
    o["imageId"] = it.image_id;
    o["issues"] = json(it.issues);
    o["sharpness"] = num(it.stats.sharpness);
    o["brightness"] = num(it.stats.brightness);
    o["overexposed"] = num(it.stats.overexposed);
    o["contrast"] = num(it.stats.contrast);
    items.push_back(std::move(o));
  }
  json o = json::object();
  o["checked"] = r.checked;
  o["items"] = std::move(items);
  o["failed"] = r.failed;
  return o;
}

}  // namespace tagloom::quality
