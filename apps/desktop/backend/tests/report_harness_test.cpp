/*
 * Drives the report export end to end through the harness client. A project is created, pictures
 * are imported and labelled, a run row is inserted, and a fake worker supplies the evaluation and
 * false-positive results before the page is exported. The written HTML is read back with the test
 * kit's parser, so most checks are about elements and text. Names full of markup and brace
 * placeholders go in along the way and must come out as plain text. Order matters: a scenario has
 * to be set before the call that uses it, and both jobs must finish before the export.
 */
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <set>

#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "html_walk.hpp"
#include "image_fixtures.hpp"
#include "support/base64.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"

namespace report_harness_test {

using namespace tagloom;
using testkit::Harness;
using testkit::write_text;
namespace fs = std::filesystem;

namespace {

const std::string kImgBait = "<img src=x onerror=alert(1)>";
const std::string kCellBait = "</td></table><script>alert(2)</script>";

// A project in a harness that finds the fake worker.
struct ReportEnv {
  // Members initialise in this order: home and local are built from the runtime's folder, and the
  // harness, declared later, is destroyed before the runtime whose tools it uses.
  testkit::FakeRuntime f;
  fs::path home = f.dir() / "home";
  fs::path local = home / ".local/share/com.dovecrest.tagloom";
  std::unique_ptr<Harness> harness;
  fs::path folder;

  explicit ReportEnv(const std::string& name) {
    f.install_python(local / "env/bin/python");
    f.scenario(json::object());
    // The fake tools come first on PATH, ahead of the system's own. TZ is pinned because the
    // report prints local times: the run's 1764584100 has to read 2025-12-01 10:15 on any machine.
    harness = std::make_unique<Harness>(home, std::map<std::string, std::string>{
                                                  {"PATH", f.tools().string() + ":/usr/bin:/bin"}, {"TZ", "UTC"}});
    folder = h().ok("create_project", {{"parent", f.dir().string()}, {"name", name}, {"task", "detect"}})["path"]
                 .get<std::string>();
  }
  Harness& h() { return *harness; }
  support::Db db() { return support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value(); }

  // `n` pictures of their own colour each, imported for real; their ids in order.
  std::vector<int64_t> import_pictures(int n) {
    json paths = json::array();
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> px(24 * 16 * 3);
      // Red and green depend on i, and a ripple of 0 to 6 runs along the buffer. Picture 8 starts
      // at red 200 and green 40. Up to i = 9 the red value peaks at 231; at i = 10 it reaches 256
      // and the cast wraps it to 0.
      for (size_t k = 0; k < px.size(); ++k) px[k] = static_cast<uint8_t>((k % 3 == 0 ? i * 25 : k % 3 == 1 ? 200 - i * 20 : 90) + k % 7);
      auto p = f.dir() / "pictures" / ("p" + std::to_string(i) + ".jpg");
      write_text(p, testkit::jpeg_bytes(px, 24, 16));
      paths.push_back(p.string());
    }
    h().ok("import_images", {{"paths", paths}, {"copy", true}});
    std::vector<int64_t> ids;
    auto d = db();
    auto q = d.prepare("SELECT id FROM images ORDER BY id").value();
    while (q.step().value()) ids.push_back(q.col<int64_t>(0));
    return ids;
  }
  int64_t add_run(const std::string& dir, const json& config) {
    write_text(folder / "runs" / dir / "best.pt", "weights");
    auto d = db();
    // The row goes in as already done, so no training has to be driven first.
    EXPECT_TRUE(d.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                          "VALUES (?1, 'torchvision', 'detect', 'done', ?2, 1764584100)",
                          dir, config.dump()));
    // SQLite keeps this id per connection, so it has to be read from the same d that did the
    // insert.
    return d.last_insert_rowid();
  }
};

}  // namespace

// What the evaluation and the false-positive test really write, read back by a parser of its own.
TEST(ReportHarness, ExportsWhatTheEvaluationWroteAsTextOnlyHtml) {
  ReportEnv e("工地 & 'site' {name}");
  auto ids = e.import_pictures(9);
  ASSERT_EQ(ids.size(), 9u);
  int64_t helmet = e.h().ok("add_label", {{"name", kImgBait}, {"color", "#ff0000"}})["id"];
  e.h().ok("add_label", {{"name", kCellBait}, {"color", "#00ff00"}});
  for (auto id : ids)
    e.h().ok("save_annotations",
             {{"imageId", id}, {"annotations", {{{"type", "bbox"}, {"labelId", helmet}, {"data", {2, 2, 8, 8}}}}}});
  auto run = e.add_run("r1", {{"model", "{run}"},
                              {"epochs", 30},
                              {"imgSize", 640},
                              {"batch", 8},
                              {"lr", 0.01},
                              {"versionName", "v{v} <b>"},
                              {"images", {{"train", 6}, {"val", 2}, {"test", kImgBait}}}});
  write_text(e.folder / "runs/r1/metrics.jsonl",
             R"({"epoch":1,"map50":0.3,"map":0.2,"loss":2.5,"time":100}
{"epoch":2,"map50":0.6,"map":0.35,"loss":1.5,"time":1470}
)");
  // Twelve errors: the second without an id, the third's image deleted; the first eight kept count.
  json errors = json::array();
  // Errors with an id point at pictures 0, 8, 1, 2, 3, 4, 5, 6, 7, 7, 7. The first eight of these
  // end at picture 6, and picture 8 is deleted below, which leaves the seven different thumbnails
  // checked later.
  for (size_t i = 0; i < 12; ++i) {
    if (i == 1)
      errors.push_back({{"missed", 1}});
    else
      errors.push_back({{"imageId", ids[i == 0 ? 0 : i == 2 ? 8 : std::min<size_t>(i - 2, 7)]}});
  }
  e.h().ok("delete_images", {{"scope", "ids"}, {"ids", {ids[8]}}});
  // These figures come back in the page: 0.875 is the first bold figure and 3 the image count of
  // the test split.
  e.f.scenario({{"evaluate", {{{"job_opts", {{"errors", errors}, {"test_images", 3}, {"test_map50", 0.875}}}},
                              {{"default", true}}}}});
  e.h().ok("evaluate_run", {{"runId", run}});
  auto clip = e.f.dir() / "clips" / "clip{min}<b>.mp4";
  write_text(clip, "not really a video");
  // Three seconds are 0.05 minutes, which the page rounds to 0.
  e.f.scenario({{"fptest", {{{"job_opts", {{"video_seconds", 3.0}}}}, {{"default", true}}}}});
  e.h().ok("fp_test", {{"config", {{"runId", run}, {"source", clip.string()}, {"conf", 0.4}}}});

  auto target = e.f.dir() / "out" / "交付" / "report.html";
  EXPECT_TRUE(e.h().ok("export_report", {{"runId", run}, {"path", target.string()}}).is_null());
  auto doc = read_file(target).value();
  EXPECT_EQ(doc.rfind("<!doctype html><html lang=\"zh-CN\">", 0), 0u);
  EXPECT_EQ(doc.substr(doc.size() - 7), "</html>");
  auto page = testkit::parse_html(doc);
  ASSERT_TRUE(page.parsed);
  ASSERT_EQ(page.texts_of("style").size(), 1u);
  // Pins the length of the style text. A change to the style needs a new number here and in
  // report_test.cpp.
  EXPECT_EQ(page.texts_of("style")[0].size(), 1444u);

  // Sections in order, the test split's figures.
  EXPECT_EQ(page.texts_of("h2"), (std::vector<std::string>{"数据", "训练", "评估", "推荐置信度阈值", "误报测试"}));
  EXPECT_EQ(page.texts_of("b")[0], "0.875");
  EXPECT_TRUE(page.has_text("以上为测试集（3 张图）上的结果。"));
  // Two training charts, for the mAP figures and the loss, and one threshold curve.
  EXPECT_EQ(page.all("svg").size(), 3u);

  // Seven thumbnails, each a JPEG.
  auto imgs = page.all("img");
  ASSERT_EQ(imgs.size(), 7u);
  const std::string prefix = "data:image/jpeg;base64,";
  std::set<std::string> distinct;
  for (auto* img : imgs) {
    // The src must be the sole attribute; an img made from the bait would carry onerror as well.
    ASSERT_EQ(img->attrs.size(), 1u);
    auto& src = img->attrs.at("src");
    ASSERT_EQ(src.rfind(prefix, 0), 0u);
    auto bytes = base64_decode(src.substr(prefix.size()));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, 3), std::string("\xFF\xD8\xFF", 3));
    distinct.insert(*bytes);
  }
  EXPECT_EQ(distinct.size(), 7u);

  // No script, no element or attribute from the names.
  std::set<std::string> names;
  for (auto& el : page.elements) {
    names.insert(el.name);
    // With a start of 0, rfind matches at the first character alone, so this rejects names that
    // begin with "on", such as onerror.
    for (auto& [k, v] : el.attrs) EXPECT_EQ(k.rfind("on", 0), std::string::npos) << el.name << " " << k;
  }
  EXPECT_EQ(names, (std::set<std::string>{"html", "head", "meta", "title", "style", "body", "h1", "h2", "h3", "p",
                                          "div", "b", "span", "table", "tr", "th", "td", "i", "svg", "line", "text",
                                          "polyline", "img"}));
  // Every user text as typed.
  EXPECT_EQ(page.texts_of("h1")[0], "工地 & 'site' {name} · 模型交付报告");
  EXPECT_TRUE(page.has_text("任务：目标检测 · 模型：{run} · 训练记录 r1 · 生成于 "));
  EXPECT_TRUE(page.has_text("数据集版本「v{v} <b>」"));
  EXPECT_TRUE(page.has_text("6 / 2 / \"" + kImgBait + "\""));
  EXPECT_TRUE(page.has_text("用一段不应报警的视频（clip{min}<b>.mp4）测试 0 分钟，阈值 0.40"));
  EXPECT_TRUE(page.has_text("训练时间") && page.has_text("2025-12-01 10:15"));
  auto cells = page.texts_of("td");
  for (auto& t : {kImgBait, kCellBait}) EXPECT_EQ(std::count(cells.begin(), cells.end(), t), 3) << t;  // labels, per class, thresholds
  auto heads = page.texts_of("th");
  EXPECT_EQ(std::count(heads.begin(), heads.end(), kCellBait), 2);  // column and row of the matrix

  // A run without evaluation: the warning and no evaluation section.
  auto bare = e.add_run("r2", {{"model", "yolox_s"}});
  auto bare_target = e.f.dir() / "out" / "bare.html";
  e.h().ok("export_report", {{"runId", bare}, {"path", bare_target.string()}});
  auto bare_page = testkit::parse_html(read_file(bare_target).value());
  EXPECT_EQ(bare_page.texts_of("p")[1], "这次训练还没有评估结果，请在评估页点「用当前数据评估」后再导出报告。");
  EXPECT_EQ(bare_page.texts_of("h2"), (std::vector<std::string>{"数据", "训练"}));

  // A run that does not exist writes nothing.
  auto none = e.f.dir() / "none" / "r.html";
  EXPECT_EQ(e.h().error("export_report", {{"runId", 999}, {"path", none.string()}}), "训练记录不存在");
  // The missing folder shows that the run is looked up before the target's parent is created.
  EXPECT_FALSE(fs::exists(none.parent_path()));
}

}  // namespace report_harness_test
