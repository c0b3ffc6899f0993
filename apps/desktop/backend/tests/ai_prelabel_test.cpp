/*
 * Runs the cloud batch prelabelling without a network, and checks the functions that read the
 * platform's replies. A batch test builds a project with waiting images in a temporary directory,
 * scripts the answers of a FakePoster and starts the run through its dependencies. Worker threads
 * then post into the fake, which records each request before answering. Progress events and log
 * lines gather in CloudRun, while the stored rows are read back from the project's database. The
 * recordings are read without a lock, so they are to be looked at only after the run has returned.
 * The last tests need none of this and pass JSON straight to the readers.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/chat.hpp"
#include "ai/detect.hpp"
#include "ai/prelabel.hpp"
#include "annotations/labels.hpp"
#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "images/project_dir.hpp"
#include "lib/app_handle.hpp"
#include "support/db.hpp"

namespace ai_prelabel_test {

using namespace tagloom;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Throws on failure, so that a test ends with the cause instead of going on without a project.
std::shared_ptr<state::Project> make_project(const fs::path& parent) {
  auto p = images::create_project_dir(parent, "p", "detect");
  if (!p) throw std::runtime_error(p.error().cause);
  return *p;
}

// `n` waiting images of 100 × 80 pixels, each its own JPEG file.
std::vector<training::PrelabelImage> add_images(state::Project& p, size_t n) {
  // The files share the same bytes. The rows stay distinct because the file name is bound as both
  // path and hash.
  std::string jpeg = testkit::jpeg_bytes(testkit::quadrants(100, 80, 3), 100, 80);
  for (size_t i = 0; i < n; ++i) {
    std::string name = "i" + std::to_string(i) + ".jpg";
    testkit::write_file(p.folder / name, jpeg);
    auto r = p.db.execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, 100, 80, ?1, 'todo', 0)", name);
    if (!r) throw std::runtime_error(r.error().cause);
  }
  // The list comes from the project's own query for waiting images, so the ids are the database's,
  // and calling it again after a run shows what is still waiting.
  return training::query_unlabelled_todo_images(p).value();
}

// The status travels in its own field beside the text, so a 429 can be told apart even when the
// message has no number in it.
AppError http_error(long status, const std::string& text) {
  AppError e = AppError::message(text);
  e.http_status = status;
  return e;
}

// Box corners are in thousandths of the image: on 100 × 80 pixels this one starts at x 10, y 8 and
// is 40 wide and 32 high. Its confidence of 0.8 passes the 0.5 that the runs here ask for.
const json kBox = json::parse(R"([{"box": [100, 100, 500, 500], "name": "helmet", "confidence": 0.8}])");

// A scripted platform: each request is answered by `answer(route, body, call number)`; calls,
// sleeps and the most requests at once are recorded.
struct FakePoster {
  // Guards calls, sleeps and the in-flight counters, which several workers change at once.
  std::mutex mu;
  std::condition_variable cv;
  bool pair_first_two = false;
  std::vector<std::pair<std::string, size_t>> calls;  // route, images in the body
  std::vector<std::chrono::milliseconds> sleeps;
  int in_flight = 0, most = 0;
  // Must be set before a run that sends anything, since calling an empty std::function throws. It
  // runs outside the lock and perhaps on two threads at once, so a script that changes state of
  // its own has to allow for that.
  std::function<ai::PostResult(const std::string& route, const json& body, size_t n)> answer;
  std::function<void()> on_sleep;

  // The callbacks hold a pointer to this object, so it has to outlive the run that uses them.
  ai::CloudPrelabelDeps deps() {
    ai::CloudPrelabelDeps d;
    d.post = [this](const std::string& url, const std::string& body, std::chrono::seconds) -> ai::PostResult {
      std::string route = url.substr(url.find("/v1/"));
      json j = json::parse(body);
      size_t n;
      {
        std::unique_lock lock(mu);
        // Taken under the lock before the call is added, so numbers start at 0 and no two requests
        // share one.
        n = calls.size();
        // A batch body is an array with one element per image; a single request is an object and
        // counts as 1.
        calls.emplace_back(route, j.is_array() ? j.size() : 1);
        most = std::max(most, ++in_flight);
        cv.notify_all();
        // The first two requests are held until both are in flight (or a long while has passed).
        if (pair_first_two && n < 2) cv.wait_for(lock, 30s, [&] { return in_flight >= 2; });
      }
      // Answering with the lock released lets the other worker's request come in meanwhile;
      // otherwise the requests would be answered one by one.
      auto r = answer(route, j, n);
      std::lock_guard lock(mu);
      --in_flight;
      return r;
    };
    // Notes the length and returns at once, so a backoff schedule of over a minute takes no real
    // time to test.
    d.sleep = [this](std::chrono::milliseconds ms, ai::StopSignal&) {
      std::lock_guard lock(mu);
      sleeps.push_back(ms);
      if (on_sleep) on_sleep();
    };
    return d;
  }
  // Gives "route:images" in order of arrival, which is not fixed once two workers send.
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (auto& [r, n] : calls) out.push_back(r + ":" + std::to_string(n));
    return out;
  }
};

// One result for each image sent, all with the same detections.
json batch_of(const json& body, const json& detections) {
  json out = json::array();
  for (size_t i = 0; i < body.size(); ++i) out.push_back({{"detections", detections}});
  return out;
}

// The event list and its mutex are declared before the app whose callback uses them, so they are
// built first and destroyed last.
struct CloudRun {
  std::vector<json> events;
  std::vector<std::string> log;
  std::mutex mu;
  lib::HeadlessApp app{[this](std::string_view, const json& payload) {
    std::lock_guard lock(mu);
    events.push_back(payload);
  }};
  runtime::Runtime rt;
  training::Predictor predictor;

  Result<training::PrelabelSummary> go(state::Project& p, const std::vector<training::PrelabelImage>& items,
                                       FakePoster& fake, double conf = 0.5) {
    // Each run gets its own emitter, so no progress state carries over from one run to the next.
    lib::ProgressEmitter progress(app, "prelabel-progress");
    // The address is never dialled, because the fake's post takes the place of the real one.
    return ai::run_batch_prelabel(p, rt, predictor, items, "http://platform", "m1", conf, progress,
                                  [this](const std::string& line) { log.push_back(line); }, fake.deps());
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(dump_json(e));
    return out;
  }
};

int64_t stored_rows(state::Project& p) {
  auto st = p.db.prepare("SELECT COUNT(*) FROM annotations WHERE source = 'ai'").value();
  (void)st.step().value();
  return st.col<int64_t>(0);
}

}  // namespace

TEST(AiPrelabel, BatchSizesWorkersAndProgress) {
  struct Case {
    size_t images;
    std::vector<std::string> routes;  // in any order
    int most;
    std::vector<std::string> progress;
  };
  // Seventeen images split into batches of 8, 8 and 1. A run with no images sends nothing but
  // still reports 0 of 0.
  const Case cases[] = {
      {0, {}, 0, {R"({"done":0,"total":0})"}},
      {5, {"/v1/detect/batch:5"}, 1, {R"({"done":5,"total":5})"}},
      {17, {"/v1/detect/batch:1", "/v1/detect/batch:8", "/v1/detect/batch:8"}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.images);
    testkit::TempDir dir;
    auto p = make_project(dir.path());
    auto items = add_images(*p, c.images);
    FakePoster fake;
    // Only for the case that expects two workers: with a single request the hold would last its
    // full 30 seconds.
    fake.pair_first_two = c.most == 2;
    fake.answer = [](const std::string&, const json& body, size_t) -> ai::PostResult { return batch_of(body, kBox); };
    CloudRun run;
    auto sum = run.go(*p, items, fake).value();
    EXPECT_EQ(sum.images, c.images);
    EXPECT_EQ(sum.boxes, c.images);
    auto routes = fake.routes();
    std::sort(routes.begin(), routes.end());
    EXPECT_EQ(routes, c.routes);
    EXPECT_EQ(fake.most, c.most);
    // With two workers the steps in between depend on which batch finishes first, so only the last
    // event is fixed.
    if (c.images == 17) {
      EXPECT_EQ(run.progress().back(), R"({"done":17,"total":17})");
    } else {
      EXPECT_EQ(run.progress(), c.progress);
    }
    EXPECT_EQ(run.log, c.images == 0 ? std::vector<std::string>{}
                                     : std::vector<std::string>{"澄眺 AI 批量预标注完成：" + std::to_string(c.images) +
                                                                " 张图、" + std::to_string(c.images) + " 个目标"});
  }
}

TEST(AiPrelabel, RepliesThatGiveNothingStoreNothing) {
  struct Case {
    const char* name;
    json reply;  // for a batch of three
    std::string error;
    uint64_t images;
    std::string last_progress;
  };
  json box = kBox;
  json low = json::parse(R"([{"box": [100, 100, 500, 500], "name": "helmet", "confidence": 0.49}])");
  json equal = json::parse(R"([{"box": [100, 100, 500, 500], "name": "helmet", "confidence": 0.5}])");
  // In the short reply, the two images without a result are not counted as done. An entry that
  // holds nothing usable does count as done, though not as a prelabelled image. The threshold is
  // inclusive: 0.49 is dropped and 0.5 kept.
  const Case cases[] = {
      {"short", json::array({{{"detections", box}}}), "", 1, R"({"done":1,"total":3})"},
      {"not an array", json::object({{"detections", box}}), "批量预标注中途停下，已预标注 0 张：澄眺 AI 批量识别返回的格式不对", 0, ""},
      {"no detections, not an object", json::array({json::object(), 5, {{"detections", box}}}), "", 1, R"({"done":3,"total":3})"},
      {"below conf, equal", json::array({{{"detections", low}}, {{"detections", equal}}, {{"detections", nullptr}}}), "", 1,
       R"({"done":3,"total":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto p = make_project(dir.path());
    auto items = add_images(*p, 3);
    FakePoster fake;
    fake.answer = [&](const std::string&, const json&, size_t) -> ai::PostResult { return c.reply; };
    CloudRun run;
    auto sum = run.go(*p, items, fake);
    if (c.error.empty()) {
      ASSERT_TRUE(sum) << sum.error().cause;
      EXPECT_EQ(sum->images, c.images);
      EXPECT_EQ(run.progress().back(), c.last_progress);
    } else {
      EXPECT_EQ(sum ? std::string() : sum.error().cause, c.error);
    }
    // Every image that got something got exactly one box, so rows and images are the same number.
    EXPECT_EQ(stored_rows(*p), int64_t(c.images));
    // Statuses stay "todo": a later run sends what got nothing.
    EXPECT_EQ(training::query_unlabelled_todo_images(*p).value().size(), 3 - c.images);
  }
}

TEST(AiPrelabel, A429BatchFallsBackToSingleImagesOnTheirSchedule) {
  testkit::TempDir dir;
  auto p = make_project(dir.path());
  auto items = add_images(*p, 2);
  // The batch: 429. The first image: 429 twice, then found; the second: 429 every time.
  FakePoster fake;
  // A plain int is enough: two images make one batch, and the fallback sends its single requests
  // one after another.
  int singles = 0;
  fake.answer = [&](const std::string& route, const json& body, size_t) -> ai::PostResult {
    if (route == "/v1/detect/batch") return fail(http_error(429, "澄眺 AI 额度不足或调用太频繁：slow"));
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["minConfidence"], 0.5);
    EXPECT_TRUE(body["image"].get<std::string>().starts_with("data:image/jpeg;base64,"));
    // Singles 0 and 1 fail and 2 succeeds, all for the first image; from 3 on they belong to the
    // second image and fail.
    int k = singles++;
    if (k < 2) return fail(http_error(429, "澄眺 AI 额度不足或调用太频繁：slow"));
    if (k == 2) return json{{"detections", kBox}};
    return fail(http_error(429, "澄眺 AI 额度不足或调用太频繁：still"));
  };
  CloudRun run;
  auto sum = run.go(*p, items, fake);
  EXPECT_EQ(sum ? std::string() : sum.error().cause, "批量预标注中途停下，已预标注 0 张：澄眺 AI 额度不足或调用太频繁：still");
  using ms = std::chrono::milliseconds;
  // 2 s after the batch; the first image's own 2 and 4; the second's 2, 4, 8, 16 and 30, then it gives up.
  EXPECT_EQ(fake.sleeps, (std::vector<ms>{2000ms, 2000ms, 4000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms}));
  // One batch, three tries for the first image, and six for the second: the first try plus one
  // after each of its five waits.
  EXPECT_EQ(fake.routes().size(), 1u + 3u + 6u);
  // The first image's box was found, yet it is not stored.
  EXPECT_EQ(stored_rows(*p), 0);  // the batch failed as a whole
}

TEST(AiPrelabel, AStoppedRunSendsNoMore) {
  // Batch 1 fails at once; batch 2 meets a 429 and falls back. Once the error is in, the
  // fallback sends nothing more, and batch 2's images are not written.
  testkit::TempDir dir;
  auto p = make_project(dir.path());
  auto items = add_images(*p, 16);
  FakePoster fake;
  // Atomic because the answer runs on the worker threads without the fake's lock.
  std::atomic<bool> failed{false};
  fake.answer = [&](const std::string& route, const json&, size_t n) -> ai::PostResult {
    // The number goes by arrival: the request that comes first gets the 429 and the next batch the
    // 500, whichever worker sent it.
    if (route == "/v1/detect/batch" && n == 0) return fail(http_error(429, "busy"));
    if (route == "/v1/detect/batch") {
      failed = true;
      return fail(http_error(500, "澄眺 AI 返回错误（500）：boom"));
    }
    // A single request would succeed here, so one sent after the stop would show up in the
    // recorded calls.
    return json{{"detections", kBox}};
  };
  // The fallback's first wait lasts until the coordinator has the error and has raised the stop.
  ai::StopSignal* seen = nullptr;
  auto deps = fake.deps();
  // Replaces the recording sleep with one that really blocks. If it returned at once, the fallback
  // could send its single requests before the 500 had stopped the run.
  deps.sleep = [&](std::chrono::milliseconds ms, ai::StopSignal& stop) {
    {
      std::lock_guard lock(fake.mu);
      fake.sleeps.push_back(ms);
      seen = &stop;
    }
    // True means the stop was raised; running out the 120 seconds would give false and fail the
    // test.
    EXPECT_TRUE(stop.wait_for(120s));
  };
  CloudRun run;
  lib::ProgressEmitter progress(run.app, "prelabel-progress");
  // Called directly, since CloudRun::go passes the fake's unchanged dependencies and would lose
  // the blocking sleep.
  auto sum = ai::run_batch_prelabel(*p, run.rt, run.predictor, items, "http://platform", "m1", 0.5, progress,
                                    [](const std::string&) {}, deps);
  EXPECT_TRUE(failed);
  // Shows that the fallback did reach its wait; without it, the check for no single requests could
  // pass for the wrong reason. The pointer is only compared, not followed.
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(sum ? std::string() : sum.error().cause, "批量预标注中途停下，已预标注 0 张：澄眺 AI 返回错误（500）：boom");
  for (auto& [route, n] : fake.calls) EXPECT_NE(route, "/v1/detect") << "a single request after the stop";
  EXPECT_EQ(stored_rows(*p), 0);
}

TEST(AiPrelabel, AStopEndsAWaitAtOnce) {
  ai::StopSignal stop;
  std::atomic<bool> ended{false};
  // No atomic needed: it is read only after the join, which makes the thread's write visible.
  bool stopped = false;
  std::thread waiter([&] {
    stopped = stop.wait_for(std::chrono::hours(1));
    ended = true;
  });
  // The raise may come before or after the waiter starts to wait, and the wait has to end in both
  // orders.
  stop.raise();
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));  // raised stays raised
}

TEST(AiDetectReplies, ModeRepliesAndScores) {
  // Large-model hazards: one score per reply by its word; an empty or missing category is "隐患".
  const std::pair<json, double> words[] = {
      {"low", 0.5}, {"high", 0.9}, {"medium", 0.7}, {"High", 0.7}, {1, 0.7}, {nullptr, 0.7}};
  // Only the exact lower-case words count: "High", a number and null all get the middle score of
  // 0.7.
  for (auto& [w, want] : words) EXPECT_EQ(ai::hazard_score(w), want) << dump_json(w);
  json analyze = json::parse(R"({"confidence": "low", "hazards": [
      {"box": [0, 0, 500, 500], "category": ""}, {"box": [0, 0, 500, 500]}, {"box": [0, 0, 500, 500], "category": "明火"},
      {"box": [0, 0, 1, 1], "category": "太小"}, 7]})");
  auto hazards = ai::read_hazards(analyze, 1000, 800);
  // Three of five entries remain: a box of 1 × 0.8 pixels is dropped, and so is the 7, which is no
  // object.
  ASSERT_EQ(hazards.size(), 3u);
  EXPECT_EQ(hazards[0].name, "隐患");
  EXPECT_EQ(hazards[1].name, "隐患");
  EXPECT_EQ(hazards[2].name, "明火");
  EXPECT_EQ(hazards[2].confidence, 0.5);
  // Half of 1000 pixels wide and half of 800 high, from a box spanning 500 thousandths each way.
  EXPECT_EQ(hazards[2].w, 500);
  EXPECT_EQ(hazards[2].h, 400);

  // A platform model: name, else label, else "目标"; a missing confidence is 1.0, a large one 1.
  json detect = json::parse(R"({"detections": [
      {"box": [0, 0, 100, 100], "name": "", "label": "x"}, {"box": [0, 0, 100, 100], "name": 3, "label": "vest"},
      {"box": [0, 0, 100, 100], "confidence": 95}, {"name": "nobox"}]})");
  auto found = ai::read_model_detections(detect, 1000, 1000);
  ASSERT_EQ(found.size(), 3u);
  // An empty name is still text, so it is kept and the label is not used; the name 3 is not text,
  // so that entry takes its label.
  EXPECT_EQ(found[0].name, "");
  EXPECT_EQ(found[0].confidence, 1.0);
  EXPECT_EQ(found[1].name, "vest");
  EXPECT_EQ(found[2].name, "目标");
  EXPECT_EQ(found[2].confidence, 1.0);
  // Detections given as an object instead of an array yield an empty list, not an error.
  EXPECT_TRUE(ai::read_model_detections(json::parse(R"({"detections": {"a": 1}})"), 10, 10).empty());
}

TEST(AiChatReplies, TextAndProposal) {
  const std::pair<const char*, const char*> texts[] = {
      {R"({"content": "只有内容"})", "只有内容"},
      {R"({"reply": "", "content": "内容"})", ""},
      {R"({"reply": 5})", ""},
      {R"({"reply": 5, "content": "c"})", "c"},
      {R"([1])", ""},
  };
  // A "reply" that is text wins even when empty; only one that is not text gives way to "content".
  for (auto [in, want] : texts) EXPECT_EQ(ai::chat_answer_text(json::parse(in)), want) << in;

  std::vector<ai::ClassRule> project = {{1, "helmet", "", ""}, {2, "vest", "", ""}};
  struct Case {
    const char* rules;
    const char* want;  // the reply's "rules"
  };
  // Classes stay only if their name matches a project class exactly, so "bird" and "Helmet" go.
  // The kept class carries the reply's id 9, not the project's 2. One class without a name, or
  // instructions that are not text, voids the whole proposal, and blank instructions with no class
  // left come out as null.
  const Case cases[] = {
      {R"({"instructions": "  ", "classes": [{"name": "bird"}]})", "null"},
      {R"({"instructions": " 只看人 ", "classes": []})", R"({"instructions":" 只看人 ","classes":[]})"},
      {R"({"classes": [{"name": "Helmet"}, {"name": "vest", "id": 9, "prompt": "p", "description": " d "}]})",
       R"({"instructions":null,"classes":[{"id":9,"name":"vest","prompt":"p","description":" d "}]})"},
      {R"("text")", "null"},
      {R"(5)", "null"},
      {R"(null)", "null"},
      {R"({"classes": null})", "null"},
      {R"({"instructions": 3, "classes": [{"name": "vest"}]})", "null"},
      {R"({"classes": [{"name": "vest"}, {"id": 1}]})", "null"},
  };
  for (const auto& c : cases) {
    ai::ChatReply r;
    // When the reader refuses the input, the rules stay unset and are written as null.
    if (auto patch = ai::read_rules_patch(json::parse(c.rules))) r.rules = ai::filter_rules_patch(*patch, project);
    EXPECT_EQ(dump_json(ai::chat_reply_json(r)["rules"]), c.want) << c.rules;
  }
}

TEST(AiChatReplies, MessageReader) {
  // Unknown fields are ignored and a negative id is accepted. The id 1.0 is refused although it is
  // a whole number, and 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"role": "user", "content": "a", "imageId": -3, "extra": 1})", ""},
      {R"({"role": "user", "content": "a", "imageId": null})", ""},
      {R"({"role": "user", "content": "a", "imageId": 1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"role": "user", "content": "a", "imageId": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"role": "user"})", "missing field `content`"},
      {R"([1])", "invalid type: sequence, expected struct ChatMsg"},
  };
  for (auto [in, want] : cases) {
    auto r = ai::read_chat_msg(json::parse(in));
    EXPECT_EQ(r ? std::string() : r.error(), want) << in;
  }
}

}  // namespace ai_prelabel_test
