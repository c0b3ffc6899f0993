/*
 * Drives the splitting and merging of annotation packages through harness commands and checks
 * replies, events and files on disk. The main path creates a project, splits it between two
 * assignees, opens each package as a project of its own to label it, then reopens the source and
 * merges both back. One harness has a single project open at a time, so each open_project decides
 * which database the following calls and image ids refer to. Trees captured before an operation
 * are compared afterwards to show which folders it left alone. The last test sends a split through
 * the Python worker to mask labelled regions.
 */
#include <gtest/gtest.h>

#include <map>

#include "build_paths.hpp"
#include "fake_runtime.hpp"
#include "file_tree.hpp"
#include "harness_client.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"

namespace packages_harness_test {

using namespace tagloom;
using tagloom::testkit::Harness;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;
using tagloom::testkit::tree_of;

namespace {

const fs::path kPictures = fs::path(TAGLOOM_FIXTURES) / "dataset_export";

// name -> id of the open project's images
std::map<std::string, int64_t> images_of(Harness& h) {
  // Ids belong to whichever project is open at the call, so a map must not be used against another
  // one. Names act as keys: two images with the same name would leave only the later id. The limit
  // of 100 is ample for the handful of pictures used here.
  std::map<std::string, int64_t> out;
  auto listed = h.ok("list_images", {{"offset", 0}, {"limit", 100}});
  for (auto& it : listed["items"]) out[it["name"]] = it["id"];
  return out;
}

// What someone else's computer could leave in a returned folder: rows whose paths leave the
// folder or go through a link, each with work on it, written with Python's own sqlite3.
constexpr const char* kTamper = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for i, path in enumerate(["../../outside.png", "images/link.png", "images\\..\\..\\..\\outside.png", sys.argv[2]]):
    cur = db.execute("INSERT INTO images (path, width, height, hash, status, created_at, batch) VALUES (?, 64, 48, ?, 'labeled', 0, 9)",
                     (path, "%032x" % (0xabc0 + i)))
    db.execute("INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) VALUES (?, NULL, 'bbox', '[1,1,4,4]', 0, 0)",
               (cur.lastrowid,))
# a colour that is no colour: the program itself would refuse it
db.execute("UPDATE labels SET color = 'red' WHERE name = 'dog'")
db.commit()
db.close()
)py";

}  // namespace

TEST(PackageCommands, RefusedWithoutAProjectOrWithBadArguments) {
  TempDir home;
  Harness h(home.path());
  EXPECT_EQ(h.error("list_packages"), "还没有打开项目");
  EXPECT_EQ(
      h.error("split_packages",
              {{"options", {{"outDir", (home / "o").string()}, {"assignees", {"a"}}, {"scope", "all"}}}}),
      "还没有打开项目");
  EXPECT_EQ(h.error("merge_package", {{"options", {{"dir", (home / "o").string()}}}}), "还没有打开项目");
  // No project is open here either, yet the missing field is what gets reported: arguments are
  // checked before the project is looked for.
  EXPECT_EQ(h.error("split_packages", {{"options", {{"outDir", "x"}, {"scope", "all"}}}}),
            "invalid args `options` for command `split_packages`: missing field `assignees`");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message stays free. The number 1 is not accepted for the flag.
  EXPECT_EQ(h.error("merge_package", {{"options", {{"dir", "x"}, {"overwrite", 1}}}})
                .rfind("invalid args `options`", 0),
            0u);
  EXPECT_EQ(h.close(), 0);
}

TEST(PackageCommands, SplitLabelTamperAndMergeBack) {
  TempDir home;
  Harness h(home.path());
  const fs::path folder =
      h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}})["path"]
          .get<std::string>();
  json paths = json::array();
  for (auto n : {"red.png", "green.png", "blue.png", "gray.png"}) paths.push_back((kPictures / n).string());
  h.ok("import_images", {{"paths", paths}, {"copy", true}});
  // Source ids, kept for the whole test and still valid after the merges. Indexing with a name
  // that is absent would insert id 0 rather than fail.
  auto id = images_of(h);
  int64_t cat = h.ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
  // Red has a box before the split, so the second annotator's later work on it has something to
  // replace.
  h.ok("save_annotations", {{"imageId", id["red.png"]},
                            {"annotations", {{{"type", "bbox"}, {"labelId", cat}, {"data", {1, 1, 5, 5}}}}}});
  const auto source_images = tree_of(folder / "images");

  EXPECT_EQ(h.ok("list_packages"), json::array());
  // Drops the events of the import, so that the last one read below comes from the split.
  h.events().clear();
  auto made = h.ok("split_packages", {{"options",
                                       {{"outDir", (home / "out").string()},
                                        {"assignees", {"甲", " 乙 "}},
                                        {"scope", "all"},
                                        {"anonymize", nullptr}}}});
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1]["assignee"], "乙");
  std::vector<std::string> keys;
  for (auto& [k, v] : made[0].items()) keys.push_back(k);
  // The expected order is not alphabetical, so this also holds the reply to its field order, not
  // just to its set of fields.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "assignee", "dir", "images", "createdAt", "mergedAt"}));
  EXPECT_EQ(made[0]["images"], 2);
  EXPECT_EQ(made[0]["mergedAt"], nullptr);
  // Must stop the test when empty, because back() on an empty container is undefined.
  ASSERT_FALSE(h.events().empty());
  EXPECT_EQ(h.events().back()["event"], "export-progress");
  // Progress runs across the whole split, not per package: two packages of 2 pictures end at 4 of
  // 4.
  EXPECT_EQ(h.events().back()["payload"], json({{"done", 4}, {"total", 4}}));
  auto listed = h.ok("list_packages");
  ASSERT_EQ(listed.size(), 2u);
  // The listing puts the package made last first, the reverse of the order in the split's reply.
  EXPECT_EQ(listed[0], made[1]);
  const fs::path one = made[0]["dir"].get<std::string>(), two = made[1]["dir"].get<std::string>();
  auto meta = parse_json_strict(read_file(one / "package.json").value()).value();
  EXPECT_EQ(meta["assignee"], "甲");
  EXPECT_EQ(meta["map"].size(), 2u);

  // the annotators (images in id order, by name: blue, gray | green, red): the first labels blue,
  // the second makes a label of its own and labels both of its pictures
  h.ok("open_project", {{"path", one.string()}});
  auto p1 = images_of(h);
  ASSERT_EQ(p1.size(), 2u);
  h.ok("save_annotations", {{"imageId", p1.at("blue.png")},
                            {"annotations", {{{"type", "bbox"}, {"labelId", 1}, {"data", {2, 2, 6, 6}}}}}});
  h.ok("open_project", {{"path", two.string()}});
  auto p2 = images_of(h);
  // This id is valid only in the second package's database; the merge has to find or make a
  // matching label in the source.
  int64_t dog = h.ok("add_label", {{"name", "dog"}, {"color", "#00ff00"}})["id"];
  for (auto& [name, pid] : p2)
    h.ok("save_annotations",
         {{"imageId", pid}, {"annotations", {{{"type", "bbox"}, {"labelId", dog}, {"data", {0, 0, 3, 3}}}}}});
  // Closes the package before its metadata and database are changed from outside the harness.
  h.ok("close_project");

  // the second folder comes back tampered: its map sends its work onto blue, which it never held
  auto meta2 = parse_json_strict(read_file(two / "package.json").value()).value();
  // The second element of a pair is the source image id. Both pictures now claim blue, so a merge
  // that followed the map would put the boxes meant for green and red there.
  for (auto& pair : meta2["map"]) pair[1] = id["blue.png"];
  ASSERT_TRUE(write_file_atomic(two / "package.json", dump_json(meta2, 2)));
  fs::copy_file(kPictures / "red.png", home / "outside.png");
  fs::create_symlink(home / "outside.png", two / "images" / "link.png");
  fs::path script = home / "tamper.py";
  ASSERT_TRUE(write_file_atomic(script, kTamper));
  auto run = run_captured(ProcessBuilder(
      "python3", {script.string(), (two / "annotations.db").string(), (home / "outside.png").string()}));
  ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().cause);
  // Captured after the tampering, since the merges are to leave the returned folders exactly as
  // they came.
  const auto back_one = tree_of(one), back_two = tree_of(two);

  h.ok("open_project", {{"path", folder.string()}});
  auto r1 = h.ok("merge_package", {{"options", {{"dir", one.string()}}}});
  // Blue was labelled and counts as updated; gray came back as it went out and counts as
  // unchanged.
  EXPECT_EQ(r1,
            json::parse(R"({"assignee":"甲","updated":1,"unchanged":1,"conflicts":[],"added":0,"missing":0,
                               "labelsAdded":[],"skipped":[]})"));
  // Both options are at their most permissive: red's existing box may be replaced, and unknown
  // pictures may be added. The four inserted rows must still yield nothing, hence added 0.
  auto r2 =
      h.ok("merge_package", {{"options", {{"dir", two.string()}, {"overwrite", true}, {"importNew", true}}}});
  EXPECT_EQ(r2,
            json::parse(R"({"assignee":"乙","updated":2,"unchanged":0,"conflicts":[],"added":0,"missing":0,
                               "labelsAdded":["dog"],"skipped":[]})"));
  EXPECT_EQ(h.error("merge_package", {{"options", {{"dir", folder.string()}}}}), "不能把项目合并到它自己");

  // blue holds the first annotator's box, not the second's; nothing came in through the hostile rows
  auto blue = h.ok("load_annotations", {{"imageId", id["blue.png"]}});
  ASSERT_EQ(blue["annotations"].size(), 1u);
  EXPECT_EQ(blue["annotations"][0]["data"], json({2, 2, 6, 6}));
  auto red = h.ok("load_annotations", {{"imageId", id["red.png"]}});
  ASSERT_EQ(red["annotations"].size(), 1u);
  EXPECT_EQ(red["annotations"][0]["data"], json({0, 0, 3, 3}));
  // The box must carry the source project's id for dog, which comes second after cat, not the id
  // it had in the package.
  EXPECT_EQ(red["annotations"][0]["labelId"], h.ok("list_labels")[1]["id"]);
  EXPECT_EQ(images_of(h).size(), 4u);
  auto labels = h.ok("list_labels");
  EXPECT_EQ(labels[1]["name"], "dog");
  // A colour of the form #rrggbb has 7 characters, while the planted "red" has 3, so the length
  // alone shows it was not taken over.
  EXPECT_EQ(labels[1]["color"].get<std::string>().size(), 7u);
  EXPECT_EQ(tree_of(one), back_one);
  EXPECT_EQ(tree_of(two), back_two);
  EXPECT_EQ(tree_of(folder / "images"), source_images);
  // A null mergedAt became a number for both packages once they were merged.
  for (auto& p : h.ok("list_packages")) EXPECT_TRUE(p["mergedAt"].is_number_integer()) << p;
  EXPECT_EQ(h.close(), 0);
}

TEST(PackageCommands, SplitMasksThroughTheWorker) {
  testkit::FakeRuntime f;
  const fs::path home = f.dir() / "home";
  // The runtime's tools folder comes first on PATH, so its programs are found ahead of the
  // system's.
  Harness h{home, {{"PATH", f.tools().string() + ":/usr/bin:/bin"}}};
  f.install_python(home / ".local/share/com.dovecrest.tagloom/env/bin/python");
  const fs::path folder =
      h.ok("create_project", {{"parent", home.string()}, {"name", "p"}, {"task", "detect"}})["path"]
          .get<std::string>();
  h.ok("import_images",
       {{"paths", {(kPictures / "red.png").string(), (kPictures / "green.png").string()}}, {"copy", true}});
  auto id = images_of(h);
  int64_t cat = h.ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
  // Only red gets a cat box, so of the two pictures just one needs masking.
  h.ok("save_annotations", {{"imageId", id["red.png"]},
                            {"annotations", {{{"type", "bbox"}, {"labelId", cat}, {"data", {1, 1, 5, 5}}}}}});
  const auto originals = tree_of(folder / "images");
  h.events().clear();
  // The package is to carry no annotations, yet masking still needs the boxes: they have to come
  // from the source project.
  auto made = h.ok("split_packages", {{"options",
                                       {{"outDir", (home / "out").string()},
                                        {"assignees", {"甲"}},
                                        {"scope", "all"},
                                        {"withAnnotations", false},
                                        {"anonymize", {{"labels", {cat}}, {"mode", "black"}}}}}});
  ASSERT_EQ(made.size(), 1u);
  std::vector<std::string> log;
  for (auto& e : h.events())
    if (e["event"] == "export-log") log.push_back(e["payload"]);
  EXPECT_EQ(log, (std::vector<std::string>{"给「甲」的包打码…", "正在给 1 张图打码…"}));
  // Green is counted too although it needs no mask, so progress ends at 2 of 2 while the log
  // speaks of 1 picture.
  EXPECT_EQ(h.events().back()["payload"], json({{"done", 2}, {"total", 2}}));
  EXPECT_EQ(tree_of(folder / "images"), originals);
  auto copy = read_file(fs::path(made[0]["dir"].get<std::string>()) / "images" / "red.png").value();
  // The mask request leaves its boxes as text in the copy's bytes, so a plain search proves that
  // red's box 1, 1, 5, 5 reached the worker, as floating-point numbers.
  EXPECT_NE(copy.find("\nMASKED [[1.0, 1.0, 5.0, 5.0]]"), std::string::npos);
  EXPECT_EQ(h.close(), 0);
}

}  // namespace packages_harness_test
