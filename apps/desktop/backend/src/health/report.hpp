#pragma once
// The result of one health check, with the one JSON form used for health.json and for replies.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::health {

struct Issue {
  std::string kind;
  int64_t image_id = 0;
  std::optional<int64_t> label_id;
  std::optional<int64_t> pred_label_id;
  std::optional<std::array<double, 4>> bbox;  // x, y, w, h in image pixels
  std::optional<double> score;
  std::optional<double> iou;
  // The model's own name for its class, which the project may not have yet.
  std::optional<std::string> pred_label;
  // Rendered in the language of the reader from the values above; a stored one is not trusted.
  std::string detail;
  std::string key;  // empty until the report is read back
};

struct ClassStat {
  int64_t label_id = 0;
  std::string name;
  std::string color;
  int64_t boxes = 0;
  int64_t images = 0;
};

// One advice sentence as its source text and values, so it can be shown in any language.
struct Advice {
  std::string text;
  std::vector<std::pair<std::string, std::string>> values;
};

struct HealthReport {
  int64_t created_at = 0;
  uint64_t images_checked = 0;
  uint64_t boxes_checked = 0;
  std::optional<int64_t> run_id;
  std::optional<std::string> run_name;
  std::vector<Issue> issues;
  std::vector<ClassStat> classes;
  std::vector<std::pair<std::string, int64_t>> sizes;
  std::vector<std::vector<int64_t>> dup_groups;
  std::vector<Advice> advice;
  // `advice` rendered; a report stored before `advice` existed keeps only these.
  std::vector<std::string> suggestions;
  std::map<int64_t, std::pair<uint32_t, uint32_t>> dims;
};

json health_report_to_json(const HealthReport& r);
// Compact text: no whitespace between tokens and none after the closing brace.
std::string health_report_text(const HealthReport& r);
// Members in any order, unknown members skipped; a member twice, a missing required member or a
// value of the wrong type or range fails with a text naming the member.
Result<HealthReport> health_report_from_json(const sorted_json& v);
// Strict parse (no byte-order mark, nothing but whitespace around the value) and read.
Result<HealthReport> parse_health_report(std::string_view text);

// kind:imageId: and, with a box, its four values rounded half to even ("-0" kept).
std::string issue_key(const Issue& issue);

}  // namespace tagloom::health
