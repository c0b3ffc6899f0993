// A new user's first minutes in the real window: create a project from the home, import a folder
// through the picker, see the counts and thumbnails, and page through the viewer with the keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_window.hpp"
#include "window_steps.hpp"
#include "image_fixtures.hpp"

namespace window_data_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

// Six distinct pictures of different shapes (so a thumbnail can be matched to its own image), a
// byte copy of one of them, a file that only looks like a JPEG and a text file.
void make_image_folder(const fs::path& dir) {
  fs::create_directories(dir / "sub");
  for (int i = 0; i < 6; ++i) {
    uint32_t w = 160 + 48 * i, h = 120 + (i % 2) * 60;
    auto where = i < 3 ? dir : dir / "sub";
    testkit::write_file(where / ("pic" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(w, h, 3), w, h));
  }
  fs::copy_file(dir / "pic0.jpg", dir / "sub" / "again.jpg");
  testkit::write_file(dir / "broken.jpg", "not a picture at all");
  testkit::write_file(dir / "notes.txt", "not an image");
}

size_t files_in(const fs::path& dir, const std::string& ext) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ext) ++n;
  return n;
}

TEST(WindowData, NewUserCreatesAProjectImportsAFolderAndBrowsesIt) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures;
  make_image_folder(pictures.path());
  AppWindow w;
  w.set_ui_language("zh");
  const fs::path parent = w.home() / "projects";
  fs::create_directories(parent);
  w.add_dialog_answer(parent.string());                                // where the project goes
  w.add_dialog_answer(nullptr);                                        // first import: cancelled
  w.add_dialog_answer(sorted_json::array({pictures.path().string()}));  // second import: the folder

  // Projects home with no projects yet → new-project dialog.
  ASSERT_TRUE(w.wait_for_text("还没有项目")) << text_of(w, "body");
  w.click_text("新建第一个项目");
  ASSERT_TRUE(w.wait_for(".ant-modal input[placeholder=\"例如：工地安全帽检测\"]"));
  w.type(".ant-modal input[placeholder=\"例如：工地安全帽检测\"]", "helmet");
  // A click while the dialog is still opening can land beside the button: click again if no picker came.
  w.click_text("浏览");
  for (int i = 0; i < 30 && w.dialog_requests() == 0; ++i) std::this_thread::sleep_for(100ms);
  if (w.dialog_requests() == 0) w.click_text("浏览");
  ASSERT_TRUE(w.wait_until("return document.querySelector(arguments[0]).value === arguments[1]", 10s,
                           sorted_json::array({"input[placeholder=\"项目会建在这个文件夹下\"]", parent.string()})))
      << "the picked folder never reached the form";
  w.click(".ant-modal-footer .ant-btn-primary");
  ASSERT_TRUE(w.wait_until("return document.querySelector('.crumb')?.textContent === 'helmet · 目标检测 / 数据'", 15s))
      << text_of(w, ".crumb");
  EXPECT_TRUE(fs::exists(parent / "helmet" / "project.json"));
  EXPECT_TRUE(fs::exists(parent / "helmet" / "annotations.db"));
  ASSERT_TRUE(w.wait_for_text("还没有图片，导入一些开始吧"));

  // A cancelled picker imports nothing and leaves no progress dialog behind.
  w.click_text("导入文件夹");
  auto picker_requests = [&] {
    std::ifstream log(w.dialog_log());
    std::vector<std::string> lines;
    for (std::string l; std::getline(log, l);) lines.push_back(l);
    return lines;
  };
  for (int i = 0; i < 100 && picker_requests().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(picker_requests().size(), 2u) << "the import picker was never asked";
  EXPECT_NE(picker_requests()[1].find("选择图片文件夹（含子文件夹）"), std::string::npos) << picker_requests()[1];
  // The folder pickers open in a real folder: home at first, then the one chosen last.
  EXPECT_EQ(sorted_json::parse(picker_requests()[0]).value("startFolder", ""), w.home().string()) << picker_requests()[0];
  EXPECT_EQ(sorted_json::parse(picker_requests()[1]).value("startFolder", ""), parent.string()) << picker_requests()[1];
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(w.js("return document.querySelectorAll('.thumb').length === 0 && "
                   "![...document.querySelectorAll('.ant-modal-wrap')].some(x => getComputedStyle(x).display !== 'none')")
                  .get<bool>());

  // The real import: six new pictures, one duplicate skipped, the broken file listed.
  w.click_text("导入文件夹");
  ASSERT_TRUE(w.wait_for(".ant-modal-confirm-warning", 60s)) << text_of(w, "body");
  EXPECT_EQ(text_of(w, ".ant-modal-confirm-title"), "新增 6 张，跳过重复 1 张，1 张读取失败");
  EXPECT_NE(text_of(w, ".failed-list").find((pictures.path() / "broken.jpg").string()), std::string::npos)
      << text_of(w, ".failed-list");
  ASSERT_TRUE(w.click_until(".ant-modal-confirm-btns .ant-btn", "return !document.querySelector('.ant-modal-confirm-warning')"));

  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.thumb').length === 6", 15s));
  EXPECT_TRUE(w.wait_for_text("6 张图片 · 已标注 0 · 已审核 0")) << text_of(w, ".page[data-page=data]");
  EXPECT_EQ(text_of(w, "[data-kpi=todo] .kpi"), "6");
  EXPECT_EQ(text_of(w, "[data-kpi=labeled] .kpi"), "0");
  EXPECT_EQ(text_of(w, "[data-kpi=progress] .kpi"), "0%");

  // Every thumbnail loads from the tg scheme and has its own picture's shape.
  ASSERT_TRUE(w.wait_until(
      "return [...document.querySelectorAll('.thumb img')].every(i => i.complete && i.naturalWidth > 0)", 20s))
      << w.js("return [...document.querySelectorAll('.thumb img')].map(i => [i.src, i.complete, i.naturalWidth])")
             .dump();
  auto thumbs = w.js(R"JS(
    return [...document.querySelectorAll('.thumb')].map(t => {
      const img = t.querySelector('img');
      const m = (t.getAttribute('aria-label') ?? '').match(/(\d+)×(\d+)$/);
      return {src: img.src, tw: img.naturalWidth, th: img.naturalHeight, w: +m[1], h: +m[2], name: t.querySelector('.nm').innerText};
    });
  )JS");
  ASSERT_EQ(thumbs.size(), 6u);
  for (auto& t : thumbs) {
    EXPECT_TRUE(t["src"].get<std::string>().starts_with("tg://localhost/thumb/")) << t.dump();
    double want = t["w"].get<double>() / t["h"].get<double>();
    double got = t["tw"].get<double>() / t["th"].get<double>();
    EXPECT_NEAR(got, want, 0.05) << t.dump();
  }
  EXPECT_EQ(files_in(parent / "helmet" / ".cache" / "thumbs", ".jpg"), 6u);
  w.screenshot("window-data-page");

  // The viewer: a click opens it, the arrow keys page and stop at both ends, Escape closes it.
  // Closed dialogs stay in the document: the viewer's title is the one beside the picture.
  constexpr const char* kViewerTitle =
      "const m = [...document.querySelectorAll('.ant-modal')].find(m => m.querySelector('.viewer'));"
      "const t = m && m.querySelector('.ant-modal-title');";
  auto position = [&] {
    auto v = w.js(std::string(kViewerTitle) + "return t ? t.innerText : null;");
    return v.is_string() ? v.get<std::string>() : std::string("<no viewer>");
  };
  auto at = [&](int n) {
    return w.wait_until(std::string(kViewerTitle) + "return !!t && t.innerText.includes(arguments[0]);", 5s,
                        sorted_json::array({"本页第 " + std::to_string(n) + " / 6 张"}));
  };
  w.click(".thumb");
  ASSERT_TRUE(at(1)) << position();
  EXPECT_NE(position().find(thumbs[0]["name"].get<std::string>()), std::string::npos) << position();
  ASSERT_TRUE(w.wait_until("const c = document.querySelector('.viewer canvas'); return !!c && c.width > 0", 10s))
      << "the full image was never drawn";
  w.press(testkit::key::kArrowRight);
  ASSERT_TRUE(at(2)) << position();
  EXPECT_NE(position().find(thumbs[1]["name"].get<std::string>()), std::string::npos) << position();
  w.press(std::string(testkit::key::kArrowLeft) + testkit::key::kArrowLeft);
  ASSERT_TRUE(at(1)) << position();
  for (int i = 0; i < 6; ++i) w.press(testkit::key::kArrowRight);
  ASSERT_TRUE(at(6)) << position();
  EXPECT_NE(position().find(thumbs[5]["name"].get<std::string>()), std::string::npos) << position();
  ASSERT_TRUE(w.wait_until("const c = document.querySelector('.viewer canvas'); return !!c && c.width > 0", 10s));
  w.screenshot("window-data-viewer");
  w.press(testkit::key::kEscape);
  EXPECT_TRUE(w.wait_until(
      std::string(kViewerTitle) + "return getComputedStyle(m.closest('.ant-modal-wrap')).display === 'none';", 5s))
      << "Escape did not close the viewer";
}

}  // namespace

}  // namespace window_data_test
