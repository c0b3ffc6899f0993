// The embedded front end: table lookup with the page fallbacks, decompression, and the CSP hashes.
#include <brotli/encode.h>
#include "build_paths.hpp"
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness_client.hpp"
#include "support/json_strict.hpp"
#include "version.hpp"
#include "webui/assets.hpp"
#include "webui/front_end.hpp"

namespace webui_assets_test {

using namespace tagloom;
using webui::EmbeddedFile;

namespace {

// Packs a test file for the table. n goes in as the capacity of the buffer and comes back as the
// compressed length, to which the buffer is then cut.
std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                                    &n, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// Gives the padded base64 form that CSP hash sources use. The 32 digest bytes make eleven groups
// of three, the last one short by a byte, so the result is 44 characters ending in one "=".
std::string sha256_b64(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < sizeof d; i += 3) {
    // Bytes past the end count as zero here, and the two tests below put "=" where such a byte
    // would have given a character.
    unsigned v = d[i] << 16 | (i + 1 < sizeof d ? d[i + 1] << 8 : 0) | (i + 2 < sizeof d ? d[i + 2] : 0);
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < sizeof d ? k[v >> 6 & 63] : '=';
    out += i + 2 < sizeof d ? k[v & 63] : '=';
  }
  return out;
}

struct Fixture {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> packed;
  std::vector<EmbeddedFile> table;
  Fixture() {
    files = {
        {"/about.html", "<p>about</p>"},
        {"/assets/App-abcdefgh.js", "export const a = 1;"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/index.html", "<!doctype html><div id=\"root\"></div>"},
        {"/a b.txt", "spaced"},
    };
    packed.reserve(files.size());
    for (auto& [p, body] : files) packed.push_back(brotli(body));
    // The table is built only once every packed string is in place, so no later growth can move
    // them. The recorded size is that of the plain bytes, not the packed ones.
    for (size_t i = 0; i < files.size(); ++i) table.push_back({files[i].first, packed[i], files[i].second.size()});
    // The list above is not in path order: "/a b.txt" stands last but sorts first, because a space
    // comes before "b". The generated table is held to the same order further down.
    std::sort(table.begin(), table.end(), [](auto& a, auto& b) { return a.path < b.path; });
  }
};

}  // namespace

TEST(WebuiAssets, RequestPathsResolveWithPageFallbacks) {
  Fixture fx;
  struct Case {
    const char* request;
    const char* file;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/App-abcdefgh.js", "/assets/App-abcdefgh.js"},
      {"/about", "/about.html"},                // path + ".html"
      {"/docs/", "/docs/index.html"},           // trailing "/" dropped, then path + "/index.html"
      {"/docs", "/docs/index.html"},
      {"/a%20b.txt", "/a b.txt"},               // percent-decoded
      {"/data/42", "/index.html"},              // any page id of the single-page app gets the page
      {"/assets/App-abcdefgh.JS", "/index.html"},  // exact, case-sensitive
      {"/assets/missing.js", "/index.html"},
      {"/%zz", "/index.html"},                  // a malformed escape is kept, then falls back
  };
  for (auto& c : cases) {
    auto r = webui::resolve_request(fx.table, c.request);
    // The result is dereferenced on the next line, so a failed lookup has to end the test here.
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ((*r)->path, c.file) << c.request;
  }
}

TEST(WebuiAssets, WithoutAPageTheLookupFailsWithThePath) {
  Fixture fx;
  // Without "/index.html" the last fallback is gone, which is the one way these tests make a
  // lookup fail.
  std::vector<EmbeddedFile> no_page;
  for (auto& f : fx.table)
    if (f.path != "/index.html") no_page.push_back(f);
  auto r = webui::resolve_request(no_page, "/nothing/");
  ASSERT_FALSE(r);
  // The message names the path after its trailing "/" was dropped: "/nothing/" is reported as
  // "/nothing".
  EXPECT_EQ(r.error().cause, "asset not found: /nothing");
}

TEST(WebuiAssets, DecompressGivesTheOriginalBytesAndRefusesDamage) {
  Fixture fx;
  auto* f = webui::find_file(fx.table, "/about.html");
  ASSERT_NE(f, nullptr);
  auto bytes = webui::decompress(*f);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "<p>about</p>");

  // The stream stays intact and only the recorded size is off, 13 for a text of 12 bytes.
  // Decompression must therefore compare the length it produced with the entry.
  EmbeddedFile wrong_size = *f;
  wrong_size.size += 1;
  EXPECT_FALSE(webui::decompress(wrong_size));
  // Here the size is right and the stream stops halfway. The cut text is a named string so that it
  // outlives the entry made from it.
  std::string cut(f->compressed.substr(0, f->compressed.size() / 2));
  EmbeddedFile truncated{f->path, cut, f->size};
  EXPECT_FALSE(webui::decompress(truncated));
}

// The extension is matched in any case, so ".CSS" is still a style sheet. Only without a known one
// do the leading bytes decide, and a name that is just a dot and a word, like "/.hidden", ends at
// the generic type. The development types tested below are case-sensitive instead.
TEST(WebuiAssets, MimeTypesByExtensionThenContent) {
  struct Case {
    const char* path;
    const char* head;
    const char* mime;
  } cases[] = {
      {"/index.html", "", "text/html"},
      {"/assets/App-x.js", "", "text/javascript"},
      {"/assets/index-x.CSS", "", "text/css"},
      {"/icon.svg", "", "image/svg+xml"},
      {"/font.woff2", "", "font/woff2"},
      {"/noext", "<!DOCTYPE html><html>", "text/html"},
      {"/noext", "\x89PNG\r\n", "image/png"},
      {"/noext", "plain", "application/octet-stream"},
      {"/.hidden", "", "application/octet-stream"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(webui::mime_type(c.path, c.head), c.mime) << c.path;
  }
}

TEST(WebuiAssets, PolicyGetsTheHashesInScriptSrcOnly) {
  // Each hash already carries its single quotes, as the policy syntax wants, and is inserted as it
  // stands.
  std::vector<std::string_view> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  auto p = webui::policy_with_hashes(webui::kContentSecurityPolicy, hashes);
  EXPECT_NE(p.find("script-src 'self' 'sha256-AAA=' 'sha256-BBB=';"), std::string::npos) << p;
  // The other directives must come through untouched; a hash slipping into default-src or img-src
  // would break these matches.
  EXPECT_NE(p.find("default-src 'self'; img-src 'self' data: blob: tg: http://tg.localhost;"), std::string::npos);
  EXPECT_NE(p.find("connect-src 'self' ipc: http://ipc.localhost"), std::string::npos);
  // Pins the length of the policy text, so any edit to it has to be made here as well.
  EXPECT_EQ(webui::kContentSecurityPolicy.size(), 169u);
  // A policy without script-src gets one; the last directive is extended in place.
  EXPECT_EQ(webui::policy_with_hashes("default-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  EXPECT_EQ(webui::policy_with_hashes("img-src data:; script-src 'self'", hashes),
            "img-src data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
}

// A policy in a meta tag governs only what follows it, so the tags must come early in the head,
// yet behind the charset declaration.
TEST(WebuiAssets, PolicyMetaTagsGoAfterTheCharset) {
  // The policy sits inside a double-quoted attribute, so "&" and the double quote must be escaped
  // or the value would end early.
  const std::string tags = "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; script-src 'self' "
                           "'sha256-A=&amp;&quot;'\"><meta name=\"referrer\" content=\"no-referrer\">";
  // frame-ancestors and report-uri have no effect in a meta tag, and the expected tags above leave
  // both out while keeping the other directives in order.
  const std::string policy = "default-src 'self'; frame-ancestors 'none'; script-src 'self' 'sha256-A=&\"'; report-uri /x";
  struct Case {
    const char* what;
    std::string in, out;
  };
  // The second case also shows that tag names match in any case and that a charset found in the
  // body does not count. A text without a head comes back unchanged.
  for (const auto& c : {
           Case{"after the charset", "<!doctype html><html><head><meta charset=\"UTF-8\" /><title>T</title></head>",
                "<!doctype html><html><head><meta charset=\"UTF-8\" />" + tags + "<title>T</title></head>"},
           Case{"no charset: after <head>", "<HTML><HEAD lang=x><title>T</title></HEAD><body><meta charset=x>",
                "<HTML><HEAD lang=x>" + tags + "<title>T</title></HEAD><body><meta charset=x>"},
           Case{"no head", "<p>hi</p>", "<p>hi</p>"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(webui::with_policy_meta(c.in, policy), c.out);
  }
}

// The generated table against its own contents: sorted unique paths, a page, every file
// decompresses to its size, and one hash per script file that matches the script's bytes.
TEST(WebuiAssets, GeneratedTableAndHashesAgree) {
  auto table = webui::embedded_files();
  ASSERT_FALSE(table.empty());
  ASSERT_NE(webui::find_file(table, "/index.html"), nullptr);
  std::set<std::string> expected_hashes;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i) {
      // Strictly less, so a duplicate path fails as well as a wrong order.
      EXPECT_LT(table[i - 1].path, table[i].path);
    }
    EXPECT_TRUE(table[i].path.starts_with("/"));
    auto bytes = webui::decompress(table[i]);
    ASSERT_TRUE(bytes) << table[i].path;
    // The hash is taken over the unpacked bytes, because the browser hashes the script's content
    // and not its stored form.
    if (table[i].path.ends_with(".js")) expected_hashes.insert("'sha256-" + sha256_b64(*bytes) + "'");
  }
  // Compared as sets, so the order in which the hashes are listed does not matter.
  std::set<std::string> actual;
  for (auto h : webui::script_hashes()) {
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    EXPECT_EQ(h.size(), 53u);
    actual.insert(std::string(h));
  }
  EXPECT_EQ(actual, expected_hashes);
  auto page = webui::page_policy();
  // The hashes must also reach the policy actually sent with the page, or the browser would have
  // no match for these scripts.
  for (auto& h : expected_hashes) {
    EXPECT_NE(page.find(h), std::string::npos);
  }
}

// The web client's files when the embedded table has none, as in a development build: the
// development folder, its index.html for anything it lacks, and nothing for a name that would
// leave it.
TEST(WebuiClientFiles, DevelopmentFolderStandsInForAnEmptyTableAndKeepsInside) {
  namespace fs = std::filesystem;
  testkit::TempDir dir;
  // The served folder is one level below the temporary one, which leaves room for a real file just
  // outside it.
  const fs::path dev = dir / "dist";
  fs::create_directories(dev / "assets");
  std::ofstream(dev / "index.html") << "<p>dev page</p>";
  std::ofstream(dev / "only-dev.js") << "export const dev = 1;";
  std::ofstream(dev / "app.JS") << "caps";
  std::ofstream(dev / "assets" / "style.css") << "body{}";
  std::ofstream(dir / "secret.txt") << "secret";
  // Relative link targets count from the folder holding the link, so the first stays inside dist
  // and the second reaches the secret beside it.
  fs::create_symlink("assets/style.css", dev / "link-in.css");
  fs::create_symlink("../secret.txt", dev / "link-out.txt");
  // With this link a name can leave the folder without containing "..", so checking the text of
  // the name alone would not be enough.
  fs::create_symlink(dir.path(), dev / "up");

  // An empty file means the name is refused. That differs from a name that is merely missing,
  // which gets the page.
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> file;  // bytes, type
  };
  const std::pair<std::string, std::string> page{"<p>dev page</p>", "text/html; charset=utf-8"};
  const Case cases[] = {
      {"", page},
      {"index.html", page},
      {"only-dev.js", std::pair<std::string, std::string>{"export const dev = 1;", "text/javascript; charset=utf-8"}},
      {"assets/style.css", std::pair<std::string, std::string>{"body{}", "text/css; charset=utf-8"}},
      {"link-in.css", std::pair<std::string, std::string>{"body{}", "text/css; charset=utf-8"}},
      {"app.JS", std::pair<std::string, std::string>{"caps", "application/octet-stream"}},  // exact, lower case only
      {"assets", page},                                                              // a folder: the folder's own page
      {"assets/", page},
      {"review", page},                                                              // nothing there: the page
      {"%2e%2e/secret.txt", page},                                                   // no escape is decoded
      {"../secret.txt", std::nullopt},
      {"assets/../only-dev.js", std::nullopt},  // ".." anywhere, even where it stays inside
      {"/etc/hostname", std::nullopt},
      {"link-out.txt", std::nullopt},
      {"up/secret.txt", std::nullopt},  // through a link to a folder outside
      {"up", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty table is what brings the folder into play.
    auto f = webui::read_client_file({}, &dev, c.name);
    // Both sides must agree on having a file before either is dereferenced below.
    ASSERT_EQ(f.has_value(), c.file.has_value());
    if (f) {
      EXPECT_EQ(std::pair(f->bytes, f->type), *c.file);
    }
  }

  // While the table has a page its fallbacks answer everything: the folder is never read.
  Fixture fx;
  // only-dev.js exists in the folder but not in the table, so getting the embedded page proves
  // which of the two was asked.
  auto embedded = webui::read_client_file(fx.table, &dev, "only-dev.js");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->bytes, "<!doctype html><div id=\"root\"></div>");
  EXPECT_EQ(embedded->type, "text/html");
  // A release build has no folder; a folder without its index.html serves nothing at all.
  EXPECT_FALSE(webui::read_client_file({}, nullptr, "only-dev.js"));
  // only-dev.js itself is still there, so the refusals below come from the missing page alone.
  fs::remove(dev / "index.html");
  EXPECT_FALSE(webui::read_client_file({}, &dev, "only-dev.js"));
  EXPECT_FALSE(webui::read_client_file({}, &dev, ""));
}

// Only the part after the last dot counts: "a.min.css" is a style sheet, while "a.Png" and "a.htm"
// match no known type. The dot in the folder name "/d.x" gives LICENSE no type either.
TEST(WebuiClientFiles, DevelopmentTypesGoByTheLastDotExactly) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/d/a.tsx", "text/javascript; charset=utf-8"}, {"/d/a.mjs", "text/javascript; charset=utf-8"},
      {"/d/a.json", "application/json"},               {"/d/a.woff2", "font/woff2"},
      {"/d/a.ttf", "font/ttf"},                         {"/d/a.min.css", "text/css; charset=utf-8"},
      {"/d/a.htm", "application/octet-stream"},         {"/d/a.Png", "application/octet-stream"},
      {"/d.x/LICENSE", "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(webui::development_content_type(c.path), c.type) << c.path;
}

// The window reports the back end's version; the page shows its package version. They must agree.
TEST(AppVersion, MatchesTheUiPackage) {
  // Read from the source tree when the test runs, so that tree must still be where the build found
  // it.
  std::ifstream in(std::string(TAGLOOM_SOURCE_DIR) + "/apps/desktop/ui/package.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto pkg = parse_json_strict(ss.str());
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ((*pkg)["version"].get<std::string>(), TAGLOOM_VERSION);
}

}  // namespace webui_assets_test
