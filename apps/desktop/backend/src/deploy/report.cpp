/*
 * Builds the delivery report as one HTML string and writes it to disk. build_delivery_report
 * gathers the run's files, image counts and labels into ReportInputs; render_delivery_report then
 * wraps the result of body in the page head and style sheet. body appends the sections in reading
 * order to a single string, handing the larger ones to the put_* functions. Stored JSON is read
 * through small lookup functions that answer null or nullopt for a missing or wrongly typed value,
 * so a gap in a run's files shortens the page instead of failing it. put inserts text as it
 * stands, so names and other stored text must be escaped before they reach it.
 */
#include "deploy/report.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <system_error>

#include "deploy/report_text.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "support/base64.hpp"
#include "support/fs_util.hpp"
#include "support/html.hpp"
#include "training/model_names.hpp"
#include "training/runs.hpp"

namespace tagloom::deploy {

namespace {

using i18n::translate;

// Written as the style sheet's source would be: one group of rules a line.
constexpr std::string_view kReportStyle =
    "\n"
    "body{font:14px/1.7 -apple-system,\"Segoe UI\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif;color:#1f2329;"
    "max-width:960px;margin:32px auto;padding:0 24px}\n"
    "h1{font-size:24px;margin:0 0 4px}h2{font-size:18px;margin:28px 0 8px;padding-bottom:4px;"
    "border-bottom:2px solid #e5e8ec}h3{font-size:15px;margin:16px 0 6px}\n"
    ".dim{color:#7a828c;font-size:13px}.warn{color:#c2410c}.foot{margin-top:40px;color:#9aa1ab;font-size:12px}\n"
    "table{border-collapse:collapse;width:100%;margin:6px 0;font-size:13px}th,td{border:1px solid #e5e8ec;"
    "padding:5px 8px;text-align:left}th{background:#f6f7f9;font-weight:600}\n"
    ".kpis{display:grid;grid-template-columns:repeat(4,1fr);gap:10px;margin:16px 0 4px}.kpis div{background:#f6f8fb;"
    "border-radius:8px;padding:12px 14px}\n"
    ".kpis b{display:block;font-size:26px}.kpis span{color:#7a828c;font-size:12px}\n"
    ".two{display:grid;grid-template-columns:1fr 1fr;gap:16px}.chart{width:100%;height:auto}"
    ".chart .grid{stroke:#eceff3}.chart .tick{fill:#9aa1ab;font-size:11px}\n"
    ".legend{font-size:12px;color:#5c6470}.legend span{margin-right:12px}.legend i,.sw{display:inline-block;"
    "width:10px;height:10px;border-radius:2px;margin-right:4px;vertical-align:middle}\n"
    ".cm td{text-align:center;min-width:28px}.cm td.ok{background:#dcf5e7}.cm td.bad{background:#fde2e0}\n"
    ".imgs{display:grid;grid-template-columns:repeat(4,1fr);gap:8px}.imgs img{width:100%;border-radius:6px}\n"
    "@media print{body{margin:0}h2{break-after:avoid}table,.imgs,.chart{break-inside:avoid}}\n";

// Counts the entries of the error list that carry an image id, not the images that end up on the
// page.
constexpr size_t kMaxErrorSamples = 8;

// Appends `tmpl` with each "{}" taken by the next value, in order; a value is never searched.
void put(std::string& out, std::string_view tmpl, std::initializer_list<std::string_view> values) {
  // The views may point at temporaries made in the call's braces: these live until the call ends,
  // and nothing here keeps a view longer. For "<th>{}</th>" and "A", the marker is found at 4,
  // "<th>" and "A" are appended, and the search resumes at 6.
  auto v = values.begin();
  size_t from = 0;
  for (size_t at; (at = tmpl.find("{}", from)) != std::string_view::npos && v != values.end(); ++v) {
    out.append(tmpl.substr(from, at - from));
    out.append(*v);
    from = at + 2;
  }
  // Copies what follows the last marker filled. With too few values the remaining "{}" markers
  // stay in the output as text, and surplus values are dropped, so the two counts must match.
  out.append(tmpl.substr(from));
}

// A member of an object; none when `v` is not an object or lacks the key.
const json* member(const json* v, std::string_view key) {
  // A null `v` is accepted so that lookups can be nested: member(member(x, "a"), "b") gives null
  // when either step finds nothing, with no check in between.
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// Lets a caller look up and test in one `if`, and skip a section whose value is absent or has
// another type.
const json* array_or_null(const json* v) { return v && v->is_array() ? v : nullptr; }

// The view points into the JSON value's own string, so it is valid only while that document is
// alive and unchanged.
std::optional<std::string_view> string_of(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// Accepts integers as well as fractions; a string that holds digits is not a number here and gives
// none.
std::optional<double> number_of(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A JSON integer that fits a signed 64-bit value (the reader keeps larger ones unsigned).
std::optional<int64_t> integer_of(const json* v) {
  // True for signed and unsigned integers alike, but not for a number stored as floating point, so
  // 3.0 gives none.
  if (!v || !v->is_number_integer()) return std::nullopt;
  // Unsigned values need their own range check, because reading one above INT64_MAX straight into
  // int64_t would turn it into a different, negative number.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return v->get<int64_t>();
}

// Compact JSON, "null" for an absent value.
std::string json_text(const json* v) { return v ? dump_json(*v) : std::string("null"); }
// JSON text placed in the page: a string value would otherwise be mark-up.
std::string json_html(const json* v) { return escape_html(json_text(v)); }

// Formats Unix seconds in the machine's local time zone. A time that cannot be converted gives an
// empty string, so the page is still built.
std::string local_time_text(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "";
  // The dates a calendar library keeps: about a quarter of a million years either side.
  long year = static_cast<long>(tm.tm_year) + 1900;
  // Limits the year to seven characters with its sign at most, so the text fits the 64-byte buffer
  // with ample room.
  if (year < -262143 || year > 262142) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// Whole minutes without a unit, which the surrounding sentence supplies: 90 seconds gives "2", and
// 150 seconds also gives "2", because 2.5 goes to the even number.
std::string minutes_text(double seconds) { return format_decimal(seconds / 60, 0); }

// A training's length: seconds under a minute, whole minutes under an hour, then hours and
// minutes, so a short run never reads as 0 minutes. Halves go to the even number, as in figures.
std::string duration_text(double seconds) {
  // This must come before the casts below: converting NaN, infinity or a value beyond the int64_t
  // range to an integer is undefined behaviour.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e15) return std::string(kNoValue);
  // Rounding comes before the unit is chosen, so 59.6 seconds becomes 60 and is shown as 1 minute,
  // never as "60 秒".
  auto s = static_cast<int64_t>(std::nearbyint(seconds));
  if (s < 60) return i18n::tr("{n} 秒", {{"n", std::to_string(s)}});
  // Rounded from the original seconds, not from `s`, so there is no double rounding. 3570 seconds
  // is 59.5 minutes, which rounds to 60 and so reads as 1 hour 0 minutes.
  auto minutes = static_cast<int64_t>(std::nearbyint(seconds / 60));
  if (minutes < 60) return i18n::tr("{n} 分钟", {{"n", std::to_string(minutes)}});
  return i18n::tr("{h} 小时 {m} 分钟", {{"h", std::to_string(minutes / 60)}, {"m", std::to_string(minutes % 60)}});
}

// The epochs as planned, or, for a run that ended early, those it trained out of the plan and why.
std::string epochs_text(const ReportInputs& in) {
  const json* planned = member(&in.config, "epochs");
  auto plan = integer_of(planned);
  // Each value of metrics.jsonl is taken as one trained epoch.
  auto trained = static_cast<int64_t>(in.metrics.size());
  std::string_view key = in.status == "stopped"       ? "{done} / {total}（已停止）"
                         : in.status == "interrupted" ? "{done} / {total}（已中断）"
                         : in.status == "failed"      ? "{done} / {total}（失败）"
                         : in.status == "running"     ? "{done} / {total}（训练中）"
                                                      : "";
  // Falls back to the plain planned number when the plan is not an integer, when every planned
  // epoch was trained, or when the status is not one of the four above. With a plan of 100, 37
  // metrics and "stopped", the result is "37 / 100（已停止）"; with "done" it is "100".
  if (!plan || trained >= *plan || key.empty()) return json_text(planned);
  return i18n::tr(key, {{"done", std::to_string(trained)}, {"total", std::to_string(*plan)}});
}

// Any task other than the three tested here, an unknown one included, is named as object
// detection.
std::string task_name(std::string_view task) {
  if (task == "pose") return translate("关键点");
  if (task == "segment") return translate("实例分割");
  if (task == "classify") return translate("图像分类");
  return translate("目标检测");
}

// A label's colour as the swatch's background: only "#" and hexadecimal digits, so a colour set by a
// member or brought in with a project can never be a url() the browser would fetch.
std::string swatch_colour(std::string_view colour) {
  // The length range admits "#abc" up to "#aabbccdd". The size test stands first so that colour[0]
  // is not read from an empty string. A rejected colour becomes empty, and the swatch then has no
  // background of its own.
  bool ok = colour.size() >= 4 && colour.size() <= 9 && colour[0] == '#' &&
            std::all_of(colour.begin() + 1, colour.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return ok ? std::string(colour) : std::string();
}

// `value` points into the evaluation JSON and does not own it, so a Split must not outlive the
// ReportInputs it was taken from.
struct Split {
  const json* value = nullptr;
  std::string label;
};

// Picks the one split that the whole report quotes: the test set when there is one, otherwise the
// validation set. None makes body print a warning in place of the figures and leave out the
// evaluation sections.
std::optional<Split> reported_split(const json& eval) {
  const json* splits = member(&eval, "splits");
  if (!splits || !splits->is_object() || splits->empty()) return std::nullopt;
  if (auto* t = member(splits, "test")) return Split{t, translate("测试集")};
  if (auto* v = member(splits, "val")) return Split{v, translate("验证集")};
  return std::nullopt;
}

// Gives one entry per line even where the key is missing or not a number. Dropping those would
// shift later points to the left, and the chart places a point by its index.
std::vector<std::optional<double>> values_of(const json& lines, std::string_view key) {
  std::vector<std::optional<double>> out;
  out.reserve(lines.size());
  for (auto& line : lines) out.push_back(number_of(member(&line, key)));
  return out;
}

// Names of the two main figures, shared by the headline boxes and the curves so that both call a
// figure the same.
struct Headline {
  std::string first_label, second_label;
};

// Classification results are stored under the same keys as detection ones, so only the names
// change: "map50" is labelled as accuracy and "map" as macro-average F1.
Headline headline_labels(bool classify) {
  return classify ? Headline{translate("准确率"), translate("宏平均 F1")} : Headline{"mAP50", "mAP50-95"};
}

// Writes the heading of the evaluation part as well, so it has to run before the confusion matrix,
// whose own heading is a level lower. Without a "perClass" array the table has only its header
// row.
void put_per_class(std::string& out, const json* split, bool classify) {
  put(out, "<h2>{}</h2><h3>{}</h3><table>", {translate("评估"), translate("各类别")});
  // The "gt" and "ap50" keys serve both kinds of task: for classification their columns are headed
  // as image count and F1.
  out += header_row({translate("类别"), classify ? translate("图片数") : translate("真实目标"), translate("精确率"),
                     translate("召回率"), classify ? "F1" : "AP50"});
  if (auto* rows = array_or_null(member(split, "perClass")))
    for (auto& row : *rows)
      put(out, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
          {escape_html(string_of(member(&row, "name")).value_or("")), json_html(member(&row, "gt")),
           format_percent(member(&row, "precision")), format_percent(member(&row, "recall")),
           format_decimal(member(&row, "ap50"), 3)});
  out += "</table>";
}

// Draws the matrix with true classes as rows and predicted ones as columns. Row and column sizes
// come from the matrix itself, not from the label list.
void put_confusion(std::string& out, const json& eval, const json& confusion, bool classify) {
  std::vector<std::string> labels;
  if (auto* classes = array_or_null(member(&eval, "classes")))
    for (auto& c : *classes)
      if (c.is_string()) labels.push_back(escape_html(c.get_ref<const std::string&>()));
  // Detection-type tasks have one more row and column, for objects that were missed or found where
  // there are none. Two classes thus give three labels, the last being the background;
  // classification has no such case.
  if (!classify) labels.push_back(escape_html(translate("背景")));
  put(out, "<h3>{} <span class=\"dim\">{}</span></h3><table class=\"cm\"><tr><th></th>",
      {translate("混淆矩阵"), translate("（行：真实，列：预测）")});
  for (auto& l : labels) put(out, "<th>{}</th>", {l});
  out += "</tr>";
  for (size_t i = 0; i < confusion.size(); ++i) {
    // A row beyond the known labels gets an empty heading, which keeps the index within `labels`.
    put(out, "<tr><th>{}</th>", {i < labels.size() ? std::string_view(labels[i]) : std::string_view()});
    const json& row = confusion[i];
    if (row.is_array())
      for (size_t j = 0; j < row.size(); ++j) {
        auto v = integer_of(&row[j]);
        // Zeros and values that are not integers are left blank, so the eye goes to the cells that
        // count. Those on the diagonal are correct predictions and get the "ok" class, others
        // "bad".
        if (v && *v != 0)
          put(out, "<td class=\"{}\">{}</td>", {i == j ? "ok" : "bad", std::to_string(*v)});
        else
          out += "<td class=\"\"></td>";
      }
    out += "</tr>";
  }
  out += "</table>";
}

// Shows the recommended overall threshold, the curve behind it and, where available, a threshold
// for each class. `curve` has been checked to be an array by the caller.
void put_thresholds(std::string& out, const json* thresholds, const json& curve) {
  const json* best = member(thresholds, "best");
  // The translated sentence carries its own <b> mark-up and is inserted without escaping; that
  // works because the values filled in are formatted figures, not stored text.
  std::string text = i18n::fill(
      translate("部署时建议阈值 <b>{conf}</b>：精确率 {p}、召回率 {r}（精确率和召回率兼顾，F1 最高）。误报多就调高，漏报多就调低。"),
      {{"conf", format_decimal(member(best, "conf"), 2)},
       {"p", format_percent(member(best, "precision"))},
       {"r", format_percent(member(best, "recall"))}});
  put(out, "<h2>{}</h2><p>{}</p>", {translate("推荐置信度阈值"), text});
  std::vector<std::string> x_labels;
  x_labels.reserve(curve.size());
  // The chart's horizontal axis shows confidence values instead of point numbers, so there must be
  // one label for each curve point, in the same order.
  for (auto& point : curve) x_labels.push_back(format_decimal(member(&point, "conf"), 2));
  out += line_chart_svg({{translate("精确率"), "#3d8bfd", values_of(curve, "precision")},
                         {translate("召回率"), "#e7a33e", values_of(curve, "recall")},
                         {"F1", "#2fb67c", values_of(curve, "f1")}},
                        true, &x_labels);
  std::string rows;
  if (auto* per_class = array_or_null(member(thresholds, "perClass")))
    for (auto& row : *per_class) {
      const json* conf = member(&row, "conf");
      // A class without a recommended threshold is left out of the table rather than shown with an
      // empty figure.
      if (!conf || conf->is_null()) continue;
      put(rows, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
          {escape_html(string_of(member(&row, "name")).value_or("")), format_decimal(conf, 2),
           format_percent(member(&row, "precision")), format_percent(member(&row, "recall"))});
    }
  // The rows are collected first so that the heading and table are written only when at least one
  // class has a threshold.
  if (rows.empty()) return;
  put(out, "<h3>{}</h3><table>", {translate("各类别推荐阈值")});
  out += header_row({translate("类别"), translate("阈值"), translate("精确率"), translate("召回率")});
  out += rows;
  out += "</table>";
}

// Embeds the thumbnails as base64 data in the page, so the report remains a single file that needs
// no image folder next to it.
void put_error_samples(std::string& out, const json* split, const ThumbnailSource& thumbnail) {
  std::string images;
  size_t kept = 0;
  if (auto* errors = array_or_null(member(split, "errors")))
    for (auto& e : *errors) {
      auto id = integer_of(member(&e, "imageId"));
      // An entry without a usable id does not count towards the limit, unlike one whose thumbnail
      // cannot be had. If two of the first eight ids have no thumbnail, six images are shown.
      if (!id) continue;
      // A dropped image still uses up its place: the page shows the first eight the list names.
      auto bytes = thumbnail ? thumbnail(*id) : std::nullopt;
      if (bytes) {
        images += "<img src=\"data:image/jpeg;base64,";
        base64_encode_append(images, *bytes);
        images += "\"/>";
      }
      if (++kept == kMaxErrorSamples) break;
    }
  // Without a single image the section is dropped, heading included.
  if (images.empty()) return;
  put(out, "<h3>{}</h3><p class=\"dim\">{}</p><div class=\"imgs\">{}</div>",
      {translate("错例样图"), translate("模型判断有误（漏检、误报或类别错）的部分图片，可作为后续补充数据的方向。"), images});
}

// Adds the false-alarm test from the text of fptest.json. Text that does not parse leaves the
// section out and the rest of the report unaffected.
void put_fp_test(std::string& out, const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return;
  const json& fp = *parsed;
  auto seconds = number_of(member(&fp, "seconds"));
  std::string sentence = i18n::fill(
      translate("用一段不应报警的视频（{source}）测试 {min} 分钟，阈值 {conf}：共报警 <b>{alarms}</b> 次，折合每小时 <b>{hour}</b> 次。"),
      {{"source", escape_html(string_of(member(&fp, "source")).value_or(""))},
       {"min", seconds ? minutes_text(*seconds) : std::string("0")},
       {"conf", format_decimal(member(&fp, "conf"), 2)},
       {"alarms", json_html(member(&fp, "alarms"))},
       {"hour", json_html(member(&fp, "perHour"))}});
  std::string classes;
  const json* per_class = member(&fp, "perClass");
  if (per_class && per_class->is_object() && !per_class->empty()) {
    std::vector<std::pair<std::string_view, const json*>> entries;
    for (auto it = per_class->begin(); it != per_class->end(); ++it) entries.emplace_back(it.key(), &it.value());
    // Sorts by the bytes of the class name, which makes the order independent of how the JSON
    // object iterates. The views stay valid because they refer to keys inside `parsed`.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::string list;
    const std::string sep = translate("、");
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) list += sep;
      list += entries[i].first;
      list += ' ';
      list += json_text(entries[i].second);
    }
    // Escaped once, as a finished list: class names are stored text and are still raw at this
    // point.
    classes = i18n::fill(translate("按类别：{list}。"), {{"list", escape_html(list)}});
  }
  put(out, "<h2>{}</h2><p>{}{}</p>", {translate("误报测试"), sentence, classes});
}

// Returns plain, unescaped text. body uses it twice, escaping it for the subtitle and passing it
// raw to label_value_row, which escapes it itself; escaping here would show entities such as
// "&amp;amp;" to the reader.
std::string model_name(const ReportInputs& in) {
  if (in.external) {
    auto display = string_of(member(&in.config, "displayName"));
    std::string name = display ? std::string(*display) : translate("外部模型");
    return i18n::fill(translate("{name}（外部导入）"), {{"name", name}});
  }
  return training::model_display_name(string_of(member(&in.config, "model")).value_or(""));
}

// Produces everything between the body tags. Sections depend on what the run has: evaluation parts
// need a split, curves need metrics, and the false-alarm part needs fptest.json.
std::string body(const ReportInputs& in, const ThumbnailSource& thumbnail, std::time_t now) {
  const bool classify = in.task == "classify";
  const std::string model = model_name(in);
  const std::string project = escape_html(in.project_name);
  const auto split = reported_split(in.eval);
  const Headline labels = headline_labels(classify);
  const json* config = &in.config;

  std::string out;
  out.reserve(16 * 1024);
  // Heading.
  put(out, "<h1>{}</h1><p class=\"dim\">{}</p>",
      {i18n::fill(translate("{name} · 模型交付报告"), {{"name", project}}),
       i18n::fill(translate("任务：{task} · 模型：{model} · 训练记录 {run} · 生成于 {time}"),
                  {{"task", task_name(in.task)},
                   {"model", escape_html(model)},
                   {"run", escape_html(in.run_name)},
                   {"time", local_time_text(now)}})});
  // Headline figures, or the warning that there are none.
  if (split) {
    // For classification "map50" is an accuracy and is shown as a percentage, while detection
    // shows mAP50 as a decimal with three places.
    const json* s = split->value;
    put(out,
        "<div class=\"kpis\"><div><b>{}</b><span>{}</span></div><div><b>{}</b><span>{}</span></div><div><b>{}</b>"
        "<span>{}</span></div><div><b>{}</b><span>{}</span></div></div><p class=\"dim\">{}</p>",
        {classify ? format_percent(member(s, "map50")) : format_decimal(member(s, "map50"), 3), labels.first_label,
         format_decimal(member(s, "map"), 3), labels.second_label, format_percent(member(s, "precision")),
         translate("精确率"), format_percent(member(s, "recall")), translate("召回率"),
         i18n::fill(translate("以上为{which}（{n} 张图）上的结果。"),
                    {{"which", split->label}, {"n", json_html(member(s, "images"))}})});
  } else {
    put(out, "<p class=\"warn\">{}</p>",
        {translate("这次训练还没有评估结果，请在评估页点「用当前数据评估」后再导出报告。")});
  }
  // Data.
  const json* counts = member(config, "images");
  // Runs trained on a named dataset version quote that version; the rest are described as using
  // the data current at training time. The name is still raw here and is escaped when the row is
  // written.
  auto version = string_of(member(config, "versionName"));
  std::string source = version ? i18n::fill(translate("数据集版本「{v}」"), {{"v", *version}}) : translate("训练时的当前数据");
  put(out, "<h2>{}</h2><table>", {translate("数据")});
  out += header_row({translate("项目图片"), translate("已标注"), translate("已审核"), translate("跳过"),
                     translate("训练 / 验证 / 测试"), translate("数据来源")});
  // The labelled column adds reviewed images to the labelled ones, because the two counts are
  // separate: 30 labeled and 20 reviewed appear as 50 and 20.
  put(out, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{} / {} / {}</td><td>{}</td></tr></table>",
      {std::to_string(in.stats.total), std::to_string(in.stats.labeled + in.stats.reviewed),
       std::to_string(in.stats.reviewed), std::to_string(in.stats.skipped), json_html(member(counts, "train")),
       json_html(member(counts, "val")), json_html(member(counts, "test")), escape_html(source)});
  // Annotations per label.
  put(out, "<h3>{}</h3><table>", {translate("各类别标注数量")});
  out += header_row({translate("类别"), translate("标注数")});
  for (auto& l : in.labels)
    put(out, "<tr><td><i class=\"sw\" style=\"background:{}\"></i>{}</td><td>{}</td></tr>",
        {escape_html(swatch_colour(l.color)), escape_html(l.name), std::to_string(l.count)});
  out += "</table>";
  // Training.
  put(out, "<h2>{}</h2><table>", {translate("训练")});
  out += label_value_row(translate("模型"), model);
  // An imported model was not trained here, so the rows on epochs, batch size, starting point and
  // duration are skipped for it.
  if (!in.external) {
    out += label_value_row(translate("训练轮数"), epochs_text(in));
    out += label_value_row(translate("输入尺寸"), json_text(member(config, "imgSize")) + " px");
    out += label_value_row(translate("批大小 / 学习率"),
                           json_text(member(config, "batch")) + " / " + json_text(member(config, "lr")));
    auto base = string_of(member(config, "baseRunName"));
    out += label_value_row(translate("起点"), base ? i18n::fill(translate("接着「{n}」继续训练"), {{"n", *base}})
                                                  : translate("预训练权重"));
    if (auto best = integer_of(member(&in.eval, "bestEpoch")))
      out += label_value_row(translate("最好的一轮"), i18n::fill(translate("第 {b} 轮"), {{"b", std::to_string(*best)}}));
    // back() must not be called on an empty array, hence the test. The "time" of the last metrics
    // line is taken as the length of the whole training.
    if (!in.metrics.empty())
      if (auto time = number_of(member(&in.metrics.back(), "time")))
        out += label_value_row(translate("训练用时"), duration_text(*time));
  }
  out += label_value_row(translate("训练时间"), local_time_text(in.created_at));
  out += "</table>";
  // Training curves.
  if (!in.metrics.empty()) {
    put(out, "<div class=\"two\"><div><h3>{}</h3>", {translate("验证集指标")});
    out += line_chart_svg({{labels.first_label, "#2fb67c", values_of(in.metrics, "map50")},
                           {labels.second_label, "#9b7bf2", values_of(in.metrics, "map")}},
                          true);
    put(out, "</div><div><h3>{}</h3>", {translate("训练损失")});
    out += line_chart_svg({{"loss", "#3d8bfd", values_of(in.metrics, "loss")}}, false);
    out += "</div></div>";
  }
  // Evaluation.
  if (split) {
    const json* s = split->value;
    put_per_class(out, s, classify);
    // Each part of the evaluation is optional on its own: a result without a confusion matrix or
    // threshold curve still gets its class table and error images.
    if (auto* confusion = array_or_null(member(s, "confusion"))) put_confusion(out, in.eval, *confusion, classify);
    const json* thresholds = member(s, "thresholds");
    if (auto* curve = array_or_null(member(thresholds, "curve"))) put_thresholds(out, thresholds, *curve);
    put_error_samples(out, s, thumbnail);
  }
  if (in.fptest) put_fp_test(out, *in.fptest);
  put(out, "<p class=\"foot\">{}</p>", {translate("本报告由 Tagloom 生成。")});
  return out;
}

}  // namespace

// Does no file access of its own; the only outside calls for data go through `thumbnail`. The page
// text and the lang attribute follow the current interface language.
std::string render_delivery_report(const ReportInputs& in, const ThumbnailSource& thumbnail, std::time_t now) {
  std::string lang = i18n::current_language();
  if (lang == "zh") lang = "zh-CN";
  std::string page;
  // The style sheet and body go in as values and are not searched for "{}", so braces in the CSS
  // or in a name cannot upset the template.
  put(page, "<!doctype html><html lang=\"{}\"><head><meta charset=\"utf-8\"><title>{}</title><style>{}</style></head>"
            "<body>{}</body></html>",
      {escape_html(lang), i18n::fill(translate("{name} 模型交付报告"), {{"name", escape_html(in.project_name)}}),
       kReportStyle, body(in, thumbnail, now)});
  return page;
}

// A failure to read the run, the counts or the labels ends the call before anything is written.
// Problems with fptest.json or a thumbnail only leave out that part.
Status build_delivery_report(state::Project& project, int64_t run_id, const std::filesystem::path& path,
                             std::time_t now) {
  auto detail = TRY(training::read_run_files(project, run_id, /*with_log=*/false));
  ReportInputs in;
  in.project_name = project.name;
  in.task = project.task;
  in.run_name = detail.run.name;
  in.status = detail.run.status;
  in.external = detail.run.external();
  in.config = std::move(detail.run.config);
  in.created_at = detail.run.created_at;
  in.metrics = std::move(detail.metrics);
  in.eval = std::move(detail.eval);
  in.stats = TRY(images::count_images_by_status(project));
  in.labels = TRY(annotations::read_labels(project));
  // Both a missing file and one that cannot be read leave `fptest` empty, which omits the section.
  if (auto file = detail.run.file("fptest.json"))
    if (auto text = read_file(*file)) in.fptest = std::move(*text);
  // Captures the project by reference, which is sound because the function is used only by the
  // render call below. Each step that fails, from path lookup to reading the bytes, gives none,
  // and the image is skipped.
  ThumbnailSource thumbnail = [&project](int64_t id) -> std::optional<std::string> {
    auto stored = images::lookup_image_path(project, id);
    if (!stored) return std::nullopt;
    auto thumb = images::ensure_thumbnail(project, stored->first, stored->second);
    if (!thumb) return std::nullopt;
    auto bytes = read_file(*thumb);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  std::string page = render_delivery_report(in, thumbnail, now);

  // A bare file name has an empty parent and needs no folder. Folders that already exist are not
  // an error.
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(AppError::io_code(ec));
  }
  if (auto w = write_file_atomic(path, page); !w)
    return fail(AppError::message(i18n::tr("写报告失败：{e}", {{"e", w.error().cause}})));
  return {};
}

// Stamps the report with the current time; the other overload takes the time from its caller,
// which makes the output repeatable.
Status build_delivery_report(state::Project& project, int64_t run_id, const std::filesystem::path& path) {
  return build_delivery_report(project, run_id, path, std::time(nullptr));
}

}  // namespace tagloom::deploy
