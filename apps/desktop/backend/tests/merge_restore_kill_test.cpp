// A merge and a restore killed while they write: after the next opening the project is whole,
// shows all of the operation or none of it, keeps every save acknowledged before, and holds no
// leftover of the killed run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "support/fs_util.hpp"

namespace merge_restore_kill_test {

using namespace tagloom;
using tagloom::testkit::Harness;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int kImages = 120;

void picture(const fs::path& p, int seed) {
  std::vector<uint8_t> px(size_t(32) * 24 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7 + size_t(seed) * 53) % 251);
  fs::create_directories(p.parent_path());
  testkit::write_file(p, testkit::jpeg_bytes(px, 32, 24, 3));
}

json pictures(const fs::path& dir, int from, int n) {
  json paths = json::array();
  for (int i = from; i < from + n; ++i) {
    paths.push_back((dir / (std::to_string(i) + ".jpg")).string());
    picture(paths.back().get<std::string>(), i);
  }
  return paths;
}

json box(double x) { return json::array({json{{"type", "bbox"}, {"labelId", nullptr}, {"data", {x, 1, 4, 4}}}}); }

// Starts `cmd` and kills the harness once another process holds the database's write lock for the
// `nth` time (its slot in the WAL index), or lets it finish when it is faster than the look.
// No SQLite connection of this process may be open meanwhile: closing the descriptor would drop its locks.
bool kill_while_writing(Harness& h, const fs::path& db, const std::string& cmd, const json& args, int nth) {
  int fd = ::open((db.string() + "-shm").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no WAL index");
  h.start("run", cmd, args);
  bool was = false, killed = false;
  int seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << cmd << " neither replied nor took the write lock a " << nth << ". time within 120 s";
      break;
    }
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 120;
    l.l_len = 1;
    const bool held = ::fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    if (held && !was && ++seen == nth) {
      h.kill_now();
      killed = true;
      break;
    }
    was = held;
    // The reply is looked for while the lock is held too: a lock that stays taken must not hide it.
    if (h.reply("run", held ? 0 : 1)) break;
  }
  ::close(fd);
  return killed;
}

struct Checked {
  std::string integrity;
  int64_t images = 0, marked = 0, merged = 0, backups = 0;
};

Checked check(const fs::path& folder, double mark) {
  auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadOnly).value();
  Checked c;
  c.integrity = db.query_value<std::string>("PRAGMA integrity_check").value();
  c.images = db.query_value<int64_t>("SELECT COUNT(*) FROM images").value();
  c.marked = db.query_value<int64_t>("SELECT COUNT(*) FROM annotations WHERE json_extract(data_json, '$[0]') = ?1",
                                     mark)
                 .value();
  c.merged = db.query_value<int64_t>("SELECT COUNT(*) FROM packages WHERE merged_at IS NOT NULL").value();
  c.backups = db.query_value<int64_t>("SELECT COUNT(*) FROM dataset_versions").value();
  return c;
}

// Files in images/ without a row, and what a killed merge or import leaves in .cache.
std::vector<std::string> orphans(const fs::path& folder) {
  std::vector<std::string> out;
  auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadOnly).value();
  for (auto& e : fs::directory_iterator(folder / "images"))
    if (!db.query_optional<int64_t>("SELECT 1 FROM images WHERE path = ?1", "images/" + e.path().filename().string())
             .value())
      out.push_back(e.path().string());
  for (auto sub : {".cache/merge", ".cache/import"}) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder / sub, ec)) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace

TEST(KillDuringWrite, MergeShowsAllOrNothing) {
  TempDir home;
  const fs::path folder = home / "p";
  std::string dir;
  {
    Harness h(home.path());
    h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}});
    h.ok("import_images", {{"paths", pictures(home / "in", 0, kImages)}, {"copy", true}});
    auto made = h.ok("split_packages",
                     {{"options", {{"outDir", (home / "out").string()}, {"assignees", {"a"}}, {"scope", "all"}}}});
    dir = made[0]["dir"].get<std::string>();
    // acknowledged after the split, so the package made earlier must not replace it
    h.ok("save_annotations", {{"imageId", 2}, {"annotations", box(7)}});
    h.ok("open_project", {{"path", dir}});
    h.ok("import_images", {{"paths", pictures(home / "new", 1000, 2)}, {"copy", true}});
    for (int id = 1; id <= kImages + 2; ++id) h.ok("save_annotations", {{"imageId", id}, {"annotations", box(9)}});
    h.ok("close_project");
    auto meta = parse_json_strict(read_file(fs::path(dir) / "package.json").value()).value();
    meta["createdAt"] = meta["createdAt"].get<int64_t>() - 100;
    ASSERT_TRUE(write_file_atomic(fs::path(dir) / "package.json", dump_json(meta, 2)));
    h.ok("open_project", {{"path", folder.string()}});
    const bool killed =
        kill_while_writing(h, folder / "annotations.db", "merge_package", {{"options", {{"dir", dir}}}}, 1);
    if (!killed) GTEST_LOG_(INFO) << "the merge finished before the kill";
  }
  Harness again(home.path());
  again.ok("open_project", {{"path", folder.string()}});
  auto c = check(folder, 9);
  EXPECT_EQ(c.integrity, "ok");
  if (c.merged == 0) {
    EXPECT_EQ(c.images, kImages);
    EXPECT_EQ(c.marked, 0);
  } else {
    EXPECT_EQ(c.images, kImages + 2);
    EXPECT_EQ(c.marked, kImages + 1);  // all but the conflict
  }
  EXPECT_EQ(again.ok("load_annotations", {{"imageId", 2}})["annotations"][0]["data"][0], 7);
  EXPECT_EQ(orphans(folder), std::vector<std::string>{});
  EXPECT_EQ(again.close(), 0);
}

TEST(KillDuringWrite, RestoreShowsAllOrNothing) {
  TempDir home;
  const fs::path folder = home / "p";
  {
    Harness h(home.path());
    h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}});
    h.ok("import_images", {{"paths", pictures(home / "in", 0, kImages)}, {"copy", true}});
    for (int id = 1; id <= kImages; ++id) h.ok("save_annotations", {{"imageId", id}, {"annotations", box(5)}});
    int64_t v = h.ok("create_version", {{"name", "v"}, {"note", ""}, {"ratios", {0.8, 0.2, 0.0}}})["id"];
    for (int id = 1; id <= kImages; ++id) h.ok("save_annotations", {{"imageId", id}, {"annotations", box(6)}});
    // the second write transaction of the restore: the backup's, or the restore's own
    kill_while_writing(h, folder / "annotations.db", "restore_version", {{"id", v}}, 2);
  }
  Harness again(home.path());
  again.ok("open_project", {{"path", folder.string()}});
  auto c = check(folder, 5);
  EXPECT_EQ(c.integrity, "ok");
  EXPECT_TRUE(c.marked == 0 || c.marked == kImages) << c.marked;
  EXPECT_EQ(check(folder, 6).marked, kImages - c.marked);
  if (c.marked == kImages) {
    EXPECT_EQ(c.backups, 2);  // the backup committed before
  }
  EXPECT_EQ(orphans(folder), std::vector<std::string>{});
  EXPECT_EQ(again.close(), 0);
}

}  // namespace merge_restore_kill_test
