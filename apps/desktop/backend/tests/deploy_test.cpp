#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "deploy/export.hpp"
#include "deploy/live.hpp"
#include "deploy/service.hpp"
#include "deploy/shared.hpp"
#include "fake_runtime.hpp"
#include "i18n/translate.hpp"
#include "images/project_dir.hpp"
#include "support/fs_util.hpp"
#include "video_fixtures.hpp"

namespace deploy_test {

using namespace tagloom;
using testkit::TempDir;
using testkit::write_text;
namespace fs = std::filesystem;

namespace {

// Events the back end sent, in order.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> list;
  lib::HeadlessApp app{[this](std::string_view name, const json& payload) {
    std::lock_guard lock(mu);
    list.emplace_back(std::string(name), payload);
  }};
  std::vector<std::string> logs() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : list)
      if (n == "deploy-log") out.push_back(p.get<std::string>());
    return out;
  }
};

struct Language {
  explicit Language(const std::string& code) { i18n::set_language(code); }
  ~Language() { i18n::set_language("zh"); }
};

// A project with one run folder holding `files`.
struct RunEnv {
  testkit::FakeRuntime f;
  std::shared_ptr<state::Project> project;
  int64_t run = 0;
  explicit RunEnv(std::vector<std::string> files = {"best.pt"}) {
    f.install_python();
    f.scenario(json::object());
    project = images::create_project_dir(f.dir(), "p", "detect").value();
    for (auto& n : files) write_text(project->folder / "runs" / "r1" / n, "weights");
    EXPECT_TRUE(project->db.execute(
        "INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES ('r1', 'yolo', 'detect', 'done', '{}', 1)"));
    run = project->db.last_insert_rowid();
  }
  fs::path weights() const { return project->folder / "runs" / "r1" / "best.pt"; }
};

std::string text_of(const fs::path& p) { return read_file(p).value_or("<missing>"); }

}  // namespace

TEST(DeployShared, PrepareOutputDirAcceptsOnlyMissingOrEmptyFolders) {
  TempDir d;
  write_text(d / "hidden/.keep", "");
  fs::create_directories(d / "sub/empty");
  fs::create_directories(d / "empty");
  write_text(d / "file", "x");
  struct Case {
    std::string path;
    std::optional<ErrorKind> fails;
  } cases[] = {
      {(d / "new/deeper/out").string(), std::nullopt},
      {(d / "empty").string(), std::nullopt},
      {(d / "hidden").string(), ErrorKind::Message},
      {(d / "sub").string(), ErrorKind::Message},
      {(d / "file").string(), ErrorKind::Io},
  };
  for (auto& c : cases) {
    auto r = deploy::prepare_output_dir(c.path);
    if (!c.fails) {
      EXPECT_TRUE(r) << c.path;
      EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, *c.fails) << c.path;
    if (*c.fails == ErrorKind::Message) {
      EXPECT_EQ(r.error().cause, "输出目录不为空：" + c.path);
    }
  }
}

TEST(DeployShared, LocalizedFilesAndWorkerMessages) {
  TempDir d;
  write_text(d / "README.en.md", "en");
  auto readme = deploy::localized_name("README", "md");
  EXPECT_EQ(readme("zh-TW"), "README.zh-TW.md");
  EXPECT_EQ(deploy::find_localized_file("fr", d.path(), readme), d / "README.en.md");
  EXPECT_EQ(deploy::find_localized_file("en", d.path(), deploy::locale_file_name), std::nullopt);
  write_text(d / "fr.json", "{}");
  EXPECT_EQ(deploy::find_localized_file("fr", d.path(), deploy::locale_file_name), d / "fr.json");

  std::vector<std::string> got;
  auto fwd = deploy::forward_worker_msg([&](const std::string& s) { got.push_back(s); });
  for (const char* line : {R"({"type":"log","msg":"a"})", R"({"type":"error","msg":"b"})", R"({"msg":""})",
                           R"({"type":"log","msg":3})", "plain text", R"(["msg"])", R"({"type":"log"})"})
    fwd(line);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", ""}));

  Events ev;
  deploy::emit_deploy_log(ev.app, "");
  ASSERT_EQ(ev.list.size(), 1u);
  EXPECT_EQ(ev.list[0].second.dump(), "\"\"");
}

TEST(DeployShared, BestWeightsAreTheRunsBestPtOnly) {
  RunEnv onnx_only({"model.onnx"});
  auto r = deploy::find_best_weights(*onnx_only.project, onnx_only.run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "这次训练没有产出模型");
  auto missing = deploy::find_best_weights(*onnx_only.project, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause, "训练记录不存在");
}

TEST(DeployExport, WorkerLinesBecomeResultsAndLogLines) {
  Events ev;
  deploy::ExportResults results;
  for (const char* line : {
           R"({"type":"log","msg":"start"})",
           R"({"type":"log"})",
           R"({"type":"error","msg":"bad"})",
           R"({"type":"format","format":"onnx","path":"/o/m.onnx","ok":true,"note":"n"})",
           R"({"type":"format","format":"rknn","path":"","ok":false,"note":"需要 Linux"})",
           R"({"type":"format","format":"rknn","path":"","ok":false,"note":"again"})",
           R"({"type":"format","format":"x","path":null,"ok":true,"note":""})",
           R"({"type":"format","format":"x","path":"","ok":1,"note":""})",
           R"({"type":"format","format":"{result}","path":"","ok":true,"note":""})",
           R"({"type":"other","msg":"ignored"})",
           R"({"type":7,"msg":"ignored"})",
           "Traceback (most recent call last):",
       })
    deploy::on_export_message(ev.app, results, line);
  EXPECT_EQ(ev.logs(), (std::vector<std::string>{"start", "", "错误：bad", "onnx：完成", "rknn：需要 Linux", "rknn：again",
                                                 "{result}：完成"}));
  ASSERT_EQ(results.list.size(), 4u);
  EXPECT_EQ(deploy::format_result_json(results.list[0]).dump(),
            R"({"format":"onnx","path":"/o/m.onnx","ok":true,"note":"n"})");
  EXPECT_FALSE(results.list[1].ok);
  EXPECT_EQ(results.list[2].note, "again");
}

TEST(DeployExport, RunsTheWorkerWithItsJobFileAndNeverLeavesIt) {
  RunEnv env;
  Events ev;
  auto out = env.f.dir() / "exports/a";
  auto r = deploy::run_export_formats(ev.app, *env.project, env.f.rt, env.run, {"onnx", "Weird", "onnx"}, 480,
                                      out.string());
  ASSERT_TRUE(r) << r.error().cause;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[1].format, "Weird");
  EXPECT_FALSE((*r)[1].ok);
  // The worker wrote into a hidden folder of the output folder; its outputs moved up from there.
  EXPECT_EQ((*r)[0].path, (out / "model.onnx").string());
  EXPECT_EQ(read_file(out / "model.onnx").value(), "fake onnx 480\n");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"model.onnx"});
  auto recs = env.f.records();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0]["argv"].size(), 2u);
  const fs::path job = recs[0]["argv"][1].get<std::string>();
  EXPECT_EQ(recs[0]["argv"][0], "export-formats");
  EXPECT_EQ(job.filename(), ".export.json");
  EXPECT_EQ(job.parent_path().parent_path(), out);
  EXPECT_TRUE(job.parent_path().filename().string().starts_with(".tagloom-export-")) << job;
  EXPECT_EQ(recs[0]["job_text"], R"({"formats":["onnx","Weird","onnx"],"out":")" + job.parent_path().string() +
                                     R"(","size":480,"weights":")" + env.weights().string() + R"("})");
  // The worker's stderr lines count as its stdout lines do; plain text is dropped.
  auto logs = ev.logs();
  EXPECT_NE(std::ranges::find(logs, "错误：a warning as an error line"), logs.end());
  EXPECT_EQ(std::ranges::find(logs, "torch warning: plain text on stderr"), logs.end());

  // Results written to stderr count too; an unsuccessful exit drops them and removes the job file.
  testkit::EnvVar opts("TLOOM_FAKE_JOB_OPTS", R"({"stderr": true, "exit": 3})");
  auto failed =
      deploy::run_export_formats(ev.app, *env.project, env.f.rt, env.run, {"onnx"}, 640, (out / "../b").string());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().cause.find("命令失败（exit code: 3）"), std::string::npos) << failed.error().cause;
  logs = ev.logs();
  EXPECT_NE(std::ranges::find(logs, "onnx：完成"), logs.end());
  // What the worker reported finished stays; nothing of the job.
  std::vector<std::string> kept;
  for (auto& e : fs::directory_iterator(env.f.dir() / "exports/b")) kept.push_back(e.path().filename().string());
  EXPECT_EQ(kept, std::vector<std::string>{"model.onnx"});
}

TEST(DeployExport, FailsInOrderBeforeWritingAnything) {
  RunEnv env;
  Events ev;
  auto uv = env.f.install_tool("uv");
  auto full = env.f.dir() / "full";
  write_text(full / "keep.txt", "mine");
  auto err = [&](std::vector<std::string> formats, const fs::path& out) {
    auto r = deploy::run_export_formats(ev.app, *env.project, env.f.rt, env.run, formats, 640, out.string());
    return r ? std::string("<ok>") : r.error().cause;
  };
  EXPECT_EQ(err({}, full), "至少选一种格式");
  // "OpenVINO" is not "openvino": nothing is installed for it.
  EXPECT_EQ(err({"OpenVINO"}, full), "输出目录不为空：" + full.string());
  EXPECT_TRUE(testkit::FakeRuntime::calls(uv).empty());
  EXPECT_EQ(fs::directory_iterator(full)->path().filename(), "keep.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(full), fs::directory_iterator()), 1);
  // The install's lines come before anything the worker says.
  ev.list.clear();
  EXPECT_EQ(err({"openvino"}, env.f.dir() / "ov"), "<ok>");
  ASSERT_EQ(testkit::FakeRuntime::calls(uv).size(), 1u);
  auto logs = ev.logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "首次使用，正在安装 openvino…");
  // No interpreter: the job file goes all the same.
  fs::remove(env.f.managed_python());
  EXPECT_EQ(err({"onnx"}, env.f.dir() / "nopy"), "还没有训练环境，请先到「设置」里安装");
  EXPECT_FALSE(fs::exists(env.f.dir() / "nopy/.export.json"));
}

TEST(DeployExport, OpenVinoThatCannotBeInstalledSinksOnlyItself) {
  RunEnv env;
  Events ev;
  // No uv: the package cannot be installed.
  auto err = [&](std::vector<std::string> formats, const fs::path& out) {
    auto r = deploy::run_export_formats(ev.app, *env.project, env.f.rt, env.run, formats, 640, out.string());
    return r ? std::string("<ok>") : r.error().cause;
  };
  const std::string why = "缺少 openvino，并且没有找到 uv，无法自动安装";
  for (std::vector<std::string> alone : {std::vector<std::string>{"openvino"}, {"openvino", "openvino"}}) {
    EXPECT_EQ(err(alone, env.f.dir() / "alone"), why);
    EXPECT_FALSE(fs::exists(env.f.dir() / "alone")) << "refused before the folder is made";
  }
  EXPECT_TRUE(env.f.records().empty());

  ev.list.clear();
  auto out = env.f.dir() / "mixed";
  auto r = deploy::run_export_formats(ev.app, *env.project, env.f.rt, env.run, {"openvino", "onnx", "rknn"}, 640,
                                      out.string());
  ASSERT_TRUE(r) << r.error().cause;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].format, "onnx");
  EXPECT_TRUE((*r)[0].ok);
  EXPECT_TRUE(fs::exists(out / "model.onnx"));
  EXPECT_EQ((*r)[1].format, "rknn");
  EXPECT_EQ(deploy::format_result_json((*r)[2]), json({{"format", "openvino"}, {"path", ""}, {"ok", false}, {"note", why}}));
  // The worker is not asked for it again.
  auto recs = env.f.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(json::parse(recs[0]["job_text"].get<std::string>())["formats"], json({"onnx", "rknn"}));
  auto logs = ev.logs();
  EXPECT_EQ(logs.front(), "openvino：" + why) << "said at once, before the worker's lines";
  EXPECT_NE(std::ranges::find(logs, "onnx：完成"), logs.end());
}

TEST(DeployService, ConfigJsonIsSortedPrettyAndNamesTheModel) {
  json config = json::parse(R"({"webhook":{"url":"","headers":{}},"alert":{"min_score":0.5,"labels":["b","a"]},
                                "model":"old.onnx","gpu":true})");
  EXPECT_EQ(deploy::service_config_text(config).value(),
            "{\n  \"alert\": {\n    \"labels\": [\n      \"b\",\n      \"a\"\n    ],\n    \"min_score\": 0.5\n  },\n"
            "  \"gpu\": true,\n  \"model\": \"model.onnx\",\n  \"webhook\": {\n    \"headers\": {},\n    \"url\": \"\"\n  }\n}");
  EXPECT_EQ(deploy::service_config_text(json(nullptr)).value(), "{\n  \"model\": \"model.onnx\"\n}");
  auto bad = deploy::service_config_text(json::array());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Json);
}

TEST(DeployService, PackageHoldsTheTemplateWithTheLanguagesOverlays) {
  RunEnv env;
  auto worker = env.f.dir() / "worker";
  env.f.rt.worker_dir = worker;
  for (const char* n : deploy::kServiceTemplate) write_text(worker / "service" / n, std::string("template ") + n);
  for (const char* n : {"README.en.md", "run.en.bat", "run.ja.sh", "en.json", "README.zh-TW.md", "zh-TW.json",
                        "README.zh.md", "zh.json"})
    write_text(worker / "service-i18n" / n, std::string("i18n ") + n);
  struct Case {
    std::string lang;
    std::map<std::string, std::string> files;  // package file → what it holds
  } cases[] = {
      {"zh",
       {{"README.md", "template README.md"}, {"run.bat", "template run.bat"}, {"run.sh", "template run.sh"},
        {"locale.json", "<missing>"}}},
      {"zh-TW",
       {{"README.md", "i18n README.zh-TW.md"}, {"run.bat", "i18n run.en.bat"}, {"run.sh", "template run.sh"},
        {"locale.json", "i18n zh-TW.json"}}},
      {"ja",
       {{"README.md", "i18n README.en.md"}, {"run.bat", "i18n run.en.bat"}, {"run.sh", "i18n run.ja.sh"},
        {"locale.json", "i18n en.json"}}},
  };
  for (auto& c : cases) {
    Language lang(c.lang);
    Events ev;
    auto out = env.f.dir() / ("pkg-" + c.lang);
    auto r = deploy::build_service(ev.app, *env.project, env.f.rt, env.run, json::object(), out.string());
    ASSERT_TRUE(r) << c.lang << ": " << r.error().cause;
    EXPECT_EQ(*r, out.string());
    for (auto& [file, text] : c.files) EXPECT_EQ(text_of(out / file), text) << c.lang << " " << file;
    EXPECT_EQ(text_of(out / "service.py"), "template service.py");
    EXPECT_TRUE(fs::exists(out / "model.onnx")) << c.lang;
    EXPECT_EQ(text_of(out / "config.json"), "{\n  \"model\": \"model.onnx\"\n}");
    auto logs = ev.logs();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs.front(), i18n::translate("导出模型（ONNX）…"));
    EXPECT_EQ(logs.back(), i18n::translate("服务包已生成"));
  }
}

TEST(DeployService, RefusesAMissingTemplateFirstAndAFailedExportCopiesNothing) {
  RunEnv env;
  Events ev;
  auto worker = env.f.dir() / "worker";
  env.f.rt.worker_dir = worker;
  write_text(worker / "service/service.py", "");
  write_text(worker / "service/README.md", "");
  auto out = env.f.dir() / "pkg";
  auto r = deploy::build_service(ev.app, *env.project, env.f.rt, env.run, json::object(), out.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "安装文件不完整，缺少服务模板 requirements.txt");
  EXPECT_FALSE(fs::exists(out));

  for (const char* n : deploy::kServiceTemplate) write_text(worker / "service" / n, "t");
  env.f.scenario({{"export", {{{"out", R"({"type":"log","msg":"exporting"})"}}, {{"exit", 1}}}}});
  r = deploy::build_service(ev.app, *env.project, env.f.rt, env.run, json::object(), out.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().cause.find("命令失败（exit code: 1）"), std::string::npos) << r.error().cause;
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_EQ(ev.logs(), (std::vector<std::string>{"导出模型（ONNX）…", "exporting"}));
}

TEST(DeployLive, JobFileIsCompactWithSortedKeys) {
  EXPECT_EQ(deploy::live_job_text(0.4, "rtsp://u:p@cam/1", "C:\\w\\best.pt"),
            R"({"conf":0.4,"max_fps":12,"preview_width":960,"source":"rtsp://u:p@cam/1","weights":"C:\\w\\best.pt"})");
  EXPECT_EQ(deploy::live_job_text(std::nan(""), "v.mp4", "w"),
            R"({"conf":null,"max_fps":12,"preview_width":960,"source":"v.mp4","weights":"w"})");
}

// A frame goes on as the worker wrote it only when that text is what the parsing way would accept
// (and it is a frame); every other line still takes that way, with its checks and masking.
TEST(DeployLive, FramesAreForwardedAsWrittenOnlyWhenThatIsSafe) {
  struct Case {
    std::string line;
    bool as_written;
    std::string data;  // the event's data read back; "" for no event
  };
  const std::string ok = R"({"type": "frame", "jpg": "QUJD+/==", "w": 2, "boxes": [[1, 2, 3, 4, 0, 0.9]]})";
  // Pictures longer than the checker's blocks of 64 bytes, the closing quote or a byte that is
  // not plain on either side of a block's end.
  auto b64 = [](size_t n) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kAlphabet[i % kAlphabet.size()];
    return s;
  };
  auto frame = [](const std::string& jpg) { return R"({"type":"frame","jpg":")" + jpg + R"(","w":2})"; };
  const std::vector<Case> cases = {
      {frame(b64(63)), true, frame(b64(63))},
      {frame(b64(64)), true, frame(b64(64))},
      {frame(b64(65)), true, frame(b64(65))},
      {frame(b64(1000) + "=="), true, frame(b64(1000) + "==")},
      {frame(b64(130) + "\\/" + b64(3)), false, frame(b64(130) + "/" + b64(3))},
      {frame(b64(64) + "\\/"), false, frame(b64(64) + "/")},
      {frame(b64(70) + "\xc3\xa9"), false, frame(b64(70) + "\xc3\xa9")},
      {frame(b64(70) + "\t" + b64(70)), false, ""},
      {R"({"type":"frame","jpg":")" + b64(200), false, ""},
      {ok, true, R"({"type":"frame","jpg":"QUJD+/==","w":2,"boxes":[[1,2,3,4,0,0.9]]})"},
      {ok + "\r", true, R"({"type":"frame","jpg":"QUJD+/==","w":2,"boxes":[[1,2,3,4,0,0.9]]})"},
      {R"({"jpg" :"", "type":"frame"})", true, R"({"jpg":"","type":"frame"})"},
      // An escape in the picture's text: read, and sent as read.
      {R"({"type": "frame", "jpg": "QU\/JD"})", false, R"({"type":"frame","jpg":"QU/JD"})"},
      // The word as a value first: read.
      {R"({"note": "jpg", "type": "frame", "jpg": "QUJD"})", false, R"({"note":"jpg","type":"frame","jpg":"QUJD"})"},
      // Not valid once the picture is left out, or not valid at all: no event.
      {R"({"type": "frame", "jpg": "QUJD")", false, ""},
      {R"({"type": "frame", "jpg": "QUJD",})", false, ""},
      {R"({"type": "frame", "jpg": "QUJD", "type": "frame"})", false, ""},
      {R"(["type", "frame", "jpg", "QUJD"])", false, ""},
      // Bytes that are not UTF-8 elsewhere: read with U+FFFD.
      {"{\"type\": \"frame\", \"jpg\": \"QUJD\", \"n\": \"a\xff\"}", false,
       "{\"type\":\"frame\",\"jpg\":\"QUJD\",\"n\":\"a\xef\xbf\xbd\"}"},
      // Other types keep their way: an error's texts lose the source's password.
      {R"({"type": "error", "jpg": "QUJD", "msg": "rtsp://u:secret@cam/1 gone"})", false,
       R"({"type":"error","jpg":"QUJD","msg":"rtsp://***@cam/1 gone"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    std::vector<json> events;
    lib::HeadlessApp app([&](std::string_view, const json& p) { events.push_back(p); }, {},
                         [&](std::string_view name, std::string_view text) {
                           EXPECT_EQ(name, "live");
                           texts.emplace_back(text);
                         });
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd read_end(fds[0]), write_end(fds[1]);
    ASSERT_TRUE(write_end.write_all(c.line + "\n"));
    write_end.reset();
    auto live = std::make_shared<deploy::Live>();
    live->readers = 1;
    auto session = std::make_shared<deploy::LiveSession>();
    session->source = "rtsp://u:secret@cam/1";
    session->stderr_done = true;
    deploy::live_reader(std::move(read_end), app, nullptr, session, live, {});

    std::vector<std::string> got;
    for (auto& t : texts) events.push_back(json::parse(t));
    for (auto& e : events)
      if (e["kind"] != "stopped") got.push_back(dump_json(e["data"]));
    EXPECT_EQ(got, c.data.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.data}) << c.line;
    if (c.as_written) {
      std::string line = c.line.ends_with('\r') ? c.line.substr(0, c.line.size() - 1) : c.line;
      EXPECT_EQ(texts, std::vector<std::string>{"{\"data\":" + line + ",\"kind\":\"frame\"}"}) << c.line;
    } else {
      EXPECT_TRUE(texts.empty()) << c.line;
    }
  }
}

// Events carry no session id, so a "stopped" of the session a start replaced must come before
// that start returns. The old reader's end is held until the new start is waiting for it (or has
// returned), so a start that does not wait shows up as that "stopped" coming after its return.
TEST(DeployLive, TheReplacedSessionsStoppedComesBeforeTheNextStartReturns) {
  RunEnv env;
  write_text(env.f.site() / "cv2/__init__.py", "");
  env.f.scenario({{"live", {{{"job_opts", {{"loop", true}}}}, {{"default", true}}}}});
  auto clip = testkit::make_clip(env.f.dir() / "clip.mp4", 2, 10, "160x120");
  Events ev;
  auto live = std::make_shared<deploy::Live>();
  std::atomic<bool> returned = false;
  std::atomic<int> ends = 0;
  live->before_reader_end = [&] {
    if (ends++ > 0) return;
    EXPECT_TRUE(testkit::eventually([&] {
      std::lock_guard lock(live->mu);
      return returned || live->starts_awaiting > 0;
    }));
  };
  auto kinds = [&] {
    std::lock_guard lock(ev.mu);
    std::vector<std::string> out;
    for (auto& [n, p] : ev.list) out.push_back(n == "live" ? p["kind"].get<std::string>() : n);
    return out;
  };
  ASSERT_TRUE(deploy::live_start(ev.app, live, env.project, env.f.rt, env.run, clip.string(), 0.4));
  ASSERT_TRUE(testkit::eventually([&] { return std::ranges::count(kinds(), "frame") > 0; }));
  ASSERT_TRUE(deploy::live_start(ev.app, live, env.project, env.f.rt, env.run, clip.string(), 0.4));
  {
    std::lock_guard lock(ev.mu);
    ev.list.emplace_back("returned", nullptr);
  }
  returned = true;
  deploy::stop_live(*live);
  ASSERT_TRUE(deploy::wait_for_live_readers(*live, std::chrono::seconds(30)));
  auto all = kinds();
  auto at = std::ranges::find(all, "returned");
  EXPECT_EQ(std::count(all.begin(), at, "stopped"), 1);
  EXPECT_EQ(std::count(at, all.end(), "stopped"), 1) << "the second session's own";
}

}  // namespace deploy_test
