// The upload and the alarm pull against the loopback platform, in real projects.
#include <gtest/gtest.h>

#include <mutex>

#include "annotations/store.hpp"
#include "fake_platform.hpp"
#include "image_fixtures.hpp"
#include "images/project_dir.hpp"
#include "lib/settings.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "support/http.hpp"
#include "test_tls.hpp"
#include "training/jobs.hpp"
#include "vistary/pull.hpp"
#include "vistary/upload.hpp"

namespace vistary_flow_test {

using namespace tagloom;
namespace fs = std::filesystem;
using testkit::FakePlatform;

namespace {
// Records what the app emits, in order of arrival. The callback holds this object's address, so an
// Events has to stay where it was built. app is declared last: it is made after mu and list and
// destroyed before them, so the callback never meets a dead mutex.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> list;
  lib::HeadlessApp app{[this](std::string_view name, const json& payload) {
    std::lock_guard lock(mu);
    list.emplace_back(std::string(name), payload);
  }};
  // Copies the matching payloads under the lock, so a test can go on reading them while further
  // events arrive. A name that was not emitted gives an empty list, which the refusal test relies
  // on.
  std::vector<json> named(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (auto& [n, p] : list)
      if (n == name) out.push_back(p);
    return out;
  }
};

// One test's surroundings: a fake runtime with Python installed, and a real project in a temporary
// folder of its own. The constructor throws on failure because the ASSERT macros return from their
// function and cannot be used in a constructor.
struct Bench {
  testkit::FakeRuntime fr;
  testkit::TempDir tmp;
  std::shared_ptr<state::Project> project;
  explicit Bench(const std::string& task = "detect") {
    fr.install_python();
    auto p = images::create_project_dir(tmp.path(), "工地", task);
    if (!p) throw std::runtime_error(p.error().cause);
    project = *p;
  }
  // Replaces the stored settings, so a test may call it again to switch address or key; nullopt
  // stores no key. ASSERT_TRUE leaves only this helper: after a failed store the calling test
  // still runs on.
  void settings(const std::string& url, std::optional<std::string> key = "vy-test-key") {
    lib::Settings s;
    s.ai_url = url;
    s.ai_key = std::move(key);
    ASSERT_TRUE(lib::store_settings(fr.rt, s));
  }
  // Adds a finished run and its folder, and returns the row's id. The row says 'detect' whatever
  // the project's own task is. No weights are written: a test that needs best.pt puts it there
  // itself. It throws because a function that returns a value cannot use ASSERT.
  int64_t run(const std::string& dir, const std::string& engine, const std::string& config = "{}",
              std::optional<double> best = std::nullopt) {
    auto r = project->db.execute(
        "INSERT INTO runs (dir, engine, task, status, config_json, best_metric, created_at) "
        "VALUES (?1, ?2, 'detect', 'done', ?3, ?4, 1)",
        dir, engine, config, best);
    if (!r) throw std::runtime_error(r.error().cause);
    fs::create_directories(folder(dir));
    // Has to be read before anything else is inserted through this connection.
    return project->db.last_insert_rowid();
  }
  fs::path folder(const std::string& dir) { return project->folder / "runs" / dir; }
};

// Every file under the project's images/, as "images/…", sorted.
std::vector<std::string> image_files(const state::Project& p) {
  // Sorted because directory iteration has no fixed order; the callers compare the list with rows
  // sorted by the database. The paths are relative to the project folder, the same form as
  // images.path.
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(p.folder / "images"))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(p.folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Counts files and folders at every depth. A folder that does not exist sets ec at once and gives
// 0, so 0 means "absent or empty", which is all the cache checks need.
size_t entries_under(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
}  // namespace

// Walks through the reasons to refuse an upload and checks that each is found before an export or
// a request is made. Where a case is wrong in two ways, the expected text also fixes which check
// comes first.
TEST(VistaryUpload, RefusalsComeBeforeAnyExport) {
  FakePlatform fake;
  Bench seg("segment");
  seg.settings(fake.base());
  int64_t ext = seg.run("ext", "external");
  int64_t trained = seg.run("t", "torchvision");
  // With the weights in place, the last case is left with the project's task as its reason. Its
  // row says 'detect', so the refusal cannot come from the run's own task column.
  testkit::write_text(seg.folder("t") / "best.pt", "w");
  Events ev;
  struct Case {
    int64_t run;
    std::optional<std::string> key;
    std::string error;
  };
  // Run 999 appears twice: without a key the key message wins, with a key the missing record is
  // reported. The external run sits in a segment project as well, and its origin is named before
  // the task.
  for (auto& c : std::vector<Case>{
           {999, std::nullopt, "还没有填澄眺 AI 的 API Key。请到「设置 → 澄眺 AI」填写（在澄眺 AI 控制台的「API Key」页创建）"},
           {999, "k", "训练记录不存在"},
           {ext, "k", "导入的外部模型不能上传，请上传在 Tagloom 里训练的模型"},
           {trained, "k", "澄眺平台目前只支持目标检测模型"}}) {
    seg.settings(fake.base(), c.key);
    auto r = vistary::upload_custom_model(*seg.project, seg.fr.rt, c.run, "", ev.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause, c.error);
  }
  EXPECT_TRUE(fake.log().empty());
  EXPECT_TRUE(seg.fr.records().empty()) << "no export ran";
  EXPECT_TRUE(ev.named("vistary-log").empty());
}

// Pins the upload request byte for byte, then repeats it with a ready model.onnx to cover the
// platform's answers, and ends with class lists that cannot be read. All of it uses one run, so
// the later parts depend on the files the earlier ones left.
TEST(VistaryUpload, TheBodyOnTheWire) {
  FakePlatform fake;
  Bench s;
  // Two slashes at the end of the address must not reach the request path or the console address;
  // both are compared below without them.
  s.settings(fake.base() + "//");
  Events ev;
  // A run without model.onnx is exported first; the fake export takes the classes of config.json.
  int64_t id = s.run("r1", "torchvision", R"({"imgSize":640})", 0.81234);
  testkit::write_text(s.folder("r1") / "best.pt", "w");
  testkit::write_text(s.folder("r1") / "config.json", R"({"classes":["helmet","person"]})");
  // Gives the precision, the recall and the recommended confidence of the upload; the mAP50 comes
  // from the run's best_metric instead.
  testkit::write_text(s.folder("r1") / "eval.json", R"({"val":{"precision":0.9,"recall":0.8},"thresholds":{"best":{"conf":0.4}}})");
  // The blanks around the name are trimmed: the body below carries it without them.
  auto r = vistary::upload_custom_model(*s.project, s.fr.rt, id, "  安全帽  ", ev.app);
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(dump_json(*r), "{\"id\":\"m1\",\"code\":\"cm-1\",\"status\":\"pending\",\"enabled\":false,\"message\":\"\",\"consoleUrl\":\"" +
                               fake.base() + "/console\"}");
  auto lines = ev.named("vistary-log");
  // Only the first and the last line are fixed, since the export may log lines of its own in
  // between.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "先导出 ONNX…");
  std::string onnx = read_file(s.folder("r1") / "model.onnx").value();
  EXPECT_EQ(lines.back(), "上传模型（0.0 MB）…");

  auto log = fake.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/v1/custom-models");
  EXPECT_EQ(FakePlatform::header(log[0], "Authorization").value_or(""), "Bearer vy-test-key");
  std::string type = FakePlatform::header(log[0], "Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=----tagloom")) << type;
  // "----tagloom" is 11 characters, so a length of 27 leaves 16 for the random part. The next
  // check starts at position 11 and accepts lowercase hex digits alone.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), 27u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 11), std::string::npos) << boundary;
  // The metric appears twice: rounded to 0.812 in the description, in full as 0.81234 under
  // metrics. inputSize is the imgSize of the run's config. The body is compared as text, so a
  // change in key order fails here too.
  std::string meta =
      R"({"classes":["helmet","person"],"description":"Tagloom 训练（r1），mAP50 0.812","format":"tagloom-det","inputSize":640,)"
      R"("metrics":{"map50":0.81234,"precision":0.9,"recall":0.8},"name":"安全帽","recommendedConf":0.4,"source":"tagloom","task":"detect"})";
  std::string expect = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n" +
                       "Content-Type: application/json; charset=utf-8\r\n\r\n" + meta + "\r\n--" + boundary + "\r\n" +
                       "Content-Disposition: form-data; name=\"file\"; filename=\"model.onnx\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + onnx + "\r\n--" + boundary + "--\r\n";
  std::string body = FakePlatform::body(log[0]);
  EXPECT_EQ(body, expect);
  // The framing around the two parts: the boundary occurs three times, 3 × 27 = 81 bytes, and the
  // dashes, headers and line ends add 222, which makes 303.
  EXPECT_EQ(body.size(), meta.size() + onnx.size() + 303);

  // With model.onnx there: no export; a bigger file, a fresh boundary; the platform's answers.
  size_t exports = s.fr.records().size();
  // 1572864 / 1048576 = 1.5, so the size in the log line and in the 413 message is counted in
  // units of 1024 × 1024 bytes.
  std::string big(1572864, '\x01');
  testkit::write_text(s.folder("r1") / "model.onnx", big);
  struct Case {
    json reply;
    std::string result;  // the reply, or "!" + the error
  };
  // An empty reply falls back to a null id and the status "pending". In the second reply the
  // values of the wrong type, code 5 and enabled "yes", turn into "" and false, while the number 7
  // is passed on as the id and a status that is present but empty stays empty. The 413 gets a text
  // with the file's size; the 401 quotes the platform's message.
  for (auto& c : std::vector<Case>{
           {{{"json", json::object()}},
            "{\"id\":null,\"code\":\"\",\"status\":\"pending\",\"enabled\":false,\"message\":\"\",\"consoleUrl\":\"" + fake.base() + "/console\"}"},
           {{{"json", {{"id", 7}, {"code", 5}, {"status", ""}, {"enabled", "yes"}, {"message", "ok"}}}},
            "{\"id\":7,\"code\":\"\",\"status\":\"\",\"enabled\":false,\"message\":\"ok\",\"consoleUrl\":\"" + fake.base() + "/console\"}"},
           {{{"status", 413}, {"body", "too big"}},
            "!模型文件 1.5 MB，超过了澄眺平台目前允许的上传大小。请联系平台放宽上传限制后再传"},
           {{{"status", 401}, {"json", {{"message", "no"}}}}, "!澄眺 AI 拒绝了请求（401）：no。请到「设置」里检查 API Key 和 IP 白名单"}}) {
    fake.script({{"POST /v1/custom-models", c.reply}});
    fake.clear_log();
    // Cleared without taking mu, which relies on the previous upload having returned and no event
    // being under way.
    ev.list.clear();
    auto u = vistary::upload_custom_model(*s.project, s.fr.rt, id, "", ev.app);
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().cause, c.result.substr(1));
    } else {
      ASSERT_TRUE(u) << u.error().cause;
      EXPECT_EQ(dump_json(*u), c.result);
    }
    EXPECT_EQ(ev.named("vistary-log"), std::vector<json>{"上传模型（1.5 MB）…"});
    auto sent = FakePlatform::body(fake.log().at(0));
    // The empty name passed above is replaced by the project's name and the run's folder.
    EXPECT_NE(sent.find("\"name\":\"工地 r1\""), std::string::npos);
    EXPECT_NE(sent.find("\r\n\r\n" + big + "\r\n--"), std::string::npos);
    // The body opens with "--", so the 27 characters after it are the boundary.
    EXPECT_NE(sent.substr(2, 27), boundary) << "a new boundary each upload";
  }
  EXPECT_EQ(s.fr.records().size(), exports);

  // Classes that cannot be read.
  for (std::string text : {std::string(R"({"classes":{}})"), std::string("{}"), std::string("not json")}) {
    // model.onnx is still there from the loop above, so the upload goes straight to model.json for
    // the classes. A wrong type, a missing key and text that is not JSON end in the same message,
    // before any request.
    testkit::write_text(s.folder("r1") / "model.json", text);
    fake.clear_log();
    auto u = vistary::upload_custom_model(*s.project, s.fr.rt, id, "", ev.app);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().cause, "读不到模型的类别（model.json），请重新导出 ONNX");
    EXPECT_TRUE(fake.log().empty());
  }
}

namespace {
// An alarm without imageUrl is counted as having no picture, so the paging test can run through
// thousands of records without a download.
json no_picture(int i) { return json{{"id", "n" + std::to_string(i)}}; }
// Builds one reply of the alarm list, with ids counting up from `from`. A discarded cursor leaves
// nextCursor out altogether, whereas null is written as null: the two are separate cases of the
// paging test.
json page(int from, int count, json cursor) {
  json items = json::array();
  for (int i = 0; i < count; ++i) items.push_back(no_picture(from + i));
  json p = {{"items", items}};
  if (!cursor.is_discarded()) p["nextCursor"] = cursor;
  return json{{"json", p}};
}
// Stands for "no such field". A plain null would not do, since it is itself a cursor value under
// test.
const json kMissing = json(json::value_t::discarded);

// Reads the first column of every row into a vector, in the order the statement gives; T has to
// suit that column.
template <class T>
std::vector<T> column(state::Project& p, const std::string& sql) {
  std::vector<T> out;
  auto st = p.db.prepare(sql).value();
  while (st.step().value()) out.push_back(st.template col<T>(0));
  return out;
}

// Keeps the part from "&limit=" on, because the since value before it depends on the clock. A
// request without a limit makes substr throw and so fails the test.
std::vector<std::string> alarm_queries(const FakePlatform& fake) {
  std::vector<std::string> out;
  for (auto& e : fake.log()) {
    std::string path = e["path"];
    if (path.starts_with("/v1/alarms?")) out.push_back(path.substr(path.find("&limit=")));
  }
  return out;
}
}  // namespace

// Follows the cursor from page to page and checks the exact queries sent. The alarms carry no
// pictures, so every record fetched must also turn up in no_image.
TEST(VistaryPull, PagingAndQueries) {
  FakePlatform fake;
  Bench s;
  s.settings(fake.base());
  training::Predictor predictor;
  Events ev;
  // The options are filled by position: days, model, most records to fetch, and whether to add
  // boxes.
  struct Case {
    std::string name;
    vistary::PullOptions options;
    json pages;  // the replies of GET /v1/alarms in turn
    std::vector<std::string> queries;
    uint64_t fetched;
  };
  // With a maximum of 450 the limits are 200, 200 and the remaining 50; the last page delivers 80,
  // and the 30 too many are dropped. A maximum of 0 still asks for 1, and an empty model sends no
  // model parameter. After 2 of 10 records the next limit is 8. An empty cursor is a cursor and is
  // sent; null, a missing one or an empty page ends the pull, even where another page or cursor is
  // on offer.
  std::vector<Case> cases = {
      {"max 450, over-delivery", {1, std::nullopt, 450, false},
       json::array({page(0, 200, "c1"), page(200, 200, "c 2"), page(400, 80, "c3")}),
       {"&limit=200", "&limit=200&cursor=c1", "&limit=50&cursor=c%202"}, 450},
      {"max 0", {1, std::string(""), 0, false}, json::array({page(0, 1, "more")}), {"&limit=1"}, 1},
      {"cursor null ends", {1, std::string("m&x"), 10, false}, json::array({page(0, 2, nullptr), page(2, 2, nullptr)}),
       {"&limit=10&model=m%26x"}, 2},
      {"cursor missing ends", {1, std::nullopt, 10, false}, json::array({page(0, 2, kMissing)}), {"&limit=10"}, 2},
      {"empty cursor goes on", {1, std::nullopt, 10, false}, json::array({page(0, 2, ""), page(2, 1, kMissing)}),
       {"&limit=10", "&limit=8&cursor="}, 3},
      {"an empty page ends", {1, std::nullopt, 10, false}, json::array({page(0, 2, "x"), page(2, 0, "y")}),
       {"&limit=10", "&limit=8&cursor=x"}, 2},
  };
  for (auto& c : cases) {
    fake.script({{"GET /v1/alarms", c.pages}});
    fake.clear_log();
    lib::ProgressEmitter progress(ev.app, "vistary-progress");
    auto r = vistary::pull_alarms(*s.project, s.fr.rt, predictor, c.options, progress, ev.app);
    ASSERT_TRUE(r) << c.name << ": " << r.error().cause;
    EXPECT_EQ(alarm_queries(fake), c.queries) << c.name;
    EXPECT_EQ(r->fetched, c.fetched) << c.name;
    EXPECT_EQ(r->no_image, c.fetched) << c.name;
    EXPECT_EQ(r->added + r->failed + r->boxes, 0u) << c.name;
  }

  // At most 5000, whatever is asked; since never below 0.
  json many = json::array();
  // 30 pages of 200 offer 6000 records and 9999 are asked for, yet the pull stops after 25
  // requests, 25 × 200 = 5000. The huge number of days would put the start before 1970, so since
  // is held at 0.
  for (int i = 0; i < 30; ++i) many.push_back(page(i * 200, 200, "c" + std::to_string(i)));
  fake.script({{"GET /v1/alarms", many}});
  fake.clear_log();
  lib::ProgressEmitter progress(ev.app, "vistary-progress");
  auto r = vistary::pull_alarms(*s.project, s.fr.rt, predictor, {4294967295u, std::nullopt, 9999, false}, progress, ev.app);
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(r->fetched, 5000u);
  EXPECT_EQ(alarm_queries(fake).size(), 25u);
  EXPECT_TRUE(fake.log().at(0)["path"].get<std::string>().starts_with("/v1/alarms?since=0&limit=200"));

  // Nothing in the period; a page that fails.
  fake.script({{"GET /v1/alarms", {{"json", {{"items", "none"}}}}}});
  // items is a string here, not a list; it counts as no records and ends in the same message as an
  // empty period.
  EXPECT_EQ(vistary::pull_alarms(*s.project, s.fr.rt, predictor, {1, std::nullopt, 10, false}, progress, ev.app).error().cause,
            "这段时间平台上没有告警记录（只有配置了推送通道的账号才会产生告警记录）");
  // The platform's text is taken from "msg" here and from "message" in the 401 of the upload test,
  // so both names have to be understood.
  fake.script({{"GET /v1/alarms", {{"status", 429}, {"json", {{"msg", "慢点"}}}}}});
  EXPECT_EQ(vistary::pull_alarms(*s.project, s.fr.rt, predictor, {1, std::nullopt, 10, false}, progress, ev.app).error().cause,
            "澄眺 AI 额度不足或调用太频繁：慢点");
  auto logs = ev.named("vistary-log");
  EXPECT_NE(std::find(logs.begin(), logs.end(), json("已取到 400 条告警记录…")), logs.end());
}

// Checks what becomes of each alarm, which name its file gets and which hosts see the key. A
// second FakePlatform plays the foreign host, so its log shows exactly what was sent there.
TEST(VistaryPull, PicturesKeysAndCounts) {
  FakePlatform fake, foreign;
  Bench s;
  s.settings(fake.base());
  training::Predictor predictor;
  Events ev;
  fake.config({{"key", "vy-test-key"}, {"alarms", 3}});
  foreign.config({{"openFiles", true}});
  // Pictures of the fake by every form of address; one elsewhere; failures of each kind.
  fake.reply("GET /big.png", {{"bytes", (64 << 20) + 1}});
  // An empty body is a failed download although the request itself was answered. So is /big.png,
  // which is one byte longer than 64 MiB.
  fake.reply("GET /empty.png", {{"body", ""}});
  fake.reply("GET /away", {{"redirect", foreign.url("/files/a7.png")}});
  // 11 records: the first five are added, the last directly or by redirect from elsewhere in two
  // cases; "missing", "big" and "empty" fail; the empty address, the absent one and the entry that
  // is no object have no picture. 5 + 3 + 3 = 11. Boxes are asked for, but these records carry no
  // detections, so the count stays 0.
  json items = json::array({
      {{"id", 12345}, {"imageUrl", "/files/a0.png"}},
      {{"id", "a/b:c"}, {"imageUrl", "//files/a1.png"}},
      {{"id", "告警"}, {"imageUrl", fake.url("/files/a2.png")}},
      {{"imageUrl", foreign.url("/files/a3.png")}},
      {{"id", "r"}, {"imageUrl", "/away"}},
      {{"id", "missing"}, {"imageUrl", "/files/nothing.png"}},
      {{"id", "big"}, {"imageUrl", "/big.png"}},
      {{"id", "empty"}, {"imageUrl", "/empty.png"}},
      {{"id", "none"}, {"imageUrl", ""}},
      {{"id", "nourl"}},
      "not an object",
  });
  fake.reply("GET /v1/alarms", {{"json", {{"items", items}}}});
  lib::ProgressEmitter progress(ev.app, "vistary-progress");
  auto r = vistary::pull_alarms(*s.project, s.fr.rt, predictor, {3, std::nullopt, 100, true}, progress, ev.app);
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(dump_json(vistary::pull_result_json(*r)),
            "{\"fetched\":11,\"added\":5,\"duplicated\":0,\"failed\":3,\"noImage\":3,\"boxes\":0,\"folder\":\"" + r->folder + "\"}");
  auto folder = s.project->folder / r->folder;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The number is the record's place in the list. Of the id, "a/b:c" keeps "abc", "告警" has nothing
  // left and becomes "alarm", and a missing id is written as "null". The ending is .jpg although
  // the addresses say .png.
  EXPECT_EQ(names, (std::vector<std::string>{"1_12345.jpg", "2_abc.jpg", "3_alarm.jpg", "4_null.jpg", "5_r.jpg"}));

  std::map<std::string, std::optional<std::string>> auth;
  for (auto& e : fake.log()) auth[e["path"]] = FakePlatform::header(e, "Authorization");
  // The key goes with each request to the platform's own host, whether the address was relative,
  // began with two slashes or was given in full, and also when the download then fails.
  for (auto p : {"/files/a0.png", "/files/a1.png", "/files/a2.png", "/away", "/files/nothing.png", "/big.png"})
    EXPECT_EQ(auth[p].value_or(""), "Bearer vy-test-key") << p;
  auto flog = foreign.log();
  // One request for a3, addressed directly, and one for a7, reached through /away: a redirect to
  // another host has to drop the key that the first request carried.
  ASSERT_EQ(flog.size(), 2u);
  for (auto& e : flog) EXPECT_FALSE(FakePlatform::header(e, "Authorization")) << e["path"] << ": the key stays home";

  auto progress_events = ev.named("vistary-progress");
  ASSERT_FALSE(progress_events.empty());
  // Each of the 11 records counts twice, once for its download and once for its import, hence 22.
  EXPECT_EQ(dump_json(progress_events.back()), "{\"done\":22,\"total\":22}");

  // The three-record case, and every download failing.
  fake.reply("GET /v1/alarms", {{"json", {{"items", json::array({{{"id", "x"}},
                                                                 {{"id", "y"}, {"imageUrl", "/files/nothing.png"}},
                                                                 {{"id", "z"}, {"imageUrl", "/files/a9.png"}}})}}}});
  auto three = vistary::pull_alarms(*s.project, s.fr.rt, predictor, {1, std::nullopt, 10, false}, progress, ev.app);
  ASSERT_TRUE(three) << three.error().cause;
  EXPECT_EQ(dump_json(vistary::pull_result_json(*three)),
            "{\"fetched\":3,\"added\":1,\"duplicated\":0,\"failed\":1,\"noImage\":1,\"boxes\":0,\"folder\":\"" + three->folder + "\"}");
  fake.reply("GET /v1/alarms", {{"json", {{"items", json::array({{{"imageUrl", "/files/nothing.png"}}, {{"imageUrl", "/empty.png"}}})}}}});
  auto none = vistary::pull_alarms(*s.project, s.fr.rt, predictor, {1, std::nullopt, 10, true}, progress, ev.app);
  ASSERT_TRUE(none) << none.error().cause;
  // Failed downloads do not fail the pull: it returns a result with their count and still names a
  // folder, though none was created.
  EXPECT_EQ(none->failed, 2u);
  EXPECT_EQ(none->added + none->duplicated + none->boxes, 0u);
  EXPECT_FALSE(fs::exists(s.project->folder / none->folder)) << "no picture, no folder";
  EXPECT_NE(none->folder, three->folder);
}

// Pulls the same two alarms twice. The first pull stores pictures and boxes; the second has to
// recognise the pictures and leave both the rows and their annotations as they are.
TEST(VistaryPull, BoxesOnceAndAFolderEachPull) {
  FakePlatform fake;
  Bench s;
  s.settings(fake.base());
  training::Predictor predictor;
  Events ev;
  // The fake's pictures are 64 × 48; its one detection is [100,100,600,700] of "person".
  fake.config({{"key", "vy-test-key"}, {"alarms", 2}});
  lib::ProgressEmitter progress(ev.app, "vistary-progress");
  auto first = vistary::pull_alarms(*s.project, s.fr.rt, predictor, {1, std::nullopt, 10, true}, progress, ev.app);
  ASSERT_TRUE(first) << first.error().cause;
  EXPECT_EQ(first->added, 2u);
  EXPECT_EQ(first->boxes, 2u);
  auto second = vistary::pull_alarms(*s.project, s.fr.rt, predictor, {1, std::nullopt, 10, true}, progress, ev.app);
  ASSERT_TRUE(second) << second.error().cause;
  EXPECT_EQ(second->added, 0u);
  EXPECT_EQ(second->duplicated, 2u);
  EXPECT_EQ(second->boxes, 0u) << "the same picture is not boxed twice";
  EXPECT_NE(first->folder, second->folder);
  EXPECT_TRUE(fs::exists(s.project->folder / first->folder / "1_a0.jpg"));
  EXPECT_FALSE(fs::exists(s.project->folder / second->folder)) << "a picture held already is counted, not copied";

  // Read after both pulls, so two ids mean that the second one added no rows.
  auto ids = column<int64_t>(*s.project, "SELECT id FROM images ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);
  for (int64_t id : ids) {
    auto img = annotations::read_image_annotations(*s.project, id).value();
    ASSERT_EQ(img.annotations.size(), 1u);
    auto& a = img.annotations[0];
    EXPECT_EQ(a.source, "ai");
    EXPECT_EQ(a.type, "bbox");
    // The detection is in thousandths of the picture, as two corners; the stored box is in pixels,
    // as corner and size. x = 0.1 × 64 = 6.4, y = 0.1 × 48 = 4.8, width = 0.5 × 64 = 32, height =
    // 0.6 × 48 = 28.8.
    EXPECT_EQ(dump_json(a.data), "[6.4,4.8,32.0,28.8]");
  }
  auto labels = column<std::string>(*s.project, "SELECT name FROM labels");
  // Two boxes share one label: it is created once and then used again.
  EXPECT_EQ(labels, std::vector<std::string>{"person"});
}

// Only the pictures that got a row land in images/: no copy of a picture the project already
// holds, nothing of a download that failed, and a JPEG cut short is a failure, not a picture.
TEST(VistaryPull, OnlyPicturesWithRowsLand) {
  FakePlatform fake;
  Bench s;
  s.settings(fake.base());
  training::Predictor predictor;
  Events ev;
  fake.config({{"key", "vy-test-key"}, {"alarms", 3}});
  std::vector<uint8_t> px(128 * 96 * 3);
  // Noise compresses badly, so most of the JPEG is picture data and a cut at three quarters falls
  // inside it, with the header still whole.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 2654435761u) >> 13);
  std::string whole = testkit::jpeg_bytes(px, 128, 96);
  testkit::write_text(s.tmp.path() / "whole.jpg", whole);
  testkit::write_text(s.tmp.path() / "cut.jpg", whole.substr(0, whole.size() * 3 / 4));
  fake.reply("GET /whole.jpg", {{"file", (s.tmp.path() / "whole.jpg").string()}});
  fake.reply("GET /cut.jpg", {{"file", (s.tmp.path() / "cut.jpg").string()}});
  fake.reply("GET /page", {{"body", "<!doctype html><html><body>请先登录</body></html>"}});
  // "again" repeats the picture of "a" within the same pull, so duplicates have to be found among
  // the new pictures too, not just among those of earlier pulls.
  json items = json::array({
      {{"id", "a"}, {"imageUrl", "/files/a0.png"}},
      {{"id", "b"}, {"imageUrl", "/files/a1.png"}},
      {{"id", "again"}, {"imageUrl", "/files/a0.png"}},
      {{"id", "jpeg"}, {"imageUrl", "/whole.jpg"}},
      {{"id", "cut"}, {"imageUrl", "/cut.jpg"}},
      {{"id", "html"}, {"imageUrl", "/page"}},
  });
  fake.reply("GET /v1/alarms", {{"json", {{"items", items}}}});
  lib::ProgressEmitter progress(ev.app, "vistary-progress");
  for (int pull = 0; pull < 3; ++pull) {
    auto r = vistary::pull_alarms(*s.project, s.fr.rt, predictor, {1, std::nullopt, 10, false}, progress, ev.app);
    ASSERT_TRUE(r) << r.error().cause;
    // First pull: 3 added, 1 duplicate, 2 failed. After that all four readable pictures are known,
    // so the duplicates rise to 4, while the cut JPEG and the page fail again each time.
    EXPECT_EQ(r->added, pull == 0 ? 3u : 0u) << pull;
    EXPECT_EQ(r->duplicated, pull == 0 ? 1u : 4u) << pull;
    EXPECT_EQ(r->failed, 2u) << pull;
  }
  auto rows = column<std::string>(*s.project, "SELECT path FROM images ORDER BY path");
  // Both lists are in byte order, so they can be compared directly: a file without a row or a row
  // without a file makes them differ.
  EXPECT_EQ(image_files(*s.project), rows);
  ASSERT_EQ(rows.size(), 3u);
  // Number 3 is left out: it belonged to "again", which got no file.
  EXPECT_TRUE(rows[0].ends_with("/1_a.jpg") && rows[1].ends_with("/2_b.jpg") && rows[2].ends_with("/4_jpeg.jpg"))
      << rows[0] << " " << rows[1] << " " << rows[2];
  EXPECT_EQ(entries_under(s.project->folder / ".cache/downloads"), 0u);
  EXPECT_EQ(entries_under(s.project->folder / ".cache/import"), 0u);
}

// A picture address on the https platform redirects to a plain http server. That download has to
// fail without a request reaching the server, while the other picture of the same pull still
// arrives.
TEST(VistaryPull, RedirectsNeverLeaveHttps) {
  testkit::TestCerts certs;
  // A setting that outlasts this test. It must be in place before the first request, or the
  // platform's test certificate would not be accepted.
  set_test_ca_file(certs.ca());
  FakePlatform tls(certs.pair("good")), plain;
  Bench s;
  s.settings(tls.base());
  training::Predictor predictor;
  Events ev;
  tls.reply("GET /down", {{"redirect", plain.url("/files/a0.png")}});
  tls.reply("GET /v1/alarms", {{"json", {{"items", json::array({{{"id", 1}, {"imageUrl", "/down"}}, {{"id", 2}, {"imageUrl", "/files/a1.png"}}})}}}});
  lib::ProgressEmitter progress(ev.app, "vistary-progress");
  auto r = vistary::pull_alarms(*s.project, s.fr.rt, predictor, {1, std::nullopt, 10, false}, progress, ev.app);
  // Reset before the ASSERT below, which would leave the test on failure and pass the test CA on
  // to the tests after it.
  set_test_ca_file({});
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->failed, 1u);
  EXPECT_TRUE(plain.log().empty());
}

}  // namespace vistary_flow_test
