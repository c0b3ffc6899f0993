/*
 * Drives the predictor against scripted fake worker processes and checks when a worker is started,
 * reused, dropped or stopped, and how its JSON lines become results. A typical fixture test writes
 * a scenario with serve, sends requests through ask, then compares the result and the collected
 * messages with what the fake recorded: serve_requests for requests and their pids, records for
 * process starts. A scenario has to be in place before the request it scripts. The PredictionParse
 * tests need no process and feed JSON straight to the parsing functions.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>

#include "fake_runtime.hpp"
#include "proc_state.hpp"
#include "i18n/translate.hpp"
#include "lib/app_handle.hpp"
#include "app/startup.hpp"
#include "state/registry.hpp"
#include "training/predictor.hpp"

namespace predictor_test {

using namespace tagloom;
using namespace std::chrono_literals;
using training::Predictor;

namespace {

// The final "done" line or the error ends up in result; messages holds what the callback received
// before it, in order of arrival.
struct Reply {
  Result<json> result;
  std::vector<json> messages;
};

// Keys are set out of alphabetical order on purpose, so that the raw line the worker logs proves
// the sorting.
sorted_json predict_request(int64_t id) {
  sorted_json r;
  r["weights"] = "/w/best.pt";
  r["images"] = sorted_json::array({sorted_json{{"path", "/img/a.jpg"}, {"id", id}}});
  r["conf"] = 0.25;
  r["cmd"] = "predict";
  return r;
}

// The failure put in first is only a placeholder, overwritten by the call. The callback runs
// during the call, so messages is complete when ask returns.
Reply ask(Predictor& p, testkit::FakeRuntime& f, int64_t id = 1) {
  Reply r{fail(AppError::message("")), {}};
  r.result = training::send_predictor_request(p, f.rt, predict_request(id), [&](const json& m) { r.messages.push_back(m); });
  return r;
}

// A success reads "(ok)", so a test that expects an error text fails with a readable difference
// instead of touching a missing error.
std::string error_text(const Reply& r) { return r.result ? std::string("(ok)") : format_error(r.result.error()); }

// The pids of the processes that answered, in request order.
std::vector<int64_t> pids(const testkit::FakeRuntime& f) {
  std::vector<int64_t> out;
  for (auto& r : f.serve_requests()) out.push_back(r["pid"].get<int64_t>());
  return out;
}

// A zombie counts as ended: it has exited, its parent just has not reaped it yet.
bool alive(int64_t pid) { return !testkit::process_ended(pid); }

struct PredictorTest : ::testing::Test {
  testkit::FakeRuntime f;
  Predictor p;
  void SetUp() override {
    // As the program does at start: a write to a worker that went away must fail, not kill us.
    ignore_sigpipe();
    // The expected error texts below are the Chinese ones, so the language has to be fixed before
    // any request.
    i18n::set_language("zh");
    f.install_python();
  }
  // Some scripts hang for good; without this their worker would outlive the test.
  void TearDown() override { training::stop_predictor(p); }
  // The keys under "requests" are request numbers, counted on across worker processes; a request
  // without an entry gets the default reply.
  void serve(const json& spec) { f.scenario({{"serve", spec}}); }
};

}  // namespace

TEST_F(PredictorTest, StartsOnceAndReusesTheProcess) {
  serve({{"requests", {{"1", json::array({{{"log", "loading"}}, {{"default", true}}})}}}});
  auto first = ask(p, f, 7);
  ASSERT_TRUE(first.result) << error_text(first);
  EXPECT_EQ(dump_json(*first.result), R"({"type":"done","classes":["object"]})");
  // The log line and the prediction are messages; the "done" line is not among them, since it
  // became the result.
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[0]["type"], "log");
  EXPECT_EQ(first.messages[1]["id"], 7);
  auto second = ask(p, f, 8);
  ASSERT_TRUE(second.result) << error_text(second);
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(second.messages[0]["id"], 8);

  auto reqs = f.serve_requests();
  ASSERT_EQ(reqs.size(), 2u);
  // One compact line, keys in alphabetical order whatever order they were set in.
  EXPECT_EQ(reqs[0]["raw"], R"({"cmd":"predict","conf":0.25,"images":[{"id":7,"path":"/img/a.jpg"}],"weights":"/w/best.pt"})");
  // Two requests with one pid, and a single start record below, show that the second request
  // launched nothing.
  EXPECT_EQ(reqs[0]["pid"], reqs[1]["pid"]);
  auto starts = f.records();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], json::array({"serve"}));
  EXPECT_TRUE(starts[0]["stdin_is_fifo"]);
  EXPECT_TRUE(starts[0]["pgid_is_own"]);
}

// What one scripted reply to the first request gives, and whether the second request (default
// reply) is served by the same process.
TEST_F(PredictorTest, RepliesAndTheSlotAfterThem) {
  // same_process is checked twice: as a filled slot right after the first reply, and as equal pids
  // once the second request is served.
  struct Case {
    std::string name;
    json steps;
    std::optional<std::string> error;  // none: the request succeeds
    std::vector<std::string> messages;
    bool same_process;
  };
  // An error reply is still a complete answer, so the worker stays. Closed output or undecodable
  // bytes leave the stream unusable, so the worker goes. Lines that are not JSON are skipped,
  // while valid JSON without a type, such as [1,2], is passed on as a message. An error whose msg
  // is missing, null or a number falls back to the general text.
  const std::vector<Case> cases = {
      {"noise, blank lines and CRLF are read past",
       json::parse(R"([{"line": "Loading weights..."}, {"blank": 2}, {"line": "{\"type\":\"log\"} trailing"},
                        {"line": "   "}, {"raw": "{\"type\":\"log\",\"msg\":\"a\"}\r\n"}, {"json": [1, 2]},
                        {"json": {"no": "type"}}, {"crlf": {"type": "done", "x": 1}}])"),
       std::nullopt, {R"({"type":"log","msg":"a"})", "[1,2]", R"({"no":"type"})"}, true},
      {"error with a text", json::parse(R"([{"log": "x"}, {"error": "CUDA out of memory"}])"), "CUDA out of memory",
       {R"({"type":"log","msg":"x"})"}, true},
      {"error without msg", json::parse(R"([{"error": null}])"), "推理失败", {}, true},
      {"error whose msg is no text", json::parse(R"([{"json": {"type": "error", "msg": 5}}])"), "推理失败", {}, true},
      {"exit during the request", json::parse(R"([{"preds": true}, {"exit": 0}])"), "推理进程意外退出",
       {R"({"type":"pred","id":1,"boxes":[[10,20,30,40,0,0.9]]})"}, false},
      {"output closed, process alive", json::parse(R"([{"close_stdout": true}, {"hang": true}])"), "推理进程意外退出",
       {}, false},
      {"invalid UTF-8 drops the process and the rest of its reply",
       json::parse(R"([{"bytes": "7b22ff227d0a"}, {"default": true}])"), "文件读写错误：stream did not contain valid UTF-8",
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the request log of the previous case, so that this case's first request is number 1
    // again and the pid list holds just its two requests.
    std::filesystem::remove(f.dir() / "serve.jsonl");
    Predictor fresh;
    serve({{"requests", {{"1", c.steps}}}});
    auto r = ask(fresh, f);
    if (c.error) {
      EXPECT_EQ(error_text(r), *c.error);
    } else {
      EXPECT_TRUE(r.result) << error_text(r);
    }
    std::vector<std::string> got;
    for (auto& m : r.messages) got.push_back(dump_json(m));
    EXPECT_EQ(got, c.messages);
    // Must be read before the next request, which fills an empty slot again.
    EXPECT_EQ(fresh.slot.has_value(), c.same_process);
    auto next = ask(fresh, f, 2);
    ASSERT_TRUE(next.result) << error_text(next);
    // Its own reply only, nothing left over from the broken one.
    ASSERT_EQ(next.messages.size(), 1u);
    EXPECT_EQ(next.messages[0]["id"], 2);
    auto ids = pids(f);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0] == ids[1], c.same_process);
    if (!c.same_process) {
      EXPECT_FALSE(alive(ids[0])) << "the dropped process was not ended";
    }
    // TearDown stops only the fixture's own predictor, so this one has to be ended here.
    training::stop_predictor(fresh);
  }
}

// Reading stops at the final line, so a log written after it stays in the pipe. The second request
// therefore sees two messages: the late log, then its own prediction.
TEST_F(PredictorTest, LinesAfterTheFinalOneGoToTheNextRequest) {
  serve({{"requests", {{"1", json::parse(R"([{"default": true}, {"log": "late"}])")}}}});
  ASSERT_TRUE(ask(p, f).result);
  auto next = ask(p, f, 2);
  ASSERT_TRUE(next.result);
  ASSERT_EQ(next.messages.size(), 2u);
  EXPECT_EQ(dump_json(next.messages[0]), R"({"type":"log","msg":"late"})");
}

TEST_F(PredictorTest, AWorkerThatExitedIsReplacedSilently) {
  serve({{"requests", {{"1", json::parse(R"([{"default": true}, {"exit": 0}])")}}}});
  ASSERT_TRUE(ask(p, f).result);
  auto first = pids(f).at(0);
  // Waits up to 5 s (500 times 10 ms) for the exit. Without it the second request could be sent
  // while the worker is still going down.
  for (int i = 0; i < 500 && alive(first); ++i) std::this_thread::sleep_for(10ms);
  auto next = ask(p, f, 2);
  ASSERT_TRUE(next.result) << error_text(next);
  EXPECT_EQ(next.messages.size(), 1u);
  EXPECT_NE(pids(f).at(1), first);
  EXPECT_EQ(f.records().size(), 2u);
}

// The worker closes its input but stays alive, so the loss shows only when the second request is
// written. That request fails and is not retried; the third one gets a new process.
TEST_F(PredictorTest, AWriteThatFailsEmptiesTheSlot) {
  serve({{"requests", {{"1", json::parse(R"([{"close_stdin": true}, {"default": true}, {"hang": true}])")}}}});
  ASSERT_TRUE(ask(p, f).result);
  auto r = ask(p, f, 2);
  EXPECT_EQ(error_text(r), "推理进程已退出，请重试");
  EXPECT_FALSE(p.slot);
  // Index 0 is the worker of the first request; the failed one never reached a worker that could
  // log it.
  EXPECT_FALSE(alive(pids(f).at(0)));
  EXPECT_TRUE(ask(p, f, 3).result);
}

TEST_F(PredictorTest, StartFailuresLeaveTheSlot) {
  testkit::FakeRuntime bare;  // no interpreter at all
  auto none = ask(p, bare);
  EXPECT_EQ(error_text(none), "还没有训练环境，请先到「设置」里安装");
  EXPECT_FALSE(p.slot);

  // Now an interpreter is configured but its path does not exist, so the failure comes from
  // launching it rather than from finding none.
  testkit::write_text(bare.rt.roaming_dir / "settings.json", R"({"python":"/nonexistent/python3"})");
  auto missing = ask(p, bare);
  // Compares only the beginning, because the text after the colon gives the cause and may vary.
  EXPECT_EQ(error_text(missing).rfind("无法启动推理进程：", 0), 0u) << error_text(missing);
  EXPECT_FALSE(p.slot);
}

TEST_F(PredictorTest, StopEndsTheProcessWithoutWaiting) {
  training::stop_predictor(p);  // none running: nothing to do
  ASSERT_TRUE(ask(p, f).result);
  auto idle = pids(f).at(0);
  training::stop_predictor(p);
  EXPECT_FALSE(p.slot);
  EXPECT_FALSE(alive(idle));

  // Numbered 2 because the stopped worker already served request 1, and the count goes on in its
  // successor.
  serve({{"requests", {{"2", json::parse(R"([{"log": "downloading"}, {"hang": true}])")}}}});
  // Declared before the future on purpose: the destructor of a std::async future waits for its
  // thread, which still uses this promise. The script sends exactly one message, as a second
  // set_value would throw.
  std::promise<void> hung;
  auto request = std::async(std::launch::async, [&] {
    return training::send_predictor_request(p, f.rt, predict_request(2), [&](const json&) { hung.set_value(); });
  });
  // Once the log has arrived, the request is known to be in progress and blocked on a reply that
  // never comes.
  hung.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  training::stop_predictor(p);
  // Stopping has to work while the other thread is still inside its request; waiting for that
  // request would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_EQ(request.wait_for(5s), std::future_status::ready);
  auto r = request.get();
  ASSERT_FALSE(r);
  // The interrupted request sees its worker go away and reports the same text as for an unexpected
  // exit.
  EXPECT_EQ(format_error(r.error()), "推理进程意外退出");
  EXPECT_FALSE(p.slot);
  auto hung_pid = pids(f).at(1);
  EXPECT_NE(hung_pid, idle);
  EXPECT_FALSE(alive(hung_pid));
  ASSERT_TRUE(ask(p, f, 3).result);
  EXPECT_NE(pids(f).at(2), hung_pid);
}

TEST(PredictionParse, Table) {
  struct Case {
    std::string name;
    std::string message;
    size_t boxes, polys, tags, poses;
  };
  // Boxes are all or nothing: one row that is not exactly six numbers empties the list. The other
  // kinds are judged row by row after non-numbers are dropped: a poly needs 8 numbers, a tag 2,
  // and a pose 6 plus whole triples, so 9 passes and 8 does not.
  const std::vector<Case> cases = {
      {"one box", R"({"boxes":[[10,20,30,40,0,0.9]]})", 1, 0, 0, 0},
      {"a short box spoils all", R"({"boxes":[[10,20,30,40,0,0.9],[1,2,3]]})", 0, 0, 0, 0},
      {"a text in a box spoils all", R"({"boxes":[[10,20,30,40,"0",0.9]]})", 0, 0, 0, 0},
      {"seven-number boxes", R"({"boxes":[[1,2,3,4,5,6,7]]})", 0, 0, 0, 0},
      {"boxes not an array", R"({"boxes":{"a":1},"polys":5})", 0, 0, 0, 0},
      {"poly of 7 skipped, of 8 kept", R"({"polys":[[0,0.9,1,2,3,4,5],[0,0.9,1,2,3,4,5,6]]})", 0, 1, 0, 0},
      {"non-numbers in a poly skipped", R"({"polys":[[0,0.9,1,2,"a",3,4,5,6]]})", 0, 1, 0, 0},
      {"poly not an array", R"({"polys":[7,[0,0.9,1,2,3,4,5,6,7,8]]})", 0, 1, 0, 0},
      {"tag of one number skipped", R"({"tags":[[2],[2,0.8],[1,0.5,9]]})", 0, 0, 2, 0},
      {"poses of 6, 8 and 9 numbers", R"({"poses":[[0,1,1,2,3,4],[0,1,1,2,3,4,5,6],[0,1,1,2,3,4,5,6,2]]})", 0, 0, 0, 2},
      {"not an object", R"([1,2])", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = training::parse_inference_result(json::parse(c.message));
    EXPECT_EQ(p.boxes.size(), c.boxes) << c.name;
    EXPECT_EQ(p.polygons.size(), c.polys) << c.name;
    EXPECT_EQ(p.tags.size(), c.tags) << c.name;
    EXPECT_EQ(p.poses.size(), c.poses) << c.name;
  }

  // Box classes keep their fraction, while the other kinds convert to an unsigned integer that
  // truncates and saturates: 2.7 gives 2, -1 gives 0 and 1e30 gives the largest value.
  auto p = training::parse_inference_result(json::parse(
      R"({"boxes":[[10,20,30,40,1.5,0.9]],"polys":[[2.7,0.5,1,2,"a",3,4,5,6]],"tags":[[-1,0.8],[1e30,0.1]],
          "poses":[[3,0.7,1,2,3,4,5,6,2],[0,0.6,1,2,3,4]]})"));
  EXPECT_EQ(p.boxes[0].cls, 1.5);
  EXPECT_EQ(p.boxes[0].x, 10);
  EXPECT_EQ(p.boxes[0].h, 40);
  EXPECT_EQ(p.boxes[0].score, 0.9);
  EXPECT_EQ(p.polygons[0].cls, 2u);
  // The first two numbers are class and score; the text "a" is dropped before the rest become
  // points.
  EXPECT_EQ(p.polygons[0].points, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(p.tags[0].cls, 0u);
  EXPECT_EQ(p.tags[0].score, 0.8);
  EXPECT_EQ(p.tags[1].cls, UINT64_MAX);
  EXPECT_EQ(p.poses[0].cls, 3u);
  EXPECT_EQ(p.poses[0].w, 3);
  EXPECT_EQ(p.poses[0].kpts, (std::vector<double>{5, 6, 2}));
  EXPECT_TRUE(p.poses[1].kpts.empty());

  // Text, null, booleans and nested values are skipped rather than turned into 0. The largest
  // unsigned 64-bit integer is kept, rounded to the nearest double.
  EXPECT_EQ(training::json_to_f64_vec(json::parse(R"([1,-2,3.5,"x",null,true,[4],{"a":5},18446744073709551615])")),
            (std::vector<double>{1, -2, 3.5, 18446744073709551615.0}));
  EXPECT_TRUE(training::json_to_f64_vec(json::parse(R"({"a":1})")).empty());
}

TEST(PredictionParse, ForwardsOnlyLogTexts) {
  std::vector<std::string> lines;
  training::LogSink sink = [&](const std::string& l) { lines.push_back(l); };
  // Only the first passes: the others have a numeric msg, another type, no type, or are no object.
  for (auto* m : {R"({"type":"log","msg":"下载模型 12%"})", R"({"type":"log","msg":3})", R"({"type":"pred","msg":"x"})",
                  R"({"msg":"y"})", R"("log")"})
    training::forward_worker_log(sink, json::parse(m));
  EXPECT_EQ(lines, std::vector<std::string>{"下载模型 12%"});
}

// Same hang as in the stop test, but ended through the program's exit path. That path works on the
// registered predictor, so the fixture's p is not used here.
TEST_F(PredictorTest, ExitReturnsAtOnceWithAHungWorker) {
  state::StateRegistry states;
  app::register_states(states);
  auto& predictor = states.get<Predictor>();
  serve({{"requests", {{"1", json::parse(R"([{"log": "downloading"}, {"hang": true}])")}}}});
  std::promise<void> hung;
  auto request = std::async(std::launch::async, [&] {
    return training::send_predictor_request(predictor, f.rt, predict_request(1), [&](const json&) { hung.set_value(); });
  });
  hung.get_future().wait();
  lib::HeadlessApp app;
  auto t0 = std::chrono::steady_clock::now();
  // Has to end the worker while a request is still running, without waiting for its reply.
  app::on_exit(states, app);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_EQ(request.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(request.get());
  EXPECT_FALSE(alive(pids(f).at(0)));
}

}  // namespace predictor_test
