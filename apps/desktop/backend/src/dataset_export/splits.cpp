/*
 * Turns split ratios into stored train, val and test labels for the labelled images. Ratios first
 * become counts, then ranges of positions in hash order, and the rows are updated inside one
 * transaction. assign_split_rows_locked expects its caller to hold the project's lock;
 * assign_split_rows takes that lock itself, lets it go, and then has count_splits lock again to
 * read the totals.
 */
#include "dataset_export/splits.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "i18n/translate.hpp"
#include "state/project.hpp"

namespace tagloom::dataset_export {

json split_summary_json(const SplitSummary& s) {
  json j = json::object();
  j["train"] = s.train;
  j["val"] = s.val;
  j["test"] = s.test;
  j["unset"] = s.unset;
  return j;
}

bool ratios_valid(const SplitRatios& r) {
  for (double x : {r.train, r.val, r.test})
    if (!std::isfinite(x) || x < 0) return false;
  return r.train > 0;
}

AppError bad_ratios_error() { return AppError::message(i18n::translate("划分比例不对：训练集必须大于 0")); }

namespace {
uint64_t to_count(double x) {
  // NaN and negatives give 0, and huge values are clamped, because casting a double outside the
  // uint64_t range is undefined.
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}
}  // namespace

// The ratios are divided by their sum, so 8/1/1 and 0.8/0.1/0.1 mean the same. That sum must be
// above zero, which ratios_valid ensures. For 10 images both give val 1, test 1 and train 8.
SplitPlan plan_splits(const SplitRatios& r, uint64_t count) {
  double sum = (r.train + r.val) + r.test;
  double val = r.val / sum;
  double test = r.test / sum;
  double c = static_cast<double>(count);
  SplitPlan p;
  p.val = to_count(std::round(val * c));
  // A wanted val split gets at least one image even when rounding gives none: 2 images at 8/1/1
  // round 0.2 to 0, and this lifts it to 1.
  if (val > 0 && count >= 2 && p.val == 0) p.val = 1;
  // Train always keeps at least one image, so a trained model never starts from an empty set.
  if (count >= 1 && p.val > count - 1) p.val = count - 1;
  p.test = to_count(std::round(test * c));
  // Test may take only what is left after val and one train image; the comparison keeps the
  // unsigned subtraction from wrapping when count is 0.
  uint64_t room = p.val + 1 > count ? 0 : count - p.val - 1;
  if (p.test > room) p.test = room;
  return p;
}

std::string_view split_at(const SplitPlan& plan, uint64_t position) {
  if (position < plan.val) return "val";
  if (position < plan.val + plan.test) return "test";
  return "train";
}

Result<SplitSummary> assign_split_rows(state::Project& project, const SplitRatios& ratios, bool all) {
  {
    // The lock must end with this block, since count_splits takes it again.
    auto locked = project.lock();
    TRY(assign_split_rows_locked(locked.db, ratios, all));
  }
  return count_splits(project);
}

Status assign_split_rows_locked(support::Db& db, const SplitRatios& ratios, bool all) {
  if (!ratios_valid(ratios)) return fail(bad_ratios_error());
  {
    auto tx = TRY(support::Transaction::begin(db));
    std::vector<int64_t> ids;
    {
      // The id settles the order of images with equal hashes. Without `all`, the ratios apply to
      // the unset images alone, not to the whole set.
      auto st = TRY(db.prepare(all ? "SELECT id FROM images WHERE status IN ('labeled', 'reviewed') ORDER BY hash, id"
                                   : "SELECT id FROM images WHERE status IN ('labeled', 'reviewed') AND split = "
                                     "'unset' ORDER BY hash, id"));
      while (TRY(st.step())) ids.push_back(st.col<int64_t>(0));
    }
    SplitPlan plan = plan_splits(ratios, ids.size());
    auto up = TRY(db.prepare("UPDATE images SET split = ?2 WHERE id = ?1"));
    for (size_t i = 0; i < ids.size(); ++i) {
      up.reset();
      TRY(up.bind_all(ids[i], split_at(plan, i)));
      TRY(up.run());
    }
    TRY(tx.commit());
  }
  return {};
}

Result<SplitSummary> count_splits(state::Project& project) {
  auto locked = project.lock();
  auto st = TRY(locked.db.prepare(
      "SELECT split, COUNT(*) FROM images WHERE status IN ('labeled', 'reviewed') GROUP BY split"));
  SplitSummary s;
  while (TRY(st.step())) {
    std::string split = st.col<std::string>(0);
    int64_t n = st.col<int64_t>(1);
    if (split == "train")
      s.train += n;
    else if (split == "val")
      s.val += n;
    else if (split == "test")
      s.test += n;
    else
      s.unset += n;
  }
  return s;
}

}  // namespace tagloom::dataset_export
