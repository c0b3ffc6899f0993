/*
 * Runs the health and quality commands end to end through a Harness, with pictures drawn by
 * ImageMagick's convert. The first test takes one project through check, reload, language switch,
 * dismissal and quality scan; its steps build on each other, so their order matters. The second
 * opens several websocket connections to the harness and has many dismissals in flight at once,
 * then compares the stored list with the keys sent.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "harness_client.hpp"
#include "support/fs_util.hpp"

namespace health_harness_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

namespace {

// ASSERT needs a void function and returns from this helper alone. A failed command is recorded as
// a failure, but the calling test carries on.
void magick(const std::string& args) {
  std::string cmd = "convert " + args + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Searches just the page it is given, so the caller's limit has to cover the pictures it wants. A
// missing name throws, which ends the test instead of passing on a wrong id.
int64_t id_of(const json& page, const std::string& name) {
  for (auto& it : page["items"])
    if (it["name"] == name) return it["id"].get<int64_t>();
  throw std::runtime_error("no image " + name);
}

json bbox(std::optional<int64_t> label, double x, double y, double w, double h) {
  json a = {{"type", "bbox"}, {"data", {x, y, w, h}}};
  // A box without a class sends labelId as an explicit null instead of leaving the member out.
  a["labelId"] = label ? json(*label) : json(nullptr);
  return a;
}

// One connection to the harness's page bridge, where, as in the window, every request is handed
// to the command pool at once and replies come back as they finish.
class BridgeClient {
 public:
  BridgeClient(const std::string& bridge_url, const std::string& token) {
    const std::string host = "127.0.0.1";
    // Takes the text between the last colon and "/bridge": for "host:5123/bridge" the colon is at
    // 4 and the path at 9, so 4 characters from position 5 give "5123".
    const std::string port = bridge_url.substr(bridge_url.rfind(':') + 1, bridge_url.find("/bridge") - bridge_url.rfind(':') - 1);
    boost::asio::ip::tcp::resolver resolver(ioc_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve(host, port));
    // The token goes into the query of the opening handshake, so it is presented once per
    // connection and not with the commands.
    ws_.handshake(host + ":" + port, "/bridge?t=" + token);
  }
  // Returns without waiting for an answer, which is what lets many commands overlap. The id is the
  // means of matching a reply to its command.
  void send(int64_t id, const std::string& cmd, const json& args) {
    ws_.write(boost::asio::buffer(dump_json(json{{"id", id}, {"cmd", cmd}, {"args", args}})));
  }
  // The next reply, events skipped.
  json reply() {
    // A message with an "id" is a reply; others are dropped. The buffer is new on each round
    // because read appends to what is already there. The call blocks until a reply arrives.
    for (;;) {
      boost::beast::flat_buffer buf;
      ws_.read(buf);
      auto j = parse_json_strict(boost::beast::buffers_to_string(buf.data()));
      if (!j) throw std::runtime_error("the bridge sent a bad message");
      if (j->contains("id")) return *j;
    }
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
};

}  // namespace

TEST(HealthHarness, CheckDismissAndQualityScanThroughTheCommands) {
  TempDir home;
  Harness h(home.path());
  // Without an open project these commands must fail with this message, not return an empty
  // result.
  EXPECT_EQ(h.error("health_run", {{"runId", nullptr}}), "还没有打开项目");
  EXPECT_EQ(h.error("health_load"), "还没有打开项目");
  EXPECT_EQ(h.error("health_ignore", {{"keys", json::array()}}), "还没有打开项目");
  EXPECT_EQ(h.error("quality_scan", {{"onlyTodo", false}}), "还没有打开项目");
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}});
  const fs::path project = home / "p";

  // Plasma pictures, near-copies with one changed pixel, a dark one and a sharp noisy one.
  const fs::path src = home / "src";
  fs::create_directories(src);
  const std::string s = src.string() + "/";
  // Fixed seeds keep the plasma pictures the same from run to run, so the pairing of near-copies
  // does not depend on chance.
  magick("-seed 11 -size 200x150 plasma:fractal " + s + "a.png");
  magick(s + "a.png -fill '#ff00ff' -draw 'point 100,75' " + s + "a2.png");
  magick("-seed 12 -size 200x150 plasma:fractal " + s + "b.png");
  magick("-seed 13 -size 200x150 plasma:fractal " + s + "c.png");
  magick(s + "c.png -fill '#00ff00' -draw 'point 10,10' " + s + "c2.png");
  magick("-size 200x150 xc:'#0c0c0c' " + s + "d.png");
  magick("-seed 14 -size 200x150 xc:gray50 +noise Random " + s + "e.png");
  auto imported = h.ok("import_images", {{"paths", {src.string()}}, {"copy", true}});
  // All seven are added: one changed pixel makes a near-copy a different file to the import.
  ASSERT_EQ(imported["added"], 7) << dump_json(imported);
  auto page = h.ok("list_images", {{"offset", 0}, {"limit", 100}});
  const int64_t a = id_of(page, "a.png"), a2 = id_of(page, "a2.png"), b = id_of(page, "b.png"),
                c = id_of(page, "c.png"), d = id_of(page, "d.png");

  const int64_t cat = h.ok("add_label", {{"name", "猫"}, {"color", "#ff0000"}})["id"];
  const int64_t dog = h.ok("add_label", {{"name", "狗"}, {"color", "#00ff00"}})["id"];
  // The 5×6 box is below the 8 pixel limit, and the other two are identical, so this picture
  // yields one tiny and one duplicate finding.
  h.ok("save_annotations", {{"imageId", a},
                            {"annotations", {bbox(cat, 10, 10, 5, 6), bbox(cat, 50, 50, 60, 40), bbox(cat, 50, 50, 60, 40)}}});
  h.ok("save_annotations", {{"imageId", a2}, {"annotations", {bbox(cat, 20, 20, 60, 40)}}});
  h.ok("save_annotations", {{"imageId", b}, {"annotations", {bbox(std::nullopt, 20, 20, 50, 50), bbox(dog, 0, 0, 150, 100)}}});
  // A 2×2 box would be a tiny finding too, but the picture is skipped next, so it must not show up
  // in any count below.
  h.ok("save_annotations", {{"imageId", c}, {"annotations", {bbox(cat, 1, 1, 2, 2)}}});
  h.ok("set_image_status", {{"imageId", c}, {"status", "skipped"}});

  // Before the first check, loading answers null and is not an error.
  EXPECT_EQ(h.ok("health_load"), nullptr);
  // Drops events from the import and the edits, so the progress event looked for below belongs to
  // this run.
  h.events().clear();
  auto r = h.ok("health_run", {{"runId", nullptr}});
  // Pictures a, a2 and b are checked, with 3 + 1 + 2 = 6 boxes.
  EXPECT_EQ(r["imagesChecked"], 3);
  EXPECT_EQ(r["boxesChecked"], 6);
  EXPECT_EQ(r["runId"], nullptr);
  EXPECT_EQ(r["runName"], nullptr);
  std::vector<std::string> found;
  for (auto& i : r["issues"]) found.push_back(i["key"].get<std::string>());
  // A key is the kind, the image id and the box, so it can be written down here without asking the
  // program.
  const std::string tiny = "tiny_box:" + std::to_string(a) + ":10,10,5,6";
  const std::string none = "no_label:" + std::to_string(b) + ":20,20,50,50";
  const std::string dup = "dup_box:" + std::to_string(a) + ":50,50,60,40";
  // The findings are not grouped by picture: b's unlabelled box stands between the two findings of
  // a.
  EXPECT_EQ(found, (std::vector<std::string>{tiny, none, dup}));
  EXPECT_EQ(r["issues"][0]["detail"], "5×6 像素，模型很难学到");
  // The near-copy pair is one group; the skipped picture's copy has nothing left to pair with.
  EXPECT_EQ(dump_json(r["dupGroups"]), "[[" + std::to_string(a) + "," + std::to_string(a2) + "]]");
  // The class counts add up to 5, not 6, because the box without a class belongs to neither.
  EXPECT_EQ(dump_json(r["classes"]), dump_json(json::array(
                                         {{{"labelId", cat}, {"name", "猫"}, {"color", "#ff0000"}, {"boxes", 4}, {"images", 2}},
                                          {{"labelId", dog}, {"name", "狗"}, {"color", "#00ff00"}, {"boxes", 1}, {"images", 1}}})));
  // The counts fit the shorter sides: 5 falls below 8, the sides 40, 40, 40 and 50 make four in
  // 32–64, and the 150×100 box counts as 100.
  EXPECT_EQ(dump_json(r["sizes"]), R"([["<8",1],["8–16",0],["16–32",0],["32–64",4],["64–128",1],["128–256",0],["≥256",0]])");
  EXPECT_EQ(dump_json(r["dims"][std::to_string(a)]), "[200,150]");
  // Sizes are kept for a and b, which have findings. Picture a2 appears just in a duplicate group
  // and gets no entry.
  EXPECT_EQ(r["dims"].size(), 2u);
  bool progress_done = false;
  for (auto& e : h.events())
    if (e["event"] == "health-progress" && e["payload"]["done"] == 6 && e["payload"]["total"] == 6) progress_done = true;
  EXPECT_TRUE(progress_done);
  EXPECT_EQ(dump_json(h.ok("health_load")), dump_json(r));
  // The report checked in Chinese reads in English once the window speaks English.
  h.ok("set_language", {{"lang", "en"}});
  auto en = h.ok("health_load");
  EXPECT_EQ(en["issues"][0]["detail"], "5×6 pixels, hard for the model to learn");
  EXPECT_EQ(en["suggestions"].back(), "Train a model, then run the health check again to find missing annotations, "
                                      "wrong labels and misplaced boxes automatically.");
  // Back to Chinese, since the error texts checked further down are Chinese.
  h.ok("set_language", {{"lang", "zh"}});

  // Dismissing hides the finding from the next load and keeps the list sorted on disk.
  EXPECT_EQ(h.ok("health_ignore", {{"keys", {tiny, dup}}}), nullptr);
  auto after = h.ok("health_load");
  ASSERT_EQ(after["issues"].size(), 1u);
  EXPECT_EQ(after["issues"][0]["key"], none);
  // The keys were sent tiny first but are stored in text order, "dup_box" before "tiny_box". The
  // comparison is exact, so indentation and the missing final newline count as well.
  EXPECT_EQ(read_file(project / "health_ignore.json").value(), "[\n  \"" + dup + "\",\n  \"" + tiny + "\"\n]");
  EXPECT_EQ(h.error("health_ignore", {{"keys", {1}}}).rfind("invalid args `keys`", 0), 0u);

  // A run that does not exist fails before anything is checked.
  EXPECT_EQ(h.error("health_run", {{"runId", 12345}}), "训练记录不存在");

  // Quality: the dark picture is flagged, the noisy one is not, a file gone from disk failed.
  fs::remove(project / "images" / "c2.png");
  h.events().clear();
  auto q = h.ok("quality_scan", {{"onlyTodo", true}});
  EXPECT_EQ(q["checked"], 3);  // the todo pictures c2, d and e
  EXPECT_EQ(q["failed"], 1);
  std::vector<int64_t> flagged;
  for (auto& it : q["items"]) flagged.push_back(it["imageId"].get<int64_t>());
  EXPECT_EQ(flagged, std::vector<int64_t>{d}) << dump_json(q);
  EXPECT_EQ(dump_json(q["items"][0]["issues"]), R"(["blur","dark","flat"])");
  ASSERT_FALSE(h.events().empty());
  // Progress reaches the total although one picture failed, so a listener waiting for done to
  // equal total is not left hanging.
  EXPECT_EQ(dump_json(h.events().back()["payload"]), R"({"done":3,"total":3})");
  EXPECT_EQ(h.close(), 0);
}

// The stdin loop of the harness waits for each reply, so the dismissals go through its page
// bridge instead: all of them in flight at once on three connections, each with one key, as quick
// clicks on the Health page send them. Every key must survive the read, add and write of the others.
TEST(HealthHarness, DismissalsInFlightTogetherAreAllKept) {
  TempDir home, ui;
  std::ofstream(ui / "index.html") << "<!doctype html><title>t</title>";
  Harness h(home.path(), {}, {"--serve-ui", ui.path().string()});
  // This line carries the bridge address and the token that the clients need later on.
  auto serving = h.next_line(20000);
  ASSERT_TRUE(serving && serving->contains("bridge")) << (serving ? dump_json(*serving) : "no line");
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}});
  const fs::path src = home / "src";
  fs::create_directories(src);
  magick("-seed 21 -size 400x300 plasma:fractal " + (src / "a.png").string());
  ASSERT_EQ(h.ok("import_images", {{"paths", {src.string()}}, {"copy", true}})["added"], 1);
  const int64_t a = id_of(h.ok("list_images", {{"offset", 0}, {"limit", 10}}), "a.png");
  const int64_t cat = h.ok("add_label", {{"name", "猫"}, {"color", "#ff0000"}})["id"];
  constexpr int kBoxes = 30;
  json boxes = json::array();
  // A step of 12 leaves 7 pixels between boxes 5 wide, so none overlap and each gives a tiny
  // finding alone. The last one ends at 12 * 29 + 5 = 353, inside the 400 pixel picture.
  for (int k = 0; k < kBoxes; ++k) boxes.push_back(bbox(cat, 12 * k, 10 + 3 * (k % 5), 5, 6));
  h.ok("save_annotations", {{"imageId", a}, {"annotations", boxes}});
  auto report = h.ok("health_run", {{"runId", nullptr}});
  std::vector<std::string> keys;
  for (auto& i : report["issues"]) keys.push_back(i["key"].get<std::string>());
  // Stops here on a wrong count, because the loops below index the keys up to kBoxes.
  ASSERT_EQ(keys.size(), size_t(kBoxes)) << dump_json(report["issues"]);

  const std::string url = (*serving)["bridge"].get<std::string>(), token = (*serving)["token"].get<std::string>();
  std::vector<std::unique_ptr<BridgeClient>> clients;
  for (int c = 0; c < 3; ++c) clients.push_back(std::make_unique<BridgeClient>(url, token));
  // Ten commands go out on each connection before the first reply is read. Reading in this loop
  // would make the dismissals take turns and hide a lost update.
  for (int k = 0; k < kBoxes; ++k) clients[size_t(k % 3)]->send(k, "health_ignore", {{"keys", {keys[size_t(k)]}}});
  std::vector<int64_t> answered;
  for (int k = 0; k < kBoxes; ++k) {
    // Each client is read ten times, as often as it was sent to. Replies may overtake one another,
    // so the ids are collected and sorted before they are compared.
    json r = clients[size_t(k % 3)]->reply();
    EXPECT_TRUE(r.contains("ok")) << dump_json(r);
    answered.push_back(r["id"].get<int64_t>());
  }
  std::sort(answered.begin(), answered.end());
  for (int k = 0; k < kBoxes; ++k) EXPECT_EQ(answered[size_t(k)], k);

  EXPECT_EQ(h.ok("health_load")["issues"].size(), 0u);
  // Sorted as text, not by number: a box at x 108 comes before one at x 12.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(read_file(home / "p" / "health_ignore.json").value(), dump_json(json(keys), 2));
  // Closes the connections before the harness is asked to stop.
  clients.clear();
  EXPECT_EQ(h.close(), 0);
}

}  // namespace health_harness_test
