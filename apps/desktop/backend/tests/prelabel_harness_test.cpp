/*
 * Runs a whole segmentation project through the command layer: creates it, fills its database
 * directly, pre-labels all waiting images and then predicts single ones. The harness sends
 * commands and collects events, while the fake worker answers from the current scenario and logs
 * each request. Results are checked from three sides: command replies and events, database rows,
 * and the lines the worker received. The steps build on each other, since row ids, label ids and
 * request numbers carry over from one to the next.
 */
#include <gtest/gtest.h>

#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "support/db.hpp"

namespace prelabel_harness_test {

using namespace tagloom;
using tagloom::testkit::Harness;
namespace fs = std::filesystem;

// Pre-labelling and one-image prediction through the command layer, with the fake worker's
// predictor behind them.
TEST(PrelabelHarness, SegmentationProjectEndToEnd) {
  testkit::FakeRuntime f;
  auto home = f.dir() / "home";
  // Placed below the home directory handed to the harness, so the program finds this interpreter
  // without any setting.
  f.install_python(home / ".local/share/com.dovecrest.tagloom/env/bin/python");
  f.scenario(json::object());
  Harness h(home, {{"PATH", f.tools().string() + ":/usr/bin:/bin"}});
  fs::path folder =
      h.ok("create_project", {{"parent", f.dir().string()}, {"name", "p"}, {"task", "segment"}})["path"].get<std::string>();

  // A second connection to the project's own database; create_project must come first, as the
  // inserts rely on its tables.
  auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value();
  std::vector<int64_t> waiting;
  // 40 images do not divide evenly into batches of 16, so the last batch is a short one of 8.
  for (int i = 0; i < 40; ++i) {
    db.execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, 100, 80, ?1, 'todo', 0)",
               "images/" + std::to_string(i) + ".jpg")
        .value();
    waiting.push_back(db.last_insert_rowid());
  }
  // Inserted last, so it has the highest image id and its annotation comes last in the query
  // below.
  db.execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES ('done.jpg', 100, 80, 'd', 'labeled', 0)")
      .value();
  int64_t labelled = db.last_insert_rowid();
  // "cat" exists before the run, while the worker lists its classes as car, cat. Class 0 must thus
  // be matched by name, not by position.
  int64_t cat = h.ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
  h.ok("save_annotations", {{"imageId", labelled}, {"annotations", {{{"type", "polygon"}, {"labelId", cat}, {"data", {1, 1, 9, 1, 9, 9}}}}}});
  db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES ('r1', 'ultralytics', 'segment', 'done', '{}', 0)")
      .value();
  int64_t run = db.last_insert_rowid();
  // The directory matches the run's dir column, r1. The content is never read as a model, since
  // the worker is fake.
  testkit::write_text(folder / "runs/r1/best.pt", "weights");

  // Every image: one box inside and one whose right edge overflows; the labelled image is
  // answered for too, though nobody asked about it.
  f.scenario({{"serve",
               {{"classes", {"car", "cat"}},
                {"pred", {{"boxes", json::parse("[[10, 20, 30, 40, 0, 0.9], [1e308, 0, 1e308, 10, 1, 0.8]]")}}},
                {"requests",
                 {{"1", json::array({{{"preds", true}},
                                     {{"pred", {{"id", labelled}, {"boxes", json::parse("[[1, 1, 5, 5, 0, 0.9]]")}}}},
                                     {{"done", true}}})}}}}}});
  // The worker offers two boxes per image, but 1e308 + 1e308 overflows to infinity, so that box is
  // dropped and 40 remain. The extra answer for the labelled image is not counted either.
  auto sum = h.ok("prelabel_all", {{"runId", run}, {"conf", 0.25}});
  EXPECT_EQ(dump_json(sum), R"({"images":40,"boxes":40})");

  std::vector<std::string> progress;
  for (auto& e : h.events())
    if (e["event"] == "prelabel-progress") progress.push_back(dump_json(e["payload"]));
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"done":16,"total":40})", R"({"done":32,"total":40})",
                                                 R"({"done":40,"total":40})"}));
  auto reqs = f.serve_requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> sizes;
  for (auto& r : reqs) sizes.push_back(json::parse(r["raw"].get<std::string>())["images"].size());
  // Progress is reported once per batch with a running total: 16, 32, 40.
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 16, 8}));

  auto st = db.prepare("SELECT a.image_id, a.type, a.data_json, a.source, l.name, i.status FROM annotations a "
                       "JOIN labels l ON l.id = a.label_id JOIN images i ON i.id = a.image_id ORDER BY a.image_id")
                .value();
  std::vector<std::string> rows;
  while (st.step().value())
    rows.push_back(std::to_string(st.col<int64_t>(0)) + " " + st.col<std::string>(1) + " " + st.col<std::string>(2) +
                   " " + st.col<std::string>(3) + " " + st.col<std::string>(4) + " " + st.col<std::string>(5));
  ASSERT_EQ(rows.size(), 41u);
  EXPECT_EQ(rows[0], std::to_string(waiting[0]) + " polygon [10.0,20.0,40.0,20.0,40.0,60.0,10.0,60.0] model car todo");
  EXPECT_EQ(rows[39], std::to_string(waiting[39]) + " polygon [10.0,20.0,40.0,20.0,40.0,60.0,10.0,60.0] model car todo");
  // The manual polygon is untouched and keeps its integers as they were saved.
  EXPECT_EQ(rows[40], std::to_string(labelled) + " polygon [1,1,9,1,9,9] manual cat labeled");
  json names = json::array();
  for (auto& l : h.ok("list_labels")) names.push_back(l["name"]);
  // The missing label "car" was created during pre-labelling and follows the existing one.
  EXPECT_EQ(names, json::array({"cat", "car"}));

  // A reply line that is no text drops the process; the next prediction gets a new one.
  f.scenario({{"serve", {{"classes", {"car", "cat"}}, {"requests", {{"4", json::parse(R"([{"bytes": "fffe0a"}, {"default": true}])")}}}}}});
  // This is request 4, after the three batches. The worker still running picks up the new
  // scenario, as the equal pids below show.
  EXPECT_EQ(h.error("predict_image", {{"runId", run}, {"imageId", waiting[0]}, {"conf", 0.25}}),
            "文件读写错误：stream did not contain valid UTF-8");
  // A single prediction returns the box as it is, not as a polygon. Its label is car, created
  // right after cat, hence cat + 1.
  auto d = h.ok("predict_image", {{"runId", run}, {"imageId", waiting[1]}, {"conf", 0.25}});
  EXPECT_EQ(dump_json(d), R"({"boxes":[{"labelId":)" + std::to_string(cat + 1) +
                              R"(,"x":10.0,"y":20.0,"w":30.0,"h":40.0,"score":0.9}],"polys":[],"tags":[],"poses":[]})");
  reqs = f.serve_requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[3]["pid"], reqs[2]["pid"]);
  EXPECT_NE(reqs[4]["pid"], reqs[3]["pid"]);
  // The database holds a path relative to the project; the worker receives it joined to the
  // project folder.
  EXPECT_EQ(json::parse(reqs[4]["raw"].get<std::string>())["images"][0]["path"], (folder / "images/1.jpg").string());
}

}  // namespace prelabel_harness_test
