#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "evaltools/aug_preview.hpp"
#include "evaltools/evaluate.hpp"
#include "evaltools/external.hpp"
#include "evaltools/fp_test.hpp"
#include "evaltools/onnx_info.hpp"
#include "fake_runtime.hpp"
#include "proc_state.hpp"
#include "lib/app_handle.hpp"
#include "support/fs_util.hpp"
#include "support/stream_url.hpp"
#include "video_fixtures.hpp"

namespace evaltools_test {

using namespace tagloom;
using namespace tagloom::evaltools;
namespace fs = std::filesystem;

TEST(EvalMessages, LogLinesAndTheLastDone) {
  struct Case {
    const char* line;
    std::vector<std::string> log;
    std::optional<double> map50;  // after the message, starting from 0.5
  };
  std::vector<Case> cases = {
      {R"({"type":"progress","done":3,"total":10})", {"评估中 3/10"}, 0.5},
      {R"({"type":"progress","done":3})", {"评估中 3/null"}, 0.5},
      {R"({"type":"progress","done":"a","total":1.5})", {"评估中 \"a\"/1.5"}, 0.5},
      {R"({"type":"log","msg":"第 1 轮"})", {"第 1 轮"}, 0.5},
      {R"({"type":"log"})", {""}, 0.5},
      {R"({"type":"log","msg":3})", {""}, 0.5},
      {R"({"type":"done","map50":0.731})", {}, 0.731},
      {R"({"type":"done","map50":1})", {}, 1.0},
      {R"({"type":"done","map50":"0.7"})", {}, std::nullopt},
      {R"({"type":"done"})", {}, std::nullopt},
      {R"({"type":"metric","map50":0.9})", {}, 0.5},
      {R"({"type":7})", {}, 0.5},
      {R"([1,2])", {}, 0.5},
      {R"("done")", {}, 0.5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> log;
    std::optional<double> map50 = 0.5;
    on_eval_message(json::parse(c.line), [&](const std::string& l) { log.push_back(l); }, map50);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(map50, c.map50);
  }
}

TEST(EvalMessages, JobFileIsPrettyWithSortedKeysAndNoFinalLineFeed) {
  EXPECT_EQ(eval_job_file_text({"猫", "dog"}, "/p/runs/r/eval_dataset", "/p/runs/r", "/p/runs/r/best.pt"),
            "{\n  \"classes\": [\n    \"猫\",\n    \"dog\"\n  ],\n  \"dataset\": \"/p/runs/r/eval_dataset\",\n"
            "  \"out\": \"/p/runs/r\",\n  \"weights\": \"/p/runs/r/best.pt\"\n}");
  EXPECT_EQ(eval_job_file_text({}, "d", "o", "w"),
            "{\n  \"classes\": [],\n  \"dataset\": \"d\",\n  \"out\": \"o\",\n  \"weights\": \"w\"\n}");
}

TEST(StreamUrl, MaskHidesTheWholeUserPart) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/videos/quiet.mp4", "/videos/quiet.mp4"},
      {"me@host:/clip.mp4", "me@host:/clip.mp4"},
      {"rtsp://cam:554/live", "rtsp://cam:554/live"},
      {"rtsp://admin:secret@cam:554/live", "rtsp://***@cam:554/live"},
      {"rtsp://admin:p@ss@cam/live", "rtsp://***@cam/live"},
      {"http://cam/snap@2x.jpg", "http://cam/snap@2x.jpg"},
      {"http://cam?user=a@b", "http://cam?user=a@b"},
      {"rtsp://u:p@[fe80::1]:554/s", "rtsp://***@[fe80::1]:554/s"},
      {"rtsp://[::1]/s@x", "rtsp://[::1]/s@x"},
      {"rtsp://@cam/live", "rtsp://***@cam/live"},
      {"rtsp://:@cam", "rtsp://***@cam"},
  };
  for (auto& c : cases) EXPECT_EQ(mask_stream_url(c.in), c.out) << c.in;
}

TEST(FpConfigArgs, ReadingAndDefaults) {
  struct Case {
    const char* in;
    std::string error;  // empty when accepted
  };
  std::vector<Case> cases = {
      {R"({"runId":1,"source":"a","conf":0.5})", ""},
      {R"({"runId":1,"source":"a","conf":1,"fps":-3,"maxSeconds":0.5,"consecutive":0,"cooldown":0,"x":1})", ""},
      {R"([1,"a",0.5])", ""},
      {R"({"runId":1,"source":"a"})", "missing field `conf`"},
      {R"({"source":"a","conf":1})", "missing field `runId`"},
      {R"({"runId":1.5,"source":"a","conf":1})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"runId":1,"source":"a","conf":1,"consecutive":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"runId":1,"source":"a","conf":1,"consecutive":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"runId":1,"source":"a","conf":"0.5"})", "invalid type: string \"0.5\", expected f64"},
      {R"("x")", "invalid type: string \"x\", expected struct FpConfig"},
      {R"([1,"a"])", "invalid length 2, expected struct FpConfig with 7 elements"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = read_fp_config(json::parse(c.in));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error);
    }
  }
  auto d = read_fp_config(json::parse(R"({"runId":7,"source":" s ","conf":0.5})")).value();
  EXPECT_EQ(fp_job_file_text(d, "s", "/w/best.pt", "/o"),
            R"({"conf":0.5,"consecutive":1,"cooldown":10.0,"fps":2.0,"max_seconds":0.0,"out":"/o","source":"s","weights":"/w/best.pt"})");
  d.conf = std::numeric_limits<double>::infinity();
  d.consecutive = 4294967295u;
  EXPECT_EQ(fp_job_file_text(d, "s", "w", "o"),
            R"({"conf":null,"consecutive":4294967295,"cooldown":10.0,"fps":2.0,"max_seconds":0.0,"out":"o","source":"s","weights":"w"})");
}

TEST(FpMessages, DoneIsKeptAndEverythingElseForwarded) {
  std::vector<json> sent;
  lib::HeadlessApp app([&](std::string_view name, const json& p) {
    EXPECT_EQ(name, "fptest");
    sent.push_back(p);
  });
  std::optional<json> kept;
  for (auto line : {R"({"type":"progress","seconds":1})", R"({"type":"done","alarms":1})", R"([1])",
                    R"({"type":"alarm","path":"/a.jpg"})", R"({"type":"done","alarms":2})", R"({"msg":"x"})"})
    on_fptest_message(kept, app, json::parse(line));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["alarms"], 2);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["type"], "progress");
  EXPECT_EQ(sent[1], json::parse("[1]"));
  EXPECT_EQ(sent[2]["path"], "/a.jpg");
  EXPECT_EQ(sent[3]["msg"], "x");
}

TEST(OtherMessages, OnnxInfoAndPreview) {
  std::optional<json> kept;
  for (auto line : {R"({"type":"onnx","kind":"yolov8"})", R"({"type":"ONNX","kind":"x"})", R"({"type":"log"})",
                    R"({"type":"onnx","kind":"detr","extra":[1]})", R"("onnx")"})
    on_onnx_info_message(json::parse(line), kept);
  EXPECT_EQ(kept, json::parse(R"({"type":"onnx","kind":"detr","extra":[1]})"));

  std::vector<std::string> out;
  for (auto line : {R"({"type":"preview","img":"A"})", R"({"type":"preview"})", R"({"type":"preview","img":1})",
                    R"({"type":"log","img":"Z"})", R"({"type":"preview","img":"B"})", R"({"type":"preview","img":"C"})"})
    on_augpreview_message(json::parse(line), out);
  EXPECT_EQ(out, (std::vector<std::string>{"data:image/jpeg;base64,A", "data:image/jpeg;base64,B",
                                           "data:image/jpeg;base64,C"}));
}

TEST(ExternalModelArgs, ReadingAndDescriptor) {
  struct Case {
    const char* in;
    std::string error;
  };
  std::vector<Case> cases = {
      {R"({"name":"m","kind":"yolov8","classes":["a"],"imgSize":640})", ""},
      {R"({"name":"m","kind":"yolov8","classes":["a"],"imgSize":0,"useClasses":null,"other":1})", ""},
      {R"(["m","yolov8",["a"],640,[0]])", ""},
      {R"({"name":"m","kind":"yolov8","classes":["a"]})", "missing field `imgSize`"},
      {R"({"name":"m","kind":"yolov8","classes":["a"],"imgSize":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"m","kind":"yolov8","classes":["a"],"imgSize":640,"useClasses":[-1]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name":"m","kind":"yolov8","classes":"a","imgSize":640})", "invalid type: string \"a\", expected a sequence"},
      {R"(7)", "invalid type: integer `7`, expected struct ExternalModel"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = read_external_model(json::parse(c.in));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error);
    }
  }
  ExternalModel m{" n ", "tagloom", {" 人 ", "b"}, 320, std::vector<uint32_t>{0, 2}};
  EXPECT_EQ(model_json_text(m, "C:\\models\\a.onnx"),
            "{\n  \"classes\": [\n    \"人\",\n    \"b\"\n  ],\n  \"imgSize\": 320,\n  \"kind\": \"tagloom\",\n"
            "  \"source\": \"C:\\\\models\\\\a.onnx\",\n  \"use\": [\n    0,\n    2\n  ]\n}");
  for (auto k : {"yolov8", "yolov5", "yolo_e2e", "yolox", "rtdetr", "detr", "tagloom"}) EXPECT_TRUE(known_model_kind(k));
  for (auto k : {"YOLOv8", " yolov8", "yolov8 ", "onnx", ""}) EXPECT_FALSE(known_model_kind(k)) << k;
}

namespace {

// Runs a job that holds the test's slot on a thread of its own, as fp_test does.
struct RunningJob {
  FpTest fp;
  Status result;
  std::vector<json> messages;
  std::jthread thread;
  RunningJob(testkit::FakeRuntime& f) {
    thread = std::jthread([this, &f] {
      result = run_worker_job(f.rt, "fptest", "job.json", [this](const json& m) { messages.push_back(m); }, &fp.slot);
    });
    EXPECT_TRUE(testkit::eventually([&] { return fp.slot.occupied(); }, std::chrono::seconds(30)));
  }
};
}  // namespace

TEST(FpTestExit, TheWorkerGetsTheStopLineAndOneThatIgnoresItIsKilledWithItsGroup) {
  testkit::FakeRuntime f;
  f.install_python();
  f.scenario({{"fptest", {{{"echo_stdin", true}}}}});
  {
    RunningJob job(f);
    stop_fp_test_at_exit(job.fp, std::chrono::seconds(2));
    job.thread.join();
    EXPECT_TRUE(job.result) << job.result.error().cause;
    ASSERT_FALSE(job.messages.empty());
    EXPECT_EQ(job.messages[0], json::parse(R"({"type":"stdin","line":"{\"cmd\":\"stop\"}"})"));
    EXPECT_FALSE(job.fp.slot.occupied());
  }
  auto grandchild = f.dir() / "grandchild.pid";
  f.scenario({{"fptest", {{{"grandchild", grandchild.string()}}, {{"hang", true}}}}});
  {
    RunningJob job(f);
    ASSERT_TRUE(testkit::eventually([&] { return fs::exists(grandchild) && fs::file_size(grandchild) > 0; }));
    pid_t helper = std::stoi(read_file(grandchild).value());
    stop_fp_test_at_exit(job.fp, std::chrono::milliseconds(300));
    job.thread.join();
    EXPECT_FALSE(job.result);
    EXPECT_FALSE(job.fp.slot.occupied());
    EXPECT_TRUE(testkit::eventually([&] { return testkit::process_ended(helper); }, std::chrono::seconds(20)));
  }
  // No test: nothing to stop, nothing to wait for.
  FpTest idle;
  stop_fp_test_at_exit(idle, std::chrono::seconds(2));
  EXPECT_FALSE(idle.slot.signal_group(SIGKILL));
}

TEST(FpTestExit, ATestWhoseWorkerIsOnlyStartingIsWaitedForAndStopped) {
  testkit::FakeRuntime f;
  f.install_python();
  f.scenario({{"fptest", {{{"echo_stdin", true}}}}});
  FpTest fp;
  fp.busy = true;  // reserved by a test whose worker has not started yet
  std::jthread exiting([&] { stop_fp_test_at_exit(fp, std::chrono::seconds(30)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<json> messages;
  auto result = run_worker_job(f.rt, "fptest", "job.json", [&](const json& m) { messages.push_back(m); }, &fp.slot);
  exiting.join();
  EXPECT_TRUE(result);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0]["line"], R"({"cmd":"stop"})");
  EXPECT_TRUE(fp.closing);
}

}  // namespace evaltools_test
