/*
 * Runs the health check of a project from reading to storing. Annotations are reduced to plain
 * boxes, which check_boxes tests for size, missing class and doubles; class counts, near-duplicate
 * images and, with a run, model findings join them in one report. The advice is built from those
 * collected results, so it has to come after them. The project lock is taken anew for each
 * database read here and released before hashing and prediction, so the project may change between
 * steps.
 */
#include "health/check.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "annotations/annotation.hpp"
#include "health/advice.hpp"
#include "health/storage.hpp"
#include "i18n/translate.hpp"
#include "support/time.hpp"

namespace tagloom::health {

// Upper bounds are exclusive: 7.9 gives 0, 8 gives 1 and 256 gives 6. check_boxes treats bucket 0
// as tiny while the advice text prints kTinyBoxSide, so the first bound and that constant must
// stay equal.
size_t size_bucket(double s) {
  static constexpr double kUpper[6] = {8, 16, 32, 64, 128, 256};
  for (size_t i = 0; i < 6; ++i)
    if (s < kUpper[i]) return i;
  return 6;
}

// The result is x, y, width, height. A tag has no shape of its own and stands for the whole image;
// data that does not fit its type gives nullopt.
std::optional<std::array<double, 4>> annotation_box(std::string_view type, const json& data, double width,
                                                    double height) {
  if (type == "tag") return std::array<double, 4>{0, 0, width, height};
  if (type == "keypoints") {
    auto k = annotations::decode_keypoints_data(data);
    if (!k) return std::nullopt;
    return std::array<double, 4>{k->box[0], k->box[1], k->box[2], k->box[3]};
  }
  if (!data.is_array()) return std::nullopt;
  // Checked up front, because get<double> below throws on a value that is not a number.
  for (auto& v : data)
    if (!v.is_number()) return std::nullopt;
  if (type == "polygon") {
    if (data.size() < 6) return std::nullopt;
    // Starting from infinities lets the first point set every bound, and the six numbers required
    // above ensure that both axes are seen. [0,0,10,0,10,5] gives x 0, y 0, width 10, height 5.
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (size_t i = 0; i < data.size(); ++i) {
      double v = data[i].get<double>();
      // With an odd count the last number is an x coordinate.
      if (i % 2 == 0) {
        x0 = std::min(x0, v);
        x1 = std::max(x1, v);
      } else {
        y0 = std::min(y0, v);
        y1 = std::max(y1, v);
      }
    }
    return std::array<double, 4>{x0, y0, x1 - x0, y1 - y0};
  }
  if (data.size() != 4) return std::nullopt;
  return std::array<double, 4>{data[0].get<double>(), data[1].get<double>(), data[2].get<double>(),
                               data[3].get<double>()};
}

BoxFindings check_boxes(const std::vector<AnnotationBox>& boxes) {
  BoxFindings out;
  // Holds pointers into boxes, which stays unchanged here. The map is ordered, so findings about
  // doubles come out by ascending image id.
  std::map<int64_t, std::vector<const AnnotationBox*>> per_image;
  for (auto& b : boxes) {
    per_image[b.image_id].push_back(&b);
    // The shorter side decides: a box of 100 by 6 is tiny.
    const double s = std::min(b.w, b.h);
    const size_t bucket = size_bucket(s);
    ++out.sizes[bucket];
    if (bucket == 0) {
      Issue i;
      i.kind = "tiny_box";
      i.image_id = b.image_id;
      i.label_id = b.label_id;
      i.bbox = std::array<double, 4>{b.x, b.y, b.w, b.h};
      i.detail = finding_text(i, {});
      out.issues.push_back(std::move(i));
    }
    // Separate from the size test, so one box can yield both findings.
    if (!b.label_id) {
      Issue i;
      i.kind = "no_label";
      i.image_id = b.image_id;
      i.bbox = std::array<double, 4>{b.x, b.y, b.w, b.h};
      i.detail = finding_text(i, {});
      out.issues.push_back(std::move(i));
    }
  }
  for (auto& [image_id, list] : per_image) {
    // Visits each pair once; i + 1 avoids the wrap-around that size() - 1 would bring on an empty
    // list. Three boxes that all match give three findings, each showing the later box of its
    // pair.
    for (size_t i = 0; i + 1 < list.size(); ++i)
      for (size_t j = i + 1; j < list.size(); ++j) {
        const AnnotationBox& a = *list[i];
        const AnnotationBox& b = *list[j];
        if (a.label_id != b.label_id) continue;  // equal ids, or both without class
        double v = box_iou(a.x, a.y, a.w, a.h, b.x, b.y, b.w, b.h);
        // Written as a negation so that a NaN overlap is skipped too.
        if (!(v > 0.85)) continue;
        Issue is;
        is.kind = "dup_box";
        is.image_id = image_id;
        is.label_id = b.label_id;
        is.bbox = std::array<double, 4>{b.x, b.y, b.w, b.h};
        is.iou = v;
        is.detail = finding_text(is, {});
        out.issues.push_back(std::move(is));
      }
  }
  return out;
}

namespace {

// SQLite can store a value of another type than the column declares, so the stored type is what
// gets tested.
bool is_number_column(const support::Stmt& st, int c) {
  int t = sqlite3_column_type(st.raw(), c);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

// The boxes of the annotations under check; unreadable rows are skipped, and a failure while
// stepping ends the list with what was read.
Result<std::vector<AnnotationBox>> read_boxes(support::Db& db) {
  // The order by annotation id makes the later annotation of a pair the one that check_boxes
  // reports as the double.
  auto st = TRY(db.prepare(
      "SELECT a.image_id, a.label_id, a.type, a.data_json, i.width, i.height\n"
      "  FROM annotations a JOIN images i ON i.id = a.image_id\n"
      "  WHERE a.type IN ('bbox', 'polygon', 'keypoints', 'tag') AND i.status IN ('labeled', 'reviewed')\n"
      "  ORDER BY a.image_id, a.id"));
  std::vector<AnnotationBox> out;
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    auto type_of = [&](int c) { return sqlite3_column_type(st.raw(), c); };
    if (type_of(0) != SQLITE_INTEGER) continue;
    // NULL is let through: it means a box without class, which becomes a no_label finding.
    if (type_of(1) != SQLITE_INTEGER && type_of(1) != SQLITE_NULL) continue;
    if (type_of(2) != SQLITE_TEXT || type_of(3) != SQLITE_TEXT) continue;
    if (!is_number_column(st, 4) || !is_number_column(st, 5)) continue;
    auto data = parse_json_strict(st.col<std::string>(3));
    if (!data) continue;
    auto box = annotation_box(st.col<std::string>(2), *data, st.col<double>(4), st.col<double>(5));
    if (!box) continue;
    AnnotationBox b;
    b.image_id = st.col<int64_t>(0);
    b.label_id = st.col<std::optional<int64_t>>(1);
    b.x = (*box)[0];
    b.y = (*box)[1];
    b.w = (*box)[2];
    b.h = (*box)[3];
    out.push_back(b);
  }
  return out;
}

AppError null_column(int index, const char* name) {
  return AppError::database("Invalid column type Null at index: " + std::to_string(index) + ", name: " + name);
}

}  // namespace

// The LEFT JOIN keeps labels without annotations, and COUNT skips their NULLs, so they show 0. A
// label used three times on two images gives 3 and 2. Unlike read_boxes, this counts annotations
// of every type and fails on the first error instead of returning a partial list.
Result<std::vector<ClassStat>> read_class_stats(support::Db& db) {
  // One pass over the annotations under check, not two subqueries per label.
  auto st = TRY(db.prepare(
      "SELECT l.id, l.name, l.color, COUNT(u.image_id), COUNT(DISTINCT u.image_id)\n"
      "  FROM labels l LEFT JOIN (SELECT a.label_id, a.image_id FROM annotations a\n"
      "    JOIN images i ON i.id = a.image_id WHERE i.status IN ('labeled', 'reviewed')) u\n"
      "    ON u.label_id = l.id\n"
      "  GROUP BY l.id ORDER BY l.sort, l.id"));
  std::vector<ClassStat> out;
  while (TRY(st.step())) {
    if (st.is_null(1)) return fail(null_column(1, "name"));
    if (st.is_null(2)) return fail(null_column(2, "color"));
    out.push_back({st.col<int64_t>(0), st.col<std::string>(1), st.col<std::string>(2), st.col<int64_t>(3),
                   st.col<int64_t>(4)});
  }
  return out;
}

Result<HealthReport> run_health_check(state::Project& project, const std::optional<RunRef>& run,
                                      const PredictionSource& predict, const ProgressFn& progress,
                                      const StepFn& step_done) {
  auto done = [&](std::string_view name) {
    if (step_done) step_done(name);
  };
  HealthReport report;
  std::vector<int64_t> checked_ids;
  std::vector<AnnotationBox> boxes;
  {
    // The ids and the boxes are read under one lock, so both describe the same state of the
    // project.
    auto l = project.lock();
    auto st = TRY(l.db.prepare("SELECT id FROM images WHERE status IN ('labeled', 'reviewed') ORDER BY id"));
    while (TRY(st.step())) checked_ids.push_back(st.col<int64_t>(0));
    boxes = TRY(read_boxes(l.db));
  }
  report.images_checked = checked_ids.size();
  report.boxes_checked = boxes.size();
  done("read");

  BoxFindings found = check_boxes(boxes);
  report.issues = std::move(found.issues);
  // Pairs names and counts by position, so kSizeBuckets must keep the order that size_bucket
  // numbers.
  for (size_t i = 0; i < kSizeBuckets.size(); ++i) report.sizes.emplace_back(kSizeBuckets[i], found.sizes[i]);
  done("boxes");

  {
    auto l = project.lock();
    report.classes = TRY(read_class_stats(l.db));
  }
  done("classes");
  LabelNames names;
  for (auto& c : report.classes) names[c.label_id] = c.name;

  // Covers unlabeled images as well, unlike checked_ids: doubles are looked for among everything
  // not skipped.
  std::vector<ImageRow> rows;
  {
    auto l = project.lock();
    auto st = TRY(l.db.prepare("SELECT id, path, hash FROM images WHERE status != 'skipped' ORDER BY id"));
    while (TRY(st.step())) rows.push_back({st.col<int64_t>(0), st.col<std::string>(1), st.col<std::string>(2)});
  }
  done("rows");
  std::vector<HashedImage> hashed = hash_thumbnails(project.folder, rows, progress);
  done("hashes");
  report.dup_groups = group_near_duplicates(hashed);
  done("groups");

  if (run) {
    report.run_id = run->id;
    report.run_name = run->name;
    // Asking for a run without a way to predict fails the whole check rather than leaving the
    // model part out.
    if (!predict) return fail(AppError::framework("no prediction source for the run"));
    Predictions predictions = TRY(predict(checked_ids));
    auto model_issues = compare_with_model(boxes, predictions, names);
    // Appended before the advice is built, because build_health_advice counts the missing and
    // wrong_class findings among these issues.
    report.issues.insert(report.issues.end(), std::make_move_iterator(model_issues.begin()),
                         std::make_move_iterator(model_issues.end()));
    done("model");
  }

  report.created_at = int64_t(unix_now_secs());
  report.advice =
      build_health_advice(report.classes, report.issues, report.dup_groups, report.images_checked, run.has_value());
  for (auto& a : report.advice) report.suggestions.push_back(advice_text(a));
  done("advice");

  // A set, so an image with several findings is looked up once.
  std::set<int64_t> with_issues;
  for (auto& i : report.issues) with_issues.insert(i.image_id);
  if (!with_issues.empty()) {
    auto l = project.lock();
    auto st = TRY(l.db.prepare("SELECT width, height FROM images WHERE id = ?1"));
    for (int64_t id : with_issues) {
      // The one statement serves every id; SQLite refuses to bind to a statement that has been
      // stepped and not reset.
      st.reset();
      if (!st.bind(1, id)) continue;
      auto row = st.step();
      // The image may have been removed since the first read; it then simply gets no dimensions,
      // and the check goes on.
      if (!row || !*row) continue;
      if (sqlite3_column_type(st.raw(), 0) != SQLITE_INTEGER || sqlite3_column_type(st.raw(), 1) != SQLITE_INTEGER)
        continue;
      int64_t w = st.col<int64_t>(0), h = st.col<int64_t>(1);
      // The range is tested before the casts below, which would silently cut off larger or
      // negative values.
      if (w < 0 || h < 0 || w > int64_t(UINT32_MAX) || h > int64_t(UINT32_MAX)) continue;
      report.dims[id] = {uint32_t(w), uint32_t(h)};
    }
  }
  done("dims");

  // The report is moved from here on, so nothing after this line may read it. The step is
  // announced whether or not storing succeeded; the caller learns that from the returned result.
  auto stored = store_health_report(project, std::move(report));
  done("store");
  return stored;
}

}  // namespace tagloom::health
