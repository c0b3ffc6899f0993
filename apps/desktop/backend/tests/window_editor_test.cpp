// Labelling in the real window: a detection project opened in the editor, a box drawn with the
// mouse, saved by the editor's own timer, and found again after the page is loaded anew.
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app_window.hpp"
#include "image_fixtures.hpp"
#include "window_editor.hpp"

namespace window_editor_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

using namespace testkit::editor_window;

namespace {

// An enabled button with a size, its popover done opening.
bool ready_button(AppWindow& w, const std::string& css) {
  // Polls for up to five seconds. A button that is absent, disabled or without width is not ready,
  // and closest() also looks at the button's ancestors, so one inside a container that still
  // carries an animation class is held back. Without that last check a click could be aimed at a
  // spot the button is still moving away from.
  return w.wait_until(R"JS(
    const b = document.querySelector(arguments[0]);
    if (!b || b.disabled) return false;
    const r = b.getBoundingClientRect();
    return r.width > 0 && !b.closest('[class*="-zoom-"], [class*="-motion-"]');
  )JS",
                      5s, sorted_json::array({css}));
}

}  // namespace

// The box is checked in three places: the object list on the page, the stored annotations read
// through the bridge, and the list again after a reload, which page memory alone could not fill.
TEST(WindowEditor, DrawsABoxThatIsSavedAndThereAfterReopening) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures;
  // The picture has to be exactly kW by kH, because to_screen derives its scale from those
  // constants; another size would shift every point of the drag.
  testkit::write_file(pictures.path() / "street.jpg", testkit::jpeg_bytes(testkit::quadrants(kW, kH, 3), kW, kH));
  AppWindow w;
  const fs::path parent = w.home() / "projects";
  fs::create_directories(parent);
  ok(w, "create_project", {{"parent", parent.string()}, {"name", "cars"}, {"task", "detect"}});
  ASSERT_EQ(ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}})["added"], 1);
  auto label = ok(w, "add_label", {{"name", "car"}, {"color", "#e5534b"}});
  const int64_t image_id = ok(w, "list_image_ids", {{"status", nullptr}})[0].get<int64_t>();

  // open_editor asserts inside a function of its own, which ends only that function; the wrapper
  // makes the test stop there too.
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
  // onerror answers -1, so a failed load shows up as a wrong width rather than a script that never
  // calls done.
  EXPECT_EQ(width, kW);
  // `complete` is also true for an image that failed to load, hence the second condition on its
  // width.
  ASSERT_TRUE(w.wait_until("const t = document.querySelector('.annot-strip img'); return t.complete && t.naturalWidth > 0"));

  // The key selects the rectangle tool. The wait for its `on` class comes before the drag, or the
  // press could still go to the tool that was active before.
  w.press("r");
  ASSERT_TRUE(w.wait_for(".annot-tools button.on[data-tool=\"rect\"]", 3s));
  // On a canvas of 1000 by 600 the scale is min(1.25, 1) * 0.96 = 0.96, so image point (100, 80)
  // lands 116 + 96 = 212 pixels right of the canvas's left edge and 12 + 76.8, rounded to 89,
  // below its top.
  drag(w, to_screen(w, 100, 80), to_screen(w, 500, 400));
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.objects-section .obj').length === 1", 5s))
      << text_of(w, ".annot-side");
  // Reading the annotations before this state shows could be too early, since nothing in the test
  // triggers the save.
  ASSERT_TRUE(w.wait_until("return document.querySelector('.save-state')?.textContent === '已保存' && "
                           "document.querySelector('.annot-top').innerText.includes('已标注')",
                           5s))
      << text_of(w, ".annot-top");

  auto saved = ok(w, "load_annotations", {{"imageId", image_id}})["annotations"];
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["type"], "bbox");
  // No label is picked in the test, so the box must have taken the project's only one.
  EXPECT_EQ(saved[0]["labelId"], label["id"]);
  // a screen pixel is 800 / (canvas width) image pixels; allow two of them
  const double want[] = {100, 80, 400, 320};
  // The stored form is x, y, width, height: 500 - 100 = 400 and 400 - 80 = 320. On a canvas 640
  // wide, with the width deciding the scale, one screen pixel is 1 / 0.768, about 1.3 image
  // pixels.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(saved[0]["data"][i].get<double>(), want[i], 3.0) << saved.dump();

  ASSERT_NO_FATAL_FAILURE(open_editor(w));
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.objects-section .obj').length === 1", 10s))
      << text_of(w, ".annot-side");
  EXPECT_NE(text_of(w, ".objects-section .obj").find("car"), std::string::npos);
  EXPECT_NE(text_of(w, ".annot-top").find("已标注"), std::string::npos);
  w.screenshot("editor-box");
}

// Frames of one folder in the real window: interpolation from the tool column, then tracking from
// its popover with the fake worker, which holds back its last answer until the test has seen progress.
TEST(WindowEditor, FrameToolsInterpolateAndTrackForward) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr uint32_t w_px = 320, h_px = 240;
  testkit::TempDir pictures, work;
  // The frames are plain greys of 20, 60, 100, 140 and 180, so no two files have the same
  // contents.
  for (int i = 0; i < 5; ++i)
    testkit::write_file(pictures.path() / ("f0" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(std::vector<uint8_t>(w_px * h_px * 3, static_cast<uint8_t>(20 + 40 * i)), w_px, h_px));
  // `go` does not exist yet; the fake worker waits for it. `python` becomes a script that stands
  // in for the interpreter.
  const fs::path go = work.path() / "go", python = work.path() / "python";
  testkit::write_file(work.path() / "scenario.json",
                      sorted_json{{"track", sorted_json::array({
                                                {{"json", {{"type", "frame"}, {"boxes", sorted_json::array({sorted_json::array({60, 40, 60, 40})})}}}},
                                                {{"wait_file", go.string()}, {"timeout", 60}},
                                                {{"json", {{"type", "frame"}, {"boxes", sorted_json::array({sorted_json::array({70, 40, 60, 40})})}}}},
                                                {{"json", {{"type", "done"}, {"lost", 0}}}},
                                            })}}
                          .dump());
  // PYTHONPATH puts the test worker first in line for imports, and exec replaces the shell, so the
  // process the app started is Python itself. No bytecode is written, which keeps the source
  // folder unchanged.
  testkit::write_file(python, "#!/bin/sh\nexport PYTHONPATH=\"" + (fs::path(TAGLOOM_TESTING_DIR) / "worker").string() +
                                  "\"\nexport PYTHONDONTWRITEBYTECODE=1\nexec /usr/bin/python3 -S \"$@\"\n");
  // The app starts the script by its path, which needs the executable bit.
  fs::permissions(python, fs::perms::owner_all);
  AppWindow::Options o;
  // The window takes its environment from the options at construction, so this has to be set
  // before `w` exists.
  o.env["TLOOM_FAKE_SCENARIO"] = (work.path() / "scenario.json").string();
  AppWindow w(o);
  ok(w, "save_settings", {{"settings", {{"python", python.string()}}}});
  const fs::path parent = w.home() / "projects";
  fs::create_directories(parent);
  ok(w, "create_project", {{"parent", parent.string()}, {"name", "clip"}, {"task", "detect"}});
  ASSERT_EQ(ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}})["added"], 5);
  auto ids = ok(w, "list_image_ids", {{"status", nullptr}});
  auto box = [](sorted_json data) {
    return sorted_json{{"labelId", nullptr}, {"type", "bbox"}, {"data", data}, {"score", nullptr}, {"source", "manual"}};
  };
  // Only the first and last frames get a manual box, which leaves three between them to fill. The
  // last one also serves later as the frame where tracking has to stop.
  ok(w, "save_annotations", {{"imageId", ids[0]}, {"annotations", {box({20, 20, 60, 40})}}});
  ok(w, "save_annotations", {{"imageId", ids[4]}, {"annotations", {box({100, 60, 60, 40})}}});

  ASSERT_NO_FATAL_FAILURE(open_editor(w));
  auto at_image = [&](const std::string& name) {
    return w.wait_until("return document.querySelector('.image-name')?.textContent === arguments[0]", 10s,
                        sorted_json::array({name}));
  };
  // f00.jpg already has a box, and the editor is expected to open on the frame after it.
  ASSERT_TRUE(at_image("f01.jpg")) << text_of(w, ".annot-top");
  // Both tools sit after "copy from the previous image" and before "fit to window".
  auto tools = w.js("return [...document.querySelectorAll('.annot-tools button')].map(b => b.dataset.tool)");
  std::vector<std::string> order;
  // A button without data-tool comes back as null and keeps its place as an empty string, so the
  // neighbour checks below count it.
  for (auto& t : tools) order.push_back(t.is_string() ? t.get<std::string>() : "");
  auto pos = [&](const std::string& t) { return std::find(order.begin(), order.end(), t) - order.begin(); };
  EXPECT_EQ(pos("interp"), pos("copy") + 1) << tools.dump();
  EXPECT_EQ(pos("track"), pos("interp") + 1) << tools.dump();
  EXPECT_EQ(pos("fit"), pos("track") + 1) << tools.dump();

  // Each step waits for the name to change before the next key is sent; interpolation is then
  // started from the later of the two manual frames.
  for (auto name : {"f02.jpg", "f03.jpg", "f04.jpg"}) {
    w.press("d");
    ASSERT_TRUE(at_image(name)) << text_of(w, ".annot-top");
  }
  ASSERT_TRUE(ready_button(w, "[data-tool=\"interp\"]")) << text_of(w, ".annot-side");
  w.click("[data-tool=\"interp\"]");
  ASSERT_TRUE(w.wait_for_text("已在中间 3 帧上插值 1 个目标", 10s)) << text_of(w, "body");
  // ids[2] is the middle frame, f02.jpg. Its source must be "interp" to tell it from the boxes
  // saved as manual.
  auto mid = ok(w, "load_annotations", {{"imageId", ids[2]}})["annotations"];
  ASSERT_EQ(mid.size(), 1u) << mid.dump();
  EXPECT_EQ(mid[0]["source"], "interp");

  for (auto name : {"f03.jpg", "f02.jpg", "f01.jpg"}) {
    w.press("a");
    ASSERT_TRUE(at_image(name)) << text_of(w, ".annot-top");
  }
  // The one object is the interpolated box on f01.jpg; it has to be loaded before tracking is
  // started from this frame.
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.objects-section .obj').length === 1", 10s));
  w.click("[data-tool=\"track\"]");
  ASSERT_TRUE(ready_button(w, ".track-start")) << text_of(w, "body");
  w.click(".track-start");
  // Two frames lie between f01.jpg and the manual f04.jpg. The worker has answered for one and is
  // waiting for `go`, so progress rests at 1 of 2, or 50%.
  ASSERT_TRUE(w.wait_until("return document.querySelector('.track-progress')?.innerText.includes('50%')", 20s))
      << text_of(w, ".track-popover");
  // Creating the file releases the second answer. Done any earlier, the 50% could pass before the
  // test looked.
  testkit::write_file(go, "");
  ASSERT_TRUE(w.wait_for_text("跟踪了 2 帧，碰到后面手动标过的帧停下", 20s)) << text_of(w, "body");
  ASSERT_TRUE(at_image("f03.jpg")) << "lands on the last tracked frame: " << text_of(w, ".annot-top");
  ASSERT_TRUE(w.wait_until("return document.querySelector('.objects-section .obj')?.innerText.includes('跟踪')", 10s))
      << text_of(w, ".annot-side");
  auto last = ok(w, "load_annotations", {{"imageId", ids[3]}})["annotations"];
  // This frame already held an interpolated box, so a count of one shows that the tracked box
  // replaced it instead of joining it.
  ASSERT_EQ(last.size(), 1u) << last.dump();
  EXPECT_EQ(last[0]["data"], sorted_json({70.0, 40.0, 60.0, 40.0}));
  w.screenshot("editor-frame-tools");
}

// Large pictures whose originals take a minute to come: the editor opens them, goes on and comes
// back from their screen renditions, and so never waits for an original or its full-size decode.
TEST(WindowEditor, SwitchesBetweenLargePicturesWithoutWaitingForTheOriginals) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr uint32_t w_px = 3000, h_px = 2000;
  testkit::TempDir pictures;
  for (int i = 1; i <= 3; ++i) {
    auto px = testkit::quadrants(w_px, h_px, 3);
    // 101 is no multiple of 3, so the changed bytes fall on all three colour channels in turn.
    for (size_t k = 0; k < px.size(); k += 101) px[k] = static_cast<uint8_t>(i * 40);  // distinct contents
    testkit::write_file(pictures.path() / ("p" + std::to_string(i) + ".jpg"), testkit::jpeg_bytes(px, w_px, h_px));
  }
  AppWindow::Options o;
  // A minute is three times the 20 seconds that `showing` waits, so an editor that needed an
  // original would fail the test.
  o.env["TAGLOOM_TEST_SLOW_ORIGINALS_MS"] = "60000";
  AppWindow w(o);
  const fs::path parent = w.home() / "projects";
  fs::create_directories(parent);
  ok(w, "create_project", {{"parent", parent.string()}, {"name", "big"}, {"task", "detect"}});
  ASSERT_EQ(ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}})["added"], 3);
  auto ids = ok(w, "list_image_ids", {{"status", nullptr}});
  ASSERT_EQ(ids.size(), 3u);

  ASSERT_NO_FATAL_FAILURE(open_editor(w));
  // Well inside the originals' delay, also on a loaded machine.
  auto showing = [&](const std::string& name, int64_t id) {
    // The name alone could change before the picture does, so the canvas's source is checked as
    // well. The closing `?` ends the id: 1 does not match /screen/12?.
    return w.wait_until(R"JS(
      if (document.querySelector('.image-name')?.textContent !== arguments[0]) return false;
      const p = document.querySelector('.annot-canvas')?.getAttribute('data-picture') ?? '';
      return p.includes('/screen/' + arguments[1] + '?');
    )JS",
                        20s, sorted_json::array({name, id}));
  };
  auto picture = [&] {
    return w.js("return document.querySelector('.annot-canvas')?.getAttribute('data-picture') ?? null").dump();
  };
  ASSERT_TRUE(showing("p1.jpg", ids[0].get<int64_t>())) << text_of(w, ".annot-top") << picture();
  w.press("d");
  ASSERT_TRUE(showing("p2.jpg", ids[1].get<int64_t>())) << text_of(w, ".annot-top") << picture();
  // Going back must work from the rendition too, not only the first visit.
  w.press("a");
  ASSERT_TRUE(showing("p1.jpg", ids[0].get<int64_t>())) << text_of(w, ".annot-top") << picture();
  size_t renditions = 0;
  for (auto& e : fs::directory_iterator(parent / "big" / ".cache" / "screen"))
    renditions += e.path().extension() == ".jpg";
  // p1 and p2 were shown, so two files are the least; p3 may have one as well.
  EXPECT_GE(renditions, 2u);
}

}  // namespace window_editor_test
