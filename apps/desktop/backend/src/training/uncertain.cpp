/*
 * Ranks images that still wait for annotation by how undecided a trained run's model is about
 * them. score_uncertain_images lists the images under the project lock, sends them to the
 * predictor in chunks, and has score_prediction turn each answer into a row. The rows are sorted
 * and cut once all chunks are done, so a failed request ends the call without a partial ranking.
 */
#include "training/uncertain.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "health/compare.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "lib/progress.hpp"
#include "training/predict.hpp"

namespace tagloom::training {

namespace {
constexpr size_t kUncertainChunk = 16;
constexpr size_t kMaxImages = 5000;
// Lies below the 0.1 from which score_prediction counts a box, so the threshold does not cut away
// the doubtful boxes it looks for.
constexpr double kUncertainConf = 0.05;
}  // namespace

UncertainImage score_prediction(int64_t image_id, const ModelPrediction& p) {
  UncertainImage row;
  row.image_id = image_id;
  if (!p.tags.empty()) {
    // The narrower the lead of the first tag, the higher the score: 0.6 against 0.3 gives 0.7,
    // 0.95 against 0.02 gives 0.07. This rests on the tags coming highest first. A lone tag is
    // measured against 0.
    double s1 = p.tags[0].score;
    double s2 = p.tags.size() > 1 ? p.tags[1].score : 0.0;
    row.score = 1 - (s1 - s2);
    row.detail = "前两名分数 " + health::fixed_text(s1, 2) + " / " + health::fixed_text(s2, 2);
  } else {
    uint64_t uncertain = 0, confident = 0;
    double score = 0;
    for (const auto& b : p.boxes) {
      if (b.score >= 0.1 && b.score < 0.9) {
        ++uncertain;
        // Peaks at 1 for a box at 0.5 and falls off to both sides: 0.3 gives 0.6, 0.1 gives 0.2.
        // The values add up, so many doubtful boxes outrank one.
        score += 1 - std::abs(2 * b.score - 1);
      }
      // A box at 0.6 counts as uncertain and confident at once.
      if (b.score >= 0.5) ++confident;
    }
    // Lifts images where no box reaches 0.5: a single box at 0.3 ends at 0.6 + 0.5 = 1.1. An image
    // without boxes stays at 0.
    if (uncertain > 0 && confident == 0) score += 0.5;
    row.score = score;
    row.detail = std::to_string(uncertain) + " 个拿不准的目标，" + std::to_string(confident) + " 个有把握";
  }
  // The sort needs a total order.
  if (!std::isfinite(row.score)) row.score = 0;
  return row;
}

Result<std::vector<UncertainImage>> score_uncertain_images(lib::AppHandle& app, state::Project& project,
                                                           const runtime::Runtime& rt, Predictor& predictor,
                                                           int64_t run_id, uint64_t limit) {
  auto weights = TRY(find_run_weights(project, run_id));
  std::vector<PredictionImage> list;
  {
    // The lock ends with this block, so it is not held during the slow requests below.
    auto [lock, db] = project.lock();
    auto st = TRY(db.prepare("SELECT id, path FROM images WHERE status = 'todo' ORDER BY id LIMIT " +
                             std::to_string(kMaxImages)));
    while (TRY(st.step()))
      list.push_back({st.col<int64_t>(0), images::resolve_stored_path(project.folder, st.col<std::string>(1))});
  }
  if (list.empty()) return fail(AppError::message(i18n::translate("没有未标注的图片")));

  const uint64_t total = list.size();
  lib::ProgressEmitter progress(app, "prelabel-progress");
  std::vector<UncertainImage> rows;
  std::vector<PredictionImage> chunk;
  std::unordered_set<int64_t> asked;
  uint64_t done = 0;
  for (size_t start = 0; start < list.size(); start += kUncertainChunk) {
    // The last chunk may be shorter: 40 images go out as 16, 16 and 8.
    const size_t n = std::min(kUncertainChunk, list.size() - start);
    chunk.assign(list.begin() + static_cast<ptrdiff_t>(start), list.begin() + static_cast<ptrdiff_t>(start + n));
    asked.clear();
    for (const auto& img : chunk) asked.insert(img.id);
    // Every answer for an image of this request is a row; answers for other ids are not ours.
    TRY(run_prediction(predictor, rt, weights, chunk, kUncertainConf, [&](int64_t id, ModelPrediction&& p) {
      if (asked.count(id)) rows.push_back(score_prediction(id, p));
    }));
    // Counts images asked about, not answers, so the progress reaches the total even if some get
    // no answer.
    done += n;
    progress(done, total);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const UncertainImage& a, const UncertainImage& b) { return a.score > b.score; });
  // The min keeps resize from growing the list: 20 rows with a limit of 50 stay 20 instead of
  // being padded with default rows.
  rows.resize(std::min<uint64_t>(rows.size(), std::max<uint64_t>(limit, 1)));
  return rows;
}

json uncertain_images_json(const std::vector<UncertainImage>& rows) {
  json out = json::array();
  for (const auto& r : rows) {
    json o = json::object();
    o["imageId"] = r.image_id;
    o["score"] = r.score;
    o["detail"] = r.detail;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tagloom::training
