#pragma once
// Steps the real-window tests share: commands through the page, texts on it, and clicks that a
// message, a popup or a closing dialog can cover for a moment.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "app_window.hpp"

namespace tagloom::testkit {

// The reply of a command called through the page's bridge; a failure throws with its text.
inline sorted_json ok(AppWindow& w, const std::string& cmd, const sorted_json& args = sorted_json::object()) {
  auto r = w.invoke(cmd, args);
  if (!r.contains("ok")) throw std::runtime_error(cmd + " failed: " + r.dump());
  return r["ok"];
}

// The trimmed text of the first element matching `css`, or "<none>".
inline std::string text_of(AppWindow& w, const std::string& css) {
  auto v = w.js("const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null;",
                sorted_json::array({css}));
  return v.is_string() ? v.get<std::string>() : std::string("<none>");
}

// Runs `click` again for a while when the target was covered or not yet interactable.
template <class F>
void retrying(const std::string& what, F&& click) {
  for (int attempt = 0;; ++attempt) {
    try {
      click();
      return;
    } catch (const std::exception& e) {
      std::string why = e.what();
      bool passing = why.find("intercepted") != std::string::npos || why.find("not interactable") != std::string::npos;
      if (attempt >= 40 || !passing) throw std::runtime_error(what + ": " + why);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
}
inline void press(AppWindow& w, const std::string& css) {
  retrying(css, [&] { w.click(css); });
}
inline void press_text(AppWindow& w, const std::string& text, const std::string& scope) {
  retrying(text, [&] { w.click_text(text, scope); });
}

// Clicks `css` again on any failure for about five seconds: the element may still be rendering.
inline void click_settled(AppWindow& w, const std::string& css) {
  for (int attempt = 0;; ++attempt) {
    try {
      w.click(css);
      return;
    } catch (const std::exception&) {
      if (attempt >= 20) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
}

// Presses a button whose work a second press would start over (an export, a build) and waits
// for `done`. click_until presses again whenever `done` is not there yet, and under load such a
// press can land just after the first run finished and start a second one, which undoes the
// first one's results. Here the button is pressed again only while `begun` is false: `begun`
// must hold from the moment a press takes (the button busy, then the outcome shown), and
// WebDriver answers a click only once the page has handled it, so a false `begun` means no
// press took.
inline bool press_once_until(AppWindow& w, const std::string& css, const std::string& begun, const std::string& done,
                             std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  if (!w.click_until(css, "return (() => {" + begun + "})() || (() => {" + done + "})();", within)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return w.wait_until(done, std::max(left, std::chrono::milliseconds(0)));
}

// Chooses `item` from the click menu opened by `menu` until the script `done` holds. Under load a
// click can land while the menu still slides in and go nowhere, so the menu is opened again; the
// trigger is never pressed while a dialog shows, as that press would land on its mask and close it.
inline bool choose_from_menu(AppWindow& w, const std::string& menu, const std::string& item, const std::string& done,
                             std::chrono::milliseconds within = std::chrono::milliseconds(60000)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (w.wait_until(done, std::chrono::milliseconds(500))) return true;
    const std::string state = w.js(R"JS(
      const shown = e => e && getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0;
      if ([...document.querySelectorAll('.ant-modal-wrap')].some(shown)) return 'dialog';
      const d = [...document.querySelectorAll('.ant-dropdown')].find(e => !e.classList.contains('ant-dropdown-hidden'));
      if (!d) return 'closed';
      return /-(enter|appear|leave)/.test(d.className) ? 'moving' : 'open';
    )JS").get<std::string>();
    try {
      if (state == "closed") {
        w.click(menu, std::chrono::milliseconds(2000));
      } else if (state == "open") {
        w.click_text(item, ".ant-dropdown-menu-title-content, .ant-dropdown-menu-item, [role=menuitem]",
                     std::chrono::milliseconds(2000));
      }
    } catch (const std::exception&) {
      // Covered, not yet there or gone meanwhile: look at the page again.
    }
    if (w.wait_until(done, std::chrono::milliseconds(state == "dialog" ? 3000 : 1500))) return true;
  }
  return false;
}

}  // namespace tagloom::testkit
