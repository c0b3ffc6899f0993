#pragma once
// The delivery report's small text pieces: number figures, table rows and the inline line chart.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_strict.hpp"

namespace tagloom::deploy {

// The text shown for a number that is absent or not a number.
inline constexpr std::string_view kNoValue = "\xE2\x80\x94";

// A JSON number (null, absent or anything else gives kNoValue) with exactly `decimals` digits
// after the point, rounded from its exact binary value, so only true ties go to the even digit.
std::string format_decimal(const json* value, int decimals);
std::string format_decimal(double value, int decimals);
// A JSON number times 100 with one decimal and "%".
std::string format_percent(const json* value);

// "<tr><th>…</th>…</tr>"; the labels are fixed texts and go in as they are.
std::string header_row(std::initializer_list<std::string_view> labels);
// A label and an escaped value.
std::string label_value_row(std::string_view label, std::string_view value);

struct ChartSeries {
  std::string name;    // shown, escaped, in the legend
  std::string colour;  // "#rrggbb", written as it is
  std::vector<std::optional<double>> values;  // one per x position; none is a gap
};

// Up to three series as one SVG line chart (640 x 200) followed by its legend; the "没有数据"
// paragraph when no series has a finite value. `top_at_one` fixes the value axis' top at 1,
// otherwise the largest value sets it. `x_labels`, when given, name the x positions.
std::string line_chart_svg(const std::vector<ChartSeries>& series, bool top_at_one,
                           const std::vector<std::string>* x_labels = nullptr);

}  // namespace tagloom::deploy
