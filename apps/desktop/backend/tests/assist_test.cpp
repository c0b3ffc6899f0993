/*
 * Exercises the assist functions below the command layer: building text queries, text detection
 * and pre-labelling, SAM outlines, uncertainty ranking and health-check predictions. A shared
 * fixture holds a fresh project, a predictor and a scripted fake worker. A typical test seeds
 * images and labels, scripts the replies with serve(), calls one training function and compares
 * its result, the recorded events and log lines, and the requests the worker read. The tables of
 * cases fix the parsing and scoring rules, while the other tests cover chunking, stored rows and
 * failures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "annotations/labels.hpp"
#include "annotations/prompts.hpp"
#include "fake_runtime.hpp"
#include "i18n/translate.hpp"
#include "images/project_dir.hpp"
#include "lib/app_handle.hpp"
#include "lib/progress.hpp"
#include "support/db.hpp"
#include "training/health_predict.hpp"
#include "training/predict.hpp"
#include "training/sam.hpp"
#include "training/text_prompt.hpp"
#include "training/uncertain.hpp"

namespace assist_test {

using namespace tagloom;
namespace fs = std::filesystem;

// SAM outlines, text prompts, the uncertainty ranking and the health check's predictions, each
// against the fake worker's predictor.
namespace {

// Records the events an app emits. The callback captures this and uses mu and list, so they are
// declared before app and exist when it is built. Tests that touch list directly do so between
// calls, without the lock.
struct Events {
  std::mutex mu;
  std::vector<json> list;
  lib::HeadlessApp app{[this](std::string_view name, const json& payload) {
    std::lock_guard lock(mu);
    list.push_back(json{{"event", std::string(name)}, {"payload", payload}});
  }};
  // Gives the payloads of one event in arrival order, dumped to text so a test can compare exact
  // JSON.
  std::vector<std::string> of(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : list)
      if (e["event"] == name) out.push_back(dump_json(e["payload"]));
    return out;
  }
};

// Collects log lines. The sink points back to this object, which must outlive each function
// holding it.
struct Lines {
  std::vector<std::string> got;
  training::LogSink sink() {
    return [this](const std::string& l) { got.push_back(l); };
  }
};

// The fake runtime is declared first and therefore destroyed last, after the predictor that works
// with it.
struct AssistTest : ::testing::Test {
  testkit::FakeRuntime f;
  training::Predictor predictor;
  std::shared_ptr<state::Project> project;
  Events events;
  Lines log;

  void SetUp() override {
    // Writing to the pipe of a worker that has exited would otherwise kill the whole test process
    // with SIGPIPE.
    ignore_sigpipe();
    // The language is global to the process and most expected texts are Chinese, so it is set here
    // and put back in TearDown after tests that switch it.
    i18n::set_language("zh");
    f.install_python();
    f.add_stub("transformers");
    f.add_stub("scipy");
    // Set before the predictor starts, so that a later script reaches it.
    serve(json::object());
    open("detect");
  }
  void TearDown() override {
    // gtest runs this before the members are destroyed, so the worker is stopped while the fake
    // runtime still exists.
    training::stop_predictor(predictor);
    i18n::set_language("zh");
  }
  // Makes a project in a folder of its own per task and replaces the current one. Tests call it
  // again with "segment" before they add rows, because rows added earlier would stay in the old
  // project.
  void open(const std::string& task) {
    fs::create_directories(f.dir() / task);
    auto p = images::create_project_dir(f.dir() / task, "p", task);
    // Thrown because an ASSERT would only return from this helper, and the test would go on with a
    // null project.
    if (!p) throw std::runtime_error(p.error().cause);
    project = *p;
  }
  // Replaces the whole script. Under "requests", replies are keyed by the number of the request,
  // counted from 1 over the life of the request log; under "cmds" they are keyed by command name.
  // Requests the script does not mention get the fake's default reply.
  void serve(const json& spec) { f.scenario({{"serve", spec}}); }
  // The requests the worker read, parsed.
  std::vector<json> requests() {
    std::vector<json> out;
    for (auto& r : f.serve_requests()) out.push_back(json::parse(r["raw"].get<std::string>()));
    return out;
  }
  // The request as the worker read it, so key order and number spelling can be compared. at()
  // throws when fewer requests arrived.
  std::string raw(size_t i) { return f.serve_requests().at(i)["raw"].get<std::string>(); }

  // The path is also stored as the hash (?1 is used twice), so different paths give different
  // hashes.
  int64_t image(const std::string& path, const std::string& status = "todo", int w = 100, int h = 80) {
    project->db
        .execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, ?2, ?3, ?1, ?4, 0)",
                 path, w, h, status)
        .value();
    return project->db.last_insert_rowid();
  }
  // A label with exactly this prompt, untrimmed.
  int64_t label(const std::string& name, const std::string& prompt) {
    auto l = annotations::insert_label(*project, name, "#123456").value();
    // Written with SQL so that spaces and stray separators reach the query builder just as the
    // test gives them.
    project->db.execute("UPDATE labels SET prompt = ?1 WHERE id = ?2", prompt, l.id).value();
    return l.id;
  }
  // The row's dir and the weights file under runs/ must name the same folder, otherwise the run
  // has no weights to load.
  int64_t run_with_weights() {
    project->db
        .execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                 "VALUES ('r', 'ultralytics', 'detect', 'done', '{}', 0)")
        .value();
    testkit::write_text(project->folder / "runs/r/best.pt", "w");
    return project->db.last_insert_rowid();
  }
  std::vector<std::string> label_names() {
    std::vector<std::string> out;
    auto labels = annotations::read_labels(*project).value();
    for (auto& l : labels) out.push_back(l.name);
    return out;
  }
  int64_t count(const std::string& sql) { return project->db.query_value<int64_t>(sql).value(); }
  std::string path_of(const std::string& rel) { return (project->folder / rel).string(); }
};

std::string id(int64_t v) { return std::to_string(v); }

}  // namespace

// ---- text queries ----

TEST_F(AssistTest, TextQueriesTable) {
  ASSERT_FALSE(annotations::suggest_prompt("甲乙丙")) << "the cases need names without a suggestion";
  ASSERT_FALSE(annotations::suggest_prompt("丁戊"));
  struct Label {
    std::string name, prompt;
  };
  struct Case {
    std::string what;
    std::vector<Label> labels;
    std::string want;  // "index:text|..." or the failure text
  };
  // The prompt is split at commas and semicolons, ASCII or full-width, and the pieces are trimmed.
  // An empty prompt falls back to the name: an ASCII name with _ and - turned into spaces, a
  // Chinese one through its suggestion. When no label gives a query, the failure names the labels
  // with an empty prompt, but not "x", whose prompt holds just separators.
  const std::vector<Case> cases = {
      {"separators and spaces", {{"安全帽", " helmet, hard hat；安全帽 "}}, "0:helmet|0:hard hat|0:安全帽"},
      {"every separator, U+3000 around pieces",
       {{"a", "\u3000one;two，three；four,\u3000"}},
       "0:one|0:two|0:three|0:four"},
      {"only separators: no query, not named", {{"x", ",, ；"}, {"y", "thing"}}, "1:thing"},
      {"ASCII name without prompt", {{"Hard_hat-Blue", ""}, {"forklift", "\u3000 "}}, "0:Hard hat Blue|1:forklift"},
      {"Chinese name: the suggestion, whole", {{"安全帽", ""}, {"工人", ""}}, "0:helmet|1:worker"},
      {"no suggestion left out while another label gives one", {{"person", "person"}, {"甲乙丙", ""}}, "0:person"},
      {"no label gives a query",
       {{"甲乙丙", ""}, {"x", ",,"}, {"丁戊", ""}},
       "这些类别还没有英文提示词：甲乙丙、丁戊。文本提示模型只懂英文，请在类别的编辑里填上，如 安全帽 → helmet"},
      {"no label", {}, "先添加要标注的类别"},
  };
  for (const auto& c : cases) {
    // Labels are cleared for each case because the expected indexes count from 0 in insertion
    // order.
    project->db.execute("DELETE FROM labels").value();
    std::vector<int64_t> ids;
    for (auto& l : c.labels) ids.push_back(label(l.name, l.prompt));
    auto q = training::build_text_queries(*project);
    std::string got;
    if (!q) {
      got = format_error(q.error());
    } else {
      for (auto& t : q->queries) got += (got.empty() ? "" : "|") + std::to_string(t.label_index) + ":" + t.text;
      // Labels without a query stay in label_ids. In the case of "x" and "y" the one query has
      // index 1, and that index still has to lead to the id of "y".
      EXPECT_EQ(q->label_ids, ids) << c.what;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
  // The joiner is the translated one.
  i18n::set_language("en");
  project->db.execute("DELETE FROM labels").value();
  label("甲乙丙", "");
  label("丁戊", "");
  auto en = training::build_text_queries(*project);
  ASSERT_FALSE(en);
  // English joins the names with a comma and a space, where the Chinese text above uses the 、
  // mark.
  EXPECT_NE(format_error(en.error()).find("甲乙丙, 丁戊"), std::string::npos) << format_error(en.error());
}

TEST_F(AssistTest, TextRequestKeysInOrder) {
  training::TextQueries q{{{0, "helmet"}, {2, "安全帽"}}, {5, 6, 7}};
  // JSON has no NaN, so a confidence that is not a number is sent as null. Queries carry the label
  // index, not the database id: 5, 6 and 7 do not appear in the request.
  auto r = training::build_text_request(q, std::nan(""), true, {{3, "/a b.jpg"}, {4, "/c.jpg"}});
  EXPECT_EQ(dump_json(r), R"({"cmd":"text","conf":null,"images":[{"id":3,"path":"/a b.jpg"},{"id":4,"path":"/c.jpg"}],)"
                          R"("queries":[[0,"helmet"],[2,"安全帽"]],"seg":true})");
}

// ---- text detection and pre-labelling ----

TEST_F(AssistTest, TextDetectOneImage) {
  auto helmet = label("安全帽", "helmet");
  auto person = label("人", "person");
  auto unprompted = label("甲乙丙", "");
  auto rel = image("images/a.jpg");
  // Two answers for a single image, the second without an id. Its rows are x, y, w, h, label
  // index, score, with one row for each of the three labels and one past the end.
  serve({{"cmds",
          {{"text", json::parse(R"([{"log": "loading"}, {"pred": {"id": 1, "boxes": [[1, 1, 5, 5, 0, 0.9]]}},
                                   {"pred": {"boxes": [[2, 2, 6, 6, 0, 0.8], [3, 3, 4, 4, 1, 0.7], [4, 4, 2, 2, 2, 0.6], [5, 5, 1, 1, 3, 0.5]]}},
                                   {"done": true}])")}}}});
  auto d = training::text_detect_one_image(*project, f.rt, predictor, rel, 0.3, log.sink()).value();
  // The last answer counts; index 2 is the label that gave no query, index 3 is no label.
  EXPECT_EQ(dump_json(training::detections_to_json(d)),
            R"({"boxes":[{"labelId":)" + id(helmet) + R"(,"x":2.0,"y":2.0,"w":6.0,"h":6.0,"score":0.8},{"labelId":)" +
                id(person) + R"(,"x":3.0,"y":3.0,"w":4.0,"h":4.0,"score":0.7},{"labelId":)" + id(unprompted) +
                R"(,"x":4.0,"y":4.0,"w":2.0,"h":2.0,"score":0.6}],"polys":[],"tags":[],"poses":[]})");
  EXPECT_EQ(log.got, std::vector<std::string>{"loading"});
  // The unprompted label keeps index 2 but sends no query. The id here is the image's own, and seg
  // is false in a detection project.
  EXPECT_EQ(raw(0), R"({"cmd":"text","conf":0.3,"images":[{"id":)" + id(rel) + R"(,"path":")" +
                        path_of("images/a.jpg") + R"("}],"queries":[[0,"helmet"],[1,"person"]],"seg":false})");

  serve({{"cmds", {{"text", json::parse(R"([{"done": true}])")}}}});
  // A reply without any "pred" is a valid empty result, not an error.
  auto none = training::text_detect_one_image(*project, f.rt, predictor, rel, 0.3, log.sink()).value();
  EXPECT_EQ(dump_json(training::detections_to_json(none)), R"({"boxes":[],"polys":[],"tags":[],"poses":[]})");

  // The image is looked up before anything is sent, so the request count below stays at 2.
  EXPECT_EQ(format_error(training::text_detect_one_image(*project, f.rt, predictor, 999, 0.3, log.sink()).error()),
            "图片不存在：999");
  EXPECT_EQ(f.serve_requests().size(), 2u);
}

TEST_F(AssistTest, TextPrelabelChunksSourceAndSeg) {
  open("segment");
  auto helmet = label("安全帽", "helmet, hard hat");
  std::vector<int64_t> ids;
  // Twenty images make two full chunks of 8 and a rest of 4.
  for (int i = 0; i < 20; ++i) ids.push_back(image("i" + std::to_string(i) + ".jpg"));
  // Not waiting, so never asked about; the script below answers for it anyway to show that such an
  // answer is dropped.
  auto labelled = image("done.jpg", "labeled");
  // The first request: an answer without id, one for the labelled image, then the rest as usual.
  serve({{"requests",
          {{"1", json::array({{{"pred", {{"boxes", json::parse("[[1, 1, 5, 5, 0, 0.9]]")}}}},
                              {{"pred", {{"id", labelled}, {"boxes", json::parse("[[1, 1, 5, 5, 0, 0.9]]")}}}},
                              {{"log", "model ready"}},
                              {{"preds", true}},
                              {{"done", true}}})}}}});
  // Only the first request is scripted. Requests 2 and 3 get the default reply, which like "preds"
  // answers for every image sent.
  auto s = training::run_text_prelabel_all(events.app, *project, f.rt, predictor, 0.25, log.sink()).value();
  // Two outlines per image, one per query.
  EXPECT_EQ(dump_json(training::serialize_prelabel_summary(s)), R"({"images":20,"boxes":40})");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> sizes;
  for (auto& r : reqs) sizes.push_back(r["images"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 4}));
  EXPECT_EQ(reqs[0]["seg"], true);
  // Both queries come from one label and share index 0, so all 40 outlines are stored under it.
  EXPECT_EQ(dump_json(reqs[0]["queries"]), R"([[0,"helmet"],[0,"hard hat"]])");
  EXPECT_EQ(events.of("prelabel-progress"), (std::vector<std::string>{R"({"done":8,"total":20})", R"({"done":16,"total":20})",
                                                                      R"({"done":20,"total":20})"}));
  EXPECT_EQ(log.got, std::vector<std::string>{"model ready"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE source = 'text' AND type = 'polygon' AND label_id = " + id(helmet)),
            40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE image_id = " + id(labelled)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE status = 'todo'"), 20);

  // Nothing waits any more: one event {0, 0}, no request.
  events.list.clear();
  auto again = training::run_text_prelabel_all(events.app, *project, f.rt, predictor, 0.25, log.sink()).value();
  EXPECT_EQ(dump_json(training::serialize_prelabel_summary(again)), R"({"images":0,"boxes":0})");
  EXPECT_EQ(events.of("prelabel-progress"), std::vector<std::string>{R"({"done":0,"total":0})"});
  EXPECT_EQ(f.serve_requests().size(), 3u);

  // With no image waiting a run succeeds with zeros, but a project without labels is an error even
  // then.
  project->db.execute("DELETE FROM labels").value();
  EXPECT_EQ(format_error(training::run_text_prelabel_all(events.app, *project, f.rt, predictor, 0.25, log.sink()).error()),
            "先添加要标注的类别");
}

TEST_F(AssistTest, TextPrelabelBoxesInADetectionProjectAndAFailedChunk) {
  // With an empty prompt the ASCII name itself becomes the query.
  label("car", "");
  for (int i = 0; i < 20; ++i) image("i" + std::to_string(i) + ".jpg");
  // The second request sends all its answers before it fails, so any of them that were kept would
  // show up in the count below.
  serve({{"requests", {{"2", json::parse(R"([{"preds": true}, {"error": "显存不足"}])")}}}});
  auto r = training::run_text_prelabel_all(events.app, *project, f.rt, predictor, 0.25, log.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(format_error(r.error()), "显存不足");
  EXPECT_EQ(requests().at(0)["seg"], false);
  EXPECT_EQ(dump_json(requests()[0]["queries"]), R"([[0,"car"]])");
  // The first chunk stays stored; the failed one left nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE source = 'text' AND type = 'bbox'"), 8);
  EXPECT_EQ(events.of("prelabel-progress"), std::vector<std::string>{R"({"done":8,"total":20})"});
}

// ---- SAM ----

TEST_F(AssistTest, SamPromptRequestsAndAnswers) {
  // A relative path is joined to the project folder before it is sent; an absolute one goes out
  // unchanged.
  auto rel = image("images/a.jpg");
  auto abs = image("/data/b.jpg");
  const double inf = std::numeric_limits<double>::infinity();

  // An empty want_request means the request is not compared. For a case with an image number that
  // does not exist, nothing is sent at all.
  struct Case {
    std::string what;
    int64_t image;
    std::vector<training::SamPoint> points;
    std::optional<training::SamBox> box;
    json steps;  // null: the default reply
    std::string want_request;
    std::string want;  // the reply, or the failure text
  };
  const std::string a = path_of("images/a.jpg");
  // These rows also fix how a reply is read. Entries that are not numbers are skipped, so the box
  // [1, "x", 2, 3, 4] becomes 1, 2, 3, 4, and nested point pairs leave no points. A missing box
  // becomes an empty list and a missing score 0.0. A prompt box is given as corners, while the
  // reply holds x, y, width and height: 1, 2, 11, 22 comes back as 1, 2, 10, 20.
  const std::vector<Case> cases = {
      {"only points: box null", rel, {{10, 20, 1}, {30, 40, 0}}, std::nullopt, nullptr,
       R"({"box":null,"cmd":"sam","path":")" + a + R"(","points":[[10.0,20.0,1.0],[30.0,40.0,0.0]]})",
       R"({"points":[5.0,15.0,15.0,15.0,15.0,25.0,5.0,25.0],"box":[5.0,15.0,10.0,10.0],"score":0.9})"},
      {"only a box, absolute path", abs, {}, training::SamBox{1, 2, 11, 22}, nullptr,
       R"({"box":[1.0,2.0,11.0,22.0],"cmd":"sam","path":"/data/b.jpg","points":[]})",
       R"({"points":[1,2,11,2,11,22,1,22],"box":[1,2,10,20],"score":0.9})"},
      {"not finite as null", rel, {{inf, 2, 1}}, training::SamBox{0, std::nan(""), 5, 5},
       json::parse(R"([{"done": true}])"),
       R"({"box":[0.0,null,5.0,5.0],"cmd":"sam","path":")" + a + R"(","points":[[null,2.0,1.0]]})", "SAM 没有返回结果"},
      {"the second sam counts; nested points, integer score", rel, {{1, 1, 1}}, std::nullopt,
       json::parse(R"([{"json": {"type": "sam", "points": [1, 2, 3, 4, 5, 6], "box": [1, 2], "score": 0.5}},
                        {"log": "sam ready"},
                        {"json": {"type": "sam", "points": [[1, 2], [3, 4]], "box": [1, "x", 2, 3, 4], "score": 1}},
                        {"done": true}])"),
       "", R"({"points":[],"box":[1.0,2.0,3.0,4.0],"score":1.0})"},
      {"missing score", rel, {{1, 1, 1}}, std::nullopt,
       json::parse(R"([{"json": {"type": "sam", "points": [1, 2, 3, 4, 5, 6]}}, {"done": true}])"), "",
       R"({"points":[1.0,2.0,3.0,4.0,5.0,6.0],"box":[],"score":0.0})"},
      {"worker error", rel, {{1, 1, 1}}, std::nullopt, json::parse(R"([{"error": "显存不足"}])"), "", "显存不足"},
      {"no image", 999, {{1, 1, 1}}, std::nullopt, nullptr, "", "图片不存在：999"},
  };
  for (const auto& c : cases) {
    // The script is set again for each case; otherwise the steps of the previous case would answer
    // this one.
    if (c.steps.is_null())
      serve(json::object());
    else
      serve({{"cmds", {{"sam", c.steps}}}});
    // The index this case's request will have in the log, which grows over the whole loop.
    size_t before = f.serve_requests().size();
    auto r = training::run_sam_prompt(*project, f.rt, predictor, c.image, c.points, c.box, log.sink());
    std::string got = r ? dump_json(training::sam_result_json(*r)) : format_error(r.error());
    // The fake answers in its own number form; compare values, not spelling.
    if (r && c.steps.is_null())
      EXPECT_EQ(json::parse(got), json::parse(c.want)) << c.what;
    else
      EXPECT_EQ(got, c.want) << c.what;
    if (!c.want_request.empty()) {
      ASSERT_EQ(f.serve_requests().size(), before + 1) << c.what;
      EXPECT_EQ(raw(before), c.want_request) << c.what;
    }
  }
  // One case in the table logs a line, and it arrives once.
  EXPECT_EQ(log.got, std::vector<std::string>{"sam ready"});
  EXPECT_EQ(f.serve_requests().size(), 6u) << "the missing image was never sent";
}

TEST_F(AssistTest, SamWithoutPromptChecksNothing) {
  // No interpreter at all: the prompt is refused before the package check could fail.
  testkit::FakeRuntime bare;
  auto img = image("a.jpg");
  // Two refusals show the order of the checks: without a point or box the prompt is the complaint,
  // and with a point the same bare runtime fails on its missing environment.
  auto r = training::run_sam_prompt(*project, bare.rt, predictor, img, {}, std::nullopt, log.sink());
  EXPECT_EQ(format_error(r.error()), "请先在图上点一下目标，或者框选");
  auto with_point = training::run_sam_prompt(*project, bare.rt, predictor, img, {{1, 1, 1}}, std::nullopt, log.sink());
  EXPECT_EQ(format_error(with_point.error()), "还没有训练环境，请先到「设置」里安装");
  EXPECT_TRUE(bare.serve_requests().empty());
}

TEST_F(AssistTest, SamOutlineBoxesOutsideSegmentationMakesRectanglesOnly) {
  auto img = image("a.jpg");
  // "car" exists beforehand and "人" does not, so the loop covers both a label that is found and
  // one that is created.
  auto car = annotations::ensure_labels(*project, {"car"}).value()[0];
  for (auto task : {"detect", "classify", "pose"}) {
    // Changing the field on the open project is enough to choose the branch; no new project is
    // needed.
    project->task = task;
    std::vector<training::PlatformDetection> dets = {{"car", 1, 2, 3, 4, 0.9}, {"人", 5, 6, 7, 8, 0.8}, {"car", 9, 9, 1, 1, 0.7}};
    auto d = training::sam_outline_boxes(*project, f.rt, predictor, img, dets, log.sink()).value();
    // Called after the conversion, this finds the label made there. The list of two names after
    // the loop shows that the later rounds add no duplicates.
    auto person = annotations::ensure_labels(*project, {"人"}).value()[0];
    EXPECT_EQ(dump_json(training::detections_to_json(d)),
              R"({"boxes":[{"labelId":)" + id(car) + R"(,"x":1.0,"y":2.0,"w":3.0,"h":4.0,"score":0.9},{"labelId":)" +
                  id(person) + R"(,"x":5.0,"y":6.0,"w":7.0,"h":8.0,"score":0.8},{"labelId":)" + id(car) +
                  R"(,"x":9.0,"y":9.0,"w":1.0,"h":1.0,"score":0.7}],"polys":[],"tags":[],"poses":[]})")
        << task;
  }
  EXPECT_EQ(label_names(), (std::vector<std::string>{"car", "人"}));
  EXPECT_TRUE(f.serve_requests().empty());
  EXPECT_TRUE(log.got.empty());

  project->task = "segment";
  auto empty = training::sam_outline_boxes(*project, f.rt, predictor, img, {}, log.sink()).value();
  EXPECT_TRUE(empty.boxes.empty() && empty.polygons.empty());
  EXPECT_TRUE(f.serve_requests().empty()) << "no detection, no request";

  // A blank name fails the whole call, unlike the SAM failures in the next tests, which fall back
  // to rectangles.
  auto bad = training::sam_outline_boxes(*project, f.rt, predictor, img, {{" ", 1, 1, 1, 1, 0.5}}, log.sink());
  EXPECT_EQ(format_error(bad.error()), "类别名不能为空");
}

TEST_F(AssistTest, SamOutlineBoxesInSegmentation) {
  open("segment");
  auto img = image("images/a.jpg");
  std::vector<training::PlatformDetection> dets = {{"car", 10, 20, 30, 40, 0.9}, {"bus", 1, 2, 3, 4, 0.5}, {"car", 5, 5, 5, 5, 0.25}};
  auto d = training::sam_outline_boxes(*project, f.rt, predictor, img, dets, log.sink()).value();
  // Ids come back in the order of the names given, so ids[0] is car and ids[1] is bus.
  auto ids = annotations::ensure_labels(*project, {"car", "bus"}).value();
  // Detections are x, y, width, height, and the worker gets corners: 10, 20, 30, 40 is sent as 10,
  // 20, 40, 60. The fifth number is the index of the name by first appearance, so both cars carry
  // 0 and the bus 1.
  EXPECT_EQ(raw(0), R"({"cmd":"sam_boxes","images":[{"boxes":[[10.0,20.0,40.0,60.0,0,0.9],[1.0,2.0,4.0,6.0,1,0.5],)"
                    R"([5.0,5.0,10.0,10.0,0,0.25]],"id":)" +
                        id(img) + R"(,"path":")" + path_of("images/a.jpg") + R"("}]})");
  ASSERT_EQ(d.boxes.size(), 3u);
  ASSERT_EQ(d.polygons.size(), 3u);
  EXPECT_EQ(d.polygons[0].label_id, ids[0]);
  EXPECT_EQ(d.polygons[1].label_id, ids[1]);
  EXPECT_EQ(d.polygons[0].points, (std::vector<double>{10, 20, 40, 20, 40, 60, 10, 60}));
  EXPECT_EQ(d.boxes[2].label_id, ids[0]);

  // The last "pred" counts; its outline of an index without a name goes, its boxes are not used.
  serve({{"cmds",
          {{"sam_boxes", json::parse(R"([{"pred": {"polys": [[0, 0.1, 1, 1, 2, 1, 2, 2]]}}, {"log": "outlining"},
                                        {"pred": {"id": 77, "boxes": [[1, 1, 1, 1, 0, 1]],
                                                  "polys": [[2, 0.9, 1, 1, 2, 1, 2, 2], [1, 0.8, 0, 0, 4, 0, 4, 4]]}},
                                        {"done": true}])")}}}});
  // Two distinct names leave index 2 without a label, so one of the two outlines remains. The
  // answer's id 77 is not the image's id, yet it is still used. The three boxes are the detections
  // passed in.
  auto last = training::sam_outline_boxes(*project, f.rt, predictor, img, dets, log.sink()).value();
  ASSERT_EQ(last.polygons.size(), 1u);
  EXPECT_EQ(last.polygons[0].label_id, ids[1]);
  EXPECT_EQ(last.boxes.size(), 3u);
  EXPECT_EQ(log.got, std::vector<std::string>{"outlining"});

  // No "pred" at all: rectangles, no log line.
  log.got.clear();
  serve({{"cmds", {{"sam_boxes", json::parse(R"([{"done": true}])")}}}});
  auto none = training::sam_outline_boxes(*project, f.rt, predictor, img, dets, log.sink()).value();
  EXPECT_TRUE(none.polygons.empty());
  EXPECT_EQ(none.boxes.size(), 3u);
  EXPECT_TRUE(log.got.empty());
}

TEST_F(AssistTest, SamOutlineFailuresKeepTheRectangles) {
  open("segment");
  auto img = image("a.jpg");
  std::vector<training::PlatformDetection> dets = {{"car", 10, 20, 30, 40, 0.9}};
  serve({{"cmds", {{"sam_boxes", json::parse(R"([{"error": "显存不足"}])")}}}});
  // Checks a failure that is reported through the log: the call still succeeds, keeps its one
  // rectangle, has no outline and logs exactly one line. The log is cleared first so that each
  // call is judged alone.
  auto outline = [&](const runtime::Runtime& rt, int64_t image, const std::string& line) {
    log.got.clear();
    auto d = training::sam_outline_boxes(*project, rt, predictor, image, dets, log.sink());
    ASSERT_TRUE(d) << line;
    EXPECT_EQ(d->boxes.size(), 1u) << line;
    EXPECT_TRUE(d->polygons.empty()) << line;
    EXPECT_EQ(log.got, std::vector<std::string>{line});
  };
  outline(f.rt, img, "SAM 出轮廓失败，先用矩形：显存不足");
  // A missing image is an error for text detection and for a SAM click, but here it is just
  // another reason to keep the rectangles.
  outline(f.rt, 999, "SAM 出轮廓失败，先用矩形：图片不存在：999");
  {
    testkit::FakeRuntime bare;  // no interpreter
    outline(bare.rt, img, "SAM 出轮廓失败，先用矩形：还没有训练环境，请先到「设置」里安装");
  }
  i18n::set_language("en");
  log.got.clear();
  (void)training::sam_outline_boxes(*project, f.rt, predictor, 999, dets, log.sink());
  // The failure is still logged in English; the check below is that the Chinese wording is gone.
  ASSERT_EQ(log.got.size(), 1u);
  EXPECT_EQ(log.got[0].find("SAM 出轮廓失败"), std::string::npos) << log.got[0];
}

// ---- uncertainty ranking ----

TEST(UncertainScore, Table) {
  using training::ModelPrediction;
  auto tags = [](std::vector<double> s) {
    ModelPrediction p;
    for (double v : s) p.tags.push_back({0, v});
    return p;
  };
  // The scores vary and the geometry is the same for all, because the expected results depend on
  // the scores alone.
  auto boxes = [](std::vector<double> s) {
    ModelPrediction p;
    for (double v : s) p.boxes.push_back({0, 1, 1, 1, 1, v});
    return p;
  };
  ModelPrediction tag_and_boxes = boxes({0.3, 0.3});
  tag_and_boxes.tags = {{1, 0.6}};
  ModelPrediction shapes_only;
  shapes_only.polygons = {{{1, 1, 2, 1, 2, 2}, 0, 0.3}};
  shapes_only.poses = {{{}, 1, 1, 1, 1, 0, 0.3}};
  struct Case {
    std::string what;
    ModelPrediction p;
    double score;
    std::string detail;
  };
  // Tags score 1 minus the first plus the second, in the order given, with 0 for a missing second:
  // 0.2 then 0.7 gives 1.5. Boxes count as uncertain from 0.1 up to but not including 0.9, and as
  // confident from 0.5. A single uncertain box at s gives 1 - 2 * |s - 0.5|, so 0.3 gives 0.6. A
  // bonus of 0.5 is added when there is an uncertain box and no confident one, making 1.1.
  const std::vector<Case> cases = {
      {"two tags", tags({0.7, 0.2}), 0.5, "前两名分数 0.70 / 0.20"},
      {"one tag", tags({0.93}), 1 - 0.93, "前两名分数 0.93 / 0.00"},
      {"tags not sorted", tags({0.2, 0.7, 0.99}), 1.5, "前两名分数 0.20 / 0.70"},
      {"a tag decides alone", tag_and_boxes, 0.4, "前两名分数 0.60 / 0.00"},
      {"one uncertain box: bonus", boxes({0.3}), 1.1, "1 个拿不准的目标，0 个有把握"},
      {"a confident box: no bonus", boxes({0.95, 0.3}), 0.6, "1 个拿不准的目标，1 个有把握"},
      {"0.5 is both", boxes({0.5}), 1, "1 个拿不准的目标，1 个有把握"},
      {"0.9 is not uncertain", boxes({0.9}), 0, "0 个拿不准的目标，1 个有把握"},
      {"0.1 is uncertain", boxes({0.1}), 0.2 + 0.5, "1 个拿不准的目标，0 个有把握"},
      {"below the band: no bonus", boxes({0.08, 0.06}), 0, "0 个拿不准的目标，0 个有把握"},
      {"outlines and poses are not looked at", shapes_only, 0, "0 个拿不准的目标，0 个有把握"},
      {"nothing", ModelPrediction{}, 0, "0 个拿不准的目标，0 个有把握"},
      // 1 - (1e308 - -1e308) is minus infinity: it counts as 0 so the rows can be sorted.
      {"not finite counts as 0", tags({1e308, -1e308}), 0, ""},
  };
  for (const auto& c : cases) {
    auto row = training::score_prediction(7, c.p);
    EXPECT_EQ(row.image_id, 7);
    EXPECT_NEAR(row.score, c.score, 1e-9) << c.what;
    // An empty detail means it is not compared, as in the row with huge scores, whose text would
    // be very long.
    if (!c.detail.empty()) {
      EXPECT_EQ(row.detail, c.detail) << c.what;
    }
  }
}

TEST_F(AssistTest, UncertainRankingLimitsAndTies) {
  auto run = run_with_weights();
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(image("i" + std::to_string(i) + ".jpg"));
  image("done.jpg", "labeled");
  // Chunk 1: images 0..15, chunk 2: 16..19. Scores by one tag each: 1 - s.
  json first = json::array();
  auto tag = [](int64_t id, double s) { return json{{"pred", {{"id", id}, {"tags", json::array({json::array({0, s})})}}}}; };
  // Image 3 has a weak tag, 0.1, and so the high uncertainty 0.9; the others score 1 - 0.9 = 0.1.
  for (int i = 0; i < 16; ++i) first.push_back(tag(ids[i], i == 3 ? 0.1 : 0.9));
  first.push_back(tag(ids[5], 0.1));   // a second answer for one image is a second row
  first.push_back(tag(999, 0.0));      // not asked about
  first.push_back(json{{"pred", {{"tags", json::array({json::array({0, 0.0})})}}}});  // no id
  first.push_back(json{{"done", true}});
  json second = json::array();
  // Image 17 scores 0.9 like image 3, while its three neighbours score 0.05 and end up last.
  for (int i = 16; i < 20; ++i) second.push_back(tag(ids[i], i == 17 ? 0.1 : 0.95));
  second.push_back(json{{"done", true}});
  serve({{"requests", {{"1", first}, {"2", second}}}});

  auto all = training::score_uncertain_images(events.app, *project, f.rt, predictor, run, 100).value();
  // 16 answers and one repeat from the first chunk plus 4 from the second. The answer for 999 and
  // the one without an id give no row.
  ASSERT_EQ(all.size(), 21u);
  // The three at 0.9 in arrival order, chunk after chunk, then the 0.1 ones in order.
  EXPECT_EQ(all[0].image_id, ids[3]);
  EXPECT_EQ(all[1].image_id, ids[5]);
  EXPECT_EQ(all[2].image_id, ids[17]);
  EXPECT_EQ(all[3].image_id, ids[0]);
  EXPECT_EQ(all[4].image_id, ids[1]);
  EXPECT_EQ(all[5].image_id, ids[2]);
  EXPECT_EQ(all[6].image_id, ids[4]);
  // Image 5 again, now with its first answer; the row for its second answer is at position 1.
  EXPECT_EQ(all[7].image_id, ids[5]);
  EXPECT_EQ(all.back().image_id, ids[19]);
  EXPECT_EQ(dump_json(training::uncertain_images_json({all[0]})),
            R"([{"imageId":)" + id(ids[3]) + R"(,"score":0.9,"detail":"前两名分数 0.10 / 0.00"}])");
  EXPECT_EQ(events.of("prelabel-progress"), (std::vector<std::string>{R"({"done":16,"total":20})", R"({"done":20,"total":20})"}));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["conf"], 0.05);
  EXPECT_EQ(reqs[0]["images"].size(), 16u);
  EXPECT_TRUE(label_names().empty()) << "the ranking makes no label";

  // Pairs of limit and expected rows: 0 is raised to 1, and a limit above the row count returns
  // all 21.
  for (auto [limit, want] : std::vector<std::pair<uint64_t, size_t>>{{0, 1}, {3, 3}, {1000, 21}}) {
    fs::remove(f.dir() / "serve.jsonl");  // the script counts requests from 1 again
    auto rows = training::score_uncertain_images(events.app, *project, f.rt, predictor, run, limit).value();
    ASSERT_EQ(rows.size(), want) << limit;
    EXPECT_EQ(rows[0].image_id, ids[3]) << limit;
    if (want == 3) {
      EXPECT_EQ(rows[2].image_id, ids[17]);
    }
  }
}

TEST_F(AssistTest, UncertainRankingFailures) {
  auto run = run_with_weights();
  image("done.jpg", "labeled");
  // An unknown run is reported first, although there is also no image to rank at this point.
  EXPECT_EQ(format_error(training::score_uncertain_images(events.app, *project, f.rt, predictor, 999, 5).error()),
            "训练记录不存在");
  auto none = training::score_uncertain_images(events.app, *project, f.rt, predictor, run, 5);
  EXPECT_EQ(format_error(none.error()), "没有未标注的图片");
  i18n::set_language("en");
  EXPECT_EQ(format_error(training::score_uncertain_images(events.app, *project, f.rt, predictor, run, 5).error()),
            "No unlabeled images");
  i18n::set_language("zh-TW");
  EXPECT_EQ(format_error(training::score_uncertain_images(events.app, *project, f.rt, predictor, run, 5).error()),
            "沒有未標註的圖片");
  // Both conditions are checked before the worker is needed, so these failures neither start a
  // process nor emit progress.
  EXPECT_TRUE(f.records().empty()) << "the predictor was started";
  EXPECT_TRUE(events.list.empty());

  // A failing chunk fails the whole ranking.
  i18n::set_language("zh");
  for (int i = 0; i < 20; ++i) image("i" + std::to_string(i) + ".jpg");
  // With 20 images the second request covers the last 4. Its error has no text, so the general
  // message is used, and the first chunk's rows are not returned.
  serve({{"requests", {{"2", json::parse(R"([{"error": null}])")}}}});
  EXPECT_EQ(format_error(training::score_uncertain_images(events.app, *project, f.rt, predictor, run, 5).error()),
            "推理失败");
}

TEST_F(AssistTest, UncertainRankingTakesTheFirst5000) {
  auto run = run_with_weights();
  {
    // One transaction for all 5200 inserts; separate commits would each cost SQLite a disk sync.
    auto tx = support::Transaction::begin(project->db).value();
    for (int i = 0; i < 5200; ++i) image("i" + std::to_string(i) + ".jpg");
    tx.commit().value();
  }
  // Images are answered with an empty prediction. Such an image still gives a row, with score 0,
  // so the rows count the images taken.
  serve({{"pred", json::object()}});
  auto rows = training::score_uncertain_images(events.app, *project, f.rt, predictor, run, 10000).value();
  EXPECT_EQ(rows.size(), 5000u);
  auto progress = events.of("prelabel-progress");
  ASSERT_FALSE(progress.empty());
  // The first event comes after four chunks, 4 * 16 = 64, whereas the run with 20 images reported
  // each chunk. Progress is thinned out for large totals, but the final count is still sent.
  EXPECT_EQ(progress.front(), R"({"done":64,"total":5000})");
  EXPECT_EQ(progress.back(), R"({"done":5000,"total":5000})");
  auto reqs = requests();
  // 5000 images in chunks of 16 make 312 full requests and one of 8.
  ASSERT_EQ(reqs.size(), 313u);
  // Ids start at 1 in a fresh project, so the last id sent shows that images 5001 to 5200 were
  // left out.
  EXPECT_EQ(reqs.back()["images"].back()["id"], 5000);
}

// ---- health-check predictions ----

TEST_F(AssistTest, HealthPredictions) {
  auto run = run_with_weights();
  // The single label in the project. Predictions of "person" therefore carry a name without a
  // label id.
  auto car = annotations::ensure_labels(*project, {"car"}).value()[0];
  auto a = image("a.jpg", "labeled", 640, 480);
  auto b = image("/abs/b.jpg", "labeled", 640, 480);
  // An image with no known size, for the full-image box that is made from a tag.
  auto c = image("c.jpg", "labeled", 0, 0);
  auto d = image("d.jpg", "labeled");
  serve({{"classes", {"car", "person"}},
         {"requests",
          {{"1", json::array({
                     json{{"pred", {{"id", a}, {"tags", json::parse("[[1, 0.6], [0, 0.9]]")}, {"boxes", json::parse("[[1, 1, 2, 2, 0, 0.9]]")}}}},
                     json{{"pred", {{"id", b}, {"tags", json::parse("[[0, 0.04], [1, 0.9]]")}}}},
                     json{{"pred", {{"id", c}, {"tags", json::parse("[[0, 0.05]]")}}}},
                     json{{"pred", {{"id", d}, {"boxes", json::parse("[[1, 2, 3, 4, 1, 0.01], [5, 6, 7, 8, 2, 0.9], [9, 9, 1, 1, 0, 0.3]]")}}}},
                     json{{"pred", {{"id", 999}, {"boxes", json::parse("[[1, 1, 1, 1, 0, 0.9]]")}}}},
                     json{{"done", true}},
                 })}}}});
  lib::ProgressEmitter progress(events.app, "health-progress");
  // The id 424242 has no image row. It is left out of the request, the result and the progress
  // total.
  auto got = training::predict_for_health_check(*project, f.rt, predictor, run, {a, b, 424242, c, d}, progress).value();
  // The check only reads the classes: "person" is named by the model but not made.
  EXPECT_EQ(label_names(), (std::vector<std::string>{"car"}));
  // Turns boxes into text such as "[0,0,640,480]@-:person/0.60 ", where "-" stands for a missing
  // label id.
  auto text = [](const std::vector<health::PredictedBox>& v) {
    std::string s;
    for (auto& p : v)
      s += "[" + health::fixed_text(p.x, 0) + "," + health::fixed_text(p.y, 0) + "," + health::fixed_text(p.w, 0) + "," +
           health::fixed_text(p.h, 0) + "]@" + (p.label_id ? std::to_string(*p.label_id) : "-") + ":" + p.label + "/" +
           health::fixed_text(p.score, 2) + " ";
    return s;
  };
  // Checked before the lookups below, because got[...] inserts an empty entry for a key that is
  // not there.
  ASSERT_EQ(got.size(), 4u) << "only the images asked about";
  // The first tag in the order sent decides, although the second has a higher score. It becomes a
  // box over the whole image, and the box in the same answer is ignored.
  EXPECT_EQ(text(got[a]), "[0,0,640,480]@-:person/0.60 ");
  // The first tag's 0.04 is under the limit of 0.05, and the second tag is not tried in its place.
  EXPECT_EQ(text(got[b]), "");
  // A score of exactly 0.05 passes, and the unknown size 0 by 0 is raised to 1 by 1.
  EXPECT_EQ(text(got[c]), "[0,0,1,1]@" + id(car) + ":car/0.05 ");
  // Boxes without a score filter; the class without a name goes.
  EXPECT_EQ(text(got[d]), "[1,2,3,4]@-:person/0.01 [9,9,1,1]@" + id(car) + ":car/0.30 ");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["images"].size(), 4u) << "the missing id is not sent";
  EXPECT_EQ(reqs[0]["images"][1]["path"], "/abs/b.jpg");
  EXPECT_EQ(reqs[0]["conf"], 0.05);
  EXPECT_EQ(events.of("health-progress"), std::vector<std::string>{R"({"done":4,"total":4})"});
}

TEST_F(AssistTest, HealthPredictionsWithNothingToAsk) {
  auto run = run_with_weights();
  lib::ProgressEmitter progress(events.app, "health-progress");
  // Neither id exists in the project, so this ends like an empty selection: one event with zeros
  // and no process started.
  auto got = training::predict_for_health_check(*project, f.rt, predictor, run, {5, 6}, progress).value();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(events.of("health-progress"), std::vector<std::string>{R"({"done":0,"total":0})"});
  EXPECT_TRUE(f.records().empty());
  EXPECT_TRUE(label_names().empty());

  // The run is looked up even though image 5 does not exist, so an unknown run is an error and not
  // an empty result.
  lib::ProgressEmitter again(events.app, "health-progress");
  EXPECT_EQ(format_error(training::predict_for_health_check(*project, f.rt, predictor, 999, {5}, again).error()),
            "训练记录不存在");

  // A first reply without class names: every image answered, every list empty, no label.
  auto img = image("a.jpg", "labeled");
  serve({{"requests", {{"1", json::parse(R"([{"preds": true}, {"done": {"classes": null}}])")}}}});
  lib::ProgressEmitter third(events.app, "health-progress");
  auto empty = training::predict_for_health_check(*project, f.rt, predictor, run, {img}, third).value();
  // The image has an entry with an empty list, which a caller can tell apart from an image that
  // was not answered.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[img].empty());
  EXPECT_TRUE(label_names().empty());
}

}  // namespace assist_test
