// The platform commands through tagloom-harness, its sites pointed at the loopback platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "fake_platform.hpp"
#include "free_port.hpp"
#include "harness_client.hpp"
#include "kill_support.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"

namespace vistary_harness_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

namespace {
// Searched for as plain text in replies, events and files at the end, so it has to be a string
// that nothing else would contain.
constexpr const char* kKey = "vy-harness-key-7f3a";

struct World {
  TempDir home;
  FakePlatform fake;
  fs::path tools = home / "tools";
  fs::path settings = home / ".config/com.dovecrest.tagloom/settings.json";
  std::unique_ptr<Harness> h;
  World() {
    fs::create_directories(tools);
    fs::copy_file(kTestingDir / "bin" / "xdg-open", tools / "xdg-open");
    write_text(home / "sites.json", dump_json(json{{"vistaryApi", fake.base()}}));
    h = std::make_unique<Harness>(home.path(),
                                  std::map<std::string, std::string>{{"PATH", tools.string() + ":/usr/bin:/bin"}},
                                  std::vector<std::string>{"--sites", (home / "sites.json").string()});
  }
  std::vector<json> opened() const { return read_json_lines(tools.string() + "/xdg-open.calls.jsonl"); }
};
}  // namespace

// One long session in which each step builds on the settings file the step before left: sign in,
// use the key, sign out. Replies are collected on the way so that the end can search them all for
// the key.
TEST(VistaryHarness, SignInUseSignOut) {
  World w;
  w.fake.config({{"key", kKey}, {"issuedKey", std::string("  ") + kKey + " "}, {"slowDown", true}, {"pending", 1}});
  // Settings of another card are there before the sign-in and stay.
  fs::create_directories(w.settings.parent_path());
  write_text(w.settings, R"({"mirror": "official", "ffmpeg": "/opt/ffmpeg"})");

  auto start = w.h->ok("vy_login_start");
  EXPECT_EQ(start["userCode"], "WXYZ-1234");
  EXPECT_EQ(start["interval"], 1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The browser call may be recorded only after the command has replied, so the test waits up to
  // 30 seconds for it instead of looking once.
  while (w.opened().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(w.opened().size(), 1u);
  EXPECT_EQ(w.opened()[0], json::array({start["verifyUrl"]}));

  std::vector<json> replies{start};
  std::vector<std::string> statuses;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(w.h->ok("vy_login_poll", {{"deviceCode", start["deviceCode"]}}));
    statuses.push_back(replies.back()["status"]);
  }
  // The fake is set to answer once with slow_down and once with pending; neither ends the sign-in,
  // and the third poll brings the key.
  EXPECT_EQ(statuses, (std::vector<std::string>{"slow_down", "pending", "ok"}));
  for (auto& e : w.fake.log()) {
    if (e["path"].get<std::string>().starts_with("/v1/device/")) {
      EXPECT_FALSE(FakePlatform::header(e, "Authorization")) << e["path"];
    }
  }
  auto stored = parse_json_strict(read_file(w.settings).value()).value();
  // The key is stored exactly as issued, blanks included; trimming is left to the moment it is
  // sent.
  EXPECT_EQ(stored["aiKey"], std::string("  ") + kKey + " ");
  EXPECT_EQ(stored["mirror"], "official");
  EXPECT_EQ(stored["ffmpeg"], "/opt/ffmpeg");
  struct stat st;
  ASSERT_EQ(::stat(w.settings.c_str(), &st), 0);
  // Read and write for the owner alone, since the file now holds the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The key goes out trimmed; a blank aiUrl means the site's root.
  w.fake.clear_log();
  auto account = w.h->ok("vy_account");
  replies.push_back(account);
  EXPECT_EQ(account["plan"], "专业版");
  auto models = w.h->ok("ai_models");
  EXPECT_EQ(dump_json(models[1]), R"({"code":"helmet","name":"安全帽","description":""})");
  // The list opens with "classes" and closes with "llm"; the platform's models, such as helmet,
  // stand between them.
  EXPECT_EQ(models.front()["code"], "classes");
  EXPECT_EQ(models.back()["code"], "llm");
  for (auto& e : w.fake.log()) EXPECT_EQ(FakePlatform::header(e, "Authorization").value_or(""), std::string("Bearer ") + kKey);

  // Refusals that make no request.
  w.fake.clear_log();
  // The id would become part of a request path, so one with a slash and dots is refused before a
  // request is built.
  EXPECT_EQ(w.h->error("vy_delete_model", {{"id", "模型/.."}}), "模型编号不对");
  EXPECT_TRUE(w.fake.log().empty());

  // Sign-out with the platform gone: the key is cleared all the same.
  stored["aiUrl"] = "http://127.0.0.1:" + std::to_string(free_port());
  // Writes back the settings read after the sign-in, key included, with an address at which
  // nothing listens.
  write_text(w.settings, dump_json(stored));
  EXPECT_EQ(w.h->ok("vy_logout"), nullptr);
  auto after = parse_json_strict(read_file(w.settings).value()).value();
  EXPECT_TRUE(after["aiKey"].is_null());
  EXPECT_EQ(after["mirror"], "official");

  // The key is in no reply, event or shell request, and in no file but settings.json (now cleared).
  replies.push_back(models);
  // The search uses the key without its blanks, so it finds the stored form as well as the trimmed
  // one.
  for (auto& r : replies) EXPECT_EQ(dump_json(r).find(kKey), std::string::npos) << dump_json(r);
  for (auto& line : w.h->sequence()) EXPECT_EQ(dump_json(line).find(kKey), std::string::npos) << dump_json(line);
  for (auto& e : fs::recursive_directory_iterator(w.home.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read_file(e.path()).value_or("").find(kKey), std::string::npos) << e.path();
  }
}

// Runs the pull through the command interface, where the options arrive as JSON. The pull names no
// project: it goes into the one just created.
TEST(VistaryHarness, PullIntoAProject) {
  World w;
  fs::create_directories(w.settings.parent_path());
  write_text(w.settings, dump_json(json{{"aiKey", "vy-test-key"}}));
  w.fake.config({{"alarms", 3}});
  w.h->ok("create_project", {{"parent", w.home.path().string()}, {"name", "p"}, {"task", "detect"}});
  // Three alarms are on offer and max is 2, so 2 are fetched. The blank and the & in the model's
  // name must be escaped, as m%201%26x, or the & would start another parameter.
  json options = {{"days", 1}, {"model", "m 1&x"}, {"max", 2}, {"withBoxes", true}};
  auto first = w.h->ok("vy_pull_alarms", {{"options", options}});
  EXPECT_EQ(first["fetched"], 2);
  EXPECT_EQ(first["added"], 2);
  EXPECT_EQ(first["boxes"], 2);
  auto second = w.h->ok("vy_pull_alarms", {{"options", options}});
  EXPECT_EQ(second["duplicated"], 2);
  EXPECT_EQ(second["boxes"], 0);
  EXPECT_NE(first["folder"], second["folder"]);
  std::string page = w.fake.log().at(0)["path"];
  EXPECT_NE(page.find("&limit=2&model=m%201%26x"), std::string::npos) << page;
  size_t progress = 0;
  for (auto& e : w.h->events())
    if (e["event"] == "vistary-progress") ++progress;
  EXPECT_GT(progress, 0u);
  // A negative count is refused by the argument reader, before anything is fetched.
  size_t requests = w.fake.log().size();
  // Compared by the number of requests before and after, because the log still holds those of the
  // two pulls.
  auto refused = w.h->error("vy_pull_alarms", {{"options", {{"days", 1}, {"max", -1}, {"withBoxes", true}}}});
  EXPECT_NE(refused.find("options"), std::string::npos) << refused;
  EXPECT_EQ(w.fake.log().size(), requests);
}

// A pull killed while it downloads, early or late: the reopened project holds exactly the pictures
// that have rows, and nothing of the pull is left under .cache.
TEST(VistaryHarness, KilledPullLeavesNoPictureWithoutARow) {
  // 150 alarms make 300 steps of progress, so the kills come at about 30, 135 and 270: two among
  // the downloads and one during the import. Each round has its own home and platform, so nothing
  // carries over.
  for (double at : {0.1, 0.45, 0.9}) {
    SCOPED_TRACE(at);
    TempDir home;
    FakePlatform fake;
    write_text(home / "sites.json", dump_json(json{{"vistaryApi", fake.base()}}));
    fs::path settings = home / ".config/com.dovecrest.tagloom/settings.json";
    fs::create_directories(settings.parent_path());
    write_text(settings, dump_json(json{{"aiKey", "vy-test-key"}}));
    fake.config({{"alarms", 150}});
    std::string folder;
    {
      // A harness of its own creates the project and closes in order, so whatever is left over
      // later comes from the killed pull.
      Harness h(home.path());
      folder = h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}})["path"];
      EXPECT_EQ(h.close(), 0);
    }
    KillRun k(home.path(), folder, {}, {"--sites", (home / "sites.json").string()});
    k.start();
    k.send("vy_pull_alarms", {{"options", {{"days", 1}, {"max", 150}, {"withBoxes", false}}}});
    // The first half of the progress is the downloads, the second the import.
    k.kill_at_event(progress_at("vistary-progress", at));
    // The check comes after the reopening, which is when the remains of the pull have to be
    // cleared away.
    k.reopen();
    std::vector<std::string> rows, files;
    {
      // Opened read-only and closed with the block, so that looking at the rows changes nothing in
      // the project.
      auto db = support::Db::open(fs::path(folder) / "annotations.db", support::Db::Mode::ReadOnly).value();
      auto st = db.prepare("SELECT path FROM images").value();
      while (st.step().value()) rows.push_back(st.col<std::string>(0));
    }
    for (auto& e : fs::recursive_directory_iterator(fs::path(folder) / "images"))
      if (!e.is_directory()) files.push_back(e.path().lexically_relative(folder).string());
    std::sort(rows.begin(), rows.end());
    std::sort(files.begin(), files.end());
    // Equal in both directions: no file without a row and no row without a file. After an early
    // kill both lists may be empty, which is right too.
    EXPECT_EQ(files, rows);
    for (auto dir : {".cache/downloads", ".cache/import"}) {
      std::error_code ec;
      // The folder may be missing or empty; either way nothing of the pull remains.
      EXPECT_TRUE(!fs::exists(fs::path(folder) / dir) || fs::is_empty(fs::path(folder) / dir, ec)) << dir;
    }
    EXPECT_EQ(k.h().close(), 0);
  }
}

}  // namespace vistary_harness_test
