/*
 * Checks the BLAKE3 hasher two ways: against digests fixed in the source, and against the b3sum
 * tool run on a temporary file that holds the same bytes. The scalar code and each vector path
 * this processor supports must give identical digests however the input is cut into updates,
 * because a wrong lane or tree merge shows up only at certain lengths. The closing tests cover the
 * random hex helper and the progress emitter, whose events are gathered through a callback under a
 * mutex and compared with the counts that should pass the throttle.
 */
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

namespace blake3_test {

using namespace tagloom;
using tagloom::testkit::TempDir;

namespace {

// What Debian's b3sum says about a file; `len` asks for that many output bytes.
std::string b3sum(const std::filesystem::path& file, size_t len = 32) {
  // --no-names leaves only the hex digest on stdout, so the result compares directly with hex().
  // If the tool is not installed the shell still starts, the output is empty and the comparison
  // fails rather than being skipped.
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

// The period of 251 shares no factor with the 64-byte block or the 1024-byte chunk, so
// neighbouring chunks differ: the second chunk starts with 1024 % 251 = 20, not 0. Chunks hashed
// in the wrong order would therefore change the digest.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

std::string hex(std::span<const uint8_t> b) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    // High nibble first, as b3sum prints it: 0xaf becomes "af".
    s += k[v >> 4];
    s += k[v & 15];
  }
  return s;
}

void write(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before
  // b3sum opens it. An existing file is truncated, which lets a test reuse one name.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Hashes in a single update on the requested path. An unsupported path would quietly run the
// scalar code, so callers take their paths from runnable_paths().
std::string digest_on(Blake3Path path, std::string_view data) {
  Blake3 h(path);
  h.update(data);
  return hex(h.digest());
}

const Blake3Path kAllPaths[] = {Blake3Path::Scalar, Blake3Path::Sse41, Blake3Path::Avx2, Blake3Path::Avx512};

// The paths this processor can run; the others fall back to the scalar code.
std::vector<Blake3Path> runnable_paths() {
  std::vector<Blake3Path> out;
  for (Blake3Path p : kAllPaths)
    if (blake3_path_supported(p)) out.push_back(p);
  return out;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::string data(n, '\0');
  uint32_t x = seed;
  // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run. The top
  // byte is taken because the low bits of such a generator repeat after very short periods.
  for (auto& c : data) c = char((x = x * 1103515245u + 12345u) >> 24);
  return data;
}

}  // namespace

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex(pattern(1)), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
  // The content hash is the first 16 bytes of the full digest, 32 hex digits, as the first
  // expectation above shows.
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
    // finalize fills the whole span it is given, so the vector's size sets the output length. 131
    // bytes are two full output blocks plus 3 bytes.
    h.finalize(xof);
    EXPECT_EQ(hex(xof), b3sum(file, 131)) << "length " << n;
  }
}

// The one-call digest takes a single compression up to one block and the hasher beyond it.
TEST(Blake3, OneCallDigestMatchesB3sum) {
  TempDir dir;
  // 64 and 65 sit on either side of the switch between the two routes. 1025 goes one byte into a
  // second chunk, so the digest also needs a parent node.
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
  // Sizes just below, at and above a block, and at and above whole chunks, leave the internal
  // buffer in different states between calls.
  for (size_t piece : {1u, 63u, 64u, 65u, 1000u, 1024u, 4097u}) {
    Blake3 h;
    // substr shortens the last piece. With pieces of 4097 bytes, 17 calls cover 69649 bytes and
    // the eighteenth passes the remaining 351.
    for (size_t off = 0; off < data.size(); off += piece) h.update(std::string_view(data).substr(off, piece));
    auto d = h.digest();
    EXPECT_EQ(hex(d), whole) << "pieces of " << piece;
  }
  // Finalizing leaves the hasher usable.
  Blake3 h;
  // 5000 bytes are four chunks and 904 bytes, so the digest is taken in the middle of a chunk. If
  // it altered the buffered state, the final digest would differ from the one-shot result.
  h.update(std::string_view(data).substr(0, 5000));
  (void)h.digest();
  h.update(std::string_view(data).substr(5000));
  EXPECT_EQ(hex(h.digest()), whole);
}

TEST(Blake3, LargeFilesMatchB3sum) {
  TempDir dir;
  // The first size is exactly 1024 chunks, a complete binary tree; the second ends in a partial
  // chunk of 777 bytes and gives an uneven tree.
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

TEST(Blake3, PathsReportWhatTheyRun) {
  EXPECT_TRUE(blake3_path_supported(Blake3Path::Scalar));
  EXPECT_TRUE(blake3_path_supported(blake3_best_path()));
  // A hasher made without a path picks the best one. One asked for a path the processor lacks
  // reports Scalar instead of failing, so path() tells what really runs.
  EXPECT_EQ(Blake3().path(), blake3_best_path());
  for (Blake3Path p : kAllPaths)
    EXPECT_EQ(Blake3(p).path(), blake3_path_supported(p) ? p : Blake3Path::Scalar) << int(p);
}

// The published vectors' digests (input: bytes 0, 1, ..., 250 repeated), on every path.
TEST(Blake3, EveryPathGivesThePublishedDigests) {
  // These digests are written out here, so this test does not depend on b3sum being installed.
  const std::pair<size_t, const char*> vectors[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
      {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
      {127, "d81293fda863f008c09e92fc382a81f5a0b4a1251cba1634016a0f86a6bd640d"},
      {128, "f17e570564b26578c33bb7f44643f539624b05df1a76c81f30acd548c44b45ef"},
      {129, "683aaae9f3c5ba37eaaf072aed0f9e30bac0865137bae68b1fde4ca2aebdcb12"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
      {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
      {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
      {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
      {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
      {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
      {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (Blake3Path p : runnable_paths())
    for (auto& [n, want] : vectors) EXPECT_EQ(digest_on(p, pattern(n)), want) << "path " << int(p) << ", length " << n;
}

// Lengths around the whole subtrees the vector paths take in one go (up to 256 chunks), with the
// remainders that go to the spare lanes and to the last chunk.
TEST(Blake3, EveryPathMatchesB3sumOnRandomFiles) {
  TempDir dir;
  const size_t lengths[] = {2 * 1024 + 1,          9 * 1024 + 1,           256 * 1024,
                            256 * 1024 + 1,        257 * 1024 + 1,         (size_t(3) << 20) + 5 * 1024 + 333,
                            (size_t(1) << 20) - 1, 1000 * 1024 + 1023};
  // Each length gets its own seed, so no two files share a common prefix by construction.
  uint32_t seed = 1;
  for (size_t n : lengths) {
    std::string data = random_bytes(n, seed++);
    auto file = dir / ("r" + std::to_string(n));
    write(file, data);
    // b3sum runs once per length, and every path is held against that one answer.
    const std::string want = b3sum(file);
    for (Blake3Path p : runnable_paths()) EXPECT_EQ(digest_on(p, data), want) << "path " << int(p) << ", length " << n;
  }
}

// Updates that start and end inside chunks put the vector paths at unaligned chunk counts.
TEST(Blake3, EveryPathGivesTheSameDigestForOddUpdates) {
  TempDir dir;
  const std::string data = random_bytes((size_t(2) << 20) + 4321, 77);
  auto file = dir / "odd";
  write(file, data);
  const std::string want = b3sum(file);
  const std::vector<std::vector<size_t>> splits = {
      {1, 63, 1000, 1025, 4097, 65537, 300001}, {1024, 3 * 1024, 7 * 1024 + 1, 1 << 18}, {333333}, {5, 1 << 20}};
  for (Blake3Path p : runnable_paths())
    for (size_t s = 0; s < splits.size(); ++s) {
      Blake3 h(p);
      std::string_view rest(data);
      for (size_t i = 0; !rest.empty(); ++i) {
        // The sizes of a split are used in rotation until the input runs out. For {5, 1 << 20} and
        // 2101473 bytes the updates are 5, 1048576, 5, 1048576, 5 and finally 4306.
        size_t take = std::min(rest.size(), splits[s][i % splits[s].size()]);
        h.update(rest.substr(0, take));
        rest.remove_prefix(take);
      }
      EXPECT_EQ(hex(h.digest()), want) << "path " << int(p) << ", split " << s;
    }
}

TEST(RandomHex, LengthAlphabetAndVariety) {
  // The argument counts random bytes, and each gives two hex digits: 0 yields an empty string, 8
  // yields 16 characters and 300 yields 600.
  EXPECT_EQ(random_hex(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = random_hex(8).value();
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  // With 64 random bits per string, a repeat among 20 draws is so unlikely that it points to a
  // broken source.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(random_hex(300).value().size(), 600u);
}

TEST(Progress, ThrottleRule) {
  std::vector<std::pair<uint64_t, uint64_t>> got;
  std::mutex mu;
  lib::HeadlessApp app([&](std::string_view name, const json& p) {
    std::lock_guard l(mu);
    EXPECT_EQ(name, "track-progress");
    // The payload is compared as text, which also pins the key order, done before total.
    EXPECT_EQ(dump_json(p), "{\"done\":" + std::to_string(p["done"].get<uint64_t>()) +
                                ",\"total\":" + std::to_string(p["total"].get<uint64_t>()) + "}");
    got.emplace_back(p["done"].get<uint64_t>(), p["total"].get<uint64_t>());
  });
  struct Case {
    uint64_t total;
    std::vector<uint64_t> calls;
    std::vector<uint64_t> emitted;
  };
  // The cases show a step of a hundredth of the total, rounded down but at least 1: 10 for 1000, 2
  // for 250, 1 for 50. A zero count is dropped unless the total is zero too. A final count is
  // reported even when repeated, as in {5, 5}. After 500 the lower 40 is dropped, and so is 505,
  // which lies less than a step ahead.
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
    // The emitter remembers what it has reported, so each case needs a fresh one. The list is read
    // right after the calls without waiting, so events must arrive before each call returns.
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
        // The atomic increment hands each count from 1 to 5000 to exactly one thread, but threads
        // may reach the emitter in another order. The emitter itself has to drop the late, lower
        // counts.
        uint64_t d = ++counter;
        if (d > total) break;
        e(d, total);
      }
    });
  // Joining first means no callback can still be running, so the list is read below without the
  // lock.
  for (auto& t : threads) t.join();
  std::set<uint64_t> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "the page never sees the count go back";
  EXPECT_EQ(got.back(), total);
  EXPECT_TRUE(unique.count(total));
  // A step of 50 leaves room for 100 reports, plus one to spare. The lower bound shows that
  // something besides the final count was reported.
  EXPECT_LE(got.size(), 101u);
  EXPECT_GE(got.size(), 2u);
}

}  // namespace blake3_test
