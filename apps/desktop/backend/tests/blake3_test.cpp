#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <set>
#include <thread>

#include "harness_client.hpp"
#include "lib/progress.hpp"
#include "support/blake3.hpp"
#include "support/random.hpp"

using namespace tagloom;
using tagloom::testkit::TempDir;

namespace {

// What Debian's b3sum says about a file; `len` asks for that many output bytes.
std::string b3sum(const std::filesystem::path& file, size_t len = 32) {
  std::string cmd = "b3sum --no-names -l " + std::to_string(len) + " '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

std::string hex(std::span<const uint8_t> b) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += k[v >> 4];
    s += k[v & 15];
  }
  return s;
}

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex(pattern(1)), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
  EXPECT_EQ(content_hash(""), "af1349b9f5f9a1a6a0404dea36dcc949");
}

// The lengths of the published vectors: every boundary of blocks, chunks and tree levels.
TEST(Blake3, PublishedLengthsMatchB3sum) {
  TempDir dir;
  const size_t lengths[] = {0,    1,    1023, 1024, 1025, 2048, 2049,  3072,  3073,  4096,  4097,
                            5120, 5121, 6144, 6145, 7168, 7169, 8192,  8193,  16384, 31744, 102400};
  for (size_t n : lengths) {
    std::string data = pattern(n);
    auto file = dir / ("v" + std::to_string(n));
    write(file, data);
    EXPECT_EQ(blake3_hex(data), b3sum(file)) << "length " << n;
    // Extended output crosses the 64-byte output block boundary.
    Blake3 h;
    h.update(data);
    std::vector<uint8_t> xof(131);
    h.finalize(xof);
    EXPECT_EQ(hex(xof), b3sum(file, 131)) << "length " << n;
  }
}

// The one-call digest takes a single compression up to one block and the hasher beyond it.
TEST(Blake3, OneCallDigestMatchesB3sum) {
  TempDir dir;
  for (size_t n : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 128u, 1025u}) {
    std::string data = pattern(n);
    auto file = dir / ("d" + std::to_string(n));
    write(file, data);
    std::array<uint8_t, Blake3::kOutLen> d{};
    blake3_digest(data.data(), data.size(), d.data());
    EXPECT_EQ(hex(d), b3sum(file)) << "length " << n;
  }
}

TEST(Blake3, IncrementalUpdatesEqualOneShot) {
  std::string data = pattern(70000);
  std::string whole = blake3_hex(data);
  for (size_t piece : {1u, 63u, 64u, 65u, 1000u, 1024u, 4097u}) {
    Blake3 h;
    for (size_t off = 0; off < data.size(); off += piece) h.update(std::string_view(data).substr(off, piece));
    auto d = h.digest();
    EXPECT_EQ(hex(d), whole) << "pieces of " << piece;
  }
  // Finalizing leaves the hasher usable.
  Blake3 h;
  h.update(std::string_view(data).substr(0, 5000));
  (void)h.digest();
  h.update(std::string_view(data).substr(5000));
  EXPECT_EQ(hex(h.digest()), whole);
}

TEST(Blake3, LargeFilesMatchB3sum) {
  TempDir dir;
  for (size_t n : {size_t(1) << 20, (size_t(5) << 20) + 777}) {
    std::string data(n, '\0');
    uint32_t x = 12345;
    for (auto& c : data) c = char((x = x * 1103515245u + 12345u) >> 24);
    auto file = dir / "big";
    write(file, data);
    EXPECT_EQ(blake3_hex(data), b3sum(file)) << n;
    EXPECT_EQ(content_hash(data), b3sum(file, 16));
  }
}

TEST(RandomHex, LengthAlphabetAndVariety) {
  EXPECT_EQ(random_hex(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = random_hex(8).value();
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(random_hex(300).value().size(), 600u);
}

TEST(Progress, ThrottleRule) {
  std::vector<std::pair<uint64_t, uint64_t>> got;
  std::mutex mu;
  lib::HeadlessApp app([&](std::string_view name, const json& p) {
    std::lock_guard l(mu);
    EXPECT_EQ(name, "track-progress");
    EXPECT_EQ(dump_json(p), "{\"done\":" + std::to_string(p["done"].get<uint64_t>()) +
                                ",\"total\":" + std::to_string(p["total"].get<uint64_t>()) + "}");
    got.emplace_back(p["done"].get<uint64_t>(), p["total"].get<uint64_t>());
  });
  struct Case {
    uint64_t total;
    std::vector<uint64_t> calls;
    std::vector<uint64_t> emitted;
  };
  std::vector<Case> cases = {
      {0, {0}, {0}},
      {1000, {0, 5, 10, 15, 20, 1000}, {10, 20, 1000}},
      {5, {0, 5, 5}, {5, 5}},
      {250, {0, 1, 2, 3, 4}, {2, 4}},
      {50, {0, 1, 2}, {1, 2}},
      {1000, {500, 40, 505, 510}, {500, 510}},
  };
  for (auto& c : cases) {
    got.clear();
    lib::ProgressEmitter e(app, "track-progress");
    for (auto d : c.calls) e(d, c.total);
    std::vector<uint64_t> done;
    for (auto& [d, t] : got) {
      EXPECT_EQ(t, c.total);
      done.push_back(d);
    }
    EXPECT_EQ(done, c.emitted) << "total " << c.total;
  }
}

TEST(Progress, ConcurrentCallersNeverRepeatACount) {
  std::mutex mu;
  std::vector<uint64_t> got;
  lib::HeadlessApp app([&](std::string_view, const json& p) {
    std::lock_guard l(mu);
    got.push_back(p["done"].get<uint64_t>());
  });
  lib::ProgressEmitter e(app, "import-progress");
  std::atomic<uint64_t> counter{0};
  const uint64_t total = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (;;) {
        uint64_t d = ++counter;
        if (d > total) break;
        e(d, total);
      }
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "the page never sees the count go back";
  EXPECT_EQ(got.back(), total);
  EXPECT_TRUE(unique.count(total));
  EXPECT_LE(got.size(), 101u);
  EXPECT_GE(got.size(), 2u);
}
