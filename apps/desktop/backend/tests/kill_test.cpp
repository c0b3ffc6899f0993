#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <algorithm>
#include <set>

#include "dataset_export/writer.hpp"
#include "image_fixtures.hpp"
#include "images/delete.hpp"
#include "images/import.hpp"
#include "kill_support.hpp"
#include "support/blake3.hpp"

namespace kill_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

namespace {

size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A detection project with one class; pictures go in straight through the database (with their
// copies and thumbnails), which is far quicker than importing them.
struct Seeded {
  TempDir home;
  fs::path folder;
  int64_t label = 0;
  std::vector<int64_t> ids;
  std::set<std::string> acknowledged;  // tags of the requests answered with ok before the kill

  Seeded() {
    Harness h(home.path());
    folder = h.ok("create_project", {{"parent", (home / "work").string()}, {"name", "p"}, {"task", "detect"}})["path"]
                 .get<std::string>();
    label = h.ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
    EXPECT_EQ(h.close(), 0);
  }
  // `n` pictures of distinct content; with `boxes`, one box each and "labeled".
  void add_pictures(int n, bool boxes) {
    auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value();
    auto tx = support::Transaction::begin(db).value();
    auto row = db.prepare("INSERT INTO images (path, width, height, hash, created_at, status, batch) "
                          "VALUES (?1, 40, 30, ?2, 0, ?3, 1)")
                   .value();
    auto box = db.prepare("INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) "
                          "VALUES (?1, ?2, 'bbox', '[1,2,10,10]', 0, 0)")
                   .value();
    for (int i = 0; i < n; ++i) {
      std::string bytes = "picture " + std::to_string(i) + std::string(200, char('a' + i % 26));
      std::string name = "p" + std::to_string(i) + ".jpg";
      std::string hash = content_hash(bytes);
      write_file(folder / "images" / name, bytes);
      write_file(folder / ".cache/thumbs" / (hash + ".jpg"), "thumb of " + name);
      row.reset();
      EXPECT_TRUE(row.bind_all("images/" + name, hash, boxes ? "labeled" : "todo"));
      EXPECT_TRUE(row.run());
      ids.push_back(db.last_insert_rowid());
      if (boxes) {
        box.reset();
        EXPECT_TRUE(box.bind_all(ids.back(), label));
        EXPECT_TRUE(box.run());
      }
    }
    EXPECT_TRUE(tx.commit());
  }
};

// The rows' stored paths; a file of images/ without one, or a row without its file, is an orphan.
std::vector<std::string> row_names(Harness& h) {
  std::vector<std::string> out;
  auto listed = h.ok("list_images", {{"offset", 0}, {"limit", 2000}});
  for (auto& it : listed["items"]) out.push_back(it["name"]);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// SIGKILL in the middle of each long operation, then the project opened again: the database is
// whole, every acknowledged write is there, nothing half done is shown as done, and the opening
// leaves no orphan file behind.
TEST(KillMatrix, EachOperationRecoversOnReopen) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // Makes the project and sends the operation; then kills the harness at its point of work.
    std::function<bool(Seeded&, KillRun&)> run;
    // Looks at the reopened project; `answered` when the operation ended before the kill.
    std::function<void(Seeded&, KillRun&, bool answered)> check;
  };
  const std::vector<Case> cases = {
      {"import",
       {},
       [](Seeded& s, KillRun& k) {
         json paths = json::array();
         for (int i = 0; i < 120; ++i) {
           auto p = s.home / "pics" / ("q" + std::to_string(i) + ".jpg");
           fs::create_directories(p.parent_path());
           auto px = quadrants(16, 12, 3);
           px[0] = uint8_t(i);
           write_file(p, jpeg_bytes(px, 16, 12));
           paths.push_back(p.string());
         }
         k.start();
         k.send("import_images", {{"paths", paths}, {"copy", true}});
         return k.kill_at_event(progress_at("import-progress", 0.5));
       },
       [](Seeded& s, KillRun& k, bool) {
         // Exactly the copies whose rows were committed.
         EXPECT_EQ(names_in(s.folder / "images"), row_names(k.h()));
         EXPECT_EQ(entries_in(s.folder / images::kImportStagingDir), 0u);
       }},
      {"save burst",
       {},
       [](Seeded& s, KillRun& k) {
         s.add_pictures(400, false);
         k.start();
         for (size_t i = 0; i < s.ids.size(); ++i)
           k.h().start("s" + std::to_string(i), "save_annotations",
                       {{"imageId", s.ids[i]},
                        {"annotations", {{{"type", "bbox"}, {"labelId", s.label}, {"data", {int(i % 20), 1, 5, 5}}}}}});
         bool answered = k.kill_when([&] { return k.h().replies().size() >= 150; });
         for (auto& r : k.h().replies()) {
           if (r.contains("ok")) s.acknowledged.insert(r["id"].get<std::string>());
           EXPECT_TRUE(r.contains("ok")) << dump_json(r);
         }
         return answered;
       },
       [](Seeded& s, KillRun& k, bool) {
         const auto& acknowledged = s.acknowledged;
         ASSERT_GE(acknowledged.size(), 100u);
         Harness& h = k.h();
         for (size_t i = 0; i < s.ids.size(); ++i) {
           auto img = h.ok("load_annotations", {{"imageId", s.ids[i]}});
           if (!acknowledged.count("s" + std::to_string(i)) && img["annotations"].empty()) {
             EXPECT_EQ(img["status"], "todo") << i;
             continue;
           }
           // Acknowledged, or done before the kill though its answer was lost: whole either way.
           ASSERT_EQ(img["annotations"].size(), 1u) << i;
           EXPECT_EQ(img["annotations"][0]["data"], json({int(i % 20), 1, 5, 5})) << i;
           EXPECT_EQ(img["status"], "labeled") << i;
         }
       }},
      {"export",
       {},
       [](Seeded& s, KillRun& k) {
         s.add_pictures(2000, true);
         k.start();
         k.send("export_dataset", {{"options", {{"format", "yolo"}, {"outDir", (s.home / "out").string()}}}});
         return k.kill_at_event(progress_at("export-progress", 0.5));
       },
       [](Seeded& s, KillRun& k, bool answered) {
         const fs::path out = s.home / "out";
         // A killed export shows as unfinished, and exporting again into its folder makes a whole one.
         if (!answered) {
           EXPECT_TRUE(fs::exists(out / dataset_export::kUnfinishedExportMarker));
         }
         if (answered) fs::remove_all(out);
         auto r = k.h().ok("export_dataset", {{"options", {{"format", "yolo"}, {"outDir", out.string()}}}});
         EXPECT_EQ(r["images"], 2000);
         EXPECT_EQ(entries_in(out / "images/train") + entries_in(out / "images/val"), 2000u);
         EXPECT_EQ(entries_in(out / "labels/train") + entries_in(out / "labels/val"), 2000u);
         EXPECT_FALSE(fs::exists(out / dataset_export::kUnfinishedExportMarker));
       }},
      {"snapshot",
       {},
       [](Seeded& s, KillRun& k) {
         s.add_pictures(2000, true);
         k.start();
         // The snapshot writes in transactions: once the log grows, it is under way.
         const fs::path wal = s.folder / "annotations.db-wal";
         std::error_code ec;
         const auto before = fs::exists(wal) ? fs::file_size(wal, ec) : 0;
         k.send("create_version", {{"name", "v"}, {"note", ""}, {"ratios", {0.8, 0.2, 0}}});
         return k.kill_when([&] {
           std::error_code e;
           auto now = fs::file_size(wal, e);
           return !e && now > before;
         });
       },
       [](Seeded&, KillRun& k, bool answered) {
         // All of the version or none of it.
         auto versions = k.h().ok("list_versions");
         if (answered) {
           ASSERT_EQ(versions.size(), 1u);
         }
         for (auto& v : versions) {
           EXPECT_EQ(v["images"], 2000);
           EXPECT_EQ(v["annotations"], 2000);
         }
       }},
      {"split",
       {},
       [](Seeded& s, KillRun& k) {
         s.add_pictures(600, true);
         k.start();
         k.send("split_packages", {{"options",
                                    {{"outDir", (s.home / "packages").string()},
                                     {"scope", "all"},
                                     {"assignees", {"Ann", "Ben", "Cid"}},
                                     {"withAnnotations", true}}}});
         return k.kill_at_event(progress_at("export-progress", 0.5));
       },
       [](Seeded& s, KillRun& k, bool answered) {
         // A listed package is whole; a folder the kill cut short has no package.json, so it can
         // be neither listed nor merged.
         auto listed = k.h().ok("list_packages");
         if (answered) {
           EXPECT_EQ(listed.size(), 3u);
         }
         std::set<std::string> whole;
         for (auto& p : listed) {
           fs::path dir = p["dir"].get<std::string>();
           whole.insert(dir.filename());
           EXPECT_TRUE(fs::exists(dir / "package.json"));
           auto db = support::Db::open(dir / "annotations.db", support::Db::Mode::ReadOnly).value();
           EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM images").value(), p["images"].get<int64_t>());
           EXPECT_EQ(p["images"], 200);
         }
         for (auto& name : names_in(s.home / "packages"))
           if (!whole.count(name)) {
             EXPECT_FALSE(fs::exists(s.home / "packages" / name / "package.json")) << name;
           }
       }},
      {"deletion",
       {{"TAGLOOM_TEST_SLOW_DELETES_MS", "5"}},
       [](Seeded& s, KillRun& k) {
         s.add_pictures(300, true);
         k.start();
         k.send("delete_images", {{"scope", "all"}});
         return k.kill_when([&] { return entries_in(s.folder / "images") < 200; });
       },
       [](Seeded& s, KillRun& k, bool) {
         // The rows went in one transaction; the opening removed the files the kill left.
         EXPECT_TRUE(row_names(k.h()).empty());
         EXPECT_TRUE(names_in(s.folder / "images").empty());
         EXPECT_TRUE(names_in(s.folder / ".cache/thumbs").empty());
         auto db = support::Db::open(s.folder / "annotations.db", support::Db::Mode::ReadOnly).value();
         EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM file_removals").value(), 0);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    GTEST_LOG_(INFO) << "kill during " << c.name;
    Seeded s;
    KillRun k(s.home.path(), s.folder, c.env);
    bool answered = c.run(s, k);
    if (answered) GTEST_LOG_(INFO) << c.name << " ended before it could be killed";
    EXPECT_EQ(k.integrity(), "ok");
    k.reopen();
    c.check(s, k, answered);
    EXPECT_EQ(k.integrity(), "ok");
    EXPECT_EQ(k.h().close(), 0);
  }
}

}  // namespace kill_test
