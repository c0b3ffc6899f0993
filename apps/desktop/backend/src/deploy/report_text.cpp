/*
 * Turns figures into report text and builds table rows and line charts as HTML and SVG strings.
 * The formatting functions share append_fixed, so that a figure is rounded alike in tables and
 * charts. Missing values become kNoValue in tables and are skipped in charts.
 */
#include "deploy/report_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "i18n/translate.hpp"
#include "support/html.hpp"

namespace tagloom::deploy {

namespace {
// to_chars with a precision rounds as printf does, from the exact binary value; a double's fixed
// form is at most 309 digits before the point.
void append_fixed(std::string& out, double v, int decimals) {
  char buf[400];
  if (std::isfinite(v)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) {
      out.append(buf, r.ptr);
      return;
    }
  }
  // Reached for NaN and infinity, which are written as words such as "nan" or "inf".
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::optional<double> json_number(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The plot area inside the 640 by 200 view box: it runs from x 44 to 628 and from y 10 to 176. The
// grid lines repeat 44 and 628 as text, so change them together.
constexpr double kLeft = 44, kPlotWidth = 584, kTop = 10, kPlotHeight = 166;
}  // namespace

std::string format_decimal(double value, int decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}

std::string format_decimal(const json* value, int decimals) {
  auto n = json_number(value);
  return n ? format_decimal(*n, decimals) : std::string(kNoValue);
}

// Expects a fraction, not a percentage: 0.8734 gives "87.3%".
std::string format_percent(const json* value) {
  auto n = json_number(value);
  if (!n) return std::string(kNoValue);
  std::string out = format_decimal(*n * 100, 1);
  out += '%';
  return out;
}

// Labels are inserted as mark-up; the caller escapes any that hold stored text.
std::string header_row(std::initializer_list<std::string_view> labels) {
  std::string out = "<tr>";
  for (auto l : labels) {
    out += "<th>";
    out += l;
    out += "</th>";
  }
  out += "</tr>";
  return out;
}

// Escapes the value but not the label, so pass the value raw.
std::string label_value_row(std::string_view label, std::string_view value) {
  std::string out = "<tr><th>";
  out += label;
  out += "</th><td>";
  escape_html_append(out, value);
  out += "</td></tr>";
  return out;
}

std::string line_chart_svg(const std::vector<ChartSeries>& series, bool top_at_one,
                           const std::vector<std::string>* x_labels) {
  // Starting at 1 keeps the division by `count` and the index n - 1 valid for empty series.
  size_t n = 1;
  bool any = false;
  double smallest = 0, largest = 0;
  for (auto& s : series) {
    n = std::max(n, s.values.size());
    for (auto& v : s.values) {
      if (!v || !std::isfinite(*v)) continue;
      smallest = any ? std::min(smallest, *v) : *v;
      largest = any ? std::max(largest, *v) : *v;
      any = true;
    }
  }
  if (!any) return "<p class=\"dim\">" + i18n::translate("没有数据") + "</p>";
  // Zero is always within the scale, so heights can be compared with it.
  double lo = std::min(0.0, smallest);
  double hi = top_at_one ? 1.0 : largest;
  // All-zero data would otherwise make the range 0 and divide by it.
  if (hi - lo < 1e-9) hi = lo + 1;
  const double range = hi - lo;
  const double count = static_cast<double>(n);
  // The last point lies on the right edge: four points fall at 190, 336, 482 and 628.
  auto x = [&](size_t i) { return kLeft + kPlotWidth * (static_cast<double>(i) + 1) / count; };
  auto y = [&](double v) { return kTop + kPlotHeight * (1 - (v - lo) / range); };

  std::string out = "<svg viewBox=\"0 0 640 200\" class=\"chart\">";
  for (int k = 0; k <= 4; ++k) {
    double v = lo + k * range * 0.25;
    double yv = y(v);
    out += "<line x1=\"44\" x2=\"628\" y1=\"";
    append_fixed(out, yv, 1);
    out += "\" y2=\"";
    append_fixed(out, yv, 1);
    out += "\" class=\"grid\"/><text x=\"38\" y=\"";
    append_fixed(out, yv + 4, 1);
    out += "\" class=\"tick\" text-anchor=\"end\">";
    append_fixed(out, v, 2);
    out += "</text>";
  }
  const size_t positions[] = {0, n / 4, n / 2, 3 * n / 4, n - 1};
  for (size_t k = 0; k < std::size(positions); ++k) {
    size_t i = positions[k];
    // Short series repeat positions, always next to each other: n = 2 gives 0, 0, 1, 1, 1 and so
    // two labels.
    if (k > 0 && i == positions[k - 1]) continue;
    out += "<text x=\"";
    append_fixed(out, x(i), 1);
    out += "\" y=\"194\" class=\"tick\" text-anchor=\"middle\">";
    if (x_labels && i < x_labels->size())
      escape_html_append(out, (*x_labels)[i]);
    else
      out += std::to_string(i + 1);
    out += "</text>";
  }
  for (auto& s : series) {
    out += "<polyline points=\"";
    bool first = true;
    for (size_t i = 0; i < s.values.size(); ++i) {
      auto& v = s.values[i];
      // The line joins the neighbours of a missing point directly, while later points keep their
      // own x.
      if (!v || !std::isfinite(*v)) continue;
      if (!first) out += ' ';
      first = false;
      append_fixed(out, x(i), 1);
      out += ',';
      append_fixed(out, y(*v), 1);
    }
    out += "\" fill=\"none\" stroke=\"";
    out += s.colour;
    out += "\" stroke-width=\"2\"/>";
  }
  out += "</svg><div class=\"legend\">";
  for (auto& s : series) {
    out += "<span><i style=\"background:";
    out += s.colour;
    out += "\"></i>";
    escape_html_append(out, s.name);
    out += "</span>";
  }
  out += "</div>";
  return out;
}

}  // namespace tagloom::deploy
