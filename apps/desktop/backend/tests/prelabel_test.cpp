/*
 * Checks how a model's predictions become stored annotations, from converting one set of
 * detections to prelabelling a whole project. The conversion tests call the functions directly
 * with hand-built detections. The fixtures talk to a predictor in a fake runtime: a test first
 * scripts the answers by request number, then runs the code, then reads back the logged requests,
 * the emitted progress events and the database rows. The predictor is shared by the calls within a
 * test, so request numbers keep counting from one call to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "annotations/labels.hpp"
#include "fake_runtime.hpp"
#include "i18n/translate.hpp"
#include "images/project_dir.hpp"
#include "lib/app_handle.hpp"
#include "training/predict.hpp"
#include "training/prelabel.hpp"

namespace prelabel_test {

using namespace tagloom;
using training::Detections;
namespace fs = std::filesystem;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
// value. The folder is `parent`/p each time, so two projects in one test need two different
// parents.
std::shared_ptr<state::Project> make_project(const fs::path& parent, const std::string& task) {
  auto p = images::create_project_dir(parent, "p", task);
  if (!p) throw std::runtime_error(p.error().cause);
  return *p;
}

// One image row; stored relative unless `path` is absolute.
int64_t add_image(state::Project& p, const std::string& path, const std::string& status = "todo", int w = 100,
                  int h = 80) {
  // ?1 is bound to both path and hash, so the stored hash is just the path text and not a hash of
  // any content.
  auto r = p.db.execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, ?2, ?3, ?1, ?4, 0)",
                        path, w, h, status);
  if (!r) throw std::runtime_error(r.error().cause);
  return p.db.last_insert_rowid();
}

// Writes each file under runs/<dir> with a dummy body, which is enough because the tests only look
// for the weights by path. With no files, not even the run's folder is created, which gives a run
// without a model.
int64_t add_run(state::Project& p, const std::string& dir, const std::string& engine, std::vector<std::string> files) {
  auto r = p.db.execute(
      "INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES (?1, ?2, 'detect', 'done', '{}', 0)",
      dir, engine);
  if (!r) throw std::runtime_error(r.error().cause);
  for (auto& f : files) testkit::write_text(p.folder / "runs" / dir / f, "w");
  return p.db.last_insert_rowid();
}

// Flattens rows into one string so that a whole result is compared at once, order included. A tag
// with label 7 from a model reads "tag:[]@7/model " and a missing label id would read -1. The
// score is left out and has to be checked separately.
std::string rows_text(const std::vector<annotations::Annotation>& rows) {
  std::string s;
  for (auto& a : rows)
    s += a.type + ":" + dump_json(a.data) + "@" + std::to_string(a.label_id.value_or(-1)) + "/" + a.source + " ";
  return s;
}

// Records what the code under test emits. The callback keeps a pointer to this object, so it must
// stay where it was built; the mutex member already rules out copying and moving.
struct Events {
  std::mutex mu;
  std::vector<json> list;
  lib::HeadlessApp app{[this](std::string_view name, const json& payload) {
    std::lock_guard lock(mu);
    list.push_back(json{{"event", std::string(name)}, {"payload", payload}});
  }};
  // Reads the list without taking the lock, so call it only after the run that emits the events
  // has returned.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (auto& e : list)
      if (e["event"] == "prelabel-progress") out.push_back(dump_json(e["payload"]));
    return out;
  }
};

}  // namespace

TEST(PredictionsToAnnotations, TaskAndRecordTable) {
  testkit::TempDir tmp;
  std::map<std::string, std::shared_ptr<state::Project>> projects;
  // One project per task, because the same plain box turns into a different annotation type
  // depending on the project's task.
  for (auto task : {"detect", "segment", "pose", "classify"}) {
    fs::create_directories(tmp / task);
    projects[task] = make_project(tmp / task, task);
  }
  Detections box;
  // The order is label id, x, y, width, height, score. The right and bottom edges are therefore 10
  // + 30 = 40 and 20 + 40 = 60, the numbers seen in the polygon made from this box.
  box.boxes = {{5, 10, 20, 30, 40, 0.9}};
  Detections boxes_polys = box;
  boxes_polys.polygons = {{{1, 1, 9, 1, 9, 9}, 6, 0.7}};
  Detections tags_boxes = box;
  // The first tag sits exactly on the 0.5 threshold and the second scores higher. The expected row
  // is label 7, so the first tag counts rather than the best one, a score equal to the threshold
  // passes, and tags win over boxes.
  tags_boxes.tags = {{7, 0.5}, {8, 0.99}};
  Detections low_tag = box;
  // Here the first tag is below the threshold. The result is empty: neither the stronger second
  // tag nor the 0.9 box steps in for it.
  low_tag.tags = {{7, 0.4}, {8, 0.9}};
  Detections pose;
  pose.poses = {{{1, 2, 2, 3, 4, 1}, 10, 20, 30, 40, 9, 0.8}};
  Detections clipped;
  // Only the first box survives: 90 + 30 = 120 is cut to 100 and 70 + 40 = 110 to 80, leaving 10 x
  // 10. The others start right of the image, overflow to infinity at x + w, have a NaN position,
  // or have a negative width.
  clipped.boxes = {{5, 90, 70, 30, 40, 0.9}, {5, 150, 10, 5, 5, 0.8}, {5, 1e308, 0, 1e308, 10, 0.7}, {5, kNaN, 0, 1, 1, 0.6},
                   {5, 10, 10, -4, 4, 0.5}};
  Detections bad_polys;
  // Points are clamped one by one, so the first triangle becomes 0,0 50,0 50,80. The second
  // collapses onto the line x = 100, the third has an infinite coordinate and the fourth has its
  // points on one diagonal, so those three leave nothing.
  bad_polys.polygons = {{{-10, -10, 50, -10, 50, 200}, 6, 0.7},
                        {{200, 0, 300, 10, 250, 50}, 6, 0.6},
                        {{1, 1, kInf, 1, 5, 5}, 6, 0.5},
                        {{1, 1, 5, 5, 9, 9}, 6, 0.4}};
  Detections wild_pose;
  // Keypoints come as triples. In the first, -5 and 200 are clamped to 0 and 80; the third values
  // 0.93 and 7 become 1 and 2. The second pose has a NaN among its keypoints and is dropped whole,
  // although its box is fine.
  wild_pose.poses = {{{-5, 200, 2, 3, 4, 0.93, 5, 6, 7}, 90, 70, 30, 40, 9, 0.8}, {{1, kNaN, 2}, 10, 20, 30, 40, 9, 0.7}};
  // A plain box in a pose project still needs keypoints: it gets 17 triples, 17 x 3 = 51 zeros.
  const std::string zeros51 = "[" + [] {
    std::string s;
    for (int i = 0; i < 51; ++i) s += i ? ",0.0" : "0.0";
    return s;
  }() + "]";

  struct Case {
    std::string task;
    Detections d;
    double threshold;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"detect", box, 0.5, "bbox:[10.0,20.0,30.0,40.0]@5/model "},
      {"segment", box, 0.5, "polygon:[10.0,20.0,40.0,20.0,40.0,60.0,10.0,60.0]@5/model "},
      {"pose", box, 0.5, "keypoints:{\"box\":[10.0,20.0,30.0,40.0],\"kpts\":" + zeros51 + "}@5/model "},
      {"classify", box, 0.5, "bbox:[10.0,20.0,30.0,40.0]@5/model "},
      {"segment", boxes_polys, 0.5, "polygon:[1.0,1.0,9.0,1.0,9.0,9.0]@6/model "},
      {"pose", tags_boxes, 0.5, "tag:[]@7/model "},
      {"detect", low_tag, 0.5, ""},
      {"pose", pose, 0.5, "keypoints:{\"box\":[10.0,20.0,30.0,40.0],\"kpts\":[1.0,2.0,2.0,3.0,4.0,1.0]}@9/model "},
      {"detect", Detections{}, 0.5, ""},
      // The image is 100 x 80: shapes are cut at its edges, what is left without area goes, and
      // so does what is not finite, the corner x + w that overflows included.
      {"detect", clipped, 0.5, "bbox:[90.0,70.0,10.0,10.0]@5/model "},
      {"segment", clipped, 0.5, "polygon:[90.0,70.0,100.0,70.0,100.0,80.0,90.0,80.0]@5/model "},
      {"detect", bad_polys, 0.5, "polygon:[0.0,0.0,50.0,0.0,50.0,80.0]@6/model "},
      {"pose", wild_pose, 0.5, "keypoints:{\"box\":[90.0,70.0,10.0,10.0],\"kpts\":[0.0,80.0,2.0,3.0,4.0,1.0,5.0,6.0,2.0]}@9/model "},
  };
  for (const auto& c : cases) {
    auto rows = training::predictions_to_annotations(*projects[c.task], c.d, c.threshold, "model", 100, 80);
    ASSERT_TRUE(rows) << c.task;
    EXPECT_EQ(rows_text(*rows), c.want) << c.task;
  }
  auto tag = training::predictions_to_annotations(*projects["detect"], tags_boxes, 0.5, "text", 100, 80).value();
  ASSERT_EQ(tag.size(), 1u);
  EXPECT_EQ(tag[0].score, 0.5);
  EXPECT_EQ(tag[0].source, "text");
  // A comparison with NaN is false, so a plain "score < threshold" check would let this tag
  // through even at a threshold of 0. The expected result is no row.
  Detections nan_tag;
  nan_tag.tags = {{7, kNaN}};
  EXPECT_TRUE(training::predictions_to_annotations(*projects["detect"], nan_tag, 0.0, "model", 100, 80)->empty());
}

// JSON has no infinity or NaN, so such values are written as null while the rest of the record is
// kept. The text is compared exactly, which also fixes the key order and the ".0" on whole
// numbers; empty detections still give all four arrays.
TEST(PredictionJson, KeysInOrderAndNonFiniteAsNull) {
  Detections d;
  d.boxes = {{3, 1, 2, kInf, 4, 0.5}};
  d.polygons = {{{1, kNaN}, 4, 0.25}};
  d.tags = {{5, 1}};
  d.poses = {{{1, 2, 2}, 1, 2, 3, 4, 6, 0.75}};
  EXPECT_EQ(dump_json(training::detections_to_json(d)),
            R"({"boxes":[{"labelId":3,"x":1.0,"y":2.0,"w":null,"h":4.0,"score":0.5}],)"
            R"("polys":[{"labelId":4,"points":[1.0,null],"score":0.25}],"tags":[{"labelId":5,"score":1.0}],)"
            R"("poses":[{"labelId":6,"box":[1.0,2.0,3.0,4.0],"kpts":[1.0,2.0,2.0],"score":0.75}]})");
  EXPECT_EQ(dump_json(training::detections_to_json(Detections{})), R"({"boxes":[],"polys":[],"tags":[],"poses":[]})");
}

// Gives each test a project inside the fake runtime's folder and a predictor that starts on
// demand. TearDown stops the predictor before the members are destroyed, so the process is not
// left running while its folder goes away.
struct PredictTest : ::testing::Test {
  testkit::FakeRuntime f;
  training::Predictor predictor;
  std::shared_ptr<state::Project> project;
  void SetUp() override {
    // Without this, writing to a predictor that has already exited would kill the whole test
    // program with SIGPIPE instead of returning an error.
    ignore_sigpipe();
    // The language is global state and the expected messages are the Chinese ones, so it is set
    // again for each test.
    i18n::set_language("zh");
    f.install_python();
    fs::create_directories(f.dir() / "projects");
    project = make_project(f.dir() / "projects", "detect");
  }
  void TearDown() override { training::stop_predictor(predictor); }
  void serve(const json& spec) { f.scenario({{"serve", spec}}); }
  std::vector<json> requests() {
    std::vector<json> out;
    for (auto& r : f.serve_requests()) out.push_back(json::parse(r["raw"].get<std::string>()));
    return out;
  }
  std::vector<std::string> label_names() {
    std::vector<std::string> out;
    auto labels = annotations::read_labels(*project).value();
    for (auto& l : labels) out.push_back(l.name);
    return out;
  }
};

TEST_F(PredictTest, RunWeights) {
  // Both files are present and model.onnx is chosen, because the run is external. The next run
  // shows the reverse: with the ultralytics engine a lone model.onnx does not count as a model.
  auto external = add_run(*project, "ext", "external", {"best.pt", "model.onnx"});
  EXPECT_EQ(training::find_run_weights(*project, external).value(), project->folder / "runs/ext/model.onnx");
  auto trained = add_run(*project, "t", "ultralytics", {"model.onnx"});
  EXPECT_EQ(format_error(training::find_run_weights(*project, trained).error()), "这次训练没有产出模型");
  auto no_folder = add_run(*project, "../x", "ultralytics", {});
  EXPECT_EQ(format_error(training::find_run_weights(*project, no_folder).error()), "这次训练没有产出模型");
  EXPECT_EQ(format_error(training::find_run_weights(*project, 999).error()), "训练记录不存在");

  auto img = add_image(*project, "a.jpg");
  // The weights are looked up before anything is started, so the failure leaves no request and no
  // record of a launched process.
  auto r = training::predict_one_image(*project, f.rt, predictor, trained, img, 0.5);
  EXPECT_EQ(format_error(r.error()), "这次训练没有产出模型");
  EXPECT_TRUE(f.serve_requests().empty());
  EXPECT_TRUE(f.records().empty()) << "the predictor was started";
}

TEST_F(PredictTest, OneImage) {
  auto run = add_run(*project, "r", "ultralytics", {"best.pt"});
  auto rel = add_image(*project, "images/a.jpg");
  auto abs = add_image(*project, "/data/b.jpg");
  // "cat" exists beforehand and "dog" does not, so the test covers both reusing a label by name
  // and creating the one that is missing.
  annotations::ensure_labels(*project, {"cat"}).value();

  serve({{"classes", {"cat", "dog"}},
         {"requests",
          {{"1", json::parse(R"([{"pred": {"id": 1, "boxes": [[1, 1, 5, 5, 0, 0.9]]}},
                                 {"pred": {"id": "x", "boxes": [[2, 2, 6, 6, 0, 0.8], [3, 3, 4, 4, 1, 0.7], [4, 4, 2, 2, 2, 0.6]]}},
                                 {"done": true}])")}}}});
  auto d = training::predict_one_image(*project, f.rt, predictor, run, rel, 0.3).value();
  // The second answer wins; class 2 has no name and goes.
  ASSERT_EQ(d.boxes.size(), 2u);
  // The first answer had x = 1 and the second x = 2, so 2 shows that the later answer replaced the
  // earlier one instead of being added to it. The id "x" did not matter, since only one image was
  // asked about.
  EXPECT_EQ(d.boxes[0].x, 2);
  EXPECT_EQ(label_names(), (std::vector<std::string>{"cat", "dog"}));
  // Used as a lookup: both names exist by now, so the call returns their ids in the order of the
  // names and adds nothing.
  auto ids = annotations::ensure_labels(*project, {"cat", "dog"}).value();
  EXPECT_EQ(d.boxes[0].label_id, ids[0]);
  EXPECT_EQ(d.boxes[1].label_id, ids[1]);

  // No "pred" and a "done" without a usable class list: nothing, and no label.
  serve({{"requests", {{"2", json::parse(R"([{"done": {"classes": ["bird", 3]}}])")}}}});
  // The threshold is NaN on purpose: it must reach the predictor as null, which is checked below.
  // The class list holds a number beside "bird", which makes the whole list unusable, so no "bird"
  // label appears.
  auto none = training::predict_one_image(*project, f.rt, predictor, run, abs, std::nan(""));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->boxes.empty());
  EXPECT_EQ(label_names().size(), 2u);

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Compared as raw text to fix the exact line that is sent: keys in alphabetical order, and the
  // stored relative path joined to the project folder. The absolute path in the second request is
  // passed on unchanged.
  EXPECT_EQ(f.serve_requests()[0]["raw"],
            R"({"cmd":"predict","conf":0.3,"images":[{"id":)" + std::to_string(rel) + R"(,"path":")" +
                (project->folder / "images/a.jpg").string() + R"("}],"weights":")" +
                (project->folder / "runs/r/best.pt").string() + "\"}");
  EXPECT_EQ(reqs[1]["images"][0]["path"], "/data/b.jpg");
  EXPECT_TRUE(reqs[1]["conf"].is_null());

  // An unknown image id fails before the predictor is asked, so the request count stays at two.
  EXPECT_EQ(format_error(training::predict_one_image(*project, f.rt, predictor, run, 999, 0.3).error()), "图片不存在：999");
  EXPECT_EQ(f.serve_requests().size(), 2u);
}

TEST_F(PredictTest, MessageIds) {
  // An id counts only as a JSON integer that fits in int64. 3.0, "3", a missing id and
  // 18446744073709551615 are all reported as -1, while -4 passes unchanged. The log message is no
  // prediction, so its id 5 never reaches the callback.
  serve({{"requests",
          {{"1", json::parse(R"([{"pred": {"id": 3.0}}, {"pred": {"id": "3"}}, {"pred": {}}, {"pred": {"id": 18446744073709551615}},
                                 {"pred": {"id": -4}}, {"json": {"type": "log", "id": 5}}, {"done": true}])")}}}});
  std::vector<int64_t> seen;
  auto classes = training::run_prediction(predictor, f.rt, "/w.pt", {{3, "/a.jpg"}}, 0.5,
                                          [&](int64_t id, training::ModelPrediction&&) { seen.push_back(id); });
  ASSERT_TRUE(classes);
  EXPECT_EQ(*classes, std::vector<std::string>{"object"});
  EXPECT_EQ(seen, (std::vector<int64_t>{-1, -1, -1, -1, -4}));
}

// Adds a run that has weights and an event recorder. The base SetUp has to come first, because
// add_run needs the project it creates.
struct PrelabelTest : PredictTest {
  Events events;
  int64_t run = 0;
  void SetUp() override {
    PredictTest::SetUp();
    run = add_run(*project, "r", "ultralytics", {"best.pt"});
  }
  Result<training::PrelabelSummary> prelabel(double conf = 0.25) {
    return training::run_prelabel_all(events.app, *project, f.rt, predictor, run, conf);
  }
  int64_t count(const std::string& sql) { return project->db.query_value<int64_t>(sql).value(); }
};

TEST_F(PrelabelTest, NothingWaiting) {
  auto labelled = add_image(*project, "l.jpg", "labeled");
  add_image(*project, "r.jpg", "reviewed");
  auto s = prelabel().value();
  EXPECT_EQ(dump_json(training::serialize_prelabel_summary(s)), R"({"images":0,"boxes":0})");
  // Even with nothing to do, one 0 of 0 event is sent, so a listener still hears from the run. The
  // predictor is not started and no labels are made.
  EXPECT_EQ(events.progress(), std::vector<std::string>{R"({"done":0,"total":0})"});
  EXPECT_TRUE(f.serve_requests().empty());
  EXPECT_TRUE(label_names().empty());
  (void)labelled;

  // No image is waiting here either, yet the call fails: missing weights are reported before the
  // list of waiting images matters.
  auto no_weights = add_run(*project, "empty", "ultralytics", {});
  EXPECT_EQ(format_error(training::run_prelabel_all(events.app, *project, f.rt, predictor, no_weights, 0.25).error()),
            "这次训练没有产出模型");
}

TEST_F(PrelabelTest, ChunksStoresAndSkips) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(add_image(*project, "i" + std::to_string(i) + ".jpg"));
  // Never touched: an image with a manual annotation, and images that are not waiting.
  auto manual = add_image(*project, "m.jpg");
  project->db
      .execute("INSERT INTO annotations (image_id, label_id, type, data_json, score, source, created_at, updated_at) "
               "VALUES (?1, NULL, 'bbox', '[1,1,2,2]', NULL, 'manual', 0, 0)",
               manual)
      .value();
  auto done_img = add_image(*project, "d.jpg", "labeled");
  // The first image gets three annotations, the second one only a tag below nothing, the third
  // nothing at all; one answer names the labelled image and another names an image of no request.
  std::string first = std::to_string(ids[0]), second = std::to_string(ids[1]);
  // Only request 1 is scripted. Requests 2 and 3 fall back to the fake's default answer, which
  // shows up as one box per image in the totals.
  serve({{"classes", {"car", "person"}},
         {"requests",
          {{"1", json::parse(R"([{"pred": {"id": )" + first +
                             R"(, "boxes": [[1, 1, 5, 5, 0, 0.9], [2, 2, 5, 5, 1, 0.8], [3, 3, 5, 5, 0, 0.7]]}},
                                 {"pred": {"id": )" + second + R"(, "tags": [[1, 0.1]]}},
                                 {"pred": {"id": )" + std::to_string(manual) + R"(, "boxes": [[1, 1, 5, 5, 0, 0.9]]}},
                                 {"pred": {"id": )" + std::to_string(done_img) + R"(, "boxes": [[1, 1, 5, 5, 0, 0.9]]}},
                                 {"done": true}])")}}}});
  auto s = prelabel().value();
  // The rest of the first request got no answer; the later two got one box each.
  EXPECT_EQ(s.images, 1u + 24u);
  EXPECT_EQ(s.boxes, 3u + 24u);
  // "done" counts the images asked about, not those that received annotations: 16, 32, then the
  // last 8 to reach 40.
  EXPECT_EQ(events.progress(), (std::vector<std::string>{R"({"done":16,"total":40})", R"({"done":32,"total":40})",
                                                          R"({"done":40,"total":40})"}));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["images"].size(), 16u);
  EXPECT_EQ(reqs[1]["images"].size(), 16u);
  EXPECT_EQ(reqs[2]["images"].size(), 8u);
  // Position 7 of the third request is image 16 + 16 + 7 = 39, so the images are asked about in
  // the order of their ids.
  EXPECT_EQ(reqs[2]["images"][7]["id"], ids[39]);
  EXPECT_EQ(label_names(), (std::vector<std::string>{"car", "person"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE source = 'model'"), 27);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE image_id = " + std::to_string(manual)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE image_id = " + std::to_string(done_img)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE image_id = " + second), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE status = 'todo'"), 41);

  // Those still waiting without annotations are asked about again.
  std::filesystem::remove(f.dir() / "serve.jsonl");
  serve(json::object());
  events.list.clear();
  auto again = prelabel().value();
  // 15 is the first request's 16 images minus the one that got boxes. Existing annotations, not
  // the status, keep an image from being asked about again.
  EXPECT_EQ(again.images, 15u);
  EXPECT_EQ(requests().at(0)["images"].size(), 15u);
  EXPECT_EQ(requests()[0]["images"][0]["id"], ids[1]);
}

TEST_F(PrelabelTest, AFailureKeepsEarlierChunks) {
  for (int i = 0; i < 40; ++i) add_image(*project, "i" + std::to_string(i) + ".jpg");
  // The third request fails after a "preds" message. Nothing of that request is stored and no
  // event is sent for it, which leaves 2 x 16 = 32 images.
  serve({{"requests", {{"3", json::parse(R"([{"preds": true}, {"error": "显存不足"}])")}}}});
  auto r = prelabel();
  ASSERT_FALSE(r);
  EXPECT_EQ(format_error(r.error()), "显存不足");
  EXPECT_EQ(count("SELECT COUNT(DISTINCT image_id) FROM annotations"), 32);
  EXPECT_EQ(events.progress(), (std::vector<std::string>{R"({"done":16,"total":40})", R"({"done":32,"total":40})"}));
}

TEST_F(PrelabelTest, NoClassNamesDropsEverything) {
  for (int i = 0; i < 20; ++i) add_image(*project, "i" + std::to_string(i) + ".jpg");
  // 20 images make two requests, 16 and 4. The null class list is in the first answer only, yet
  // the expected total of 0 covers both requests.
  serve({{"requests", {{"1", json::parse(R"([{"preds": true}, {"done": {"classes": null}}])")}}}});
  auto s = prelabel().value();
  EXPECT_EQ(s.images, 0u);
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_TRUE(label_names().empty());
}

TEST_F(PrelabelTest, ManyImagesReportAboutAHundredTimes) {
  {
    // One transaction around all 5000 inserts, so SQLite commits once instead of once per row. It
    // is committed before the run reads the images.
    auto tx = support::Transaction::begin(project->db).value();
    for (int i = 0; i < 5000; ++i) add_image(*project, "i" + std::to_string(i) + ".jpg");
    tx.commit().value();
  }
  serve({{"pred", json::object()}});  // answers without predictions: nothing to store
  auto s = prelabel().value();
  EXPECT_EQ(s.images, 0u);
  auto got = events.progress();
  // Requests still carry 16 images, 313 of them for 5000, but events come every 64: the first
  // multiple of 16 that reaches 5000 / 100 = 50. That is 78 full steps up to 4992 and one last
  // event at 5000.
  ASSERT_EQ(got.size(), 5000u / 64 + 1);
  EXPECT_EQ(got[0], R"({"done":64,"total":5000})");
  EXPECT_EQ(got[1], R"({"done":128,"total":5000})");
  EXPECT_EQ(got.back(), R"({"done":5000,"total":5000})");
  EXPECT_EQ(requests().size(), 313u);
}

}  // namespace prelabel_test
