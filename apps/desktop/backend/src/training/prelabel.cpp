/*
 * Fills in annotations for the images still waiting in a project by asking a predictor about them
 * in batches. The waiting list is read once; then each batch goes through the same path: request,
 * answers matched to images by id, class indexes turned into label ids, rows built, one commit,
 * one progress report. The loop knows nothing of where answers come from: the caller supplies a
 * callback, and the run-based entry point passes one that uses a trained run's weights. Batches
 * are independent, so an error ends the loop but leaves the batches before it stored.
 */
#include "training/prelabel.hpp"

#include <unordered_map>

#include "annotations/labels.hpp"
#include "annotations/store.hpp"
#include "images/catalog.hpp"
#include "lib/progress.hpp"
#include "support/db.hpp"
#include "training/predict.hpp"

namespace tagloom::training {

namespace {
constexpr size_t kPrelabelChunk = 16;

struct ImageRows {
  int64_t image_id = 0;
  std::vector<annotations::Annotation> rows;
};

// Writes one batch under the project lock. The totals are raised only after the commit, so a
// replacement that fails returns with `sum` untouched.
Status store_chunk(state::Project& project, const std::vector<ImageRows>& chunk, PrelabelSummary& sum) {
  if (chunk.empty()) return {};
  {
    auto [lock, db] = project.lock();
    auto tx = TRY(support::Transaction::begin(db));
    for (const auto& r : chunk) TRY(annotations::replace_model_annotations_locked(db, r.image_id, r.rows));
    TRY(tx.commit());
  }
  for (const auto& r : chunk) {
    sum.images += 1;
    sum.boxes += r.rows.size();
  }
  return {};
}
}  // namespace

Result<std::vector<PrelabelImage>> query_unlabelled_todo_images(state::Project& project) {
  auto [lock, db] = project.lock();
  auto st = TRY(db.prepare(
      "SELECT id, path, width, height FROM images WHERE status = 'todo' "
      "AND NOT EXISTS (SELECT 1 FROM annotations a WHERE a.image_id = images.id) ORDER BY id"));
  std::vector<PrelabelImage> out;
  while (TRY(st.step())) {
    // A stored size that does not fit 32 bits unsigned becomes 0: -1 and 4294967296 both give 0,
    // 4294967295 is kept.
    auto dim = [&](int c) {
      auto v = st.col<int64_t>(c);
      return v < 0 || v > UINT32_MAX ? 0u : static_cast<uint32_t>(v);
    };
    out.push_back({st.col<int64_t>(0), images::resolve_stored_path(project.folder, st.col<std::string>(1)), dim(2), dim(3)});
  }
  return out;
}

json serialize_prelabel_summary(const PrelabelSummary& s) {
  json out = json::object();
  out["images"] = s.images;
  out["boxes"] = s.boxes;
  return out;
}

// `chunk` is the step of the loop, so it must be at least 1. With 35 images and a chunk of 16 the
// requests hold 16, 16 and 3 images, and progress reads 0, 16, 32, 35.
Result<PrelabelSummary> prelabel_waiting_images(lib::AppHandle& app, state::Project& project, size_t chunk,
                                                double conf, std::string_view source, const AskPrelabel& ask) {
  auto list = TRY(query_unlabelled_todo_images(project));
  const uint64_t total = list.size();
  lib::ProgressEmitter progress(app, "prelabel-progress");
  progress(0, total);

  PrelabelSummary sum;
  std::vector<PredictionImage> asked;
  std::unordered_map<int64_t, size_t> slot_of;  // image id -> position in the request
  std::vector<std::optional<ModelPrediction>> found;
  uint64_t done = 0;
  for (size_t start = 0; start < list.size(); start += chunk) {
    const size_t n = std::min(chunk, list.size() - start);
    asked.clear();
    slot_of.clear();
    for (size_t i = 0; i < n; ++i) {
      asked.push_back({list[start + i].id, list[start + i].path});
      slot_of.emplace(list[start + i].id, i);
    }
    // Clears the answers of the previous request; a slot that stays empty marks an image that got
    // no answer and is skipped below.
    found.assign(n, std::nullopt);
    // Only the images of this request count: another id could name a labelled image. Two
    // answers for one image: the later one, as the store would leave it.
    auto label_ids = TRY(ask(asked, [&](int64_t id, ModelPrediction&& p) {
      if (auto it = slot_of.find(id); it != slot_of.end()) found[it->second] = std::move(p);
    }));

    std::vector<ImageRows> rows;
    for (size_t i = 0; i < n; ++i) {
      if (!found[i]) continue;
      const auto& img = list[start + i];
      auto mapped = annotations::remap_prediction_labels(std::move(*found[i]), label_ids);
      auto anns = TRY(predictions_to_annotations(project, mapped, conf, source, img.width, img.height));
      // An image whose answer yields no annotation is left out of the store, so it is not counted
      // and a later run finds it waiting again.
      if (!anns.empty()) rows.push_back({img.id, std::move(anns)});
    }
    TRY(store_chunk(project, rows, sum));
    done += n;
    progress(done, total);
  }
  return sum;
}

Result<PrelabelSummary> run_prelabel_all(lib::AppHandle& app, state::Project& project, const runtime::Runtime& rt,
                                         Predictor& predictor, int64_t run_id, double conf) {
  // Looked up first, so a run without usable weights fails before the images are queried or
  // progress is reported.
  auto weights = TRY(find_run_weights(project, run_id));
  std::optional<std::vector<int64_t>> label_ids;
  return prelabel_waiting_images(
      app, project, kPrelabelChunk, conf, "model",
      [&](const std::vector<PredictionImage>& images, const PredictionFn& answer) -> Result<std::vector<int64_t>> {
        auto classes = TRY(run_prediction(predictor, rt, weights, images, conf, answer));
        // The model's classes are the same in every answer; labels are made for them once.
        if (!label_ids) label_ids = TRY(annotations::ensure_labels(project, classes));
        return *label_ids;
      });
}

}  // namespace tagloom::training
