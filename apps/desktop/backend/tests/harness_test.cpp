#include <gtest/gtest.h>

#include "harness_client.hpp"

namespace harness_test {

using namespace tagloom;
using tagloom::testkit::Harness;
using tagloom::testkit::TempDir;

TEST(Harness, CommandLayerThroughTheRealTable) {
  TempDir home;
  Harness h(home.path());
  EXPECT_EQ(h.error("whoami"), "Command whoami not found");
  EXPECT_EQ(h.error("set_language", json::object()),
            "invalid args `lang` for command `set_language`: command set_language missing required key lang");
  EXPECT_EQ(h.error("open_url", {{"url", 5}}).rfind("invalid args `url` for command `open_url`: invalid type", 0), 0u);
  // A failure comes back in the current language, and switching language takes effect at once.
  EXPECT_EQ(h.error("open_url", {{"url", "ftp://x"}}), "地址不对");
  EXPECT_TRUE(h.ok("set_language", {{"lang", "en"}}).is_null());
  EXPECT_EQ(h.error("open_url", {{"url", "HTTPS://x"}}), "Invalid address");
  EXPECT_EQ(h.error("reveal_path", {{"path", (home / "missing").string()}}), "Path doesn't exist");
  h.ok("set_language", {{"lang", "zh-TW"}});
  auto tw = h.error("reveal_path", {{"path", (home / "missing").string()}});
  EXPECT_NE(tw, "Path doesn't exist");
  EXPECT_NE(tw, "路径不存在");
  h.ok("set_language", {{"lang", "xx"}});
  EXPECT_EQ(h.error("open_url", {{"url", "mailto:a@b"}}), "Invalid address");
  EXPECT_EQ(h.call_raw("not json")["error"].get<std::string>().rfind("bad request", 0), 0u);
  // Arguments nested a hundred thousand deep are refused whole; the harness goes on answering.
  std::string deep = R"({"cmd": "open_url", "args": {"url": )" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_EQ(h.call_raw(deep)["error"], "bad request: nesting deeper than 256 levels");
  EXPECT_EQ(h.error("open_url", {{"url", "mailto:a@b"}}), "Invalid address");
  EXPECT_EQ(h.close(), 0);
}

// Short looks read what the harness wrote: the kill tests wait for an answer in 1 ms steps.
TEST(Harness, ShortWaitsReadTheReply) {
  TempDir home;
  Harness h(home.path());
  h.start("a", "set_language", {{"lang", "en"}});
  std::optional<json> r;
  for (int i = 0; i < 10000 && !r; ++i) r = h.reply("a", 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)["ok"].is_null());
  EXPECT_EQ(h.close(), 0);
}

}  // namespace harness_test
