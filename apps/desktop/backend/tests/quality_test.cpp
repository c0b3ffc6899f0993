/*
 * Pins down how pictures are judged for quality, from raw grey pixels up to a whole project scan.
 * Synthetic pictures with values chosen so that the expected statistics are exact go through
 * measure_grey and quality_issues, then through encoded files, and last through run_quality_scan
 * on a temporary project. Scan progress is captured by a recorder attached to a headless app,
 * whose events are read after the scan has returned. Several checks sit exactly on a limit and one
 * step past it, so a changed threshold or comparison shows up at once.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "health_fixtures.hpp"
#include "image_fixtures.hpp"
#include "quality/quality.hpp"

namespace quality_test {

using namespace tagloom;
using namespace tagloom::quality;
using namespace tagloom::testkit;
using Kinds = std::vector<std::string>;

namespace {

// Takes one byte per pixel in row order, so px must hold w * h values.
std::string grey_png(uint32_t w, uint32_t h, const std::vector<uint8_t>& px) {
  return png_bytes({w, h, PNG_COLOR_TYPE_GRAY, 8, px});
}
// Widening w before the multiplication keeps the pixel count out of 32-bit arithmetic.
std::string flat_png(uint32_t w, uint32_t h, uint8_t v) { return grey_png(w, h, std::vector<uint8_t>(size_t(w) * h, v)); }
// Alternating 60 and 190: sharp, mid-grey and contrasty, so nothing to report.
std::string checker_png(uint32_t side) {
  std::vector<uint8_t> px(size_t(side) * side);
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x) px[size_t(y) * side + x] = (x + y) % 2 ? 190 : 60;
  return grey_png(side, side, px);
}

// Needs a picture that can be measured, at least 3 pixels on each side, because value() has no
// result to unwrap otherwise.
QualityStats stats_of(std::vector<uint8_t> px, uint32_t w, uint32_t h) { return measure_grey(px, w, h).value(); }

// 5 × 4 with a Laplacian variance of exactly 60; raising pixel 10 by one gives 59.8.
const std::vector<uint8_t> kSharp60 = {98, 102, 97, 98, 98, 103, 103, 102, 97, 99,
                                       100, 102, 102, 97, 102, 101, 103, 103, 101, 101};

// Collects (done, total) pairs in the order they are emitted. The callback captures this and uses
// mu and events, so both are declared before app: they are constructed first and destroyed last.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> events;
  lib::HeadlessApp app{[this](std::string_view name, const json& p) {
    if (name != "quality-progress") return;
    // Scan progress comes from several pool threads, so appending needs the lock.
    std::lock_guard lock(mu);
    events.emplace_back(p["done"].get<uint64_t>(), p["total"].get<uint64_t>());
  }};
};

}  // namespace

TEST(Quality, MeasuresOfUniformPictures) {
  auto mid = stats_of(std::vector<uint8_t>(16, 128), 4, 4);
  EXPECT_EQ(mid.sharpness, 0);
  EXPECT_EQ(mid.brightness, 128);
  EXPECT_EQ(mid.overexposed, 0);
  EXPECT_EQ(mid.contrast, 0);
  // A mean of 128 is neither dark nor bright, but a uniform picture has no edges and no spread,
  // which leaves blur and flat. The comparison also fixes the order in which issues are listed.
  EXPECT_EQ(quality_issues(mid), (Kinds{"blur", "flat"}));
  auto white = stats_of(std::vector<uint8_t>(16, 255), 4, 4);
  EXPECT_EQ(white.overexposed, 1);
  EXPECT_EQ(quality_issues(white), (Kinds{"blur", "bright", "flat"}));
  EXPECT_EQ(quality_issues(stats_of(std::vector<uint8_t>(16, 0), 4, 4)), (Kinds{"blur", "dark", "flat"}));
  // Two pixels on either side are too few, since the Laplacian needs a neighbour all round; the
  // result is empty rather than zero.
  EXPECT_FALSE(measure_grey(std::vector<uint8_t>(10, 0), 5, 2).has_value());
  EXPECT_FALSE(measure_grey(std::vector<uint8_t>(10, 0), 2, 5).has_value());
}

TEST(Quality, ThresholdsAreExclusive) {
  auto has = [](const QualityStats& s, const std::string& k) {
    auto v = quality_issues(s);
    return std::find(v.begin(), v.end(), k) != v.end();
  };
  // The six inner pixels give Laplacians of 3, 9, -8, 0, 4 and -14 (up to sign): mean square 61,
  // minus the squared mean of 1, is 60.
  EXPECT_EQ(stats_of(kSharp60, 5, 4).sharpness, 60);
  EXPECT_FALSE(has(stats_of(kSharp60, 5, 4), "blur"));
  auto softer = kSharp60;
  // Pixel 10 is on the left edge and touches only the inner pixel beside it, whose Laplacian goes
  // from 0 to 1 in size. That is enough to fall below the limit.
  ++softer[10];
  EXPECT_TRUE(has(stats_of(softer, 5, 4), "blur"));

  // In a uniform picture the mean equals the pixel value, so 40 and 215 sit exactly on the limits
  // and are still accepted.
  EXPECT_FALSE(has(stats_of(std::vector<uint8_t>(9, 40), 3, 3), "dark"));
  EXPECT_TRUE(has(stats_of(std::vector<uint8_t>(9, 39), 3, 3), "dark"));
  EXPECT_FALSE(has(stats_of(std::vector<uint8_t>(9, 215), 3, 3), "bright"));
  EXPECT_TRUE(has(stats_of(std::vector<uint8_t>(9, 216), 3, 3), "bright"));

  // A quarter of the pixels above 249 is not yet over-exposed; 249 itself never counts.
  std::vector<uint8_t> quarter(16, 100);
  for (int i = 0; i < 4; ++i) quarter[i] = 250;
  EXPECT_EQ(stats_of(quarter, 4, 4).overexposed, 0.25);
  EXPECT_FALSE(has(stats_of(quarter, 4, 4), "bright"));
  // Five of 16 pixels is 0.3125. The mean is only about 147, so bright is reported here for the
  // over-exposed share, not for the brightness.
  quarter[4] = 250;
  EXPECT_TRUE(has(stats_of(quarter, 4, 4), "bright"));
  quarter[4] = 249;
  EXPECT_EQ(stats_of(quarter, 4, 4).overexposed, 0.25);

  // Half at 82 and half at 118: a standard deviation of exactly 18.
  std::vector<uint8_t> spread(16);
  for (int i = 0; i < 16; ++i) spread[i] = i % 2 ? 118 : 82;
  EXPECT_EQ(stats_of(spread, 4, 4).contrast, 18);
  EXPECT_FALSE(has(stats_of(spread, 4, 4), "flat"));
  // The deviation drops to 17.5, half the distance between 82 and 117.
  for (int i = 0; i < 16; ++i) spread[i] = i % 2 ? 117 : 82;
  EXPECT_TRUE(has(stats_of(spread, 4, 4), "flat"));
}

TEST(Quality, ImageFilesAreFittedBeforeMeasuring) {
  TempDir dir;
  write_file(dir / "tiny.png", checker_png(3));
  write_file(dir / "thin.png", flat_png(2000, 5, 128));
  write_file(dir / "sharp.png", checker_png(512));
  write_file(dir / "colour.jpg", jpeg_bytes(quadrants(64, 48, 3), 64, 48));
  write_file(dir / "text.png", "not a picture");

  // 3 × 3 is enlarged and measured; 2000 × 5 becomes 512 × 1, too thin to measure.
  auto tiny = check_image_quality(dir.path(), 1, "tiny.png");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->image_id, 1);
  EXPECT_FALSE(check_image_quality(dir.path(), 2, "thin.png").has_value());
  auto sharp = check_image_quality(dir.path(), 3, (dir / "sharp.png").string());  // absolute path
  ASSERT_TRUE(sharp.has_value());
  EXPECT_TRUE(sharp->issues.empty());
  // At 512 pixels a side the checkerboard keeps its exact values: the mean of 60 and 190 is 125,
  // and each pixel lies 65 from it. Each inner pixel differs by 130 from all four neighbours, so
  // the Laplacian is 520 or -520 in equal numbers and its variance is 520 squared.
  EXPECT_EQ(sharp->stats.brightness, 125);
  EXPECT_EQ(sharp->stats.contrast, 65);
  EXPECT_EQ(sharp->stats.sharpness, 520.0 * 520.0);
  EXPECT_TRUE(check_image_quality(dir.path(), 4, "colour.jpg").has_value());
  EXPECT_FALSE(check_image_quality(dir.path(), 5, "text.png").has_value());
  EXPECT_FALSE(check_image_quality(dir.path(), 6, "missing.png").has_value());
}

TEST(Quality, ItemsSortByIssueCountThenSharpness) {
  auto item = [](int64_t id, size_t issues, double sharpness) {
    QualityItem it;
    it.image_id = id;
    it.issues.assign(issues, "blur");
    it.stats.sharpness = sharpness;
    return it;
  };
  // More issues come first, then lower sharpness. Items 2 and 4 tie on both and must keep their
  // input order; the sharpness of 99 does not hold item 5 back.
  std::vector<QualityItem> items = {item(1, 1, 40), item(2, 1, 12.5), item(3, 2, 50), item(4, 1, 12.5),
                                    item(5, 3, 99)};
  sort_quality_items(items);
  std::vector<int64_t> ids;
  for (auto& i : items) ids.push_back(i.image_id);
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 3, 2, 4, 1}));
}

TEST(Quality, ScanCountsFailuresFiltersTodoAndOffersProgress) {
  HealthProject p;
  std::filesystem::create_directories(p.root() / "images");
  int64_t dark = p.add_image("todo", 8, 8, "images/dark.png");
  write_file(p.root() / "images/dark.png", flat_png(8, 8, 20));
  p.add_image("todo", 64, 64, "images/sharp.png");
  write_file(p.root() / "images/sharp.png", checker_png(64));
  p.add_image("todo", 8, 8, "images/gone.png");  // no file
  p.add_image("todo", 8, 8, "images/text.png");
  write_file(p.root() / "images/text.png", "text");
  int64_t white = p.add_image("labeled", 8, 8, "images/white.png");
  write_file(p.root() / "images/white.png", flat_png(8, 8, 255));
  int64_t mid = p.add_image("skipped", 8, 8, "images/mid.png");
  write_file(p.root() / "images/mid.png", flat_png(8, 8, 128));

  Recorder rec;
  auto todo = run_quality_scan(*p.project, rec.app, true).value();
  EXPECT_EQ(todo.checked, 4u);
  EXPECT_EQ(todo.failed, 2u);
  ASSERT_EQ(todo.items.size(), 1u);
  EXPECT_EQ(todo.items[0].image_id, dark);
  EXPECT_EQ(todo.items[0].issues, (Kinds{"blur", "dark", "flat"}));
  // Four rows never reach the first offer at 20, so only the closing one is seen.
  EXPECT_EQ(rec.events, (std::vector<std::pair<uint64_t, uint64_t>>{{4, 4}}));

  auto all = run_quality_scan(*p.project, rec.app, false).value();
  EXPECT_EQ(all.checked, 6u);
  EXPECT_EQ(all.failed, 2u);
  std::vector<int64_t> ids;
  for (auto& i : all.items) ids.push_back(i.image_id);
  // Three issues each (equal sharpness, so row order), then the mid-grey picture of the skipped image.
  EXPECT_EQ(ids, (std::vector<int64_t>{dark, white, mid}));
  EXPECT_EQ(all.items.back().issues, (Kinds{"blur", "flat"}));

  auto j = quality_result_to_json(todo);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // fixes key order and number format.
  EXPECT_EQ(dump_json(j).rfind(R"({"checked":4,"items":[{"imageId":)" + std::to_string(dark) +
                                   R"(,"issues":["blur","dark","flat"],"sharpness":0.0,"brightness":20.0,)"
                                   R"("overexposed":0.0,"contrast":0.0}],"failed":2})",
                               0),
            0u)
      << dump_json(j);
}

TEST(Quality, ProgressEventsForEmptyAndLargerScans) {
  HealthProject p;
  Recorder none;
  auto r = run_quality_scan(*p.project, none.app, false).value();
  EXPECT_EQ(r.checked, 0u);
  EXPECT_TRUE(r.items.empty());
  // An empty scan still reports once, so a listener gets an end signal.
  EXPECT_EQ(none.events, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));

  // 45 rows: offers at 20, 40 and 45. Offers race between the pool's threads, and the emitter
  // drops one that arrives after a larger count, so only the last is certain.
  for (int i = 0; i < 45; ++i) p.add_image("todo");
  Recorder small;
  run_quality_scan(*p.project, small.app, false).value();
  ASSERT_FALSE(small.events.empty());
  EXPECT_EQ(small.events.back(), (std::pair<uint64_t, uint64_t>{45, 45}));
  for (auto [done, total] : small.events) EXPECT_TRUE(done == 20 || done == 40 || done == 45) << done;

  // 5000 rows: only multiples of 20 are offered, and the emitter lets about one in a hundredth pass.
  p.project->db.exec_batch("BEGIN").value();
  for (int i = 0; i < 4955; ++i) p.add_image("todo");
  p.project->db.exec_batch("COMMIT").value();
  Recorder big;
  auto many = run_quality_scan(*p.project, big.app, true).value();
  // These rows have no picture files behind them, so every check fails, yet failures still advance
  // the progress.
  EXPECT_EQ(many.failed, 5000u);
  ASSERT_FALSE(big.events.empty());
  EXPECT_LE(big.events.size(), 100u);
  for (auto [done, total] : big.events) {
    EXPECT_EQ(total, 5000u);
    EXPECT_EQ(done % 20, 0u);
  }
  EXPECT_EQ(big.events.back().first, 5000u);
  // A hundredth of 5000 is 50, so the offers at 20 and 40 are held back and 60 is the earliest
  // that can pass.
  EXPECT_GE(big.events.front().first, 60u);
}

}  // namespace quality_test
