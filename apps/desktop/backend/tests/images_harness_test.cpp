#include <gtest/gtest.h>

#include <cstdio>

#include "harness_client.hpp"
#include "image_fixtures.hpp"

namespace images_harness_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

namespace {
std::string b3sum_prefix(const fs::path& file) {
  std::string cmd = "b3sum --no-names -l 16 '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}
}  // namespace

TEST(ImagesHarness, ImportListDeleteThroughTheCommandTable) {
  TempDir home;
  Harness h(home.path());
  EXPECT_EQ(h.error("import_images", {{"paths", json::array()}, {"copy", true}}), "还没有打开项目");
  EXPECT_EQ(h.error("list_images", {{"offset", 0}, {"limit", 10}}), "还没有打开项目");
  EXPECT_EQ(h.error("delete_images", {{"scope", "Bogus"}}), "还没有打开项目");
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}});
  fs::path project = home / "p";

  // One folder holding every format, a duplicate and a file that is no image.
  auto data = home / "data";
  fs::create_directories(data / "nested");
  auto rgb = quadrants(40, 30, 3), rgba = quadrants(40, 30, 4);
  std::string jpeg = jpeg_bytes(rgb, 40, 30);
  write_file(data / "a.jpg", jpeg);
  write_file(data / "b.png", png_bytes({40, 30, PNG_COLOR_TYPE_RGBA, 8, rgba}));
  write_file(data / "c.bmp", bmp_bytes(rgba, 40, 30, 24));
  write_file(data / "d.webp", webp_bytes(rgb, 40, 30, false));
  write_file(data / "nested/e.tif", tiff_bytes({40, 30, 3, 8, PHOTOMETRIC_RGB, rgb}, home / "scratch.tif"));
  write_file(data / "nested/dup.JPG", jpeg);
  write_file(data / "broken.png", "not a png at all");
  write_file(data / "readme.txt", "ignored");

  auto r = h.ok("import_images", {{"paths", {data.string()}}, {"copy", true}});
  EXPECT_EQ(r["added"], 5);
  EXPECT_EQ(r["duplicated"], 1);
  ASSERT_EQ(r["failed"].size(), 1u);
  EXPECT_EQ(r["failed"][0].get<std::string>().rfind((data / "broken.png").string() + "：图片解码失败：", 0), 0u);
  std::vector<json> progress;
  for (auto& e : h.events())
    if (e["event"] == "import-progress") progress.push_back(e["payload"]);
  ASSERT_FALSE(progress.empty());
  EXPECT_LE(progress.size(), 7u);
  EXPECT_EQ(dump_json(progress.back()), R"({"done":7,"total":7})");

  // Thumbnails are named by b3sum's first 32 hex digits of each added file.
  for (auto name : {"a.jpg", "b.png", "c.bmp", "d.webp", "nested/e.tif"}) {
    auto thumb = project / ".cache/thumbs" / (b3sum_prefix(data / name) + ".jpg");
    EXPECT_TRUE(fs::exists(thumb)) << name;
  }
  auto page = h.ok("list_images", {{"status", nullptr}, {"offset", 0}, {"limit", 100}});
  EXPECT_EQ(page["total"], 5);
  std::vector<std::string> names;
  for (auto& it : page["items"]) names.push_back(it["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.png", "c.bmp", "d.webp", "e.tif"}));
  EXPECT_EQ(page["items"][0]["width"], 40);
  EXPECT_EQ(h.error("list_images", {{"offset", -1}, {"limit", 10}}).rfind("invalid args `offset`", 0), 0u);

  h.ok("set_language", {{"lang", "en"}});
  EXPECT_EQ(h.error("delete_images", {{"scope", "ALL"}}), "Unsupported deletion scope: ALL");
  EXPECT_EQ(h.error("import_images", {{"paths", {(home / "nothing").string()}}, {"copy", false}}),
            "No images found (supported: jpg, png, bmp, webp, tif)");
  // The text of a file that fails keeps its fixed parts in Chinese in English too.
  write_file(data / "broken.jpg", "not a jpeg either");
  auto en = h.ok("import_images", {{"paths", {(data / "broken.jpg").string()}}, {"copy", false}});
  ASSERT_EQ(en["failed"].size(), 1u);
  EXPECT_EQ(en["failed"][0].get<std::string>().rfind((data / "broken.jpg").string() + "：图片解码失败：", 0), 0u)
      << en["failed"][0];
  EXPECT_EQ(h.ok("delete_images", {{"scope", "ids"}}), 0);
  EXPECT_EQ(h.ok("delete_images", {{"scope", "ids"}, {"ids", {page["items"][0]["id"], 12345}}}), 1);
  EXPECT_EQ(h.ok("delete_images", {{"scope", "last"}}), 4);
  EXPECT_EQ(h.ok("list_images", {{"offset", 0}, {"limit", 10}})["total"], 0);
  EXPECT_EQ(h.close(), 0);
}

}  // namespace images_harness_test
