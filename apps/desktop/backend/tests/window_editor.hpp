#pragma once
// The annotation editor in the real window: commands through the page's bridge, opening the editor
// after a reload, image points on screen and mouse drags, shared by the window tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "app_window.hpp"
#include "window_steps.hpp"

namespace tagloom::testkit::editor_window {

using namespace std::chrono_literals;

inline constexpr uint32_t kW = 800, kH = 600;

// The page as it starts after a reload: the app takes up the open project, then the editor opens.
inline void open_editor(AppWindow& w) {
  w.js("localStorage.setItem('tloom.lang', 'zh'); location.reload()");
  ASSERT_TRUE(w.wait_until("return document.readyState === 'complete' && "
                           "!!document.querySelector('[data-nav=\"annotate\"]:not([disabled])')",
                           15s));
  w.click("[data-nav=\"annotate\"]");
  ASSERT_TRUE(w.wait_for(".annot-canvas", 15s)) << text_of(w, "body");
}

// Viewport pixels of an image point, with the canvas's fitted view (4 % margin, centred).
inline std::pair<int, int> to_screen(AppWindow& w, double x, double y) {
  auto p = w.js(R"JS(
    const [x, y, W, H] = arguments;
    const el = document.querySelector('.annot-canvas');
    const b = el.getBoundingClientRect();
    const s = Math.min(el.clientWidth / W, el.clientHeight / H) * 0.96;
    return [Math.round(b.left + (el.clientWidth - W * s) / 2 + x * s),
            Math.round(b.top + (el.clientHeight - H * s) / 2 + y * s)];
  )JS",
                sorted_json::array({x, y, kW, kH}));
  return {p[0].get<int>(), p[1].get<int>()};
}

// A press, a few moves and a release, as a hand on the mouse would make them.
inline void drag(AppWindow& w, std::pair<int, int> from, std::pair<int, int> to) {
  sorted_json steps = sorted_json::array();
  steps.push_back({{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", from.first}, {"y", from.second}});
  steps.push_back({{"type", "pointerDown"}, {"button", 0}});
  for (int i = 1; i <= 6; ++i) {
    int x = from.first + (to.first - from.first) * i / 6, y = from.second + (to.second - from.second) * i / 6;
    steps.push_back({{"type", "pointerMove"}, {"duration", 20}, {"origin", "viewport"}, {"x", x}, {"y", y}});
  }
  steps.push_back({{"type", "pointerUp"}, {"button", 0}});
  sorted_json mouse = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}};
  w.driver().command("POST", "/actions", {{"actions", sorted_json::array({mouse})}});
  w.driver().command("DELETE", "/actions");
}


}  // namespace tagloom::testkit::editor_window
