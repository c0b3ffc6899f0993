// The language card in the real window: each choice shows the page again in that language at once,
// the back end answers in it too, and a restart keeps it.
#include <gtest/gtest.h>

#include "app_window.hpp"
#include "i18n/translate.hpp"
#include "support/fs_util.hpp"
#include "support/json_strict.hpp"

namespace window_language_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {
const fs::path kLocales = fs::path(TAGLOOM_SOURCE_DIR) / "apps/desktop/ui/locales";
const std::string kNote = "译文由 AI 翻译，可能有不准确的地方，欢迎通过右上角「反馈」告诉我们。";

std::string ui_text(const std::string& code, const std::string& key) {
  auto table = parse_json_strict(read_file(kLocales / (code + ".json")).value()).value();
  return table.at(key).get<std::string>();
}

// The Settings page shows in `code`: its navigation, its title and the note under the choice.
bool shows_settings_in(AppWindow& w, const std::string& code) {
  return w.wait_until(
      "const [lang, nav, note] = arguments;"
      "const on = document.querySelector('[data-nav=\"settings\"].on');"
      "return document.documentElement.lang === lang && on && on.innerText.trim() === nav &&"
      " document.querySelector('[data-card=\"language\"]')?.innerText.includes(note);",
      20s, sorted_json::array({code, ui_text(code, "设置"), ui_text(code, kNote)}));
}

// Picks `label` in the language list; a click while the list still slides in can miss, so the list
// is opened again until the choice is stored. The slide is over only when its motion classes are
// gone: before its animation has started, a loaded page shows none and the list takes no clicks.
bool choose_language(AppWindow& w, const std::string& label, const std::string& code) {
  const std::string open = ".ant-select-dropdown:not(.ant-select-dropdown-hidden)";
  const std::string option = open + " .ant-select-item-option[title=\"" + label + "\"]";
  for (int attempt = 0; attempt < 5; ++attempt) {
    w.js("document.querySelector('[data-card=\"language\"]').scrollIntoView({block: 'center'})");
    w.click("[data-card=\"language\"] .ant-select");
    // The list draws only the options in view: scroll until the wanted one is there and still.
    bool ready = w.wait_until(
        "const [option, open] = arguments;"
        "const o = document.querySelector(option);"
        "if (o) { o.scrollIntoView({block: 'nearest'});"
        "  const list = document.querySelector(open);"
        "  return !/-(appear|enter|leave)\\b/.test(list.className) && list.getAnimations({subtree: true}).length === 0; }"
        "const h = document.querySelector(open + ' .rc-virtual-list-holder');"
        "if (h) h.scrollTop += 64; return false;",
        10s, sorted_json::array({option, open}));
    if (ready) {
      try {
        w.click(option, 2s);
      } catch (const std::exception&) {
      }
    }
    if (w.wait_until("return localStorage.getItem('tloom.lang') === arguments[0]", 3s, sorted_json::array({code})))
      return true;
    w.press(testkit::key::kEscape);
  }
  return false;
}
}  // namespace

TEST(WindowLanguage, SettingsSwitchesThePageAndARestartKeepsIt) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir home;
  AppWindow::Options o;
  o.home = home.path();
  const std::string key = "还没有打开项目";
  {
    AppWindow w(o);
    w.set_ui_language("en");
    w.click("[data-nav=\"settings\"]");
    ASSERT_TRUE(shows_settings_in(w, "en"));
    for (auto [code, label] : {std::pair{"ja", "日本語"}, {"ru", "Русский"}, {"de", "Deutsch"}}) {
      ASSERT_TRUE(choose_language(w, label, code)) << label;
      ASSERT_TRUE(shows_settings_in(w, code)) << w.screenshot(std::string("language-") + code).string();
      auto failed = w.invoke("list_labels");
      EXPECT_EQ(failed.value("error", ""), i18n::load_translations(code)[key]) << code;
    }
    w.screenshot("language-de");
  }
  AppWindow again(o);
  ASSERT_TRUE(again.wait_until("return document.documentElement.lang === 'de'", 20s))
      << again.screenshot("language-restart").string();
  EXPECT_TRUE(again.wait_until("return document.querySelector('[data-nav=\"settings\"]').innerText.trim() === arguments[0]",
                               10s, sorted_json::array({ui_text("de", "设置")})));
  auto failed = again.invoke("list_labels");
  EXPECT_EQ(failed.value("error", ""), i18n::load_translations("de")[key]);
}

}  // namespace window_language_test
