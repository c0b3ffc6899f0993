/*
 * Drives the backend's dataset export through the harness, as a client sending named commands and
 * reading replies, errors and events. A small project is built from fixture pictures, split,
 * exported in several layouts and checked on disk, then imported into a new project and compared
 * by snapshot. Commands act on the project currently open, and create_project switches to the new
 * one, so exports and snapshots of the source must come before it. Each test ends by closing the
 * harness and expecting 0.
 */
#include <gtest/gtest.h>
#include "build_paths.hpp"
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "harness_client.hpp"
#include "support/fs_util.hpp"

namespace dataset_export_harness_test {

using namespace tagloom;
using tagloom::testkit::Harness;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path kPictures = fs::path(TAGLOOM_FIXTURES) / "dataset_export";

// Returns 0 when the file cannot be read by stat. That matches neither 1 (a copy of its own) nor 2
// (shared with the source), so a missing file fails both kinds of check.
nlink_t links(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_nlink;
}

// Copies the payloads in order of arrival and leaves the event list as it is. Events from earlier
// commands stay in it until a test clears them.
std::vector<json> events_named(Harness& h, const std::string& name) {
  std::vector<json> out;
  for (auto& e : h.events())
    if (e["event"] == name) out.push_back(e["payload"]);
  return out;
}

// A detection project with four pictures, three of them labelled.
struct ExportProject {
  // Declared before the harness because the harness is built from its path. Members are destroyed
  // in reverse, so the harness goes before the folder it works in.
  TempDir home;
  Harness h{home.path()};
  fs::path folder;
  std::map<std::string, int64_t> id;  // by picture name
  int64_t cat = 0, dog = 0;

  // The polygon turns the whole YOLO export into segmentation lines, and snapshot() keeps no
  // polygon coordinates, so the round-trip tests leave it out.
  explicit ExportProject(bool with_polygon = true) {
    // Kept so that a test can reopen this project after creating another.
    folder = fs::path(h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}})["path"]
                          .get<std::string>());
    // referenced in place, from a folder on the same volume as the exports
    fs::create_directories(home / "pictures");
    json paths = json::array();
    for (auto n : {"red.png", "green.png", "blue.png", "gray.png"}) {
      fs::copy_file(kPictures / n, home / "pictures" / n);
      paths.push_back((home / "pictures" / n).string());
    }
    h.ok("import_images", {{"paths", paths}, {"copy", false}});
    // Ids are looked up by name, so nothing here depends on the order in which the pictures were
    // listed.
    auto listed = h.ok("list_images", {{"offset", 0}, {"limit", 10}});
    for (auto& it : listed["items"]) id[it["name"]] = it["id"];
    // cat is added before dog, and the exports number the classes in that order: cat is 0 and dog
    // is 1.
    cat = h.ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
    dog = h.ok("add_label", {{"name", "dog"}, {"color", "#00ff00"}})["id"];
    // Box data is x, y, width, height. gray.png gets no annotations, so the split and export
    // counts below speak of three pictures, not four.
    save("red.png", {{{"type", "bbox"}, {"labelId", cat}, {"data", {10, 20, 30, 40}}}});
    json green = {{{"type", "bbox"}, {"labelId", dog}, {"data", {0, 0, 32, 24}}}};
    // Polygon data is a flat run of x, y pairs, here the triangle (0,0), (10,0), (10,10).
    if (with_polygon) green.push_back({{"type", "polygon"}, {"labelId", cat}, {"data", {0, 0, 10, 0, 10, 10}}});
    save("green.png", green);
    save("blue.png", {{{"type", "bbox"}, {"labelId", dog}, {"data", {4, 4, 8, 8}}},
                      {{"type", "bbox"}, {"labelId", cat}, {"data", {20, 20, 10, 10}}}});
  }
  void save(const std::string& name, json annotations) {
    // at() throws on a misspelt picture name, where operator[] would add it with id 0.
    h.ok("save_annotations", {{"imageId", id.at(name)}, {"annotations", annotations}});
  }
  // The output folder is relative to the temporary home. Keys in extra are set last, so they add
  // to the two required ones or replace them.
  json options(const std::string& format, const std::string& out, json extra = json::object()) {
    json o = {{"format", format}, {"outDir", (home.path() / out).string()}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }
};

}  // namespace

TEST(DatasetExportCommands, RefusalsBeforeAnyWork) {
  TempDir home;
  Harness h(home.path());
  json opts = {{"format", "yolo"}, {"outDir", (home / "out").string()}};
  EXPECT_EQ(h.error("export_dataset", {{"options", opts}}), "还没有打开项目");
  EXPECT_EQ(h.error("split_summary"), "还没有打开项目");
  EXPECT_EQ(h.error("assign_splits", {{"ratios", {0.8, 0.2, 0}}, {"all", false}}), "还没有打开项目");
  // Options may also come as an array matched by position. Format and output folder are required,
  // so a single element is too short.
  EXPECT_EQ(h.error("export_dataset", {{"options", {"yolo"}}}),
            "invalid args `options` for command `export_dataset`: invalid length 1, expected struct ExportOptions with 2 "
            "to 5 elements");
  // rfind(text, 0) can match only at position 0, so this tests how the message starts and leaves
  // its tail open. Format names are case-sensitive.
  EXPECT_EQ(h.error("export_dataset", {{"options", {{"format", "YOLO"}, {"outDir", "/x"}}}}).rfind(
                "invalid args `options` for command `export_dataset`: unknown variant", 0),
            0u);
  // No project is open here either, yet the complaint is about the argument: arguments are parsed
  // before the project is looked for.
  EXPECT_EQ(h.error("export_dataset", {{"options", opts}, {"anonymize", 5}}).rfind("invalid args `anonymize`", 0), 0u);
  EXPECT_EQ(h.error("assign_splits", {{"ratios", {1, 2}}, {"all", false}}).rfind("invalid args `ratios`", 0), 0u);
  EXPECT_EQ(h.error("assign_splits", {{"ratios", {1, 2, 0}}}),
            "invalid args `all` for command `assign_splits`: command assign_splits missing required key all");
  // None of the refused calls may leave the output folder behind.
  EXPECT_FALSE(fs::exists(home / "out"));
  EXPECT_EQ(h.close(), 0);
}

TEST(DatasetExportCommands, SplitsThenExportWithProgressAndLinks) {
  ExportProject p;
  auto& h = p.h;
  EXPECT_EQ(h.ok("split_summary"), json::parse(R"({"train":0,"val":0,"test":0,"unset":3})"));
  EXPECT_EQ(h.error("assign_splits", {{"ratios", {0, 1, 0}}, {"all", true}}), "划分比例不对：训练集必须大于 0");
  // The ratios are weights and need not sum to 1: 2 to 1 over three pictures gives two for
  // training and one for validation.
  EXPECT_EQ(h.ok("assign_splits", {{"ratios", {2, 1, 0}}, {"all", false}}),
            json::parse(R"({"train":2,"val":1,"test":0,"unset":0})"));

  // ratios are checked on every export, even with every image split already
  EXPECT_EQ(h.error("export_dataset", {{"options", p.options("yolo", "bad", {{"ratios", {0, 1, 0}}})}}),
            "划分比例不对：训练集必须大于 0");
  EXPECT_FALSE(fs::exists(p.home / "bad"));

  // Drops the events of the setup commands, so the counts below belong to this export alone.
  h.events().clear();
  auto r = h.ok("export_dataset", {{"options", {"yolo", (p.home / "y").string()}}});
  EXPECT_EQ(r["images"], 3);
  // One box on red, one on green and two on blue.
  EXPECT_EQ(r["boxes"], 4);
  EXPECT_EQ(r["polys"], 1);
  EXPECT_EQ(r["train"], 2);
  EXPECT_EQ(r["val"], 1);
  EXPECT_EQ(r["classes"], json::parse(R"(["cat","dog"])"));
  EXPECT_FALSE(r.contains("placed_files"));
  auto progress = events_named(h, "export-progress");
  // With a total of 3 the throttle step is a single picture, so each one is reported.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2], json::parse(R"({"done":3,"total":3})"));
  EXPECT_TRUE(events_named(h, "export-log").empty());
  // one polygon: segmentation lines everywhere
  std::string red = read_file(p.home / "y/labels/train/red.txt").value();
  EXPECT_EQ(red.substr(0, 2), "0 ");
  // Eight spaces separate nine fields, the class number and four x, y corners: the box is written
  // as a four-point outline. A plain box line would have only four spaces.
  EXPECT_EQ(std::count(red.begin(), red.end(), ' '), 8);
  // hard links by default: the project's image and the export share one file
  size_t linked = 0;
  // A link count of 2 stands for the referenced picture and the exported name. A copy would count
  // 1.
  for (auto& e : fs::recursive_directory_iterator(p.home / "y/images"))
    if (e.is_regular_file()) linked += links(e.path()) == 2;
  EXPECT_EQ(linked, 3u);

  // The folder was filled by the export above, and a second export does not overwrite it or add to
  // it.
  EXPECT_EQ(h.error("export_dataset", {{"options", p.options("yolo", "y")}}).rfind("导出目录不为空：", 0), 0u);
  EXPECT_EQ(h.error("export_dataset", {{"options", p.options("cls", "c")}}), "「分类文件夹」格式只适合图像分类项目");
  EXPECT_EQ(h.close(), 0);
}

TEST(DatasetExportCommands, MaskingWorksOnCopiesAndKeepsTheDatasetWhenItFails) {
  ExportProject p;
  auto& h = p.h;
  // nothing chosen: still copies, nothing masked, no log line
  auto r = h.ok("export_dataset", {{"options", p.options("voc", "quiet", {{"copyFiles", false}})},
                                   {"anonymize", {{"labels", json::array()}, {"faces", false}, {"plates", false}}}});
  EXPECT_EQ(r["images"], 3);
  // Passing the masking argument forces copies even though copyFiles is false and nothing is
  // selected. With a hard link, masking would write through to the user's own picture.
  for (auto& e : fs::directory_iterator(p.home / "quiet/JPEGImages")) EXPECT_EQ(links(e.path()), 1u) << e.path();
  EXPECT_TRUE(events_named(h, "export-log").empty());

  // a worker that cannot start: the command fails with the masking error, the dataset stays whole
  std::map<std::string, std::string> project_bytes;
  // The pictures are referenced in place, so these are the very files an export could damage.
  // Their bytes are kept for comparison after the failure.
  for (auto& e : fs::directory_iterator(p.home / "pictures")) project_bytes[e.path().filename().string()] = read_file(e.path()).value();
  // Guards the final loop, which would pass without checking anything if the map were empty.
  ASSERT_EQ(project_bytes.size(), 4u);
  auto err = h.error("export_dataset", {{"options", p.options("coco", "masked")}, {"anonymize", {{"faces", true}}}});
  EXPECT_EQ(err, "还没有训练环境，请先到「设置」里安装");
  // The error is reported after the dataset has been written: the annotation file and all three
  // pictures stay in the output folder.
  EXPECT_TRUE(fs::exists(p.home / "masked/annotations/instances_train.json"));
  size_t placed = 0;
  for (auto& e : fs::recursive_directory_iterator(p.home / "masked/images"))
    if (e.is_regular_file()) {
      ++placed;
      // Each exported picture is a separate file before masking starts, so a failure at any point
      // cannot touch the source.
      EXPECT_EQ(links(e.path()), 1u) << e.path();
    }
  EXPECT_EQ(placed, 3u);
  for (auto& [name, bytes] : project_bytes) EXPECT_EQ(read_file(p.home / "pictures" / name).value(), bytes) << name;
  EXPECT_EQ(h.close(), 0);
}

namespace {

// What a project holds per image name: its split and its shapes as "type label x y w h", rounded.
std::map<std::string, std::pair<std::string, std::vector<std::string>>> snapshot(Harness& h) {
  std::map<int64_t, std::string> label_name;
  auto labels = h.ok("list_labels");
  for (auto& l : labels) label_name[l["id"]] = l["name"];
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> out;
  auto listed = h.ok("list_images", {{"offset", 0}, {"limit", 100}});
  for (auto& it : listed["items"]) {
    // Unlabelled pictures are left out, as the exports carry only the labelled ones.
    if (it["status"] == "todo") continue;
    std::vector<std::string> shapes;
    auto loaded = h.ok("load_annotations", {{"imageId", it["id"]}});
    for (auto& a : loaded["annotations"]) {
      std::string s = a["type"].get<std::string>() + " " + label_name[a["labelId"]];
      // Rounding is needed because YOLO stores coordinates as fractions of the picture size, which
      // come back slightly off. Other shape types contribute only their type and label.
      if (a["type"] == "bbox")
        for (auto& v : a["data"]) s += " " + std::to_string(std::lround(v.get<double>()));
      shapes.push_back(s);
    }
    // An import may return the shapes in another order, so order must not count.
    std::sort(shapes.begin(), shapes.end());
    out[it["name"]] = {it["split"], shapes};
  }
  return out;
}

}  // namespace

TEST(DatasetExportCommands, EachLayoutImportsBackIntoANewProject) {
  ExportProject p(/*with_polygon=*/false);
  auto& h = p.h;
  h.ok("assign_splits", {{"ratios", {2, 1, 0}}, {"all", false}});
  auto before = snapshot(h);
  ASSERT_EQ(before.size(), 3u);
  const char* formats[] = {"yolo", "coco", "voc"};
  // All three exports finish before the loop below creates a project, because from then on the
  // source project is no longer the open one.
  for (const char* format : formats) h.ok("export_dataset", {{"options", p.options(format, std::string("rt_") + format)}});
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    h.ok("create_project", {{"parent", p.home.path().string()}, {"name", std::string("back_") + format}, {"task", "detect"}});
    h.ok("import_dataset", {{"dir", (p.home / (std::string("rt_") + format)).string()}});
    // This reads the newly imported project, and equality covers picture names, splits, labels and
    // rounded boxes together.
    EXPECT_EQ(snapshot(h), before);
  }
  EXPECT_EQ(h.close(), 0);
}

// An exported class-folder dataset (train/, val/ and annotations/ side by side) reads back with
// its splits; a class name that is not a valid folder name comes back as its folder name.
TEST(DatasetExportCommands, ClassFoldersImportBackWithTheirClassesAndSplits) {
  TempDir home;
  Harness h(home.path());
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "c"}, {"task", "classify"}});
  json paths = json::array();
  for (auto n : {"red.png", "green.png", "blue.png"}) paths.push_back((kPictures / n).string());
  h.ok("import_images", {{"paths", paths}, {"copy", false}});
  int64_t cat = h.ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
  int64_t dog = h.ok("add_label", {{"name", "Dog?"}, {"color", "#00ff00"}})["id"];
  // Two pictures share one class, so the import has to gather several files from one folder under
  // the same label.
  std::map<std::string, int64_t> label_of = {{"red.png", cat}, {"green.png", dog}, {"blue.png", dog}};
  auto listed = h.ok("list_images", {{"offset", 0}, {"limit", 10}});
  for (auto& it : listed["items"])
    h.ok("save_annotations", {{"imageId", it["id"]}, {"annotations", {{{"type", "tag"}, {"labelId", label_of[it["name"]]}, {"data", json::object()}}}}});
  EXPECT_EQ(h.error("export_dataset", {{"options", {"yolo", (home / "no").string()}}}), "图像分类项目请导出为「分类文件夹」格式");
  // The positional form again, here with the split ratios as fourth element. No assign_splits call
  // comes first, so the export itself divides the pictures.
  auto r = h.ok("export_dataset", {{"options", {"cls", (home / "out").string(), false, {2, 1, 0}}}});
  EXPECT_EQ(r["tags"], 3);
  EXPECT_TRUE(fs::exists(home / "out/classes.txt"));
  // Taken after the export, when the splits it assigned are stored in the project, and before the
  // new project takes its place.
  auto before = snapshot(h);
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "back"}, {"task", "classify"}});
  h.ok("import_dataset", {{"dir", (home / "out").string()}});
  // Adjusts the expectation for the one name that changes: "Dog?" cannot be a folder name and is
  // exported as "Dog_". Tag shapes have no coordinates, so the whole string can be compared.
  for (auto& [name, entry] : before)
    for (auto& shape : entry.second)
      if (shape == "tag Dog?") shape = "tag Dog_";
  EXPECT_EQ(snapshot(h), before);
  EXPECT_EQ(h.close(), 0);
}

// YOLO writes names single-quoted with an inner quote doubled; reading must undo exactly that.
TEST(DatasetExportCommands, YoloClassNamesWithQuotesRoundTrip) {
  ExportProject p(/*with_polygon=*/false);
  auto& h = p.h;
  // Quotes stand inside, at both ends and already doubled. a''b is written as 'a''''b', and a
  // reader that undoubles twice, or strips every outer quote from '''dog''', would return another
  // name.
  const std::pair<const char*, const char*> cases[] = {{"x'y", "'dog'"}, {"a''b", "it's '"}};
  int round = 0;
  for (auto [cat, dog] : cases) {
    SCOPED_TRACE(cat);
    std::string out = "quotes_" + std::to_string(round++);
    // The previous round left its imported project open. The label ids used below belong to the
    // source project, so it must be open again before renaming.
    h.ok("open_project", {{"path", p.folder.string()}});
    h.ok("update_label", {{"id", p.cat}, {"name", cat}, {"color", "#ff0000"}});
    h.ok("update_label", {{"id", p.dog}, {"name", dog}, {"color", "#00ff00"}});
    h.ok("export_dataset", {{"options", p.options("yolo", out)}});
    h.ok("create_project", {{"parent", p.home.path().string()}, {"name", "back_" + out}, {"task", "detect"}});
    h.ok("import_dataset", {{"dir", (p.home / out).string()}});
    // Only the names matter here, so a set ignores the order in which the import created the
    // labels.
    std::set<std::string> names;
    for (auto& l : h.ok("list_labels")) names.insert(l["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{cat, dog}));
  }
  EXPECT_EQ(h.close(), 0);
}

}  // namespace dataset_export_harness_test
