// The self-updater's build-time settings: the endpoint it fills and the key it checks packages with.
#include <gtest/gtest.h>

#include "lib/updater_config.hpp"
#include "support/base64.hpp"
#include "updater_build.hpp"
#include "version.hpp"

namespace updater_settings_test {

using namespace tagloom;

TEST(UpdaterSettings, EndpointForThisVersionCarriesItInPlaceOfTheCurrentVersion) {
  const json& s = lib::updater_settings();
  // This must be fatal: endpoints[0] is read from a const json next, and indexing an empty array
  // that way is undefined.
  ASSERT_EQ(s["endpoints"].size(), 1u);
  std::string tmpl = s["endpoints"][0].get<std::string>();
  EXPECT_EQ(tmpl, std::string("https://") + TAGLOOM_UPDATER_HOST +
                      "/updater/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}");
  EXPECT_EQ(lib::fill_updater_endpoint(tmpl, {"linux", "x86_64", "0.5.2", "deb"}),
            std::string("https://") + TAGLOOM_UPDATER_HOST + "/updater/linux/x86_64/0.5.2?bundle=deb");

  auto self = lib::this_build_target();
  EXPECT_EQ(self.current_version, TAGLOOM_VERSION);
  std::string url = lib::fill_updater_endpoint(tmpl, self);
  EXPECT_NE(url.find("/" + std::string(TAGLOOM_VERSION) + "?bundle="), std::string::npos) << url;
  EXPECT_EQ(url.find("{{"), std::string::npos) << url;
  EXPECT_EQ(s["windows"], (json{{"installMode", "passive"}}));
  EXPECT_EQ(s["pubkey"], TAGLOOM_UPDATER_PUBKEY);
}

// Each value is percent-encoded before it goes into its slot, so it stays one path segment or one
// query value: "../.." becomes ..%2F.. and "deb&x=1" becomes deb%26x%3D1. The third case passes a
// value that is itself a placeholder; it comes out as %7B%7Barch%7D%7D and is not filled again
// with "a b". An empty version leaves its segment empty.
TEST(UpdaterSettings, FilledValuesCannotReshapeTheAddress) {
  struct Case {
    lib::UpdaterTarget t;
    const char* url;
  } cases[] = {
      {{"linux", "x86_64", "0.5.2-rc.1", "deb"}, "https://h/updater/linux/x86_64/0.5.2-rc.1?bundle=deb"},
      {{"linux", "../..", "1.0/../x", "deb&x=1"}, "https://h/updater/linux/..%2F../1.0%2F..%2Fx?bundle=deb%26x%3D1"},
      {{"{{arch}}", "a b", "", "?"}, "https://h/updater/%7B%7Barch%7D%7D/a%20b/?bundle=%3F"},
  };
  for (auto& c : cases)
    EXPECT_EQ(lib::fill_updater_endpoint(
                  "https://h/updater/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}", c.t),
              c.url);
}

TEST(UpdaterSettings, PublicKeyMustBeAMinisignPublicKeyFile) {
  // 42 bytes in all: the letters "Ed", eight bytes of key id and 32 bytes of key. The comment line
  // below shows the same id with its bytes in reverse order.
  std::string key_bytes = "Ed" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + std::string(32, '\x7f');
  auto file = [](const std::string& comment, const std::string& key) {
    return base64_encode(comment + "\n" + base64_encode(key) + "\n");
  };
  std::string good = file("untrusted comment: minisign public key 0807060504030201", key_bytes);
  // The comment has 55 characters and the 42 bytes encode to 56, so with two line breaks the text
  // is 113 long; that takes 38 groups of three bytes, and 38 * 4 = 152.
  EXPECT_EQ(good.size(), 152u);
  EXPECT_TRUE(lib::check_updater_pubkey(good));

  // The 41-byte key still encodes to 56 characters, so its decoded length is what gives it away.
  // The misplaced "=" likewise leaves the total length at 152.
  struct Case {
    const char* why;
    std::string key;
  } bad[] = {
      {"empty", ""},
      {"not base64", "not a key!"},
      {"no comment line", base64_encode(base64_encode(key_bytes))},
      {"wrong algorithm", file("untrusted comment: x", "EX" + key_bytes.substr(2))},
      {"short key", file("untrusted comment: x", key_bytes.substr(0, 41))},
      {"key line not base64", base64_encode("untrusted comment: x\n!!!!\n")},
      {"padding inside", good.substr(0, 8) + "=" + good.substr(9)},
  };
  for (auto& c : bad) EXPECT_FALSE(lib::check_updater_pubkey(c.key)) << c.why;
}

}  // namespace updater_settings_test
