/*
 * Checks the delivery report from its small text helpers up to the file on disk. Most rendering
 * tests start from the complete set in detection_inputs, change a part of it, and pass it through
 * render, which fixes the time, the time zone and the thumbnails so that output can be compared as
 * exact text. The later tests use ProjectEnv instead: a run is inserted into a real project,
 * eval.json or fptest.json is put in its folder, and build_delivery_report writes the page.
 * Interface language and the file-size limit are process-wide, so a test that changes them puts
 * them back; the other tests expect Chinese text.
 */
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <map>
#include <set>

#include "deploy/report.hpp"
#include "deploy/report_text.hpp"
#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "html_walk.hpp"
#include "i18n/translate.hpp"
#include "images/project_dir.hpp"
#include "support/base64.hpp"
#include "support/fs_util.hpp"
#include "support/html.hpp"

namespace report_test {

using namespace tagloom;
using deploy::ChartSeries;
using deploy::ReportInputs;
namespace fs = std::filesystem;

namespace {

const fs::path kGoldenDir = fs::path(TAGLOOM_FIXTURES) / "report";
const fs::path kPictures = fs::path(TAGLOOM_FIXTURES) / "dataset_export";
constexpr std::time_t kNow = 1766050000;  // 2025-12-18 09:26 UTC

// The language is shared by the whole process. Resetting it in a destructor also covers a failed
// ASSERT, which returns from the test early.
struct LangGuard {
  ~LangGuard() { i18n::set_language("zh"); }
};

// Local times in the page are read in UTC here.
struct UtcClock {
  // Initialised before the constructor body runs, so the tzset call there already finds TZ set to
  // UTC.
  testkit::EnvVar tz{"TZ", std::string("UTC")};
  UtcClock() { ::tzset(); }
  ~UtcClock() { ::tzset(); }
};

json parse(const std::string& text) { return json::parse(text); }

// A thumbnail per id: bytes that begin as a JPEG and name the id, so the page shows which ones it took.
std::string fake_jpeg(int64_t id) { return std::string("\xFF\xD8\xFF\xE0", 4) + "thumb " + std::to_string(id); }

// Ids in missing give no thumbnail, as for a deleted image. The set is captured by value because
// the returned function outlives this call.
deploy::ThumbnailSource thumbnails(std::set<int64_t> missing = {}) {
  return [missing](int64_t id) -> std::optional<std::string> {
    if (missing.count(id)) return std::nullopt;
    return fake_jpeg(id);
  };
}

// One evaluated split. The confusion matrix is 3 by 3 for two classes because detection adds a
// background row and column. The null conf of person is deliberate: such a class is left out of
// the table of recommended thresholds. std::to_string writes six decimals, so 0.69 goes in as
// 0.690000 and the page shows 0.690.
json detection_split(double map50) {
  return parse(R"({"images": 40, "map50": )" + std::to_string(map50) + R"(, "map": 0.41234, "precision": 0.8534,
    "recall": 0.7, "perClass": [
      {"index": 0, "name": "helmet", "gt": 30, "precision": 0.9, "recall": 0.75, "ap50": 0.8125},
      {"index": 1, "name": "person", "gt": 12, "precision": 0.5, "recall": 1, "ap50": 0.6}],
    "confusion": [[20, 1, 3], [0, 9, 2], [4, 1, 0]],
    "thresholds": {"best": {"conf": 0.35, "precision": 0.82, "recall": 0.77},
      "curve": [{"conf": 0.1, "precision": 0.5, "recall": 0.9, "f1": 0.64},
                {"conf": 0.35, "precision": 0.82, "recall": 0.77, "f1": 0.79},
                {"conf": 0.6, "precision": 0.95, "recall": 0.4, "f1": 0.56}],
      "perClass": [{"name": "helmet", "conf": 0.4, "precision": 0.9, "recall": 0.7},
                   {"name": "person", "conf": null, "precision": 0.1, "recall": 0.1}]},
    "errors": [{"imageId": 3}, {"imageId": 5}]})");
}

// The base that the cases modify. The val and test splits differ just in mAP50 (0.69 and 0.91234),
// so the figure in the page tells which split was used. The last metrics line ends at 1470
// seconds, or 24.5 minutes, a tie that the page shows as 24 because the even number wins.
ReportInputs detection_inputs() {
  ReportInputs in;
  in.project_name = "helmet site";
  in.task = "detect";
  in.run_name = "20251201_101500";
  in.config = parse(R"({"model": "yolox_s", "epochs": 50, "imgSize": 640, "batch": 16, "lr": 0.01,
    "images": {"train": 160, "val": 40, "test": 20}, "classes": ["helmet", "person"]})");
  in.created_at = 1764584100;  // 2025-12-01 10:15 UTC
  in.metrics = parse(R"([{"epoch": 1, "map50": 0.2, "map": 0.1, "loss": 3.5, "time": 60},
    {"epoch": 2, "map50": 0.5, "map": 0.3, "loss": 2.0, "time": 120},
    {"epoch": 3, "map50": 0.7, "map": 0.4, "loss": 1.25, "time": 1470}])");
  in.eval = json{{"splits", {{"val", detection_split(0.69)}, {"test", detection_split(0.91234)}}},
                 {"classes", {"helmet", "person"}},
                 {"bestEpoch", 3}};
  in.stats = {220, 10, 150, 50, 10};
  in.labels = {{1, "helmet", "#ff8800", 180, "", ""}, {2, "person", "#3d8bfd", 0, "", ""}};
  // The false-positive result is raw JSON text, not a parsed value, so a case can also pass text
  // that does not parse.
  in.fptest = R"({"source": "/videos/night.mp4", "seconds": 1800, "conf": 0.5, "alarms": 3, "perHour": 6.0,
    "perClass": {"person": 2, "car": 1}, "at": 1766000000})";
  return in;
}

// The clock guard lives for the duration of the rendering, and kNow replaces the current time, so
// two renderings of the same inputs give the same text.
std::string render(const ReportInputs& in, const deploy::ThumbnailSource& t = thumbnails()) {
  UtcClock utc;
  return deploy::render_delivery_report(in, t, kNow);
}

// The grid of a value axis from 0 to 1.
const std::string kGrid01 =
    R"(<svg viewBox="0 0 640 200" class="chart"><line x1="44" x2="628" y1="176.0" y2="176.0" class="grid"/>)"
    R"(<text x="38" y="180.0" class="tick" text-anchor="end">0.00</text>)"
    R"(<line x1="44" x2="628" y1="134.5" y2="134.5" class="grid"/><text x="38" y="138.5" class="tick" text-anchor="end">0.25</text>)"
    R"(<line x1="44" x2="628" y1="93.0" y2="93.0" class="grid"/><text x="38" y="97.0" class="tick" text-anchor="end">0.50</text>)"
    R"(<line x1="44" x2="628" y1="51.5" y2="51.5" class="grid"/><text x="38" y="55.5" class="tick" text-anchor="end">0.75</text>)"
    R"(<line x1="44" x2="628" y1="10.0" y2="10.0" class="grid"/><text x="38" y="14.0" class="tick" text-anchor="end">1.00</text>)";

// Labels sit at a fixed height below the plot. The plot runs from x = 44 to 628, and position i of
// n, counted from 1, lies at 44 + 584 * i / n: with three positions that is 238.7, 433.3 and
// 628.0, and a single position lands on the right edge.
std::string x_label(const std::string& x, const std::string& text) {
  return R"(<text x=")" + x + R"(" y="194" class="tick" text-anchor="middle">)" + text + "</text>";
}
// Points are given as finished text with one decimal. On an axis from 0 to 1 a value v lies at y =
// 176 - 166 * v, so 0.5 gives 93.0 and 0.9 gives 26.6.
std::string line(const std::string& points, const std::string& colour) {
  return R"(<polyline points=")" + points + R"(" fill="none" stroke=")" + colour + R"(" stroke-width="2"/>)";
}
// Begins with the closing svg tag because the legend follows the last line of the chart. Names are
// inserted as they are, so a case has to pass the escaped form, such as a&lt;b.
std::string legend(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string out = R"(</svg><div class="legend">)";
  for (auto& [colour, name] : entries) out += R"(<span><i style="background:)" + colour + R"("></i>)" + name + "</span>";
  return out + "</div>";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

TEST(ReportText, EscapesMarkupOnce) {
  struct Case {
    std::string in, out;
  };
  // The apostrophe stays as it is, since the templates quote attributes with double quotes. Text
  // that is already escaped gets escaped again (&amp; becomes &amp;amp;), so a caller must pass
  // each text through exactly once.
  for (auto& c : std::vector<Case>{{R"(a<b>&"c'd)", "a&lt;b&gt;&amp;&quot;c'd"},
                                   {"&amp;", "&amp;amp;"},
                                   {"", ""},
                                   {"安全帽 plain", "安全帽 plain"},
                                   {"<<>>", "&lt;&lt;&gt;&gt;"}})
    EXPECT_EQ(escape_html(c.in), c.out) << c.in;
}

TEST(ReportText, FormatsNumbersFromTheirExactValue) {
  struct Case {
    std::optional<json> value;
    int decimals;
    std::string decimal, percent;
  };
  // The UTF-8 bytes of the em dash, shown in place of a value that is absent or not a number.
  const std::string dash = "\xE2\x80\x94";
  // Rounding works on the exact binary value. 0.125 is an exact tie and goes to 0.12, and -0.25
  // with one decimal goes to -0.2, while 2.675 is stored slightly below the half and gives 2.67.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it shows that
  // unsigned values survive. Strings are not converted: "0.5" gives the dash.
  std::vector<Case> cases = {
      {json(0.5), 2, "0.50", "50.0%"},
      {json(3), 3, "3.000", "300.0%"},
      {json(0.125), 2, "0.12", "12.5%"},   // an exact tie goes to the even digit
      {json(2.675), 2, "2.67", "267.5%"},  // just below the half in binary
      {json(0.8534), 3, "0.853", "85.3%"},
      {json(1), 2, "1.00", "100.0%"},
      {json(-0.25), 1, "-0.2", "-25.0%"},
      {json(9223372036854775808ull), 0, "9223372036854775808", "922337203685477580800.0%"},
      {json("0.5"), 2, dash, dash},
      {json(nullptr), 2, dash, dash},
      {json::array(), 2, dash, dash},
      {std::nullopt, 2, dash, dash},
  };
  for (auto& c : cases) {
    // Absent is passed as a null pointer and differs from a JSON null, which is a real value; both
    // must print the dash.
    const json* v = c.value ? &*c.value : nullptr;
    EXPECT_EQ(deploy::format_decimal(v, c.decimals), c.decimal) << (v ? v->dump() : "absent");
    EXPECT_EQ(deploy::format_percent(v), c.percent) << (v ? v->dump() : "absent");
  }
}

TEST(ReportText, RowsEscapeOnlyTheValue) {
  EXPECT_EQ(deploy::header_row({"类别", "AP50"}), "<tr><th>类别</th><th>AP50</th></tr>");
  // The label goes through with its markup intact and the value is escaped. User text therefore
  // belongs in the value, or must be escaped before it is used as a label.
  EXPECT_EQ(deploy::label_value_row("<b>x</b>", "a<b>&\"c'"), "<tr><th><b>x</b></th><td>a&lt;b&gt;&amp;&quot;c'</td></tr>");
}

TEST(ReportText, LineChartsAsExactText) {
  using V = std::vector<std::optional<double>>;
  // The top of this axis is the largest value, 10, so the five grid lines fall at steps of 2.5
  // while their y positions stay those of the 0 to 1 grid.
  const std::string grid_loss10 =
      R"(<svg viewBox="0 0 640 200" class="chart"><line x1="44" x2="628" y1="176.0" y2="176.0" class="grid"/>)"
      R"(<text x="38" y="180.0" class="tick" text-anchor="end">0.00</text>)"
      R"(<line x1="44" x2="628" y1="134.5" y2="134.5" class="grid"/><text x="38" y="138.5" class="tick" text-anchor="end">2.50</text>)"
      R"(<line x1="44" x2="628" y1="93.0" y2="93.0" class="grid"/><text x="38" y="97.0" class="tick" text-anchor="end">5.00</text>)"
      R"(<line x1="44" x2="628" y1="51.5" y2="51.5" class="grid"/><text x="38" y="55.5" class="tick" text-anchor="end">7.50</text>)"
      R"(<line x1="44" x2="628" y1="10.0" y2="10.0" class="grid"/><text x="38" y="14.0" class="tick" text-anchor="end">10.00</text>)";
  // With values -0.5 and 1.5 the axis starts at the smallest value instead of 0. The range of 2
  // splits into steps of 0.5, which puts -0.5 at y = 176.0 and 1.5 at y = 10.0.
  const std::string grid_negative =
      R"(<svg viewBox="0 0 640 200" class="chart"><line x1="44" x2="628" y1="176.0" y2="176.0" class="grid"/>)"
      R"(<text x="38" y="180.0" class="tick" text-anchor="end">-0.50</text>)"
      R"(<line x1="44" x2="628" y1="134.5" y2="134.5" class="grid"/><text x="38" y="138.5" class="tick" text-anchor="end">0.00</text>)"
      R"(<line x1="44" x2="628" y1="93.0" y2="93.0" class="grid"/><text x="38" y="97.0" class="tick" text-anchor="end">0.50</text>)"
      R"(<line x1="44" x2="628" y1="51.5" y2="51.5" class="grid"/><text x="38" y="55.5" class="tick" text-anchor="end">1.00</text>)"
      R"(<line x1="44" x2="628" y1="10.0" y2="10.0" class="grid"/><text x="38" y="14.0" class="tick" text-anchor="end">1.50</text>)";
  // Falls from 10 to 1, so the first point touches the top of the plot and the last lies at 176 -
  // 16.6 = 159.4.
  V ten;
  for (int i = 0; i < 10; ++i) ten.push_back(10.0 - i);
  const std::vector<std::string> confs = {"0.10", "<0.20>", "0.30"};
  struct Case {
    const char* what;
    std::vector<ChartSeries> series;
    // When true the axis ends at 1 whatever the data; when false the top is taken from the data.
    bool top_at_one;
    // Null means that positions are numbered from 1; otherwise these texts label them, and they
    // are escaped in the page.
    const std::vector<std::string>* x_labels;
    std::string out;
  };
  // The cases fix these rules: a gap drops its point and the line joins the neighbours; the
  // longest series sets the number of positions; ten positions get just five labels, 1, 3, 6, 8
  // and 10. All-zero data uses an axis up to 1, which avoids a division by zero. A value above the
  // fixed top is not clamped: 1.25 gives 176 - 207.5 = -31.5. An empty series keeps its line and
  // legend entry as long as another series has a value; with no value at all a paragraph replaces
  // the chart.
  std::vector<Case> cases = {
      {"one position", {{"a<b", "#111111", V{0.5}}}, true, nullptr,
       kGrid01 + x_label("628.0", "1") + line("628.0,93.0", "#111111") + legend({{"#111111", "a&lt;b"}})},
      {"three positions with x labels and a gap",
       {{"p", "#3d8bfd", V{0.2, 0.4, 0.6}}, {"r", "#e7a33e", V{0.9, std::nullopt, 0.1}}},
       true,
       &confs,
       kGrid01 + x_label("238.7", "0.10") + x_label("433.3", "&lt;0.20&gt;") + x_label("628.0", "0.30") +
           line("238.7,142.8 433.3,109.6 628.0,76.4", "#3d8bfd") + line("238.7,26.6 628.0,159.4", "#e7a33e") +
           legend({{"#3d8bfd", "p"}, {"#e7a33e", "r"}})},
      {"ten positions, top from the data", {{"loss", "#3d8bfd", ten}}, false, nullptr,
       grid_loss10 + x_label("102.4", "1") + x_label("219.2", "3") + x_label("394.4", "6") + x_label("511.2", "8") +
           x_label("628.0", "10") +
           line("102.4,10.0 160.8,26.6 219.2,43.2 277.6,59.8 336.0,76.4 394.4,93.0 452.8,109.6 511.2,126.2 "
                "569.6,142.8 628.0,159.4",
                "#3d8bfd") +
           legend({{"#3d8bfd", "loss"}})},
      {"all zero", {{"loss", "#3d8bfd", V{0.0, 0.0, 0.0}}}, false, nullptr,
       kGrid01 + x_label("238.7", "1") + x_label("433.3", "2") + x_label("628.0", "3") +
           line("238.7,176.0 433.3,176.0 628.0,176.0", "#3d8bfd") + legend({{"#3d8bfd", "loss"}})},
      {"a negative value", {{"x", "#3d8bfd", V{-0.5, 1.5}}}, false, nullptr,
       grid_negative + x_label("336.0", "1") + x_label("628.0", "2") + line("336.0,176.0 628.0,10.0", "#3d8bfd") +
           legend({{"#3d8bfd", "x"}})},
      {"gaps, a value above the fixed top and an empty series",
       {{"m", "#2fb67c", V{std::nullopt, 1.25, std::nullopt, 0.5}}, {"e", "#9b7bf2", V{}}},
       true,
       nullptr,
       kGrid01 + x_label("190.0", "1") + x_label("336.0", "2") + x_label("482.0", "3") + x_label("628.0", "4") +
           line("336.0,-31.5 628.0,93.0", "#2fb67c") + line("", "#9b7bf2") +
           legend({{"#2fb67c", "m"}, {"#9b7bf2", "e"}})},
      {"every value absent", {{"a", "#111111", V{std::nullopt, std::nullopt}}}, true, nullptr,
       R"(<p class="dim">没有数据</p>)"},
      {"empty series", {{"a", "#111111", V{}}, {"b", "#222222", V{}}}, false, nullptr, R"(<p class="dim">没有数据</p>)"},
  };
  for (auto& c : cases) EXPECT_EQ(deploy::line_chart_svg(c.series, c.top_at_one, c.x_labels), c.out) << c.what;
  LangGuard g;
  // The paragraph for an empty chart goes through the translator, so it follows the interface
  // language.
  i18n::set_language("en");
  EXPECT_EQ(deploy::line_chart_svg({{"a", "#111111", V{}}}, true), R"(<p class="dim">No data</p>)");
}

// ---------------------------------------------------------------------------------------------
// Figures

TEST(ReportFigures, InputsToFragments) {
  // A case edits the base inputs through change, then lists fragments that must appear in the page
  // and fragments that must not. missing holds the image ids for which the thumbnail source gives
  // nothing.
  struct Case {
    const char* what;
    std::function<void(ReportInputs&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent = {};
    std::set<int64_t> missing = {};
  };
  const std::string warning =
      R"(<p class="warn">这次训练还没有评估结果，请在评估页点「用当前数据评估」后再导出报告。</p>)";
  // Fragments are compared as raw text, so they include tags and escapes. A fragment that spans
  // several rows also proves that nothing stands between them, as with the external run, whose
  // training table holds just the model and the time.
  std::vector<Case> cases = {
      {"no evaluation", [](ReportInputs& in) { in.eval = nullptr; },
       {warning, "<h2>误报测试</h2>", R"(<div class="two">)"},
       {"<h2>评估</h2>", "最好的一轮", R"(class="kpis")"}},
      {"test and val: the test split", [](ReportInputs&) {},
       {"<b>0.912</b><span>mAP50</span>", "<b>0.412</b><span>mAP50-95</span>", "<b>85.3%</b><span>精确率</span>",
        "<b>70.0%</b><span>召回率</span>", R"(<p class="dim">以上为测试集（40 张图）上的结果。</p>)",
        "<tr><th>最好的一轮</th><td>第 3 轮</td></tr>"}},
      {"val only", [](ReportInputs& in) { in.eval["splits"].erase("test"); },
       {"<b>0.690</b>", "以上为验证集（40 张图）"}},
      {"empty splits", [](ReportInputs& in) { in.eval["splits"] = json::object(); }, {warning}, {"<h2>评估</h2>"}},
      {"neither test nor val", [](ReportInputs& in) { in.eval["splits"] = {{"train", detection_split(0.5)}}; },
       {warning}},
      {"a split that is not an object",
       [](ReportInputs& in) { in.eval["splits"] = {{"test", 5}}; },
       {"<b>\xE2\x80\x94</b><span>mAP50</span>", "以上为测试集（null 张图）",
        "<h2>评估</h2><h3>各类别</h3><table><tr><th>类别</th><th>真实目标</th><th>精确率</th><th>召回率</th><th>AP50</th></tr>"
        "</table>"},
       {"混淆矩阵", "推荐置信度阈值", "错例样图"}},
      {"classification",
       [](ReportInputs& in) {
         // The task changes how the same split is read: map50 0.91234 becomes an accuracy of 91.2%
         // and map becomes the macro F1. The matrix header also loses the background class, which
         // is why that word must be absent.
         in.task = "classify";
         in.config["model"] = "cls_resnet18";
       },
       {"任务：图像分类", "<b>91.2%</b><span>准确率</span>", "<b>0.412</b><span>宏平均 F1</span>",
        "<tr><th>类别</th><th>图片数</th><th>精确率</th><th>召回率</th><th>F1</th></tr>",
        R"(<table class="cm"><tr><th></th><th>helmet</th><th>person</th></tr>)", "<i style=\"background:#2fb67c\"></i>准确率</span>"},
       {"背景", "mAP50"}},
      {"detection gets the background class",
       [](ReportInputs&) {},
       {R"(<tr><th></th><th>helmet</th><th>person</th><th>背景</th></tr>)",
        R"(<tr><th>背景</th><td class="bad">4</td><td class="bad">1</td><td class=""></td></tr>)"}},
      {"an external run",
       [](ReportInputs& in) {
         in.external = true;
         // Replacing the whole config removes the image counts too, hence the three nulls. The
         // metrics still hold a time, yet the training duration must not appear for an external
         // run.
         in.config = {{"displayName", "Site YOLO"}};
       },
       {"模型：Site YOLO（外部导入）", "<td>null / null / null</td>",
        "<h2>训练</h2><table><tr><th>模型</th><td>Site YOLO（外部导入）</td></tr><tr><th>训练时间</th><td>2025-12-01 "
        "10:15</td></tr></table>"},
       {"训练轮数", "起点", "最好的一轮", "训练用时"}},
      {"an external run without a name",
       [](ReportInputs& in) {
         in.external = true;
         // Without a display name the model falls back to a general text for external models.
         in.config = json::object();
       },
       {"<tr><th>模型</th><td>外部模型（外部导入）</td></tr>"}},
      {"a trained run without a model",
       [](ReportInputs& in) { in.config.erase("model"); },
       {"模型： · 训练记录", "<tr><th>模型</th><td></td></tr>"}},
      {"training rows",
       [](ReportInputs& in) {
         // A base run changes the starting point from pretrained weights to continuing from that
         // run.
         in.config["baseRunName"] = "run 7";
         in.config["versionName"] = "v2 夜间";
         // Written as 1e-3 here but printed as 0.001, the JSON text of the number.
         in.config["lr"] = 1e-3;
       },
       {"<tr><th>训练轮数</th><td>50</td></tr><tr><th>输入尺寸</th><td>640 px</td></tr>"
        "<tr><th>批大小 / 学习率</th><td>16 / 0.001</td></tr><tr><th>起点</th><td>接着「run 7」继续训练</td></tr>",
        "<td>220</td><td>200</td><td>50</td><td>10</td><td>160 / 40 / 20</td><td>数据集版本「v2 夜间」</td>",
        "<tr><th>训练用时</th><td>24 分钟</td></tr>"}},
      {"a run that ended early states the epochs it trained",
       [](ReportInputs& in) { in.status = "stopped"; },
       {"<tr><th>训练轮数</th><td>3 / 50（已停止）</td></tr>"}},
      {"an interrupted run", [](ReportInputs& in) { in.status = "interrupted"; },
       {"<tr><th>训练轮数</th><td>3 / 50（已中断）</td></tr>"}},
      {"a failed run", [](ReportInputs& in) { in.status = "failed"; },
       {"<tr><th>训练轮数</th><td>3 / 50（失败）</td></tr>"}},
      {"a finished run keeps its plan", [](ReportInputs& in) { in.status = "done"; },
       {"<tr><th>训练轮数</th><td>50</td></tr>"}},
      {"a stopped run that trained its plan", [](ReportInputs& in) {
         in.status = "stopped";
         // The plan now equals the three epochs in the metrics, so the status note goes away. With
         // the base plan of 50 the same status reads 3 / 50 with the note.
         in.config["epochs"] = 3;
       },
       {"<tr><th>训练轮数</th><td>3</td></tr>"}},
      {"a short run reads in seconds", [](ReportInputs& in) { in.metrics.back()["time"] = 42.4; },
       {"<tr><th>训练用时</th><td>42 秒</td></tr>"}},
      {"a long run reads in hours and minutes", [](ReportInputs& in) { in.metrics.back()["time"] = 5430; },
       {"<tr><th>训练用时</th><td>1 小时 30 分钟</td></tr>"}},
      {"a catalogue model by its name", [](ReportInputs&) {},
       {"模型：YOLOX-S · 训练记录", "<tr><th>模型</th><td>YOLOX-S</td></tr>"}, {"yolox_s"}},
      {"defaults of the training rows",
       [](ReportInputs& in) {
         // A config with the model alone: the planned numbers print as null instead of making the
         // export fail, and the starting point and dataset version take their default texts.
         in.config = {{"model", "yolox_s"}};
         // A floating 3.0 does not count as an epoch number, so the row of the best epoch is left
         // out.
         in.eval["bestEpoch"] = 3.0;
         // The duration comes from the last metrics line; without a time there, the row is
         // dropped.
         in.metrics.back().erase("time");
       },
       {"<tr><th>训练轮数</th><td>null</td></tr><tr><th>输入尺寸</th><td>null px</td></tr>"
        "<tr><th>批大小 / 学习率</th><td>null / null</td></tr><tr><th>起点</th><td>预训练权重</td></tr>",
        "<td>训练时的当前数据</td>"},
       {"最好的一轮", "训练用时"}},
      {"JSON texts: a string, 2^63 and absent",
       [](ReportInputs& in) {
         // Image counts print as JSON text: a string keeps its quotes, which are then escaped, an
         // absent val reads null, and 2^63 keeps all its digits.
         in.config["images"] = {{"train", "abc"}, {"test", 9223372036854775808ull}};
         // Too large for a signed 64-bit integer, so the row of the best epoch is left out and not
         // shown as a negative number.
         in.eval["bestEpoch"] = 9223372036854775808ull;
       },
       {"<td>&quot;abc&quot; / null / 9223372036854775808</td>"},
       {"最好的一轮"}},
      {"no metrics", [](ReportInputs& in) { in.metrics = json::array(); }, {"<h2>训练</h2>"},
       {R"(<div class="two">)", "训练用时"}},
      {"curves with a gap and a line that is not an object",
       [](ReportInputs& in) {
         // Each line of the metrics takes one position even when it is not an object, so the 7
         // leaves a gap in the middle. "x" is not a number and is a gap as well. That leaves map50
         // one point at the first position and map one at the third, while the loss axis ends at 2
         // and puts 1 at y = 93.0.
         in.metrics = parse(R"([{"map50": 0.5, "loss": 2}, 7, {"map50": "x", "map": 0.25, "loss": 1}])");
       },
       {line("238.7,93.0", "#2fb67c") + line("628.0,134.5", "#9b7bf2"),
        "<span><i style=\"background:#2fb67c\"></i>mAP50</span><span><i style=\"background:#9b7bf2\"></i>mAP50-95</span>",
        line("238.7,10.0 628.0,93.0", "#3d8bfd") + legend({{"#3d8bfd", "loss"}})}},
      {"per-class rows",
       [](ReportInputs&) {},
       {"<tr><td>helmet</td><td>30</td><td>90.0%</td><td>75.0%</td><td>0.812</td></tr>",
        "<tr><td>person</td><td>12</td><td>50.0%</td><td>100.0%</td><td>0.600</td></tr>"}},
      {"per-class entries with odd values",
       [](ReportInputs& in) {
         // A name that is not a string gives an empty cell, and gt is printed as JSON text. The 7
         // is no object, but it still produces a row.
         in.eval["splits"]["test"]["perClass"] = parse(R"([{"name": 3, "gt": "many"}, 7])");
       },
       {"<tr><td></td><td>&quot;many&quot;</td><td>\xE2\x80\x94</td><td>\xE2\x80\x94</td><td>\xE2\x80\x94</td></tr>"
        "<tr><td></td><td>null</td>"}},
      {"confusion rows longer than the labels, a zero diagonal",
       [](ReportInputs& in) {
         // The 5 is not a string and is dropped, so the header holds helmet and the added
         // background class.
         in.eval["classes"] = {"helmet", 5};
         // Rows are drawn as long as they are, even beyond the header. A zero on the diagonal and
         // the fractional 1.5 give empty cells; 3 is on the diagonal and marked ok, the other
         // counts are marked bad. "x" becomes a row without cells, and the 1 in the fourth row is
         // off the diagonal, hence bad.
         in.eval["splits"]["test"]["confusion"] = parse(R"([[0, 2, 1, 9], [1.5, 3], "x", [1]])");
       },
       {R"(<tr><th></th><th>helmet</th><th>背景</th></tr>)"
        R"(<tr><th>helmet</th><td class=""></td><td class="bad">2</td><td class="bad">1</td><td class="bad">9</td></tr>)"
        R"(<tr><th>背景</th><td class=""></td><td class="ok">3</td></tr><tr><th></th></tr>)"
        R"(<tr><th></th><td class="bad">1</td></tr></table>)"}},
      {"no confusion matrix", [](ReportInputs& in) { in.eval["splits"]["test"]["confusion"] = "none"; },
       {"<h2>推荐置信度阈值</h2>"}, {"混淆矩阵"}},
      {"thresholds",
       [](ReportInputs&) {},
       {"<h2>推荐置信度阈值</h2><p>部署时建议阈值 <b>0.35</b>：精确率 82.0%、召回率 77.0%（精确率和召回率兼顾，F1 "
        "最高）。误报多就调高，漏报多就调低。</p>" +
            kGrid01,
        x_label("238.7", "0.10") + x_label("433.3", "0.35") + x_label("628.0", "0.60"),
        legend({{"#3d8bfd", "精确率"}, {"#e7a33e", "召回率"}, {"#2fb67c", "F1"}}),
        "<h3>各类别推荐阈值</h3><table><tr><th>类别</th><th>阈值</th><th>精确率</th><th>召回率</th></tr>"
        "<tr><td>helmet</td><td>0.40</td><td>90.0%</td><td>70.0%</td></tr></table>"},
       {"<td>person</td><td>\xE2\x80\x94"}},
      {"an empty threshold curve and no per-class thresholds",
       [](ReportInputs& in) {
         // With no best entry the recommendation shows dashes, but the section stays because a
         // curve exists, even an empty one. The class without a conf is filtered out, and with no
         // class left the sub-heading goes too.
         in.eval["splits"]["test"]["thresholds"] = parse(R"({"curve": [], "perClass": [{"name": "x"}]})");
       },
       {"部署时建议阈值 <b>\xE2\x80\x94</b>：精确率 \xE2\x80\x94、召回率 \xE2\x80\x94",
        "误报多就调高，漏报多就调低。</p><p class=\"dim\">没有数据</p>"},
       {"各类别推荐阈值"}},
      {"no threshold curve", [](ReportInputs& in) { in.eval["splits"]["test"]["thresholds"].erase("curve"); }, {},
       {"推荐置信度阈值"}},
      {"error samples: a gap and a deleted image, 7 of 8",
       [](ReportInputs& in) {
         json errors = json::array();
         // Entry 2 has no image id and uses up no place. The first eight ids are then 101 and 103
         // to 109; 110 is the ninth and must not appear.
         for (int i = 1; i <= 12; ++i) errors.push_back(i == 2 ? json{{"missed", 1}} : json{{"imageId", 100 + i}});
         in.eval["splits"]["test"]["errors"] = errors;
       },
       {[] {
          std::string imgs = R"(<h3>错例样图</h3><p class="dim">模型判断有误（漏检、误报或类别错）的部分图片，可作为后续补充数据的方向。</p><div class="imgs">)";
          // 103 is listed as missing for this case. It still counts among the eight, so seven
          // images remain and no later one moves up.
          for (int id : {101, 104, 105, 106, 107, 108, 109})
            imgs += R"(<img src="data:image/jpeg;base64,)" + base64_encode(fake_jpeg(id)) + R"("/>)";
          return imgs + "</div>";
        }()},
       {base64_encode(fake_jpeg(110))},
       {103}},
      {"every error image gone", [](ReportInputs&) {}, {}, {"错例样图"}, {3, 5}},
      {"false-positive test",
       [](ReportInputs&) {},
       {"<h2>误报测试</h2><p>用一段不应报警的视频（/videos/night.mp4）测试 30 分钟，阈值 0.50：共报警 <b>3</b> 次，折合每小时 "
        "<b>6.0</b> 次。按类别：car 1、person 2。</p><p class=\"foot\">本报告由 Tagloom 生成。</p></body></html>"}},
      {"a false-positive test with little in it",
       [](ReportInputs& in) { in.fptest = R"({"seconds": "long", "perClass": {}, "alarms": 9223372036854775808})"; },
       {"<p>用一段不应报警的视频（）测试 0 分钟，阈值 \xE2\x80\x94：共报警 <b>9223372036854775808</b> 次，折合每小时 "
        "<b>null</b> 次。</p><p class=\"foot\">"}},
      {"a minute and a half tie", [](ReportInputs& in) { in.fptest = R"({"seconds": 90, "perHour": 1e20})"; },
       {"测试 2 分钟"}},
      {"an unreadable false-positive test", [](ReportInputs& in) { in.fptest = "{\"seconds\": "; }, {},
       {"误报测试"}},
      {"label rows, hostile colour dropped",
       [](ReportInputs& in) { in.labels.push_back({3, "vest", "red;background-image:url(http://127.0.0.1/x)", 4, "", ""}); },
       {"<h3>各类别标注数量</h3><table><tr><th>类别</th><th>标注数</th></tr>"
        R"(<tr><td><i class="sw" style="background:#ff8800"></i>helmet</td><td>180</td></tr>)"
        R"(<tr><td><i class="sw" style="background:#3d8bfd"></i>person</td><td>0</td></tr>)"
        R"(<tr><td><i class="sw" style="background:"></i>vest</td><td>4</td></tr></table>)"},
       {"url("}},
      {"a date outside the calendar", [](ReportInputs& in) { in.created_at = INT64_MAX; },
       {"<tr><th>训练时间</th><td></td></tr>"}},
  };
  for (auto& c : cases) {
    // Fresh inputs for each case, so an edit made by one case cannot leak into the next.
    auto in = detection_inputs();
    c.change(in);
    // The page is rendered once per case; the checks below report the case and the fragment, and
    // go on after a failure.
    auto doc = render(in, thumbnails(c.missing));
    for (auto& p : c.present) EXPECT_NE(doc.find(p), std::string::npos) << c.what << ": missing " << p;
    for (auto& a : c.absent) EXPECT_EQ(doc.find(a), std::string::npos) << c.what << ": has " << a;
  }
}

TEST(ReportFigures, DocumentLanguageAndFrame) {
  LangGuard g;
  struct Case {
    std::string ui, lang, title;
  };
  // The interface code zh becomes zh-CN in the lang attribute, while en and zh-TW stay as they
  // are. The row without a title is checked against the translator alone.
  for (auto& c : std::vector<Case>{{"zh", "zh-CN", "helmet site 模型交付报告"},
                                   {"en", "en", "helmet site model delivery report"},
                                   {"zh-TW", "zh-TW", ""}}) {
    i18n::set_language(c.ui);
    auto doc = render(detection_inputs());
    std::string head = "<!doctype html><html lang=\"" + c.lang + "\"><head><meta charset=\"utf-8\"><title>";
    EXPECT_EQ(doc.rfind(head, 0), 0u) << c.ui;
    auto page = testkit::parse_html(doc);
    ASSERT_EQ(page.texts_of("title").size(), 1u);
    if (!c.title.empty()) {
      EXPECT_EQ(page.texts_of("title")[0], c.title);
    }
    // Fills the name after the translation, as the page must do, so the check holds for whatever
    // wording a language has.
    EXPECT_EQ(page.texts_of("title")[0], i18n::fill(i18n::translate("{name} 模型交付报告"), {{"name", "helmet site"}}));
  }
  i18n::set_language("zh");
  auto doc = render(detection_inputs());
  // Moves past the seven characters of the opening tag, so that style holds just the text between
  // the tags.
  auto style_at = doc.find("<style>") + 7;
  auto style = doc.substr(style_at, doc.find("</style>") - style_at);
  EXPECT_EQ(style.size(), 1444u);
  EXPECT_EQ(style.front(), '\n');
  // The twelve line breaks counted here equal the count for the whole document below, so none can
  // come from the markup around the style.
  EXPECT_EQ(std::count(style.begin(), style.end(), '\n'), 12);
  EXPECT_NE(style.find("@media print{body{margin:0}h2{break-after:avoid}table,.imgs,.chart{break-inside:avoid}}\n"),
            std::string::npos);
  // No line break of its own anywhere but in the style text.
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 12);
  EXPECT_EQ(doc.substr(doc.size() - 7), "</html>");
}

// ---------------------------------------------------------------------------------------------
// Hostile inputs

TEST(ReportHostile, UserTextsArriveAsTextAndNothingElse) {
  // Markup that would add elements, quotes that would end an attribute, and two placeholders that
  // a second round of filling would replace.
  const std::vector<std::string> hostile = {
      R"(<img src=x onerror=alert(1)>)", R"(a"b&c'd)", R"(</td></tr></table><script>alert(2)</script>)",
      R"(<a href="http://127.0.0.1:9/x">)", "{run}", "clip{min}.mp4"};
  auto h = [&](size_t i) { return hostile[i % hostile.size()]; };
  ReportInputs in = detection_inputs();
  // If the page filled its templates after inserting user text, this {name} would be replaced by
  // the project name; it has to arrive as typed.
  in.project_name = h(0) + " {name}";
  in.run_name = h(1);
  in.config["model"] = h(4);
  in.config["versionName"] = h(2) + "{v}";
  in.config["baseRunName"] = h(3);
  // Fields expected to hold numbers get text as well, because the page prints them as JSON text
  // and has to escape that too.
  in.config["epochs"] = h(0);
  in.config["images"] = {{"train", h(0)}, {"val", h(2)}, {"test", h(3)}};
  // The first colour starts like a valid one but tries to close the attribute. It has to be
  // dropped as a whole, not cut off after the digits.
  in.labels = {{1, h(0), "#ff0000\"><script>", 1, "", ""}, {2, h(2), "#00ff00", 2, "", ""}};
  auto& split = in.eval["splits"]["test"];
  split["images"] = h(2);
  split["perClass"] = json::array({{{"name", h(0)}, {"gt", h(3)}}, {{"name", h(1)}, {"gt", 1}}});
  split["thresholds"]["perClass"] = json::array({{{"name", h(2)}, {"conf", 0.5}}});
  in.eval["classes"] = {h(0), h(3)};
  in.fptest = json{{"source", h(5)},
                   {"seconds", 600},
                   {"conf", 0.5},
                   {"alarms", h(0)},
                   {"perHour", h(2)},
                   {"perClass", {{h(1), "<b>"}, {h(3), 1}}}}
                  .dump();
  auto doc = render(in);
  auto page = testkit::parse_html(doc);
  ASSERT_TRUE(page.parsed);

  // Only what the templates make.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"html", {"lang"}},
      {"head", {}},
      {"meta", {"charset"}},
      {"title", {}},
      {"style", {}},
      {"body", {}},
      {"h1", {}},
      {"h2", {}},
      {"h3", {}},
      {"p", {"class"}},
      {"div", {"class"}},
      {"b", {}},
      {"span", {"class"}},
      {"table", {"class"}},
      {"tr", {}},
      {"th", {}},
      {"td", {"class"}},
      {"i", {"class", "style"}},
      {"img", {"src"}},
      {"svg", {"viewbox", "class"}},
      {"line", {"x1", "x2", "y1", "y2", "class"}},
      {"text", {"x", "y", "class", "text-anchor"}},
      {"polyline", {"points", "fill", "stroke", "stroke-width"}},
  };
  // An allow-list catches more than a search for known bad tags: an element or attribute that the
  // templates do not make fails here, whatever text it came from.
  for (auto& e : page.elements) {
    auto it = allowed.find(e.name);
    ASSERT_NE(it, allowed.end()) << "element " << e.name;
    for (auto& [k, v] : e.attrs) EXPECT_TRUE(it->second.count(k)) << e.name << " " << k << "=" << v;
    if (e.attrs.count("style")) {
      auto& style = e.attrs.at("style");
      // The second form is the result of a dropped colour: the swatch remains, with no value after
      // the colon.
      EXPECT_TRUE(style.rfind("background:#", 0) == 0 || style == "background:") << style;
    }
  }
  // One image for each of the two error samples, ids 3 and 5. An img from a hostile name would
  // raise the count.
  EXPECT_EQ(page.all("img").size(), 2u);
  // Every text as typed, placeholders included.
  for (auto& t : {in.project_name, h(1), h(2) + "{v}", h(3), h(5), dump_json(json(h(0))), dump_json(json(h(3)))})
    EXPECT_TRUE(page.has_text(t)) << t;
  EXPECT_EQ(page.texts_of("title")[0], in.project_name + " 模型交付报告");
  EXPECT_EQ(page.texts_of("h1")[0], in.project_name + " · 模型交付报告");
  // The first paragraph is compared in full, so nothing may be added or lost around the inserted
  // names. The report time is kNow without its 40 seconds.
  EXPECT_EQ(page.all("p")[0]->text, "任务：目标检测 · 模型：{run} · 训练记录 " + h(1) + " · 生成于 2025-12-18 09:26");
  EXPECT_TRUE(page.has_text("以上为测试集（\"" + h(2) + "\" 张图）上的结果。"));
  EXPECT_TRUE(page.has_text("数据集版本「" + h(2) + "{v}」"));
  EXPECT_TRUE(page.has_text("接着「" + h(3) + "」继续训练"));
  // Classes come out in the key order of the JSON object, not as they were written: "<" sorts
  // before "a", so h(3) stands before h(1). The count "<b>" is not a number and keeps its JSON
  // quotes.
  EXPECT_TRUE(page.has_text("按类别：" + h(3) + " 1、" + h(1) + " \"<b>\"。"));
  // The two <b> of the false-positive text are the template's own, and hold the JSON texts.
  auto bold = page.texts_of("b");
  // The false-positive text is the last section, so its two figures are the last bold elements of
  // the page.
  EXPECT_EQ(std::vector<std::string>(bold.end() - 2, bold.end()),
            (std::vector<std::string>{"\"" + h(0) + "\"", "\"" + h(2) + "\""}));
  EXPECT_TRUE(page.has_text("用一段不应报警的视频（clip{min}.mp4）测试 10 分钟"));
  // Labels, classes and per-class names sit in their own cells.
  auto cells = page.texts_of("td");
  for (auto& t : {h(0), h(1), h(2)}) EXPECT_NE(std::find(cells.begin(), cells.end(), t), cells.end()) << t;
  auto heads = page.texts_of("th");
  EXPECT_NE(std::find(heads.begin(), heads.end(), h(3)), heads.end());

  // An external run's display name, in the subtitle and the training table.
  in.external = true;
  // Replaces the whole config, so the hostile model, version and base run from above are gone and
  // just the display name is tested.
  in.config = {{"displayName", h(0) + "{name}"}};
  auto external = testkit::parse_html(render(in));
  EXPECT_EQ(external.all("img").size(), 2u);
  EXPECT_TRUE(external.has_text("模型：" + h(0) + "{name}（外部导入） · 训练记录"));
  auto rows = external.texts_of("td");
  EXPECT_NE(std::find(rows.begin(), rows.end(), h(0) + "{name}（外部导入）"), rows.end());
}

// ---------------------------------------------------------------------------------------------
// The whole document, to the byte

TEST(ReportGolden, ThreeDocuments) {
  struct Case {
    const char* file;
    std::function<void(ReportInputs&)> change;
  };
  // A byte comparison needs a fixed time, zone, language and set of thumbnails. render supplies
  // the others, but the language is whatever the process has set, which is why the guard in other
  // tests puts Chinese back.
  std::vector<Case> cases = {
      {"no_evaluation.html", [](ReportInputs& in) { in.eval = nullptr; }},
      {"detection.html", [](ReportInputs&) {}},
      {"classification.html",
       [](ReportInputs& in) {
         in.task = "classify";
         in.config["model"] = "cls_resnet18";
         in.config["versionName"] = "v3";
         in.labels = {{1, "cat", "#2fb67c", 40, "", ""}, {2, "dog", "#e7a33e", 35, "", ""}};
         in.eval["classes"] = {"cat", "dog"};
         auto& s = in.eval["splits"]["test"];
         s["perClass"] = parse(R"([{"name": "cat", "gt": 20, "precision": 0.9, "recall": 0.85, "ap50": 0.874},
                                    {"name": "dog", "gt": 18, "precision": 0.8, "recall": 0.9, "ap50": 0.847}])");
         // Two rows for two classes: a classification matrix has no background row or column.
         s["confusion"] = parse("[[17, 3], [2, 16]]");
         s["thresholds"] = parse(R"({"best": {"conf": 0.5, "precision": 0.86, "recall": 0.87}, "curve": []})");
         // Without a result the false-positive section is left out of this document.
         in.fptest.reset();
       }},
  };
  for (auto& c : cases) {
    auto in = detection_inputs();
    c.change(in);
    auto doc = render(in);
    auto path = kGoldenDir / c.file;
    // With the variable set, the file is rewritten before it is read, so the comparison below
    // passes for whatever was rendered. Such a run updates the expected text and proves nothing;
    // the difference in the files has to be read by a person.
    if (std::getenv("TAGLOOM_UPDATE_GOLDEN")) testkit::write_text(path, doc);
    // A golden file that cannot be read shows up as a mismatch with <missing> and does not end the
    // test.
    EXPECT_EQ(doc, read_file(path).value_or("<missing>")) << c.file;
  }
}

// ---------------------------------------------------------------------------------------------
// Building from a project and writing the file

namespace {
struct ProjectEnv {
  // Declared first and so destroyed last, after the project that lives inside this folder has been
  // released.
  testkit::TempDir tmp;
  std::shared_ptr<state::Project> project;
  fs::path run_dir;
  int64_t run = 0;

  explicit ProjectEnv(const std::string& task = "detect") {
    project = images::create_project_dir(tmp.path(), "p", task).value();
    // A finished run with the smallest config that names a model. The row says r1, and the folder
    // created below has to carry the same name, since the tests put the run's result files there.
    EXPECT_TRUE(project->db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                                    "VALUES ('r1', 'torchvision', ?1, 'done', '{\"model\":\"yolox_s\"}', 1)",
                                    task));
    run = project->db.last_insert_rowid();
    run_dir = project->folder / "runs" / "r1";
    fs::create_directories(run_dir);
  }
  int64_t add_image(const std::string& file) {
    auto path = (kPictures / file).string();
    // The image row points straight at a fixture outside the project. The hash is one letter
    // repeated 32 times, picked by the length of the file name: red.png (7) gives b and green.png
    // (9) gives d. Names whose lengths are equal modulo 6 would share a hash.
    EXPECT_TRUE(project->db.execute(
        "INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, 4, 4, ?2, 'labeled', 0)",
        path, std::string(32, static_cast<char>('a' + file.size() % 6))));
    return project->db.last_insert_rowid();
  }
  Status build(const fs::path& path) { return deploy::build_delivery_report(*project, run, path, kNow); }
};

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // The order of a directory iterator is unspecified, so the names are sorted before they are
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(ReportWrite, CreatesReplacesAndKeepsTheOldReportOnFailure) {
  ProjectEnv e;
  // A missing chain of folders.
  auto target = e.tmp / "out/a/b/report.html";
  ASSERT_TRUE(e.build(target));
  auto first = read_file(target).value();
  EXPECT_EQ(first.rfind("<!doctype html>", 0), 0u);  // no byte-order mark
  EXPECT_EQ(first.substr(first.size() - 7), "</html>");
  EXPECT_NE(first.find("这次训练还没有评估结果"), std::string::npos);

  // An existing file is replaced.
  testkit::write_text(e.run_dir / "eval.json", R"({"splits": {"val": {"map50": 0.5}}})");
  ASSERT_TRUE(e.build(target));
  auto second = read_file(target).value();
  EXPECT_NE(second.find("以上为验证集"), std::string::npos);

  // A write that fails half-way leaves the earlier report and no temporary file.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file-size limit raises SIGXFSZ, which ends the process by default. When the
  // signal is ignored, the write returns an error and the code under test gets to handle it.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Just the soft limit drops to 64 bytes, far less than a report. The hard limit stays, because
  // an ordinary process could not raise it again.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so the result is kept and checked after the limit and
  // the handler are back. An ASSERT placed in between could return early and leave both changed
  // for later tests.
  auto failed = e.build(target);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Message);
  EXPECT_EQ(failed.error().cause.rfind("写报告失败：", 0), 0u) << failed.error().cause;
  EXPECT_EQ(read_file(target).value(), second);
  // The report must be the one entry, so the partly written file has been removed and not left
  // beside it.
  EXPECT_EQ(folder_entries(target.parent_path()), std::vector<std::string>{"report.html"});

  // A parent that is a file: a file error, nothing written.
  testkit::write_text(e.tmp / "plain", "x");
  // The folder chain cannot be created because plain is a file. This failure has the kind Io,
  // unlike the failed write above, which carries a message for the user.
  auto blocked = e.build(e.tmp / "plain/sub/report.html");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Io);

  // A run that does not exist writes nothing.
  auto missing = deploy::build_delivery_report(*e.project, 999, e.tmp / "none/report.html", kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(localize_error(missing.error()), "训练记录不存在");
  // Not even the folder exists, so the run is looked up before anything is created on disk.
  EXPECT_FALSE(fs::exists(e.tmp / "none"));
}

TEST(ReportWrite, ReadsTheRunFolderOnce) {
  struct Case {
    const char* what;
    std::string eval, fptest;
    std::vector<std::string> present, absent;
  };
  // Both texts in the first case are cut off in the middle. The export still succeeds and treats
  // the files as if they were not there. The second case shows that the two results are
  // independent: 60 seconds read as 1 minute beside the warning about the evaluation.
  std::vector<Case> cases = {
      {"unparsable evaluation and false-positive test", "{\"splits\":", "{\"seconds\": 1",
       {"这次训练还没有评估结果"}, {"误报测试", "<h2>评估</h2>"}},
      {"a false-positive test beside no evaluation", "", R"({"seconds": 60, "alarms": 0, "perHour": 0})",
       {"这次训练还没有评估结果", "测试 1 分钟"}, {}},
  };
  for (auto& c : cases) {
    ProjectEnv e;
    // A file is written just for a case that has text for it, so a case can also cover a run
    // folder without that file.
    if (!c.eval.empty()) testkit::write_text(e.run_dir / "eval.json", c.eval);
    if (!c.fptest.empty()) testkit::write_text(e.run_dir / "fptest.json", c.fptest);
    ASSERT_TRUE(e.build(e.tmp / "r.html")) << c.what;
    auto doc = read_file(e.tmp / "r.html").value();
    for (auto& p : c.present) EXPECT_NE(doc.find(p), std::string::npos) << c.what << ": missing " << p;
    for (auto& a : c.absent) EXPECT_EQ(doc.find(a), std::string::npos) << c.what << ": has " << a;
  }
}

TEST(ReportWrite, ErrorSamplesAreRealThumbnails) {
  ProjectEnv e;
  auto red = e.add_image("red.png");
  auto green = e.add_image("green.png");
  // The id 9999 has no row in the database. It stands between two good ids to show that an unknown
  // image is skipped and the ones after it are still shown.
  testkit::write_text(e.run_dir / "eval.json", R"({"splits": {"test": {"errors": [{"imageId": )" +
                                                  std::to_string(red) + R"(}, {"imageId": 9999}, {"imageId": )" +
                                                  std::to_string(green) + "}]}}}");
  ASSERT_TRUE(e.build(e.tmp / "r.html"));
  auto page = testkit::parse_html(read_file(e.tmp / "r.html").value());
  auto imgs = page.all("img");
  ASSERT_EQ(imgs.size(), 2u);
  const std::string prefix = "data:image/jpeg;base64,";
  for (auto* img : imgs) {
    auto& src = img->attrs.at("src");
    ASSERT_EQ(src.rfind(prefix, 0), 0u);
    auto bytes = base64_decode(src.substr(prefix.size()));
    ASSERT_TRUE(bytes);
    // The sources are PNG files, so bytes that begin as a JPEG prove that a thumbnail was encoded
    // and the file was not just copied in.
    EXPECT_EQ(bytes->substr(0, 3), std::string("\xFF\xD8\xFF", 3));
  }
}

}  // namespace report_test
