/*
 * Covers how a PyTorch version is chosen from an index page and how the two download sites are
 * compared for speed. The first tests call the helpers directly: page to sorted version list,
 * version to key, torch to torchvision version, and the rule for variant names. The speed tests
 * then put these together against a loopback server, where the index page decides which wheel is
 * fetched from the mirror and from the official site. The server's request log proves the order of
 * the requests and that a refused variant causes none.
 */
#include <gtest/gtest.h>

#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "runtime/speed_test.hpp"
#include "runtime/wheel_index.hpp"
#include "site_server.hpp"

namespace runtime_index_test {

using namespace tagloom;
using V = std::vector<std::string>;

namespace {
const std::string kTag = "-cp311-cp311-manylinux_2_28_x86_64.whl";
// Gives the name as a page shows it, with a plain "+" before the variant; the cases that need an
// escaped plus spell the name out themselves.
std::string wheel(const std::string& v, const std::string& variant = "cu128") { return "torch-" + v + "+" + variant + kTag; }
}  // namespace

TEST(RuntimeIndex, PagesToVersionLists) {
  struct Case {
    std::string name;
    std::string page;
    V versions;
  };
  // The list comes back in ascending order of version key, so the newest is last. As text 2.10.0
  // would sort before 2.5, by number it comes after 2.9.1. A shorter key precedes a longer one
  // with the same start, which puts 2.5 before 2.5.0, while 2.5.00 and 2.5.0 have equal keys and
  // keep their page order.
  std::vector<Case> cases = {
      {"link target and text name each wheel once",
       "<a href=\"/whl/cu128/torch-2.7.1%2Bcu128" + kTag + "#sha256=ab\">" + wheel("2.7.1") + "</a>", {"2.7.1"}},
      {"html-escaped plus and lower-case escape", "torch-2.6.0&#43;cu128" + kTag + " torch-2.5.1%2bcu128" + kTag, {"2.5.1", "2.6.0"}},
      {"by number, not by text", wheel("2.10.0") + wheel("2.9.1") + wheel("2.5.0") + wheel("2.5"), {"2.5", "2.5.0", "2.9.1", "2.10.0"}},
      {"equal keys written differently both stay, page order kept", wheel("2.5.00") + wheel("2.5.0"), {"2.5.00", "2.5.0"}},
      {"other variants, Python tags, platforms and packages yield nothing",
       wheel("2.8.0", "cu126") + "torch-2.8.0+cu128-cp312-cp312-manylinux_2_28_x86_64.whl" +
           "torch-2.8.0+cu128-cp311-cp311-win_amd64.whl" + "torchvision-0.23.0+cu128" + kTag + "torchaudio-2.8.0+cu128" + kTag,
       {}},
      {"pre-releases with letters", wheel("2.8.0a0") + wheel("2.8.0.dev20250101"), {}},
      {"prefix without a suffix anywhere after it", "torch-2.8.0+cu128-cp311", {}},
      {"empty version", "torch-+cu128" + kTag, {}},
      {"a suffix of a later file does not lend its version", "torch-2.1.0 and torch-x " + wheel("2.2.0"), {"2.2.0"}},
      {"invalid UTF-8 around the names", "\xff\xfe" + wheel("2.3.0") + "\xc3", {"2.3.0"}},
  };
  for (auto& c : cases) EXPECT_EQ(runtime::pick_torch_wheel(c.page, "cu128"), c.versions) << c.name;
  // The Linux wheel tag, and any variant's own suffix.
  EXPECT_EQ(runtime::pick_torch_wheel("torch-2.8.0+cpu" + kTag, "cpu"), V{"2.8.0"});

  // A large page full of names without a match: read once, not once per name (a search of the
  // whole rest for every name would take minutes here and hit the test's time-out).
  std::string big;
  while (big.size() < (2u << 20)) big += "torch-2.8.0+cu128-cp311-cp311-win_amd64.whl torch-";
  EXPECT_TRUE(runtime::pick_torch_wheel(big, "cu128").empty());
}

TEST(RuntimeIndex, VersionKeysAndTorchvision) {
  EXPECT_EQ(runtime::version_key("2.10.1"), (std::vector<uint32_t>{2, 10, 1}));
  // A part that is empty, not a number or too large for 32 bits counts as 0 and still keeps its
  // place. 4294967296 is one more than fits, 4294967295 just fits.
  EXPECT_EQ(runtime::version_key("2..x.4294967296.4294967295"), (std::vector<uint32_t>{2, 0, 0, 0, 4294967295u}));
  struct Case {
    std::string torch, vision;
  };
  // The torchvision minor is the torch minor plus 15 and the patch number is carried over: 2.7.1
  // gives 0.22.1. Missing parts count as 0, so 2.8 gives 0.23.0, and the major number plays no
  // part, so 3 gives 0.15.0.
  for (auto& c : std::vector<Case>{{"2.7.1", "0.22.1"}, {"2.8", "0.23.0"}, {"2.8.0", "0.23.0"}, {"3", "0.15.0"}, {"2.10.2", "0.25.2"}})
    EXPECT_EQ(runtime::torchvision_version_for(c.torch), c.vision) << c.torch;
  // The same wheel has two spellings: a plain "+" in the file name on disk and "%2B" in an
  // address.
  EXPECT_EQ(runtime::wheel_file_name("torch", "2.8.0", "cu128"), "torch-2.8.0+cu128" + kTag);
  EXPECT_EQ(runtime::wheel_address_name("torchvision", "0.23.0", "cu128"), "torchvision-0.23.0%2Bcu128" + kTag);
}

TEST(RuntimeIndex, VariantRule) {
  // A variant becomes part of an address path. Letters, digits, dots, underscores and hyphens
  // pass, up to 32 characters, but the first must not be a dot or an underscore. Slashes, percent
  // signs, question marks, spaces and a trailing newline are refused.
  for (const std::string& v : std::vector<std::string>{"cpu", "cu128", "rocm6.2", "MPS", "a_b-c.1", std::string(32, 'x')})
    EXPECT_TRUE(runtime::is_safe_variant(v)) << v;
  for (const std::string& v : std::vector<std::string>{"", "../x", "a/b", "cu128?x", ".cu", "_cu", "cu 128", "cu%2F", std::string(33, 'x'), "cu128\n"})
    EXPECT_FALSE(runtime::is_safe_variant(v)) << v;
}

TEST(RuntimeSpeedTest, RecommendationTable) {
  struct Case {
    std::optional<double> china, official;
    std::string recommend;
  };
  // The higher speed wins, a source without a measurement loses to one that has it, and both a tie
  // and two missing values go to china.
  std::vector<Case> cases = {{3.0, 5.0, "official"}, {5.0, 3.0, "china"}, {4.0, 4.0, "china"},
                             {2.0, std::nullopt, "china"}, {std::nullopt, 1.0, "official"}, {std::nullopt, std::nullopt, "china"}};
  for (auto& c : cases) EXPECT_EQ(runtime::recommend_source(c.china, c.official), c.recommend);
  auto j = runtime::speed_test_to_json({std::nullopt, 2.5, "official"});
  EXPECT_EQ(dump_json(j), R"({"china":null,"official":2.5,"recommend":"official"})");
}

TEST(RuntimeSpeedTest, ThroughTheHarness) {
  testkit::FakeRuntime f;
  testkit::SiteServer site;
  auto sites = f.dir() / "sites.json";
  testkit::write_text(sites, dump_json(json{{"torchIndex", site.url("/official")}, {"torchMirror", site.url("/mirror")}}));
  // The page offers 2.7.1 and 2.8.0; the newer one is measured, which is why the file routes below
  // exist for 2.8.0 alone.
  std::string page = "<a href=\"torch-2.7.1%2Bcu128" + kTag + "\"></a><a>" + wheel("2.8.0") + "</a>";
  std::string file = "/torch-2.8.0%2Bcu128" + kTag;
  std::string mib(1 << 20, 'w');
  std::string plenty = mib + mib + mib;

  enum Answer { Missing, Short, Whole, BreakAfter1MiB };
  // Each case sets the same two paths again for the one running server. Short is 65535 bytes, a
  // single byte under the 64 KiB that a measurement needs.
  auto answer = [&](const std::string& path, Answer a) {
    switch (a) {
      case Missing: site.route(path, {{"status", 404}, {"body", "no"}}); break;
      case Short: site.serve(path, std::string(65535, 's')); break;
      case Whole: site.serve(path, plenty); break;
      case BreakAfter1MiB: site.serve(path, plenty, {{"break_after", 1 << 20}}); break;
    }
  };
  struct Case {
    std::string name;
    Answer mirror, official;
    bool china_measured, official_measured;
    std::string recommend;  // "" = either
  };
  std::vector<Case> cases = {
      {"mirror missing the file", Missing, Whole, false, true, "official"},
      {"both failing", Missing, Missing, false, false, "china"},
      {"under 64 KiB counts as not measured", Short, Whole, false, true, "official"},
      {"a break after 1 MiB still measures that 1 MiB", BreakAfter1MiB, Short, true, false, "china"},
      {"both measured", Whole, Whole, true, true, ""},
  };
  // Started after the sites file was written, and kept for the whole table, so each case also
  // shows that an earlier result is not reused.
  testkit::Harness h(f.dir() / "home", {}, {"--sites", sites.string()});
  for (auto& c : cases) {
    site.route("/official/whl/cu128/torch/", {{"body", page}});
    answer("/mirror/pytorch-wheels/cu128" + file, c.mirror);
    answer("/official/whl/cu128" + file, c.official);
    site.clear_log();
    auto r = h.ok("speed_test", {{"variant", "cu128"}});
    EXPECT_EQ(r["china"].is_number(), c.china_measured) << c.name << " " << r.dump();
    EXPECT_EQ(r["official"].is_number(), c.official_measured) << c.name << " " << r.dump();
    if (r["china"].is_number()) {
      EXPECT_GT(r["china"].get<double>(), 0) << c.name;
    }
    if (!c.recommend.empty()) {
      EXPECT_EQ(r["recommend"], c.recommend) << c.name;
    }
    // The mirror first, then the official site, each with the Range header.
    auto log = site.request_log();
    // The first request is the index page, followed by one download per site. A failure at the
    // mirror does not keep the official site from being tried.
    ASSERT_EQ(log.size(), 3u) << c.name;
    EXPECT_EQ(log[1]["path"], "/mirror/pytorch-wheels/cu128" + file);
    EXPECT_EQ(log[2]["path"], "/official/whl/cu128" + file);
    // The end of a byte range is inclusive, so 20971519 asks for 20971520 bytes, which is 20 MiB.
    EXPECT_EQ(log[2]["range"], "bytes=0-20971519");
  }

  site.clear_log();
  EXPECT_EQ(h.error("speed_test", {{"variant", "mps"}}), "macOS 上 PyTorch 从 PyPI 安装，不需要测速；在国内选「国内镜像」即可");
  // Lower-case mps is answered before the network is touched. Upper-case MPS below is treated as
  // an ordinary variant and gets as far as the index.
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(h.error("speed_test", {{"variant", "MPS"}}),
            "无法访问 PyTorch 下载站：" + site.url("/official/whl/MPS/torch/") + ": status code 404");
  site.route("/official/whl/cu126/torch/", {{"body", page}});
  EXPECT_EQ(h.error("speed_test", {{"variant", "cu126"}}), "没有找到适合的 cu126 版本");
}

TEST(RuntimeSpeedTest, ReadingStopsAtTheSampleSizeOrTheReadingTime) {
  testkit::SiteServer site;
  // 24 MiB is more than the 20 MiB sample, so reading has to stop by count even when the server
  // sends the whole file.
  std::string big(24u << 20, 'b');
  site.serve("/big", big);  // Range ignored: the whole file comes
  // 16 pieces of 64 KiB at 0.2 s apart take about 3.2 s in full, well past the 1.5 s reading time
  // set below. The rate is about 0.31 MiB a second, comfortably under the bound of 1.0.
  site.serve("/slow", std::string(1 << 20, 's'), {{"chunk", 65536}, {"every", 0.2}});
  EXPECT_TRUE(runtime::measure_download_speed(site.url("/big")).has_value());
  runtime::SpeedLimits quick;
  quick.reading = std::chrono::milliseconds(1500);
  auto slow = runtime::measure_download_speed(site.url("/slow"), quick);
  ASSERT_TRUE(slow.has_value());  // a few pieces came before the reading time ran out
  EXPECT_LT(*slow, 1.0);
}

}  // namespace runtime_index_test
