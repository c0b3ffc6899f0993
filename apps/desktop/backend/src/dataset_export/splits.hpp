#pragma once
// Train/val/test for the labelled images, by ratios, in content-hash order: the same images with
// the same ratios always land in the same splits.
#include <cstdint>
#include <string_view>

#include "dataset_export/records.hpp"
#include "support/error.hpp"

namespace tagloom::state {
struct Project;
}
namespace tagloom::support {
class Db;
}

namespace tagloom::dataset_export {

// Labelled images (status labeled or reviewed) per split; `unset` takes every other split text.
struct SplitSummary {
  int64_t train = 0;
  int64_t val = 0;
  int64_t test = 0;
  int64_t unset = 0;
};
json split_summary_json(const SplitSummary& s);

// Each ratio finite and not negative, train above zero.
bool ratios_valid(const SplitRatios& r);
// The failure for ratios that are not valid.
AppError bad_ratios_error();

// How many of `count` images, taken in hash order, go to val and to test; the rest go to train.
struct SplitPlan {
  uint64_t val = 0;
  uint64_t test = 0;
};
SplitPlan plan_splits(const SplitRatios& r, uint64_t count);
// The split of the image at `position` in hash order.
std::string_view split_at(const SplitPlan& plan, uint64_t position);

// `all` false: only labelled images whose split is "unset"; true: every labelled image.
Result<SplitSummary> assign_split_rows(state::Project& project, const SplitRatios& ratios, bool all);
// The same on the connection of a caller holding the project's lock, without the counts.
Status assign_split_rows_locked(support::Db& db, const SplitRatios& ratios, bool all);
Result<SplitSummary> count_splits(state::Project& project);

}  // namespace tagloom::dataset_export
