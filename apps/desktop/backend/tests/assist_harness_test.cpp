/*
 * Drives the uncertainty ranking and SAM segmentation by command name, with a scripted fake worker
 * answering in place of a real model. The test seeds the project's database directly, scripts the
 * worker's replies, then checks three things: the JSON a command returns, the events it emits and
 * the raw request the worker read. Steps build on each other: the SAM calls reuse the images
 * seeded for the ranking, and the last part relabels them all so that nothing is left to rank.
 */
#include <gtest/gtest.h>

#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "support/db.hpp"

namespace assist_harness_test {

using namespace tagloom;
using tagloom::testkit::Harness;
namespace fs = std::filesystem;

// The ranking and a SAM click through the command layer, with the fake worker's predictor.
TEST(AssistHarness, UncertainImagesAndSamSegment) {
  testkit::FakeRuntime f;
  auto home = f.dir() / "home";
  f.install_python(home / ".local/share/com.dovecrest.tagloom/env/bin/python");
  f.add_stub("transformers");
  f.add_stub("scipy");
  f.scenario(json::object());
  Harness h(home, {{"PATH", f.tools().string() + ":/usr/bin:/bin"}});
  // The project is created through the command layer, so the harness has it open when the rows
  // below are added.
  fs::path folder =
      h.ok("create_project", {{"parent", f.dir().string()}, {"name", "p"}, {"task", "detect"}})["path"].get<std::string>();

  // A second connection to the same database file, so rows can be seeded without an import.
  auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value();
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    db.execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, 100, 80, ?1, 'todo', 0)",
               "images/" + std::to_string(i) + ".jpg")
        .value();
    ids.push_back(db.last_insert_rowid());
  }
  // An image that is already labeled; the progress total of 3 further down shows it is left out of
  // the ranking.
  db.execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES ('l.jpg', 100, 80, 'l', 'labeled', 0)")
      .value();
  db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES ('r1', 'ultralytics', 'detect', 'done', '{}', 0)")
      .value();
  int64_t run = db.last_insert_rowid();
  // The path has to match the dir of the run row, 'r1', for the run to have weights.
  testkit::write_text(folder / "runs/r1/best.pt", "weights");

  auto tags = [](int64_t id, json scores) { return json{{"pred", {{"id", id}, {"tags", scores}}}}; };
  // Scores are 1 minus the gap between the first two tags: 0.1 for the first image, 0.5 for the
  // second and 1 - (0.40 - 0.35) = 0.95 for the third. With limit 2 the first image drops out.
  f.scenario({{"serve",
               {{"requests",
                 {{"1", json::array({tags(ids[0], json::parse("[[0, 0.9]]")), tags(ids[1], json::parse("[[0, 0.5]]")),
                                     tags(ids[2], json::parse("[[0, 0.4], [1, 0.35]]")), {{"done", true}}})}}}}}});
  auto rows = h.ok("uncertain_images", {{"runId", run}, {"limit", 2}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["imageId"], ids[2]);
  EXPECT_NEAR(rows[0]["score"].get<double>(), 0.95, 1e-9);
  EXPECT_EQ(rows[0]["detail"], "前两名分数 0.40 / 0.35");
  EXPECT_EQ(rows[1]["imageId"], ids[1]);
  EXPECT_EQ(dump_json(rows[1]), R"({"imageId":)" + std::to_string(ids[1]) + R"(,"score":0.5,"detail":"前两名分数 0.50 / 0.00"})");
  std::vector<std::string> progress;
  for (auto& e : h.events())
    if (e["event"] == "prelabel-progress") progress.push_back(dump_json(e["payload"]));
  EXPECT_EQ(progress, std::vector<std::string>{R"({"done":3,"total":3})"});

  // A click on the image: the outline, and the worker's log line as "assist-log".
  f.scenario({{"serve",
               {{"cmds", {{"sam", json::parse(R"([{"log": "SAM 模型已加载"}, {"default": true}])")}}}}}});
  auto sam = h.ok("sam_segment", {{"imageId", ids[0]}, {"points", json::parse("[[10, 20, 1]]")}, {"bbox", nullptr}});
  // The fake's default outline is a square reaching 5 pixels to each side of the click at (10,
  // 20).
  EXPECT_EQ(sam, json::parse(R"({"points":[5,15,15,15,15,25,5,25],"box":[5,15,10,10],"score":0.9})"));
  std::vector<json> logs;
  for (auto& e : h.events())
    if (e["event"] == "assist-log") logs.push_back(e["payload"]);
  EXPECT_EQ(logs, std::vector<json>{json("SAM 模型已加载")});
  auto last = json::parse(f.serve_requests().back()["raw"].get<std::string>());
  EXPECT_EQ(dump_json(last), R"({"box":null,"cmd":"sam","path":")" + (folder / "images/0.jpg").string() +
                                 R"(","points":[[10.0,20.0,1.0]]})");
  // The box goes in as corners and comes back as x, y, width, height: 1, 2, 11, 12 gives 1, 2, 10,
  // 10.
  EXPECT_EQ(h.ok("sam_segment", {{"imageId", ids[0]}, {"points", json::array()}, {"bbox", json::parse("[1, 2, 11, 12]")}})["box"],
            json::parse("[1, 2, 10, 10]"));
  EXPECT_EQ(h.error("sam_segment", {{"imageId", ids[0]}, {"points", json::array()}}), "请先在图上点一下目标，或者框选");
  // A point needs three numbers and a box four; other lengths are refused with an error that names
  // the length found.
  EXPECT_NE(h.error("sam_segment", {{"imageId", ids[0]}, {"points", json::parse("[[1, 2]]")}}).find("invalid length 2"),
            std::string::npos);
  EXPECT_NE(h.error("sam_segment", {{"imageId", ids[0]}, {"points", json::array()}, {"bbox", json::parse("[1, 2, 3]")}})
                .find("invalid length 3"),
            std::string::npos);

  // Nothing waiting: the fixed text, in the user's language.
  size_t before = f.serve_requests().size();
  db.execute("UPDATE images SET status = 'labeled'").value();
  EXPECT_EQ(h.error("uncertain_images", {{"runId", run}, {"limit", 10}}), "没有未标注的图片");
  h.ok("set_language", {{"lang", "en"}});
  EXPECT_EQ(h.error("uncertain_images", {{"runId", run}, {"limit", 10}}), "No unlabeled images");
  // The count was taken after the SAM calls, so this shows that neither failed ranking sent a
  // request.
  EXPECT_EQ(f.serve_requests().size(), before);
}

}  // namespace assist_harness_test
