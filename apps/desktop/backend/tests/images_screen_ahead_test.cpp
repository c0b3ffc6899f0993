// Screen renditions made ahead of the editor: made without a request, only where one is wanted,
// past a broken picture, replaced by a later call, and dropped when the project closes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "images/decode.hpp"
#include "images/project_db.hpp"
#include "images/screen.hpp"

namespace images_screen_ahead_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Large pictures of distinct content (so distinct renditions), one small one and one whose file
// is broken after the import.
struct AheadProject {
  TempDir home;
  Harness h;
  fs::path folder;
  std::map<std::string, int64_t> id;
  std::map<std::string, std::string> hash;

  explicit AheadProject(std::map<std::string, std::string> env = {}) : h(home.path(), std::move(env)) {
    folder = fs::path(h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}})["path"]
                          .get<std::string>());
    struct Pic {
      std::string name;
      uint32_t w, h;
    };
    json paths = json::array();
    fs::create_directories(home / "src");
    for (const Pic& p : std::vector<Pic>{{"a.jpg", 2600, 1300},
                                         {"b.jpg", 2400, 1300},
                                         {"c.jpg", 2200, 1300},
                                         {"d.jpg", 1300, 2100},
                                         {"broken.jpg", 2500, 1300}}) {
      write_file(home / "src" / p.name, jpeg_bytes(quadrants(p.w, p.h, 3), p.w, p.h));
      paths.push_back((home / "src" / p.name).string());
    }
    write_file(home / "src" / "small.png", png_bytes({40, 30, PNG_COLOR_TYPE_RGB, 8, quadrants(40, 30, 3)}));
    paths.push_back((home / "src" / "small.png").string());
    h.ok("import_images", {{"paths", paths}, {"copy", true}});
    json listed = h.ok("list_images", {{"offset", 0}, {"limit", 20}});
    for (auto& it : listed["items"]) id[it["name"]] = it["id"];
    auto db = images::open_project_db(folder / "annotations.db").value();
    for (auto& [name, i] : id)
      hash[name] = db.query_value<std::string>("SELECT hash FROM images WHERE id = " + std::to_string(i)).value();
    auto stored = db.query_value<std::string>("SELECT path FROM images WHERE id = " + std::to_string(id["broken.jpg"]));
    write_file(folder / stored.value(), std::string(5000, 'x'));
  }
  json ids(std::initializer_list<const char*> names) {
    json out = json::array();
    for (auto n : names) out.push_back(id.at(n));
    return out;
  }
  void prepare(std::initializer_list<const char*> names) {
    EXPECT_EQ(h.ok("prepare_screens", {{"imageIds", ids(names)}}), json::object());
  }
  bool has(const std::string& name) const { return fs::exists(images::build_screen_path(folder, hash.at(name))); }
  // Every file in the cache folder: renditions and any temporary file left behind.
  std::set<std::string> cached() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder / ".cache/screen", ec); !ec && it != fs::directory_iterator(); ++it)
      out.insert(it->path().filename().string());
    return out;
  }
  // Waits for the renditions of `names`; false when the deadline passes first.
  bool wait_for(std::initializer_list<const char*> names) const {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (auto n : names) all = all && has(n);
      if (all) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::set<std::string> files(std::initializer_list<const char*> names) const {
    std::set<std::string> out;
    for (auto n : names) out.insert(hash.at(n) + ".jpg");
    return out;
  }
};

}  // namespace

TEST(ScreenAhead, MakesRenditionsWithoutARequestPastABrokenPictureAndOnlyWhereWanted) {
  AheadProject p;
  // Unknown ids and repeats are no failure; the broken picture comes first and stops nothing.
  json ids = p.ids({"broken.jpg", "a.jpg", "small.png", "b.jpg", "a.jpg"});
  ids.push_back(999999);
  EXPECT_EQ(p.h.ok("prepare_screens", {{"imageIds", ids}}), json::object());
  ASSERT_TRUE(p.wait_for({"a.jpg", "b.jpg"}));
  // The same call again finds them made; the worker has settled once c (queued after) is there.
  p.prepare({"a.jpg", "b.jpg", "broken.jpg", "c.jpg"});
  ASSERT_TRUE(p.wait_for({"c.jpg"}));
  EXPECT_EQ(p.cached(), p.files({"a.jpg", "b.jpg", "c.jpg"}));
  // What was made is a fitted rendition.
  auto img = images::open_image(images::build_screen_path(p.folder, p.hash["a.jpg"]));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 2048u);
  EXPECT_EQ(img->height, 1024u);
  EXPECT_FALSE(p.h.error("prepare_screens", {{"imageIds", "a"}}).empty());
}

TEST(ScreenAhead, ALaterCallReplacesWhatIsPendingAndClosingDropsIt) {
  AheadProject p(std::map<std::string, std::string>{{"TAGLOOM_TEST_SLOW_SCREENS_MS", "1500"}});
  // a is held back by the pause when the second call comes: b and c are never made, nor a.
  p.prepare({"a.jpg", "b.jpg", "c.jpg"});
  p.prepare({"d.jpg"});
  ASSERT_TRUE(p.wait_for({"d.jpg"}));
  // The worker takes its jobs in order: with d made, nothing of the first call is left to come.
  EXPECT_EQ(p.cached(), p.files({"d.jpg"}));

  const std::string path = p.folder.string();
  p.prepare({"a.jpg", "b.jpg"});
  p.h.ok("close_project");
  p.h.ok("open_project", {{"path", path}});
  p.prepare({"c.jpg"});
  ASSERT_TRUE(p.wait_for({"c.jpg"}));
  EXPECT_EQ(p.cached(), p.files({"c.jpg", "d.jpg"}));

  // Without an open project the call fails as every project command does.
  p.h.ok("close_project");
  EXPECT_FALSE(p.h.error("prepare_screens", {{"imageIds", p.ids({"a.jpg"})}}).empty());
}

}  // namespace images_screen_ahead_test
