/*
 * Drives the dataset version commands through the harness and checks the replies, the refusal
 * texts and the files on disk. VersionProject builds a detection project with three labelled
 * pictures; its helpers import pictures, save boxes and remember ids by name. The larger tests
 * take a version, change the project, and then compare, restore or export the version against the
 * changed state. Masked exports also go through the fake worker, which leaves the regions it
 * received in the PNG copies it writes.
 */
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <algorithm>
#include <map>

#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "support/fs_util.hpp"

namespace versions_harness_test {

using namespace tagloom;
using tagloom::testkit::Harness;
namespace fs = std::filesystem;

namespace {

const fs::path kPictures = fs::path(TAGLOOM_FIXTURES) / "dataset_export";

// A detection project in the harness, with the fake worker as its managed Python.
struct VersionProject {
  // Members are built in the order they stand: home needs this one, and the harness needs both
  // home and the tools path. Moving it down would use an object that does not exist yet.
  testkit::FakeRuntime f;
  fs::path home = f.dir() / "home";
  Harness h{home, {{"PATH", f.tools().string() + ":/usr/bin:/bin"}}};
  fs::path folder;
  std::map<std::string, int64_t> id;  // by picture name
  int64_t cat = 0, dog = 0;

  VersionProject() {
    f.install_python(home / ".local/share/com.dovecrest.tagloom/env/bin/python");
    folder = fs::path(
        h.ok("create_project", {{"parent", home.string()}, {"name", "p"}, {"task", "detect"}})["path"]
            .get<std::string>());
    import({"red.png", "green.png", "blue.png"});
    cat = h.ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
    dog = h.ok("add_label", {{"name", "dog"}, {"color", "#00ff00"}})["id"];
    save("red.png", {{{"type", "bbox"}, {"labelId", cat}, {"data", {10, 20, 30, 40}}}});
    save("green.png", {{{"type", "bbox"}, {"labelId", dog}, {"data", {0, 0, 32, 24}}}});
    save("blue.png", {{{"type", "bbox"}, {"labelId", dog}, {"data", {4, 4, 8, 8}}},
                      {{"type", "bbox"}, {"labelId", cat}, {"data", {20, 20, 10, 10}}}});
  }
  // Refreshes id from the first 50 images after the import. Entries are set and never erased, so a
  // picture deleted later can still be looked up, which the restore test needs for blue.png. In a
  // project grown past 50 pictures some names could be left out.
  void import(std::initializer_list<const char*> names) {
    json paths = json::array();
    for (auto n : names) paths.push_back((kPictures / n).string());
    h.ok("import_images", {{"paths", paths}, {"copy", true}});
    auto listed = h.ok("list_images", {{"offset", 0}, {"limit", 50}});
    for (auto& it : listed["items"]) id[it["name"]] = it["id"];
  }
  // The list given replaces what the picture had: saving red.png again with one box leaves one
  // box, not two.
  void save(const std::string& name, json annotations) {
    h.ok("save_annotations", {{"imageId", id.at(name)}, {"annotations", annotations}});
  }
  json options(const std::string& format, const std::string& out, json extra = json::object()) {
    json o = {{"format", format}, {"outDir", (home / out).string()}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }
  // Full contents by path, so that two calls around an export show whether a project picture was
  // added, lost or altered.
  std::map<std::string, std::string> project_files() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder / "images"))
      if (e.is_regular_file()) out[e.path().string()] = read_file(e.path()).value();
    return out;
  }
};

json classes_of(const json& info) {
  json out = json::object();
  for (auto& c : info["classes"]) out[c["name"].get<std::string>()] = c["count"];
  return out;
}

}  // namespace

TEST(VersionCommands, RefusedWithoutAProjectOrWithBadArguments) {
  testkit::TempDir home;
  Harness h(home.path());
  for (auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"list_versions", json::object()},
           {"create_version", {{"name", ""}, {"note", ""}, {"ratios", {0.8, 0.2, 0}}}},
           {"rename_version", {{"id", 1}, {"name", "x"}, {"note", ""}}},
           {"delete_version", {{"id", 1}}},
           {"diff_version", {{"id", 1}}},
           {"restore_version", {{"id", 1}}},
           {"export_version",
            {{"id", 1}, {"options", {{"format", "yolo"}, {"outDir", (home / "o").string()}}}}}})
    EXPECT_EQ(h.error(cmd, args), "还没有打开项目") << cmd;
  // Arguments are checked before the project: none is open here either, yet two ratios instead of
  // three are reported as bad arguments. rfind with position 0 matches at the very start or not at
  // all.
  EXPECT_EQ(h.error("create_version", {{"name", ""}, {"note", ""}, {"ratios", {0.8, 0.2}}})
                .rfind("invalid args `ratios`", 0),
            0u);
  EXPECT_EQ(
      h.error("rename_version", {{"id", "1"}, {"name", "x"}, {"note", ""}}).rfind("invalid args `id`", 0),
      0u);
  EXPECT_EQ(h.close(), 0);
}

TEST(VersionCommands, SaveListRenameCompareRestore) {
  VersionProject p;
  auto& h = p.h;
  EXPECT_EQ(h.ok("list_versions"), json::array());
  EXPECT_EQ(h.error("create_version", {{"name", "x"}, {"note", ""}, {"ratios", {0, 1, 0}}}),
            "划分比例不对：训练集必须大于 0");
  // A name made of blanks, the ideographic space among them, counts as empty and gets the
  // automatic name.
  auto v = h.ok("create_version", {{"name", " \u3000"}, {"note", " first "}, {"ratios", {0.8, 0.2, 0}}});
  EXPECT_EQ(v["name"], "v1");
  EXPECT_EQ(v["note"], "first");
  EXPECT_EQ(v["images"], 3);
  EXPECT_EQ(v["annotations"], 4);
  EXPECT_EQ(v["train"].get<int>() + v["val"].get<int>() + v["test"].get<int>(), 3);
  EXPECT_EQ(classes_of(v), json::parse(R"({"cat":2,"dog":2})"));
  int64_t vid = v["id"];

  // names are data: stored and shown as typed
  for (auto name : {".", "..", "a/b", "..\\x"}) {
    EXPECT_EQ(h.ok("rename_version", {{"id", vid}, {"name", name}, {"note", "n"}}), nullptr);
    EXPECT_EQ(h.ok("list_versions")[0]["name"], name);
  }
  EXPECT_EQ(h.error("rename_version", {{"id", vid}, {"name", "  "}, {"note", ""}}), "版本名不能为空");
  // Renaming an unknown id succeeds quietly, while deleting or restoring one is an error.
  EXPECT_EQ(h.ok("rename_version", {{"id", 999}, {"name", "x"}, {"note", ""}}), nullptr);
  EXPECT_EQ(h.error("delete_version", {{"id", 999}}), "数据集版本不存在");
  EXPECT_EQ(h.error("restore_version", {{"id", 999}}), "数据集版本不存在");
  auto listed = h.ok("list_versions");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "..\\x");
  EXPECT_EQ(listed[0]["note"], "n");
  EXPECT_EQ(listed[0]["images"], 3);

  // edits: red's box moved, green back to todo, blue deleted, a new picture labelled
  p.save("red.png", {{{"type", "bbox"}, {"labelId", p.cat}, {"data", {11, 20, 30, 40}}}});
  h.ok("set_image_status", {{"imageId", p.id.at("green.png")}, {"status", "todo"}});
  h.ok("delete_images", {{"scope", "ids"}, {"ids", {p.id.at("blue.png")}}});
  p.import({"gray.png"});
  // ids are never reused: the new picture is not mistaken for the deleted one
  EXPECT_GT(p.id.at("gray.png"), p.id.at("blue.png"));
  p.save("gray.png", {{{"type", "bbox"}, {"labelId", p.dog}, {"data", {1, 1, 2, 2}}}});
  // green.png still exists but is no longer labelled, so it counts as removed just like the
  // deleted blue.png. Cats go from 2 (red, blue) to 1 (red), dogs from 2 (green, blue) to 1
  // (gray).
  auto d = h.ok("diff_version", {{"id", vid}});
  EXPECT_EQ(d["added"], json::array({p.id.at("gray.png")}));
  json removed = {p.id.at("green.png"), p.id.at("blue.png")};
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(d["removed"], removed);
  EXPECT_EQ(d["changed"], json::array({p.id.at("red.png")}));
  EXPECT_EQ(d["classes"],
            json::parse(R"([{"name":"cat","before":2,"after":1},{"name":"dog","before":2,"after":1}])"));

  // red and green get their version data back; blue is gone from the project and is counted as
  // missing.
  auto r = h.ok("restore_version", {{"id", vid}});
  EXPECT_EQ(r["images"], 2);
  EXPECT_EQ(r["missing"], 1);
  ASSERT_TRUE(r["backup"].is_number_integer());
  listed = h.ok("list_versions");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], r["backup"]);
  EXPECT_EQ(listed[0]["name"], "恢复前自动备份");
  EXPECT_EQ(listed[0]["note"], "恢复到「..\\x」之前自动保存的当前数据");
  EXPECT_EQ(listed[0]["images"], 2);  // red and gray were labelled before the restore
  // Restoring does not take away pictures the version lacks: gray stays labelled and so still
  // shows as added.
  d = h.ok("diff_version", {{"id", vid}});
  EXPECT_EQ(d["added"], json::array({p.id.at("gray.png")}));
  EXPECT_EQ(d["removed"], json::array({p.id.at("blue.png")}));
  EXPECT_EQ(d["changed"], json::array());
  auto red = h.ok("load_annotations", {{"imageId", p.id.at("red.png")}});
  EXPECT_EQ(red["annotations"][0]["data"], json::parse("[10,20,30,40]"));
  for (auto& e : h.events()) EXPECT_NE(e["event"], "share-event") << "a restore tells no member";
  EXPECT_EQ(h.ok("delete_version", {{"id", r["backup"]}}), nullptr);
  EXPECT_EQ(h.ok("list_versions").size(), 1u);
  EXPECT_EQ(h.close(), 0);
}

TEST(VersionCommands, ExportMasksCopiesWithTheVersionsRegions) {
  VersionProject p;
  auto& h = p.h;
  auto v = h.ok("create_version", {{"name", "a/b"}, {"note", ""}, {"ratios", {0.8, 0.2, 0}}});
  int64_t vid = v["id"];
  // after the snapshot the cat on red moves: masking must still cover where the version has it
  p.save("red.png", {{{"type", "bbox"}, {"labelId", p.cat}, {"data", {0, 0, 5, 5}}}});
  auto before = p.project_files();
  ASSERT_EQ(before.size(), 3u);

  EXPECT_EQ(h.error("export_version", {{"id", vid}, {"options", p.options("cls", "c")}}),
            "「分类文件夹」格式只适合图像分类项目");
  EXPECT_EQ(h.error("export_version", {{"id", vid + 1}, {"options", p.options("yolo", "none")}}),
            "数据集版本不存在");

  // Earlier events are dropped so that the log line looked for below has to come from the masked
  // export.
  h.events().clear();
  // Even with copyFiles false a masked picture must be a file of its own, since blacking out a
  // link would change the project's picture.
  auto r = h.ok("export_version", {{"id", vid},
                                   {"options", p.options("yolo", "masked", {{"copyFiles", false}})},
                                   {"anonymize", {{"labels", {p.cat}}, {"mode", "black"}}}});
  EXPECT_EQ(r["images"], 3);
  EXPECT_EQ(r["boxes"], 4);
  EXPECT_EQ(r["classes"], json::parse(R"(["cat","dog"])"));
  EXPECT_EQ(p.project_files(), before);
  std::map<std::string, std::string> masked;
  // Keyed by file name without the folder, because the split each picture went to is not known
  // here.
  for (auto& e : fs::recursive_directory_iterator(p.home / "masked/images"))
    if (e.is_regular_file()) masked[e.path().filename().string()] = read_file(e.path()).value();
  ASSERT_EQ(masked.size(), 3u);
  // the fake worker marks PNG copies with the regions it was given
  auto trailer = [](const std::string& bytes) {
    // The marker is eight characters long, so at + 8 is where the region list begins. The last
    // match is taken because the list stands at the end of the file.
    auto at = bytes.rfind("\nMASKED ");
    return at == std::string::npos ? std::string("none") : bytes.substr(at + 8);
  };
  // This is the box the version holds, not the [0,0,5,5] saved after it.
  EXPECT_EQ(json::parse(trailer(masked.at("red.png"))), json::parse("[[10.0,20.0,30.0,40.0]]"));
  EXPECT_EQ(json::parse(trailer(masked.at("blue.png"))), json::parse("[[20.0,20.0,10.0,10.0]]"));
  EXPECT_EQ(trailer(masked.at("green.png")), "none");  // no cat: not in the job
  bool logged = false;
  // Two of the three pictures hold a cat, so the log speaks of two.
  for (auto& e : h.events()) logged |= e["event"] == "export-log" && e["payload"] == "正在给 2 张图打码…";
  EXPECT_TRUE(logged);

  // without masking the dataset may link the project's files
  auto plain = h.ok("export_version",
                    {{"id", vid}, {"options", p.options("coco", "plain", {{"onlyReviewed", false}})}});
  EXPECT_EQ(plain["images"], 3);
  EXPECT_EQ(p.project_files(), before);
  EXPECT_EQ(h.close(), 0);
}

}  // namespace versions_harness_test
