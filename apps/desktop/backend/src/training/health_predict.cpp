#include "training/health_predict.hpp"

#include <cmath>
#include <optional>
#include <unordered_map>

#include "annotations/labels.hpp"
#include "images/catalog.hpp"
#include "support/db.hpp"
#include "support/unicode.hpp"
#include "training/predict.hpp"

namespace tagloom::training {

namespace {
constexpr size_t kHealthChunk = 16;
constexpr double kHealthConf = 0.05;

struct Size {
  double w = 1, h = 1;
};

bool finite_box(double x, double y, double w, double h) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h);
}
// The path as text and the size as numbers, or the row is left out.
bool readable(const support::Stmt& st) {
  auto type = [&](int c) { return sqlite3_column_type(st.raw(), c); };
  auto number = [&](int c) { return type(c) == SQLITE_INTEGER || type(c) == SQLITE_FLOAT; };
  return type(0) == SQLITE_TEXT && number(1) && number(2);
}
}  // namespace

Result<health::Predictions> predict_for_health_check(state::Project& project, runtime::Runtime& rt,
                                                     Predictor& predictor, int64_t run_id,
                                                     const std::vector<int64_t>& image_ids,
                                                     lib::ProgressEmitter& progress) {
  auto weights = TRY(find_run_weights(project, run_id));
  std::vector<PredictionImage> list;
  std::unordered_map<int64_t, Size> sizes;
  {
    auto [lock, db] = project.lock();
    auto st = TRY(db.prepare("SELECT path, width, height FROM images WHERE id = ?1"));
    for (int64_t id : image_ids) {
      st.reset();
      TRY(st.bind(1, id));
      auto row = st.step();
      if (!row || !*row || !readable(st)) continue;
      Size s{st.col<double>(1), st.col<double>(2)};
      // A size never recorded (0) would make the whole-image box empty.
      if (!(s.w > 0)) s.w = 1;
      if (!(s.h > 0)) s.h = 1;
      sizes[id] = s;
      list.push_back({id, images::resolve_stored_path(project.folder, st.col<std::string>(0))});
    }
  }

  health::Predictions out;
  const uint64_t total = list.size();
  if (total == 0) {
    progress(0, 0);
    return out;
  }
  // Per class of the model: its index as the remapped id, then the project's label of that name
  // if there is one. The check only reads; a class is made when a finding is taken as a box.
  std::optional<std::vector<int64_t>> index_ids;
  std::vector<std::pair<std::optional<int64_t>, std::string>> class_of;
  std::vector<PredictionImage> chunk;
  std::vector<std::pair<int64_t, ModelPrediction>> found;
  std::unordered_map<int64_t, bool> asked;
  uint64_t done = 0;
  for (size_t start = 0; start < list.size(); start += kHealthChunk) {
    const size_t n = std::min(kHealthChunk, list.size() - start);
    chunk.assign(list.begin() + static_cast<ptrdiff_t>(start), list.begin() + static_cast<ptrdiff_t>(start + n));
    asked.clear();
    for (const auto& img : chunk) asked[img.id] = true;
    found.clear();
    // Only the images of this request count: another id is not one the check asked about.
    auto classes = TRY(run_prediction(predictor, rt, weights, chunk, kHealthConf, [&](int64_t id, ModelPrediction&& p) {
      if (asked.count(id)) found.emplace_back(id, std::move(p));
    }));
    if (!index_ids) {
      std::unordered_map<std::string, int64_t> by_name;
      for (const auto& l : TRY(annotations::read_labels(project))) by_name.emplace(l.name, l.id);
      index_ids.emplace();
      for (size_t i = 0; i < classes.size(); ++i) {
        std::string name(trim_unicode(classes[i]));
        auto it = by_name.find(name);
        class_of.emplace_back(it == by_name.end() ? std::nullopt : std::optional<int64_t>(it->second), name);
        index_ids->push_back(int64_t(i));
      }
    }

    for (auto& [id, p] : found) {
      auto d = annotations::remap_prediction_labels(std::move(p), *index_ids);
      auto cls = [&](int64_t index) { return class_of[size_t(index)]; };
      std::vector<health::PredictedBox> boxes;
      if (!d.tags.empty()) {
        const auto& t = d.tags.front();
        if (t.score >= kHealthConf) {
          const Size s = sizes.at(id);
          auto [label_id, name] = cls(t.label_id);
          boxes.push_back({0, 0, s.w, s.h, label_id, t.score, name});
        }
      } else {
        for (const auto& b : d.boxes)
          if (finite_box(b.x, b.y, b.w, b.h)) {
            auto [label_id, name] = cls(b.label_id);
            boxes.push_back({b.x, b.y, b.w, b.h, label_id, b.score, name});
          }
      }
      out[id] = std::move(boxes);
    }
    done += n;
    progress(done, total);
  }
  return out;
}

}  // namespace tagloom::training
