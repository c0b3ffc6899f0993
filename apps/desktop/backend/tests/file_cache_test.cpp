// Small files served from memory only while the file on disk is the one that was read.
#include "support/file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness_client.hpp"

namespace file_cache_test {

using namespace tagloom;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

// Dates the file back an hour, as a thumbnail made in an earlier session is (its change time
// still moves to now).
void age(const fs::path& p) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(FileCache, ServesTheFileAsItIsNow) {
  TempDir dir;
  fs::path f = dir / "a.jpg";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> want;
  };
  support::FileCache cache;
  put(f, "first");
  age(f);
  std::vector<Step> steps = {
      {"read", [] {}, "first"},
      {"read again", [] {}, "first"},
      {"rewritten in place, same size, at once", [&] { put(f, "other"); }, "other"},
      {"rewritten in place, same size, dated back", [&] { put(f, "third"); age(f); }, "third"},
      {"grown", [&] { put(f, "a longer text"); }, "a longer text"},
      {"replaced by a rename", [&] {
         put(dir / "b.tmp", "renamed");
         fs::rename(dir / "b.tmp", f);
       }, "renamed"},
      {"removed", [&] { fs::remove(f); }, std::nullopt},
      {"made again", [&] { put(f, "again"); }, "again"},
      {"a folder in its place", [&] {
         fs::remove(f);
         fs::create_directory(f);
       }, std::nullopt},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_EQ(cache.read(f), s.want);
    EXPECT_EQ(cache.read(f), s.want);
  }
}

TEST(FileCache, ManyFilesOverItsBoundsStayRight) {
  TempDir dir;
  // Room for two files of 100 bytes; larger ones are not kept at all.
  support::FileCache cache(250, 150);
  std::vector<fs::path> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(dir / ("f" + std::to_string(i)));
    put(files.back(), std::string(i == 4 ? 200 : 100, static_cast<char>('a' + i)));
    age(files.back());
  }
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 5; ++i) {
      if (i == 4) {
        EXPECT_EQ(cache.read(files[i]), std::nullopt) << "over the per-file bound";
        continue;
      }
      EXPECT_EQ(cache.read(files[i]), std::string(100, static_cast<char>('a' + i))) << i;
    }
}

}  // namespace

}  // namespace file_cache_test
