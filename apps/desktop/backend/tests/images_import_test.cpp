#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "dataset_import/image_files.hpp"
#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "image_fixtures.hpp"
#include "images/catalog.hpp"
#include "images/delete.hpp"
#include "images/import.hpp"
#include "images/scratch.hpp"
#include "images/leftovers.hpp"
#include "images/listing.hpp"
#include "images/project_dir.hpp"
#include "images/thumbnail.hpp"
#include "protocol/tg.hpp"
#include "support/blake3.hpp"
#include "support/fs_util.hpp"

namespace images_import_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

namespace {

std::string jpeg_of(uint32_t w, uint32_t h, int seed) {
  auto px = quadrants(w, h, 3);
  for (size_t i = 0; i < px.size(); i += 97) px[i] = uint8_t(seed * 31 + i);  // distinct content per seed
  return jpeg_bytes(px, w, h);
}

struct Fixture {
  TempDir dir;
  std::shared_ptr<state::Project> project;
  Fixture() { project = images::create_project_dir(dir.path(), "proj", "detect").value(); }
  fs::path folder() const { return project->folder; }
  fs::path src(const std::string& rel, const std::string& bytes) {
    fs::path p = dir / "src" / rel;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }
  images::ImportOutcome add(const std::vector<fs::path>& files, bool copy, images::ImportProgress progress = {}) {
    auto r = images::add_image_files(*project, files, copy, std::nullopt, progress);
    if (!r) throw std::runtime_error(format_error(r.error()));
    return std::move(*r);
  }
  template <class T>
  T value(const std::string& sql) {
    auto l = project->lock();
    return l.db.query_value<T>(sql).value();
  }
  std::vector<std::string> column(const std::string& sql) {
    auto l = project->lock();
    auto st = l.db.prepare(sql).value();
    std::vector<std::string> out;
    while (st.step().value()) out.push_back(st.col<std::string>(0));
    return out;
  }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ImageFiles, ExtensionsAndCollection) {
  struct Case {
    std::string path;
    bool image;
  };
  std::vector<Case> cases = {{"a.jpg", true},   {"a.JPEG", true},  {"b.Png", true},  {"c.bmp", true},
                             {"d.webp", true},  {"e.TIF", true},   {"f.tiff", true}, {".jpg", false},
                             {"photo", false},  {"photo.", false}, {"x.gif", false}, {"dir.jpg/readme", false},
                             {"a.jpg.txt", false}, {"a.txt.jpg", true}, {"\xff.jpg", true}, {"a.j\xffg", false}};
  for (auto& c : cases) EXPECT_EQ(dataset_import::is_image_file(c.path), c.image) << c.path;

  TempDir d;
  auto root = d / "data";
  for (auto rel : {"b.jpg", "A.png", "sub/c.webp", "sub/deep/d.TIF", "sub/notes.txt", "z/e.bmp"}) {
    fs::create_directories((root / rel).parent_path());
    write_file(root / rel, "x");
  }
  fs::create_directory_symlink(root, root / "sub" / "loop");  // a link back up must not loop
  fs::create_directory_symlink(d / "elsewhere", root / "dangling");
  auto got = dataset_import::collect_image_files(
      {root, root / "b.jpg", root / "sub/notes.txt", d / "missing.jpg", root / "sub/./c.webp"});
  std::vector<fs::path> want = {root / "A.png", root / "b.jpg", root / "sub/c.webp", root / "sub/deep/d.TIF",
                                root / "z/e.bmp"};
  EXPECT_EQ(got, want);
}

// Only regular files are pictures: a FIFO would block the import until someone writes to it, and
// a link to a device would be read until memory runs out.
TEST(ImageFiles, SpecialFilesAreNeitherCollectedNorRead) {
  TempDir d;
  auto root = d / "data";
  fs::create_directories(root);
  write_file(root / "real.jpg", "x");
  ASSERT_EQ(::mkfifo((root / "fifo.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "zero.jpg");
  fs::create_symlink(root / "real.jpg", root / "link.jpg");
  EXPECT_EQ(dataset_import::collect_image_files({root}), (std::vector<fs::path>{root / "link.jpg", root / "real.jpg"}));
  EXPECT_TRUE(dataset_import::collect_image_files({root / "fifo.jpg", root / "zero.jpg"}).empty());

  for (auto special : {root / "fifo.jpg", root / "zero.jpg"}) {
    auto r = read_file(special);
    ASSERT_FALSE(r) << special;
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
  }
  EXPECT_EQ(read_file(root / "link.jpg").value(), "x");
  // Picked directly, past the collection, the file fails alone and the import ends.
  Fixture f;
  auto out = f.add({root / "fifo.jpg", f.src("ok.jpg", jpeg_of(8, 8, 1))}, false);
  EXPECT_EQ(out.result.added, 1u);
  ASSERT_EQ(out.result.failed.size(), 1u);
  EXPECT_EQ(out.result.failed[0].rfind((root / "fifo.jpg").string() + "：文件读写错误：", 0), 0u) << out.result.failed[0];
}

TEST(ImageImport, CountsDuplicatesFailuresAndProgress) {
  Fixture f;
  std::string a = jpeg_of(64, 48, 1);
  auto pa = f.src("a.jpg", a);
  auto pb = f.src("b.png", png_bytes({20, 10, PNG_COLOR_TYPE_RGB, 8, quadrants(20, 10, 3)}));
  auto pdup = f.src("sub/a-again.jpg", a);
  auto pbad = f.src("bad.jpg", a.substr(0, 30) + std::string(200, '\x11'));
  auto pmissing = f.dir / "src" / "gone.jpg";
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto out = f.add({pa, pb, pdup, pbad, pmissing}, true, [&](uint64_t d, uint64_t t) {
    std::lock_guard l(mu);
    calls.emplace_back(d, t);
  });
  EXPECT_EQ(out.result.added, 2u);
  EXPECT_EQ(out.result.duplicated, 1u);
  ASSERT_EQ(out.result.failed.size(), 2u);
  EXPECT_EQ(out.result.failed[0].rfind(pbad.string() + "：图片解码失败：", 0), 0u) << out.result.failed[0];
  EXPECT_EQ(out.result.failed[1].rfind(pmissing.string() + "：文件读写错误：", 0), 0u) << out.result.failed[1];
  EXPECT_EQ(images::import_result_json(out.result).dump().substr(0, 30), R"({"added":2,"duplicated":1,"fai)");
  // Progress: (0, n) first, then each of 1..n once.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], (std::pair<uint64_t, uint64_t>{0, 5}));
  std::set<uint64_t> done;
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, 5u);
    done.insert(calls[i].first);
  }
  EXPECT_EQ(done, (std::set<uint64_t>{1, 2, 3, 4, 5}));
  // The duplicate maps to the same row; failed files have no entry; one copy only.
  EXPECT_EQ(out.ids.at(pa), out.ids.at(pdup));
  EXPECT_EQ(out.ids.count(pbad), 0u);
  EXPECT_EQ(names_in(f.folder() / "images"), (std::vector<std::string>{"a.jpg", "b.png"}));
  EXPECT_EQ(f.column("SELECT path || ' ' || width || 'x' || height || ' ' || batch FROM images ORDER BY id"),
            (std::vector<std::string>{"images/a.jpg 64x48 1", "images/b.png 20x10 1"}));
  // Thumbnails are named by the first 16 bytes of the digest, and fit 256.
  auto hash = f.value<std::string>("SELECT hash FROM images WHERE path = 'images/a.jpg'");
  EXPECT_EQ(hash, content_hash(a));
  auto thumb = images::open_image(images::build_thumb_path(f.folder(), hash)).value();
  EXPECT_EQ(thumb.width, 256u);
  EXPECT_EQ(thumb.height, 192u);

  // Against the project: same content, no new row, no copy, the existing id.
  auto again = f.add({f.src("other/name.jpg", a)}, true);
  EXPECT_EQ(again.result.added, 0u);
  EXPECT_EQ(again.result.duplicated, 1u);
  EXPECT_EQ(again.ids.begin()->second, out.ids.at(pa));
  EXPECT_EQ(f.value<int64_t>("SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(names_in(f.folder() / "images").size(), 2u);
}

TEST(ImageImport, CopyNames) {
  TempDir d;
  for (auto n : {"Photo.jpg", "Photo_1.jpg", "clash.png"}) write_file(d / n, "x");
  fs::create_directory(d / "dir.jpg");
  struct Case {
    std::string given, chosen;
  };
  std::vector<Case> cases = {{"/x/Photo.JPG", "Photo_2.jpg"}, {"a.b.PNG", "a.b.png"}, {"noext", "noext.jpg"},
                             {".hidden", ".hidden.jpg"},      {"photo.", "photo."},   {"\xff\xfe.png", "image.png"},
                             {"dir.JPG", "dir_1.jpg"},        {"clash.PNG", "clash_1.png"}};
  for (auto& c : cases) EXPECT_EQ(images::choose_copy_name(d.path(), c.given), c.chosen) << c.given;
  // A name a row still holds is skipped even when its file is gone.
  EXPECT_EQ(images::choose_copy_name(d.path(), "new.jpg", [](const std::string& n) { return n == "new.jpg"; }),
            "new_1.jpg");

  Fixture f;
  write_file(f.folder() / "images/Photo.jpg", "x");
  write_file(f.folder() / "images/Photo_1.jpg", "x");
  auto out = f.add({f.src("Photo.JPG", jpeg_of(8, 8, 2)), f.src("a.b.PNG", png_bytes({2, 2, PNG_COLOR_TYPE_GRAY, 8, {1, 2, 3, 4}}))},
                   true);
  EXPECT_EQ(out.result.added, 2u);
  EXPECT_EQ(f.column("SELECT path FROM images ORDER BY path"),
            (std::vector<std::string>{"images/Photo_2.jpg", "images/a.b.png"}));
  // The row of a copy deleted by hand keeps its name taken.
  fs::remove(f.folder() / "images/Photo_2.jpg");
  auto next = f.add({f.src("again/Photo.jpg", jpeg_of(8, 8, 3))}, true);
  EXPECT_EQ(next.result.added, 1u) << (next.result.failed.empty() ? "" : next.result.failed[0]);
  EXPECT_EQ(f.value<std::string>("SELECT path FROM images ORDER BY id DESC LIMIT 1"), "images/Photo_3.jpg");
}

TEST(ImageImport, ReferencesBatchesOrientationAndChangedFiles) {
  Fixture f;
  fs::create_directories(f.folder() / "raw");
  auto inside = f.folder() / "raw" / "x.jpg";
  write_file(inside, jpeg_of(16, 16, 4));
  auto outside = f.src("far/y.jpg", with_exif(jpeg_of(64, 32, 5), 6));
  auto first = f.add({inside, outside}, false);
  EXPECT_EQ(first.result.added, 2u);
  EXPECT_EQ(f.column("SELECT path || ' ' || width || 'x' || height || ' ' || batch FROM images ORDER BY id"),
            (std::vector<std::string>{"raw/x.jpg 16x16 1", outside.string() + " 32x64 1"}));
  EXPECT_EQ(names_in(f.folder() / "images").size(), 0u) << "references copy nothing";

  // All duplicates: nothing added, and the batch number is not used up.
  auto dup = f.add({inside}, false);
  EXPECT_EQ(dup.result.duplicated, 1u);
  // The referenced file changed: that file fails, the other one is added in batch 2.
  write_file(inside, jpeg_of(16, 16, 6));
  auto changed = f.add({inside, f.src("z.jpg", jpeg_of(8, 8, 7))}, false);
  EXPECT_EQ(changed.result.added, 1u);
  ASSERT_EQ(changed.result.failed.size(), 1u);
  EXPECT_EQ(changed.result.failed[0].rfind(inside.string() + "：数据库错误：", 0), 0u) << changed.result.failed[0];
  EXPECT_EQ(f.value<int64_t>("SELECT MAX(batch) FROM images"), 2);
  // A given batch number is used as it is.
  auto given = images::add_image_files(*f.project, {f.src("g.jpg", jpeg_of(8, 8, 8))}, false, 40, {}).value();
  EXPECT_EQ(f.value<int64_t>("SELECT batch FROM images WHERE id = " + std::to_string(given.ids.begin()->second)), 40);
}

// The copy holds the bytes that were hashed and decoded, even when the original is replaced
// between reading it and the copy being made.
TEST(ImageImport, CopyIsTheFileAsItWasRead) {
  Fixture f;
  const std::string first = jpeg_of(32, 24, 1), second = jpeg_of(48, 40, 2);
  auto src = f.src("a.jpg", first);
  std::atomic<bool> replaced{false};
  auto out = f.add({src}, true, [&](uint64_t done, uint64_t total) {
    if (done == total && !replaced.exchange(true)) write_file(src, second);
  });
  ASSERT_TRUE(replaced);
  ASSERT_EQ(out.result.added, 1u);
  EXPECT_EQ(f.value<std::string>("SELECT hash || ' ' || width FROM images"), content_hash(first) + " 32");
  EXPECT_EQ(read_file(f.folder() / "images/a.jpg").value(), first);
  EXPECT_FALSE(fs::exists(f.folder() / images::kImportStagingDir) && !fs::is_empty(f.folder() / images::kImportStagingDir));
}

// References are stored so that they find the same file later: absolute outside the project
// (even when given relative), and only when the name can be stored as text at all.
TEST(ImageImport, ReferencesAreAbsoluteAndTextual) {
  Fixture f;
  auto rel_dir = f.dir / "src" / "rel";
  f.src("rel/r.jpg", jpeg_of(8, 8, 11));
  auto bad_name = f.src(std::string("rel/\xff\xfe.jpg"), jpeg_of(8, 8, 12));
  auto cwd = fs::current_path();
  fs::current_path(rel_dir);
  auto out = images::add_image_files(*f.project, {"r.jpg", "./../rel/r.jpg", bad_name}, false, std::nullopt, {});
  fs::current_path(cwd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->result.added, 1u);
  EXPECT_EQ(out->result.duplicated, 1u);
  EXPECT_EQ(f.column("SELECT path FROM images"), (std::vector<std::string>{(fs::canonical(rel_dir) / "r.jpg").string()}));
  ASSERT_EQ(out->result.failed.size(), 1u);
  EXPECT_NE(out->result.failed[0].find("文件读写错误：the file name is not valid UTF-8"), std::string::npos)
      << out->result.failed[0];
  // Copied, the same file takes a name that is text.
  auto copied = f.add({bad_name}, true);
  EXPECT_EQ(copied.result.added, 1u);
  EXPECT_EQ(f.value<std::string>("SELECT path FROM images ORDER BY id DESC LIMIT 1"), "images/image.jpg");
}

// Opening a project finishes what an import that died left in its staging folder: copies of a
// committed import move into images/, everything else goes. Whose folder it was is told by its
// lock alone: after a restart the same process id may be running again.
TEST(ImageImport, OpeningTidiesAnImportThatDied) {
  Fixture f;
  const std::string kept = jpeg_of(8, 8, 21);
  {
    auto l = f.project->lock();
    ASSERT_TRUE(l.db.execute("INSERT INTO images (path, width, height, hash, created_at) VALUES ('images/kept.jpg', 8, 8, 'h', 0)"));
    ASSERT_TRUE(l.db.execute(
        "INSERT INTO images (path, width, height, hash, created_at) VALUES ('images/pull_1/kept.jpg', 8, 8, 'h2', 0)"));
  }
  const auto root = f.folder() / images::kImportStagingDir;
  auto dead = root / (std::to_string(::getpid()) + "-dead");  // as named by an earlier build
  auto half_made = root / "0123456789abcdef";
  auto live = root / "fedcba9876543210";
  for (auto& d : {dead, half_made, live}) fs::create_directories(d / "parts");
  write_file(dead / ".lock", "");
  write_file(dead / "kept.jpg", kept);      // committed, not yet moved
  write_file(dead / "orphan.jpg", "x");     // named, never committed
  write_file(dead / "parts/7", "x");        // still being read
  fs::create_directories(dead / "pull_1");
  write_file(dead / "pull_1/kept.jpg", kept);   // committed into a folder of images/
  write_file(dead / "pull_1/orphan.jpg", "x");  // not committed
  // Downloads of a killed alarm pull, and of one still running.
  const auto downloads = f.folder() / images::kDownloadScratchDir;
  for (auto* d : {"vistary_1", "vistary_2"}) {
    fs::create_directories(downloads / d);
    write_file(downloads / d / ".lock", "");
    write_file(downloads / d / "1_a.jpg", "x");
  }
  int pulling = ::open((downloads / "vistary_2/.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(pulling, 0);
  ASSERT_EQ(::flock(pulling, LOCK_EX | LOCK_NB), 0);
  write_file(half_made / "parts/1", "x");   // no lock file yet
  write_file(live / ".lock", "");
  write_file(live / "parts/3", "x");        // an import still running
  int held = ::open((live / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  auto again = images::load_project(f.folder()).value();
  EXPECT_EQ(read_file(f.folder() / "images/kept.jpg").value(), kept);
  EXPECT_EQ(names_in(f.folder() / "images"), (std::vector<std::string>{"kept.jpg", "pull_1"}));
  EXPECT_EQ(names_in(f.folder() / "images/pull_1"), (std::vector<std::string>{"kept.jpg"}));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(half_made));
  EXPECT_TRUE(fs::exists(live / "parts/3"));
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"vistary_2"}));
  ::close(pulling);

  // Once the import has ended, its folder is finished too.
  ::close(held);
  auto later = images::load_project(f.folder()).value();
  EXPECT_FALSE(fs::exists(live));
}

// kill -9 while an import copies: after reopening, images/ holds exactly the copies whose rows
// were committed, whether the process died while files were read or while copies were placed.
TEST(ImageImport, KillDuringACopyImportLeavesNoOrphans) {
  TempDir home;
  auto pics = home / "pics";
  json paths = json::array();
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    auto p = pics / ("p" + std::to_string(i) + ".jpg");
    fs::create_directories(p.parent_path());
    write_file(p, jpeg_of(40, 30, i));
    paths.push_back(p.string());
  }
  fs::path folder;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      Harness h(home.path());
      if (round == 0)
        folder = h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}})["path"]
                     .get<std::string>();
      else
        h.ok("open_project", {{"path", folder.string()}});
      h.send("import_images", {{"paths", paths}, {"copy", true}});
      // Round 0 dies halfway through reading; round 1 at the first copy seen in images/.
      bool replied = false;
      for (;;) {
        if (round == 1 && !fs::is_empty(folder / "images")) break;
        auto line = h.next_line(round == 1 ? 1 : 50);
        if (!line) continue;
        if (!line->contains("event")) {
          replied = true;
          break;
        }
        if (round == 0 && (*line)["event"] == "import-progress" && (*line)["payload"]["done"] >= kFiles / 2) break;
      }
      if (replied) GTEST_LOG_(INFO) << "the import finished before it could be stopped";
      h.kill_now();
    }
    Harness h(home.path());
    h.ok("open_project", {{"path", folder.string()}});
    std::vector<std::string> rows;
    auto listed = h.ok("list_images", {{"offset", 0}, {"limit", 1000}});
    for (auto& it : listed["items"]) rows.push_back(it["name"]);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(names_in(folder / "images"), rows);
    EXPECT_TRUE(!fs::exists(folder / images::kImportStagingDir) || fs::is_empty(folder / images::kImportStagingDir));
    EXPECT_EQ(h.close(), 0);
  }
}

TEST(ImageImport, NoImagesAmongThePaths) {
  Fixture f;
  lib::HeadlessApp app;
  i18n::set_language("zh");
  auto r = images::import_images_task(app, *f.project, {f.dir / "nothing", f.src("a.txt", "x")}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(localize_error(r.error()), "没有找到图片（支持 jpg、png、bmp、webp、tif）");
}

TEST(ImageList, PagingAndFilters) {
  Fixture f;
  {
    auto l = f.project->lock();
    auto tx = support::Transaction::begin(l.db).value();
    auto st = l.db.prepare("INSERT INTO images (path, width, height, hash, created_at, status) VALUES (?1, 4, 3, ?2, 0, ?3)")
                  .value();
    for (int i = 0; i < 1205; ++i) {
      st.reset();
      std::string path = i == 0 ? "/abs/elsewhere/far.jpg" : i == 1 ? "C:\\pics\\win.jpg" : "images/" + std::to_string(i) + ".jpg";
      ASSERT_TRUE(st.bind_all(path, "h" + std::to_string(i), i % 3 == 0 ? "labeled" : "todo"));
      ASSERT_TRUE(st.run());
    }
    ASSERT_TRUE(tx.commit());
  }
  struct Case {
    std::optional<std::string> status;
    uint32_t offset, limit;
    int64_t total;
    size_t items;
  };
  std::vector<Case> cases = {
      {std::nullopt, 0, 10, 1205, 10}, {"all", 0, 0, 1205, 0},     {"", 1200, 10, 1205, 5},
      {"labeled", 0, 5000, 402, 402},  {std::nullopt, 0, 5000, 1205, 1000}, {"Labeled", 0, 10, 0, 0},
      {"todo", 803, 10, 803, 0},       {"skipped", 0, 10, 0, 0},
  };
  for (auto& c : cases) {
    auto page = images::list_images(*f.project, c.status, c.offset, c.limit).value();
    EXPECT_EQ(page["total"].get<int64_t>(), c.total) << c.status.value_or("null");
    EXPECT_EQ(page["items"].size(), c.items) << c.status.value_or("null");
  }
  auto page = images::list_images(*f.project, std::nullopt, 0, 3).value();
  EXPECT_EQ(dump_json(page["items"][0]),
            R"({"id":1,"name":"far.jpg","width":4,"height":3,"status":"labeled","split":"unset"})");
  EXPECT_EQ(page["items"][1]["name"], "win.jpg");
  EXPECT_EQ(page["items"][2]["name"], "2.jpg");
  auto labeled = images::list_images(*f.project, "labeled", 1, 2).value();
  EXPECT_EQ(labeled["items"][0]["id"], 4);
  EXPECT_EQ(labeled["items"][1]["id"], 7);

  Fixture empty;
  EXPECT_EQ(dump_json(images::list_images(*empty.project, std::nullopt, 0, 10).value()), R"({"total":0,"items":[]})");
}

TEST(ImageDelete, ScopesAndTidying) {
  Fixture f;
  auto a = f.src("a.jpg", jpeg_of(8, 8, 10)), b = f.src("b.jpg", jpeg_of(8, 8, 11));
  auto ref = f.src("ref.jpg", jpeg_of(8, 8, 12));
  fs::create_directories(f.folder() / "raw");
  auto raw = f.folder() / "raw/r.jpg";
  write_file(raw, jpeg_of(8, 8, 13));
  auto first = f.add({a, b}, true);
  auto second = f.add({ref, raw}, false);
  auto id_a = first.ids.at(a), id_b = first.ids.at(b);
  auto hash_a = content_hash(jpeg_of(8, 8, 10));
  {
    auto l = f.project->lock();
    ASSERT_TRUE(l.db.execute("INSERT INTO annotations (image_id, type, data_json, created_at, updated_at) "
                             "VALUES (?1, 'box', '{}', 0, 0)",
                             id_a));
  }
  write_file(f.folder() / "images/unrelated.jpg", "keep");
  auto del = [&](images::DeleteScope s) { return images::delete_images_task(*f.project, s).value(); };

  // Ids: the missing one is skipped; the image, its annotation, its copy and its thumbnail go.
  EXPECT_EQ(del(images::DeleteIds{{id_a, 9999}}), 1);
  EXPECT_EQ(f.value<int64_t>("SELECT COUNT(*) FROM annotations"), 0);
  EXPECT_FALSE(fs::exists(f.folder() / "images/a.jpg"));
  EXPECT_FALSE(fs::exists(images::build_thumb_path(f.folder(), hash_a)));
  EXPECT_EQ(del(images::DeleteIds{}), 0);

  // Last: only the second batch; references stay on disk; the number is given out again.
  EXPECT_EQ(del(images::DeleteLast{}), 2);
  EXPECT_TRUE(fs::exists(ref));
  EXPECT_TRUE(fs::exists(raw));
  auto third = f.add({f.src("c.jpg", jpeg_of(8, 8, 14))}, true);
  EXPECT_EQ(f.value<int64_t>("SELECT MAX(batch) FROM images"), 2);
  // Ids of deleted rows are not given out again.
  EXPECT_GT(third.ids.begin()->second, second.ids.at(raw));

  // A copy already gone by hand is no failure; the thumbnail of a hash another row shares stays.
  fs::remove(f.folder() / "images/b.jpg");
  auto hash_b = f.value<std::string>("SELECT hash FROM images WHERE id = " + std::to_string(id_b));
  {
    auto l = f.project->lock();
    ASSERT_TRUE(l.db.execute("INSERT INTO images (path, width, height, hash, created_at) VALUES ('raw/twin.jpg', 1, 1, ?1, 0)",
                             hash_b));
  }
  EXPECT_EQ(del(images::DeleteIds{{id_b}}), 1);
  EXPECT_TRUE(fs::exists(images::build_thumb_path(f.folder(), hash_b)));

  // Stored paths and hashes that point outside images/ and the cache touch nothing there.
  write_file(f.folder() / "keep.jpg", "keep");
  {
    auto l = f.project->lock();
    ASSERT_TRUE(l.db.execute("INSERT INTO images (path, width, height, hash, created_at, batch) VALUES "
                             "('images/../project.json', 1, 1, '../../keep', 0, 0)"));
  }
  // All: every row goes; only files no row named stay in images/.
  EXPECT_EQ(del(images::DeleteAll{}), 3);
  EXPECT_EQ(f.value<int64_t>("SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(names_in(f.folder() / "images"), std::vector<std::string>{"unrelated.jpg"});
  EXPECT_TRUE(fs::exists(f.folder() / "project.json"));
  EXPECT_TRUE(fs::exists(f.folder() / "keep.jpg"));
  EXPECT_EQ(names_in(f.folder() / ".cache/thumbs").size(), 0u);
  // Last with only batch-0 rows concerns nothing.
  {
    auto l = f.project->lock();
    ASSERT_TRUE(l.db.execute("INSERT INTO images (path, width, height, hash, created_at, batch) VALUES ('old.jpg', 1, 1, 'h', 0, 0)"));
  }
  EXPECT_EQ(del(images::DeleteLast{}), 0);
}

// A deletion killed after its commit leaves its journal; the next opening removes those files,
// but never one whose name or content a row uses again by then.
TEST(ImageDelete, OpeningFinishesTheFilesOfAKilledDeletion) {
  Fixture f;
  auto a = f.src("a.jpg", jpeg_of(8, 8, 1)), b = f.src("b.jpg", jpeg_of(8, 8, 2)), c = f.src("c.jpg", jpeg_of(8, 8, 3));
  auto added = f.add({a, b, c}, true);
  auto hash = [&](const fs::path& p) {
    return f.value<std::string>("SELECT hash FROM images WHERE id = " + std::to_string(added.ids.at(p)));
  };
  const std::string ha = hash(a), hb = hash(b), hc = hash(c);
  // A finished deletion leaves no journal behind.
  ASSERT_TRUE(images::delete_images_task(*f.project, images::DeleteIds{{added.ids.at(c)}}));
  EXPECT_EQ(f.value<int64_t>("SELECT COUNT(*) FROM file_removals"), 0);
  auto again = f.add({c}, true);  // the same name and content come back
  ASSERT_EQ(f.value<std::string>("SELECT path FROM images WHERE id = " + std::to_string(again.ids.at(c))), "images/c.jpg");
  {
    // What the deletion of a and b (and an earlier c) committed before the kill.
    auto l = f.project->lock();
    ASSERT_TRUE(l.db.execute("DELETE FROM images WHERE path IN ('images/a.jpg', 'images/b.jpg')"));
    for (auto& [path, h] : std::vector<std::pair<std::string, std::string>>{
             {"images/a.jpg", ha}, {"images/b.jpg", hb}, {"images/c.jpg", hc}, {"images/../project.json", "x"}})
      ASSERT_TRUE(l.db.execute("INSERT INTO file_removals (path, hash) VALUES (?1, ?2)", path, h));
  }
  const fs::path folder = f.folder();
  f.project.reset();
  auto reopened = images::load_project(folder).value();
  EXPECT_EQ(names_in(folder / "images"), std::vector<std::string>{"c.jpg"});
  EXPECT_FALSE(fs::exists(images::build_thumb_path(folder, ha)));
  EXPECT_FALSE(fs::exists(images::build_thumb_path(folder, hb)));
  EXPECT_TRUE(fs::exists(images::build_thumb_path(folder, hc)));
  EXPECT_TRUE(fs::exists(folder / "project.json"));
  EXPECT_EQ(reopened->db.query_value<int64_t>("SELECT COUNT(*) FROM file_removals").value(), 0);
}

// Temporaries of thumbnail, rendition and atomic writes that a kill left are removed on opening:
// all of them when no other process has the project open, else only those too old to be written still.
TEST(ProjectOpen, RemovesTheTemporariesOfKilledWrites) {
  Fixture f;
  const fs::path folder = f.folder();
  f.project.reset();
  const std::string hash(64, 'a');
  const std::vector<fs::path> temporaries = {
      folder / ".cache/thumbs" / (hash + ".7.tmp"),  // empty, as a kill before the first write leaves it
      folder / ".cache/screen" / (hash + ".12.tmp"), folder / ".project.json.tmp3141592",
      folder / ".cache/.health.json.tmp27", folder / "runs/0101_1200/.config.json.tmp5"};
  const std::vector<fs::path> others = {
      folder / "images/photo.tmp", folder / "notes.tmp", folder / ".hidden.tmpx", folder / ".cache/thumbs" / (hash + ".jpg"),
      folder / "elsewhere.txt"};
  auto make_all = [&] {
    for (auto& p : temporaries) {
      fs::create_directories(p.parent_path());
      write_file(p, p.filename() == hash + ".7.tmp" ? "" : "part");
    }
    for (auto& p : others)
      if (!fs::exists(p)) write_file(p, "keep");
    fs::remove(folder / ".link.tmp1");
    fs::create_symlink(folder / "elsewhere.txt", folder / ".link.tmp1");
  };
  make_all();
  images::load_project(folder).value();
  for (auto& p : temporaries) EXPECT_FALSE(fs::exists(p)) << p;
  for (auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(folder / ".link.tmp1"));

  // Another process has it open: its own writes may be under way, so only stale ones go.
  make_all();
  int other = ::open((folder / images::kOpenMarkFile).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  auto old = fs::file_time_type::clock::now() - images::kStaleTemporaryAge - std::chrono::minutes(1);
  fs::last_write_time(temporaries[0], old);
  fs::last_write_time(temporaries[2], old);
  auto meanwhile = images::load_project(folder).value();
  EXPECT_FALSE(fs::exists(temporaries[0]));
  EXPECT_FALSE(fs::exists(temporaries[2]));
  EXPECT_TRUE(fs::exists(temporaries[1]));
  EXPECT_TRUE(fs::exists(temporaries[3]));
  ::close(other);
  // A second handle of this process counts as another opening too; once both are gone, all go.
  images::load_project(folder).value();
  EXPECT_TRUE(fs::exists(temporaries[1]));
  meanwhile.reset();
  images::load_project(folder).value();
  for (auto& p : temporaries) EXPECT_FALSE(fs::exists(p)) << p;
}

// A killed live validation or false-positive test leaves its job file, which may hold a camera's
// password: the next opening removes it (with another opening under way, only a stale one); the
// test's saved frames stay.
TEST(ProjectOpen, RemovesTheJobFilesOfKilledSessions) {
  Fixture f;
  const fs::path folder = f.folder();
  f.project.reset();
  const std::vector<fs::path> jobs = {folder / ".cache/live.json", folder / ".cache/fptest/20260101_120000/config.json",
                                      folder / ".cache/fptest/20260102_080000/config.json"};
  const fs::path frame = folder / ".cache/fptest/20260101_120000/alarm_1.jpg";
  auto make_all = [&] {
    for (auto& p : jobs) {
      fs::create_directories(p.parent_path());
      write_file(p, R"({"source":"rtsp://admin:secret@10.0.0.5/stream"})");
    }
    write_file(frame, "jpeg");
  };
  make_all();
  images::load_project(folder).value();
  for (auto& p : jobs) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(frame));

  make_all();
  int other = ::open((folder / images::kOpenMarkFile).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  auto old = fs::file_time_type::clock::now() - images::kStaleTemporaryAge - std::chrono::minutes(1);
  fs::last_write_time(jobs[0], old);
  fs::last_write_time(jobs[1], old);
  images::load_project(folder).value();
  EXPECT_FALSE(fs::exists(jobs[0]));
  EXPECT_FALSE(fs::exists(jobs[1]));
  EXPECT_TRUE(fs::exists(jobs[2])) << "another process may be starting that test";
  ::close(other);
}

TEST(TgScheme, PathsKindsAndMimeTypes) {
  i18n::set_language("zh");
  Fixture f;
  state::AppState app;
  auto none = protocol::serve_image(app, "/image/1");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "还没有打开项目");
  app.project = f.project;

  std::string png = png_bytes({8, 4, PNG_COLOR_TYPE_RGB, 8, quadrants(8, 4, 3)});
  fs::path tiff_src = f.dir / "src" / "T.TIF";
  fs::create_directories(tiff_src.parent_path());
  write_file(tiff_src, tiff_bytes({8, 4, 3, 8, PHOTOMETRIC_RGB, quadrants(8, 4, 3)}, f.dir / "scratch.tif"));
  auto out = f.add({f.src("P.PNG", png), tiff_src, f.src("plain.jpeg", jpeg_of(8, 8, 20)),
                    f.src("noext", jpeg_of(8, 8, 21))},
                   false);
  ASSERT_EQ(out.result.added, 4u) << (out.result.failed.empty() ? "" : out.result.failed[0]);
  auto id = [&](const std::string& rel) { return std::to_string(out.ids.at(f.dir / "src" / rel)); };
  std::string p = id("P.PNG");

  struct Case {
    std::string path;
    int status;
    std::string mime_or_body;
  };
  std::vector<Case> cases = {
      {"/image/" + p, 200, "image/png"},
      {"image/" + p, 200, "image/png"},
      {"///image/" + p + "///", 200, "image/png"},
      {"/image/+" + p, 200, "image/png"},
      {"/image/" + id("T.TIF"), 200, "image/jpeg"},
      {"/image/" + id("plain.jpeg"), 200, "image/jpeg"},
      {"/image/" + id("noext"), 200, "image/jpeg"},
      {"/thumb/" + p, 200, "image/jpeg"},
      {"/image/-" + p, 404, "图片不存在：-" + p},
      {"/image/99", 404, "图片不存在：99"},
      {"/image/" + p + "/x", 404, "地址格式不对"},
      {"/image/1a", 404, "地址格式不对"},
      {"/image/+", 404, "地址格式不对"},
      {"/image/99999999999999999999", 404, "地址格式不对"},
      {"/image", 404, "地址格式不对"},
      {"/Image/" + p, 404, "地址格式不对"},
      {"/im%61ge/" + p, 404, "地址格式不对"},
      {"/other/99", 404, "图片不存在：99"},
      {"/image/%31", 404, "地址格式不对"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = protocol::serve_image(app, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      ASSERT_EQ(r.headers.size(), 3u);
      EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.mime_or_body}));
      EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "max-age=86400"}));
      EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
      EXPECT_TRUE(images::decode_image(r.body, "x"));
    } else {
      EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain; charset=utf-8"}}));
      EXPECT_EQ(r.body, c.mime_or_body);
    }
  }
  EXPECT_EQ(protocol::serve_image(app, "/image/" + p).body, png);
  EXPECT_EQ(protocol::tg_request_path("tg://localhost/image/3?v=2"), "/image/3");
  EXPECT_EQ(protocol::tg_request_path("tg://localhost"), "/");

  // A thumbnail once made is served even when its image file is gone; a missing file is an Io text.
  auto thumb = protocol::serve_image(app, "/thumb/" + id("noext"));
  ASSERT_EQ(thumb.status, 200);
  fs::remove(f.dir / "src" / "noext");
  EXPECT_EQ(protocol::serve_image(app, "/thumb/" + id("noext")).status, 200);
  auto gone = protocol::serve_image(app, "/image/" + id("noext"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body.rfind("文件读写错误：", 0), 0u) << gone.body;

  // Many requests at once through the pool: every one is answered.
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0, ok = 0;
  for (int i = 0; i < 64; ++i)
    protocol::dispatch_tg_request(app, i % 2 ? "/thumb/" + p : "/image/x", [&](protocol::TgResponse r) {
      std::lock_guard l(mu);
      ++answered;
      ok += r.status == 200;
      cv.notify_all();
    });
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return answered == 64; }));
  EXPECT_EQ(ok, 32);

  for (auto [path, mime] : std::vector<std::pair<std::string, std::string>>{
           {"a.webp", "image/webp"}, {"a.TIFF", "image/tiff"}, {"a.Png", "image/png"}, {"a.BMP", "image/bmp"},
           {"a.jpg", "image/jpeg"}, {"a.gif", "image/jpeg"}, {".png", "image/jpeg"}, {"a.", "image/jpeg"},
           {"dir.png/a", "image/jpeg"}})
    EXPECT_EQ(protocol::guess_mime(path), mime) << path;
}

}  // namespace images_import_test
