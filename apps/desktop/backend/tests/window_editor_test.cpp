// Labelling in the real window: a detection project opened in the editor, a box drawn with the
// mouse, saved by the editor's own timer, and found again after the page is loaded anew.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "app_window.hpp"
#include "image_fixtures.hpp"
#include "window_editor.hpp"

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

using namespace testkit::editor_window;

TEST(WindowEditor, DrawsABoxThatIsSavedAndThereAfterReopening) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures;
  testkit::write_file(pictures.path() / "street.jpg", testkit::jpeg_bytes(testkit::quadrants(kW, kH, 3), kW, kH));
  AppWindow w;
  const fs::path parent = w.home() / "projects";
  fs::create_directories(parent);
  ok_of(w, "create_project", {{"parent", parent.string()}, {"name", "cars"}, {"task", "detect"}});
  ASSERT_EQ(ok_of(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}})["added"], 1);
  auto label = ok_of(w, "add_label", {{"name", "car"}, {"color", "#e5534b"}});
  const int64_t image_id = ok_of(w, "list_image_ids", {{"status", nullptr}})[0].get<int64_t>();

  ASSERT_NO_FATAL_FAILURE(open_editor(w));
  ASSERT_TRUE(w.wait_until("return document.querySelector('.image-name')?.textContent === 'street.jpg'"))
      << text_of(w, ".annot-top");
  // the picture itself comes through the window's image scheme
  auto width = w.js_async(R"JS(
    const done = arguments[arguments.length - 1];
    const thumb = document.querySelector('.annot-strip img');
    const img = new Image();
    img.onload = () => done(img.naturalWidth);
    img.onerror = () => done(-1);
    img.src = thumb.getAttribute('src').replace('/thumb/', '/image/');
  )JS");
  EXPECT_EQ(width, kW);
  ASSERT_TRUE(w.wait_until("const t = document.querySelector('.annot-strip img'); return t.complete && t.naturalWidth > 0"));

  w.press("r");
  ASSERT_TRUE(w.wait_for(".annot-tools button.on[data-tool=\"rect\"]", 3s));
  drag(w, to_screen(w, 100, 80), to_screen(w, 500, 400));
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.objects-section .obj').length === 1", 5s))
      << text_of(w, ".annot-side");
  ASSERT_TRUE(w.wait_until("return document.querySelector('.save-state')?.textContent === '已保存' && "
                           "document.querySelector('.annot-top').innerText.includes('已标注')",
                           5s))
      << text_of(w, ".annot-top");

  auto saved = ok_of(w, "load_annotations", {{"imageId", image_id}})["annotations"];
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["type"], "bbox");
  EXPECT_EQ(saved[0]["labelId"], label["id"]);
  // a screen pixel is 800 / (canvas width) image pixels; allow two of them
  const double want[] = {100, 80, 400, 320};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(saved[0]["data"][i].get<double>(), want[i], 3.0) << saved.dump();

  ASSERT_NO_FATAL_FAILURE(open_editor(w));
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.objects-section .obj').length === 1", 10s))
      << text_of(w, ".annot-side");
  EXPECT_NE(text_of(w, ".objects-section .obj").find("car"), std::string::npos);
  EXPECT_NE(text_of(w, ".annot-top").find("已标注"), std::string::npos);
  w.screenshot("editor-box");
}
