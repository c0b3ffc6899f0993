#pragma once
// The project's class labels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "training/detections.hpp"

namespace tagloom::annotations {

inline constexpr size_t kLabelNameMax = 40;      // characters, after trimming
inline constexpr size_t kLabelPromptMax = 120;   // characters; longer is cut
inline constexpr size_t kLabelDescriptionMax = 500;

struct LabelInfo {
  int64_t id = 0;
  std::string name;
  std::string color;
  int64_t count = 0;  // annotations that use the label
  std::string prompt;
  std::string description;
};

json label_to_json(const LabelInfo& l);
json labels_to_json(const std::vector<LabelInfo>& list);
sorted_json label_value(const LabelInfo& l);

// Display order: sort, then id.
Result<std::vector<LabelInfo>> read_labels(state::Project& project);
// The trimmed name, or "类别名不能为空" / "类别名不能超过 40 个字" / the control-character refusal.
Result<std::string> validate_label_name(std::string_view name);
// True for C0 and C1 controls, DEL and the line and paragraph separators: each would break a
// one-name-per-line file such as classes.txt.
bool is_name_control(char32_t cp);
// True when the name holds such a character (an invalid byte does not count).
bool has_name_control(std::string_view name);
// Every such character of a name read from a dataset becomes a space.
std::string controls_to_spaces(std::string_view name);
// The default colour of the label at `index` of a list.
std::string_view label_palette_color(size_t index);
// A label colour is "#" and six hex digits: it reaches the page as a style value.
bool is_label_color(std::string_view color);
// Appends a label at the end of the order with the suggested English prompt. A colour that is not
// "#rrggbb" is refused ("类别颜色要写成 #rrggbb"), here and in modify_label.
Result<LabelInfo> insert_label(state::Project& project, std::string_view name, std::string_view color);
// The same on a connection whose project lock the caller holds, inside the caller's transaction.
Result<LabelInfo> insert_label_locked(support::Db& db, std::string_view name, std::string_view color);
// A constraint failure becomes "类别「{name}」已存在"; anything else stays a database error.
AppError map_label_conflict(const AppError& db_error, int sqlite_code, std::string_view name);
// Renames and recolours; a given prompt (trimmed, cut to 120) replaces the stored one.
Status modify_label(state::Project& project, int64_t id, std::string_view name, std::string_view color,
                    std::optional<std::string_view> prompt);
Status modify_label_locked(support::Db& db, int64_t id, std::string_view name, std::string_view color,
                           std::optional<std::string_view> prompt);
Status set_label_description(state::Project& project, int64_t id, std::string_view description);
// One id per name (trimmed before lookup); missing labels are made with the palette colour of their position.
Result<std::vector<int64_t>> ensure_labels(state::Project& project, const std::vector<std::string>& names);
// Class index i becomes ids[i]; predictions of a class without an id (or not finite) are dropped.
training::Detections remap_prediction_labels(training::ModelPrediction&& prediction, const std::vector<int64_t>& ids);

// The first `n` code points of `s`.
std::string take_chars(std::string_view s, size_t n);

}  // namespace tagloom::annotations
