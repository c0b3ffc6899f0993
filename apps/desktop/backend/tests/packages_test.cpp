#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "annotations/keypoints.hpp"
#include "annotations/labels.hpp"
#include "annotations/store.hpp"
#include "fake_runtime.hpp"
#include "file_tree.hpp"
#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "image_fixtures.hpp"
#include "images/delete.hpp"
#include "images/import.hpp"
#include "images/merge_copies.hpp"
#include "images/project_dir.hpp"
#include "images/thumbnail.hpp"
#include "packages/merge.hpp"
#include "packages/package_meta.hpp"
#include "packages/shared.hpp"
#include "packages/split.hpp"
#include "support/fs_util.hpp"

namespace packages_test {

using namespace tagloom;
using namespace tagloom::packages;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;
using tagloom::testkit::tree_of;

namespace {

// A w × h JPEG whose content is unique to `seed`.
void picture(const fs::path& p, int seed, uint32_t w = 64, uint32_t h = 48) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7 + size_t(seed) * 53) % 251);
  fs::create_directories(p.parent_path());
  testkit::write_file(p, testkit::jpeg_bytes(px, w, h, 3));
}

annotations::Annotation box(std::optional<int64_t> label, double x, double y = 2, double score = -1) {
  annotations::Annotation a;
  a.label_id = label;
  a.type = "bbox";
  a.data = json::array({x, y, 10, 8});
  if (score >= 0) a.score = score;
  return a;
}

// A detection project "src" with images 1..n (pictures seeded by their number) and labels cat, dog.
struct Source {
  TempDir tmp;
  std::shared_ptr<state::Project> project;
  int64_t cat = 0, dog = 0;
  std::vector<std::string> log;
  std::vector<std::pair<uint64_t, uint64_t>> progress;

  explicit Source(int n, const char* task = "detect") {
    i18n::set_language("zh");
    project = images::create_project_dir(tmp.path(), "src", task).value();
    std::vector<fs::path> files;
    for (int i = 1; i <= n; ++i) {
      files.push_back(tmp / ("in/" + std::to_string(i) + ".jpg"));
      picture(files.back(), i);
    }
    EXPECT_EQ(images::add_image_files(*project, files, true, std::nullopt, {}).value().result.added,
              uint64_t(n));
    cat = annotations::insert_label(*project, "cat", "#ff0000").value().id;
    dog = annotations::insert_label(*project, "dog", "#00ff00").value().id;
  }
  fs::path out() const { return tmp / "out"; }
  Result<std::vector<PackageInfo>> split(std::vector<std::string> who, std::string scope = "all",
                                         bool with_annotations = true,
                                         std::optional<evaltools::Anonymize> mask = std::nullopt,
                                         const runtime::Runtime* rt = nullptr) {
    SplitOptions o{out().string(), std::move(who), std::move(scope), with_annotations, std::move(mask)};
    progress.clear();
    return split_into_packages(
        *project, o, rt, [this](const std::string& l) { log.push_back(l); },
        [this](uint64_t d, uint64_t t) { progress.emplace_back(d, t); });
  }
  void save(int64_t id, std::vector<annotations::Annotation> list) {
    ASSERT_TRUE(annotations::replace_annotations(*project, id, list));
  }
  void status(int64_t id, const char* s) { ASSERT_TRUE(annotations::change_image_status(*project, id, s)); }
  std::string status_of(int64_t id) {
    return annotations::read_image_annotations(*project, id).value().status;
  }
  std::vector<annotations::Annotation> anns(int64_t id) {
    return annotations::read_image_annotations(*project, id).value().annotations;
  }
  void sql(const std::string& s) {
    auto [lock, db] = project->lock();
    ASSERT_TRUE(db.exec_batch(s.c_str())) << s;
  }
  Result<MergeResult> merge(const fs::path& dir, bool overwrite = false, bool import_new = true) {
    return merge_package_dir(*project, MergeOptions{dir.string(), overwrite, import_new});
  }
};

std::shared_ptr<state::Project> open(const fs::path& dir) {
  return images::load_project(dir).value();
}

std::vector<int64_t> ids_of(state::Project& p) {
  auto [lock, db] = p.lock();
  auto st = db.prepare("SELECT id FROM images ORDER BY id").value();
  std::vector<int64_t> out;
  while (st.step().value()) out.push_back(st.col<int64_t>(0));
  return out;
}

void exec(state::Project& p, const std::string& s) {
  auto [lock, db] = p.lock();
  ASSERT_TRUE(db.exec_batch(s.c_str())) << s;
}

}  // namespace

// ---------- package.json ----------

TEST(PackageMeta, WrittenLayoutIsFixedToTheByte) {
  PackageMeta m{1, "项目\"A\"", "小王\\b\n", -5, {{1, 12}, {1, 13}}};
  EXPECT_EQ(write_package_meta(m),
            "{\n"
            "  \"tagloomPackage\": 1,\n"
            "  \"source\": \"项目\\\"A\\\"\",\n"
            "  \"assignee\": \"小王\\\\b\\n\",\n"
            "  \"createdAt\": -5,\n"
            "  \"map\": [\n"
            "    [\n"
            "      1,\n"
            "      12\n"
            "    ],\n"
            "    [\n"
            "      1,\n"
            "      13\n"
            "    ]\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_package_meta(PackageMeta{1, "s", "a", 7, {}}),
            "{\n  \"tagloomPackage\": 1,\n  \"source\": \"s\",\n  \"assignee\": \"a\",\n  \"createdAt\": 7,\n"
            "  \"map\": []\n}");
  auto back = read_package_meta(write_package_meta(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->assignee, m.assignee);
  EXPECT_EQ(back->map, m.map);
}

TEST(PackageMeta, ReadingTable) {
  const std::string head = R"("tagloomPackage": 1, "source": "s", "assignee": "a", "createdAt": 100)";
  struct Case {
    std::string text;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"{" + head + R"(, "map": [[5, 12]]})", true},
      {"  {" + head + R"(, "map": [], "extra": {"x": [1, 2, 3]}} )" + "\n", true},
      {R"({"tagloomPackage": 7, "source": "s", "assignee": "a", "createdAt": 1, "map": []})", true},
      {R"({"tagloomPackage": 4294967295, "source": "s", "assignee": "a", "createdAt": -1, "map": []})", true},
      {R"({"tagloomPackage": -1, "source": "s", "assignee": "a", "createdAt": 1, "map": []})", false},
      {R"({"tagloomPackage": 1.5, "source": "s", "assignee": "a", "createdAt": 1, "map": []})", false},
      {R"({"tagloomPackage": 4294967296, "source": "s", "assignee": "a", "createdAt": 1, "map": []})", false},
      {R"({"tagloomPackage": 1, "assignee": "a", "createdAt": 1, "map": []})", false},
      {"{" + head + R"(, "map": {"5": 12}})", false},
      {"{" + head + R"(, "map": [[5, 12, 1]]})", false},
      {"{" + head + R"(, "map": [[5, "12"]]})", false},
      {"{" + head + R"(, "map": [[5, 9223372036854775808]]})", false},
      {"{" + head + R"(, "map": [[5, -9223372036854775808]]})", true},
      {R"({"tagloomPackage": 1, "source": "s", "assignee": 3, "createdAt": 1, "map": []})", false},
      {R"({"tagloomPackage": 1, "source": "s", "assignee": "a", "createdAt": "1", "map": []})", false},
      {R"({"tagloomPackage": 1, "source": "s", "assignee": "a", "assignee": "b", "createdAt": 1, "map": []})",
       false},
      {"{" + head + R"(, "map": []} x)", false},
      {"\xEF\xBB\xBF{" + head + R"(, "map": []})", false},
      {"[1]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_package_meta(c.text).has_value(), c.usable) << c.text;
  auto m = read_package_meta("{" + head + R"(, "map": [[5, 12], [6, 1], [5, 13]]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->created_at, 100);
  EXPECT_EQ(m->map.back(), std::make_pair(int64_t(5), int64_t(13)));
}

// ---------- split ----------

TEST(PackageSplit, SevenImagesForThreeAnnotatorsInIdOrder) {
  Source s(8);
  s.save(1, {box(s.cat, 1), box(std::nullopt, 5)});
  s.status(1, "reviewed");
  s.status(2, "labeled");  // labelled without annotations
  s.save(3, {box(s.dog, 3, 3, 0.5)});
  s.status(8, "skipped");  // not selected by "all"
  s.save(4, {box(s.dog, 4)});
  s.sql("DELETE FROM labels WHERE name = 'dog'");  // image 4's box now has no label
  auto made = s.split({" 小王 ", "\u3000", "a/b", "小王", ""});
  ASSERT_TRUE(made) << made.error().cause;
  ASSERT_EQ(made->size(), 3u);
  const std::vector<std::vector<int64_t>> groups = {{1, 2}, {3, 4}, {5, 6, 7}};
  const std::vector<std::string> who = {"小王", "a/b", "小王"};
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%m%d_%H%M", &local);
  for (size_t i = 0; i < 3; ++i) {
    const auto& info = (*made)[i];
    EXPECT_EQ(info.assignee, who[i]);
    std::string safe_who = i == 1 ? "a_b" : "小王";
    EXPECT_EQ(info.name.rfind("src_分包" + std::to_string(i + 1) + "_" + safe_who + "_", 0), 0u) << info.name;
    EXPECT_EQ(info.name.size(), ("src_分包1_" + safe_who + "_").size() + std::string(stamp).size());
    EXPECT_EQ(info.dir, (s.out() / info.name).string());
    EXPECT_EQ(info.images, int64_t(groups[i].size()));
    EXPECT_FALSE(info.merged_at);

    auto meta = read_package_meta(read_file(fs::path(info.dir) / "package.json").value());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->source, "src");
    EXPECT_EQ(meta->assignee, who[i]);
    EXPECT_EQ(meta->created_at, info.created_at);
    ASSERT_EQ(meta->map.size(), groups[i].size());
    auto pkg = open(info.dir);
    EXPECT_EQ(pkg->name, info.name);
    std::vector<std::string> names;
    auto labels = annotations::read_labels(*pkg).value();
    for (auto& l : labels) names.push_back(l.name + l.color);
    EXPECT_EQ(names, (std::vector<std::string>{"cat#ff0000"}));
    for (size_t j = 0; j < groups[i].size(); ++j) EXPECT_EQ(meta->map[j].second, groups[i][j]);
  }
  // the first package: reviewed with the carried box and a label-less box; labelled without any
  auto first = open((*made)[0].dir);
  auto meta = read_package_meta(read_file(fs::path((*made)[0].dir) / "package.json").value()).value();
  auto a = annotations::read_image_annotations(*first, meta.map[0].first).value();
  EXPECT_EQ(a.status, "reviewed");
  ASSERT_EQ(a.annotations.size(), 2u);
  EXPECT_EQ(a.annotations[0].label_id, annotations::read_labels(*first).value()[0].id);
  EXPECT_FALSE(a.annotations[1].label_id);
  auto b = annotations::read_image_annotations(*first, meta.map[1].first).value();
  EXPECT_EQ(b.status, "labeled");
  EXPECT_TRUE(b.annotations.empty());
  auto second = open((*made)[1].dir);
  auto meta2 = read_package_meta(read_file(fs::path((*made)[1].dir) / "package.json").value()).value();
  auto c = annotations::read_image_annotations(*second, meta2.map[0].first).value();
  ASSERT_EQ(c.annotations.size(), 1u);
  EXPECT_FALSE(c.annotations[0].label_id);  // its label was "dog", which the source no longer has
  EXPECT_EQ(c.annotations[0].score, 0.5);

  auto listed = list_packages(*s.project).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, (*made)[2].id);
  EXPECT_EQ(listed[2].id, (*made)[0].id);
  EXPECT_EQ(s.progress.back(), std::make_pair(uint64_t(7), uint64_t(7)));
  EXPECT_TRUE(s.log.empty());

  // the same minute again: the first folder is taken and left as it was
  first.reset();
  second.reset();
  const auto before = tree_of((*made)[0].dir);
  auto again = s.split({"小王"});
  if (again) {
    // a split in the next minute names other folders; the same name again would be the fault
    ASSERT_NE(again->at(0).name, (*made)[0].name);
    GTEST_SKIP() << "the minute changed";
  }
  if (again.error().cause.find((*made)[0].name) == std::string::npos) GTEST_SKIP() << "the minute changed";
  EXPECT_EQ(again.error().cause, "文件夹已存在且不为空：" + (*made)[0].dir);
  EXPECT_EQ(tree_of((*made)[0].dir), before);

  // The folder's visible name is in the interface's language.
  i18n::set_language("en");
  auto english = s.split({"Ann"});
  i18n::set_language("zh");
  ASSERT_TRUE(english) << english.error().cause;
  EXPECT_EQ((*english)[0].name.rfind("src_package1_Ann_", 0), 0u) << (*english)[0].name;
}

TEST(PackageSplit, RefusalsCreateNothing) {
  Source s(2);
  s.status(1, "labeled");
  EXPECT_EQ(s.split({"a", "b", "c"}).error().cause, "只有 2 张图，分不成 3 个包");
  EXPECT_EQ(s.split({" ", "\t"}).error().cause, "至少填一个标注人");
  EXPECT_EQ(s.split({}).error().cause, "至少填一个标注人");
  s.status(2, "skipped");
  EXPECT_EQ(s.split({"a"}, "todo").error().cause, "没有符合条件的图片");
  EXPECT_FALSE(fs::exists(s.out()));
  // "unreviewed" takes todo and labeled; an unknown scope every image that is not skipped
  s.status(2, "reviewed");
  auto made = s.split({"a"}, "unreviewed");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)[0].images, 1);
  EXPECT_EQ(list_packages(*s.project).value().size(), 1u);
}

TEST(PackageSplit, WithoutAnnotationsMissingFileAndEqualContent) {
  Source s(4, "pose");
  annotations::Template t{"手", {"a", "b", "c"}, {{0, 1}}};
  ASSERT_TRUE(annotations::replace_keypoint_template(*s.project, t));
  s.save(1, {box(s.cat, 1)});
  s.status(1, "reviewed");
  // image 3 gets the content of image 2; image 4's file is gone
  fs::copy_file(s.project->folder / "images/2.jpg", s.project->folder / "images/3.jpg",
                fs::copy_options::overwrite_existing);
  fs::remove(s.project->folder / "images/4.jpg");
  s.save(3, {box(s.dog, 7)});
  auto off = s.split({"x"}, "all", false);
  ASSERT_TRUE(off) << off.error().cause;
  EXPECT_EQ((*off)[0].images, 3);  // 1, 2 and 3; 3 shares 2's package image
  auto pkg = open((*off)[0].dir);
  for (auto id : ids_of(*pkg)) {
    auto a = annotations::read_image_annotations(*pkg, id).value();
    EXPECT_EQ(a.status, "todo");
    EXPECT_TRUE(a.annotations.empty());
  }
  EXPECT_EQ(ids_of(*pkg).size(), 2u);
  EXPECT_EQ(annotations::read_labels(*pkg).value().size(), 2u);
  EXPECT_EQ(annotations::load_keypoint_template(*pkg).value().points, t.points);
  EXPECT_EQ(s.progress.back(), std::make_pair(uint64_t(4), uint64_t(4)));

  fs::remove_all(s.out());
  auto on = s.split({"x"});
  ASSERT_TRUE(on);
  auto meta = read_package_meta(read_file(fs::path((*on)[0].dir) / "package.json").value()).value();
  ASSERT_EQ(meta.map.size(), 3u);
  EXPECT_EQ(meta.map[1].first, meta.map[2].first);
  auto shared = open((*on)[0].dir);
  auto a = annotations::read_image_annotations(*shared, meta.map[2].first).value();
  ASSERT_EQ(a.annotations.size(), 1u);  // the later image's work
  EXPECT_EQ(a.annotations[0].data, json::array({7, 2, 10, 8}));
}

// A package image with its source's content takes the source's thumbnail and size; one whose file
// changed since its import, or whose cached thumbnail is gone, is decoded.
TEST(PackageSplit, ThumbnailsComeFromTheSourceCacheWhenTheContentIsTheSame) {
  Source s(3);
  auto hash_of = [](state::Project& p, const std::string& path) {
    auto [lock, db] = p.lock();
    return db.query_value<std::string>("SELECT hash FROM images WHERE path = ?1", path).value();
  };
  const std::string h1 = hash_of(*s.project, "images/1.jpg"), h2 = hash_of(*s.project, "images/2.jpg");
  testkit::write_file(images::build_thumb_path(s.project->folder, h1), "the source's own thumbnail");
  fs::remove(images::build_thumb_path(s.project->folder, h2));
  picture(s.project->folder / "images/3.jpg", 99, 80, 40);

  auto made = s.split({"x"});
  ASSERT_TRUE(made) << made.error().cause;
  auto pkg = open((*made)[0].dir);
  EXPECT_EQ(read_file(images::build_thumb_path(pkg->folder, h1)).value(), "the source's own thumbnail");
  // the source's cache may be shared with the package, and a thumbnail made again there is not
  // the package's; nor is a removed one
  ASSERT_TRUE(images::write_thumbnail("made again", images::build_thumb_path(s.project->folder, h1)));
  EXPECT_EQ(read_file(images::build_thumb_path(pkg->folder, h1)).value(), "the source's own thumbnail");
  fs::remove(images::build_thumb_path(s.project->folder, h1));
  EXPECT_EQ(read_file(images::build_thumb_path(pkg->folder, h1)).value(), "the source's own thumbnail");
  auto decoded = read_file(images::build_thumb_path(pkg->folder, h2));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->substr(0, 2), "\xFF\xD8");
  auto [lock, db] = pkg->lock();
  auto st = db.prepare("SELECT width, height FROM images ORDER BY id").value();
  std::vector<std::pair<int64_t, int64_t>> sizes;
  while (st.step().value()) sizes.emplace_back(st.col<int64_t>(0), st.col<int64_t>(1));
  EXPECT_EQ(sizes, (std::vector<std::pair<int64_t, int64_t>>{{64, 48}, {64, 48}, {80, 40}}));
}

TEST(PackageSplit, MasksThePackagesOwnCopies) {
  testkit::FakeRuntime f;
  f.install_python();
  Source s(3);
  s.save(1, {box(s.cat, 1)});
  const auto originals = tree_of(s.project->folder / "images");
  // the regions come from the source's annotations, also without copying them
  auto made =
      s.split({"甲", "乙"}, "all", false, evaltools::Anonymize{{s.cat}, false, false, "black"}, &f.rt);
  ASSERT_TRUE(made) << made.error().cause;
  // the second package's pictures have no region to mask, so its job has nothing to do
  EXPECT_EQ(s.log,
            (std::vector<std::string>{"给「甲」的包打码…", "正在给 1 张图打码…", "给「乙」的包打码…"}));
  EXPECT_EQ(tree_of(s.project->folder / "images"), originals);
  auto pkg = open((*made)[0].dir);
  auto [path, hash] = [&] {
    auto [lock, db] = pkg->lock();
    auto st = db.prepare("SELECT path, hash FROM images").value();
    EXPECT_TRUE(st.step().value());
    return std::make_pair(st.col<std::string>(0), st.col<std::string>(1));
  }();
  auto bytes = read_file(pkg->folder / path).value();
  EXPECT_NE(bytes.find("\nMASKED [[1.0, 2.0, 10.0, 8.0]]"), std::string::npos);
  EXPECT_FALSE(fs::exists(images::build_thumb_path(pkg->folder, hash)));
}

// What stands under a package's name is always a whole package: the one being made is elsewhere
// until its package file is written, and a split that fails leaves nothing of the package it was
// making (the ones finished before stay).
TEST(PackageSplit, OnlyFinishedPackagesStandUnderTheirNames) {
  Source s(12);
  s.save(1, {box(s.cat, 1)});
  struct Seen {
    std::vector<std::string> whole, unfinished, hidden_whole;
    size_t hidden = 0;
  };
  // Packages may be in the making meanwhile: entries can come and go under the look.
  auto look = [&] {
    Seen seen;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s.out(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".")) {
        ++seen.hidden;
        ec.clear();
        for (fs::recursive_directory_iterator it(e.path(), ec), stop; !ec && it != stop; it.increment(ec))
          if (it->path().filename() == kPackageFile) seen.hidden_whole.push_back(name);
      } else {
        (fs::exists(e.path() / kPackageFile) ? seen.whole : seen.unfinished).push_back(name);
      }
    }
    return seen;
  };
  std::optional<Seen> midway;  // while packages are being made
  SplitOptions o{s.out().string(), {"a", "b"}, "all", true, std::nullopt};
  auto made = split_into_packages(*s.project, o, nullptr, {}, [&](uint64_t done, uint64_t) {
    if (done == 10) midway = look();
  });
  ASSERT_TRUE(made) << made.error().cause;
  ASSERT_TRUE(midway);
  EXPECT_EQ(midway->unfinished, std::vector<std::string>{});
  EXPECT_GE(midway->hidden, 1u);
  EXPECT_EQ(midway->hidden_whole, std::vector<std::string>{});
  const Seen after = look();
  EXPECT_EQ(after.whole.size(), 2u);
  EXPECT_EQ(after.hidden, 0u);
  for (const auto& p : *made) {
    EXPECT_TRUE(fs::exists(fs::path(p.dir) / kPackageFile));
    EXPECT_EQ(open(p.dir)->name, fs::path(p.dir).filename().string());
  }

  fs::remove_all(s.out());
  // masking without the worker fails once the first package's pictures are in place
  auto failed = s.split({"a", "b"}, "all", true, evaltools::Anonymize{{s.cat}, false, false, "black"}, nullptr);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(fs::exists(s.out()));
  EXPECT_TRUE(fs::is_empty(s.out()));

  // what a killed split left goes with the next split into the folder; one being made stays
  for (const char* name : {".tagloom-split-killed", ".tagloom-split-running"}) {
    fs::create_directories(s.out() / name / "src_x" / "images");
    testkit::write_file(s.out() / name / "src_x" / "images" / "1.jpg", "bytes");
  }
  int running = ::open((s.out() / ".tagloom-split-running").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  ASSERT_EQ(::flock(running, LOCK_EX), 0);
  ASSERT_TRUE(s.split({"a"}));
  ::close(running);
  EXPECT_FALSE(fs::exists(s.out() / ".tagloom-split-killed"));
  EXPECT_TRUE(fs::exists(s.out() / ".tagloom-split-running" / "src_x" / "images" / "1.jpg"));
}

// ---------- merge ----------

namespace {

// A source of six images split into one package, which the annotator then works on.
struct Returned : Source {
  fs::path dir;
  std::map<int64_t, int64_t> pkg_of;  // source id -> package id
  Returned() : Source(6) {
    save(1, {box(cat, 1)});
    save(2, {box(cat, 2)});
    status(2, "reviewed");
    auto made = split({"小王"}).value();
    dir = made[0].dir;
    auto meta = read_package_meta(read_file(dir / "package.json").value()).value();
    for (auto [p, src] : meta.map) pkg_of[src] = p;
  }
  // Runs `work` on the package opened as a project, then closes it.
  void in_package(const std::function<void(state::Project&)>& work) {
    auto p = open(dir);
    work(*p);
  }
  void rewrite_meta(const std::function<void(PackageMeta&)>& edit) {
    auto meta = read_package_meta(read_file(dir / "package.json").value()).value();
    edit(meta);
    ASSERT_TRUE(write_file_atomic(dir / "package.json", write_package_meta(meta)));
  }
  // Makes the project's annotations look older than the package.
  void age_project() { sql("UPDATE annotations SET updated_at = updated_at - 100"); }
};

}  // namespace

TEST(PackageMerge, CountsUpdatesConflictsAndStamp) {
  Returned r;
  r.age_project();
  int64_t pkg_cat = 0;
  r.in_package([&](state::Project& p) {
    pkg_cat = annotations::read_labels(p).value()[0].id;
    auto bird = annotations::insert_label(p, "bird", "#000000").value().id;
    {
      // A colour that is no colour, as an older or tampered package may hold.
      auto [lock, db] = p.lock();
      ASSERT_TRUE(db.execute("UPDATE labels SET color = 'red' WHERE id = ?1", bird));
    }
    auto cat_upper = annotations::insert_label(p, "Cat", "#123456").value().id;
    // 1: changed box; 2: same boxes reordered with another score and source: unchanged
    ASSERT_TRUE(annotations::replace_annotations(p, r.pkg_of[1], {box(bird, 9), box(cat_upper, 3)}));
    auto again = box(pkg_cat, 2, 2, 0.9);
    again.source = "model";
    ASSERT_TRUE(annotations::replace_annotations(p, r.pkg_of[2], {again}));
    ASSERT_TRUE(annotations::change_image_status(p, r.pkg_of[2], "reviewed"));
    // 3: status only; 4: everything removed and skipped; 5: work the project changed meanwhile
    ASSERT_TRUE(annotations::change_image_status(p, r.pkg_of[3], "labeled"));
    ASSERT_TRUE(annotations::change_image_status(p, r.pkg_of[4], "skipped"));
    ASSERT_TRUE(annotations::replace_annotations(p, r.pkg_of[5], {box(pkg_cat, 5)}));
    // 6 stays untouched
  });
  r.save(4, {box(r.dog, 1)});
  r.age_project();
  r.save(5, {box(r.dog, 6)});  // changed after the package was made
  r.sql("UPDATE annotations SET updated_at = (SELECT created_at FROM packages) + 1 WHERE image_id = 5");
  auto before = tree_of(r.dir);

  auto m = r.merge(r.dir);
  ASSERT_TRUE(m) << m.error().cause;
  EXPECT_EQ(m->assignee, "小王");
  EXPECT_EQ(m->updated, 3u);    // 1, 3, 4
  EXPECT_EQ(m->unchanged, 2u);  // 2, 6
  EXPECT_EQ(m->conflicts, (std::vector<int64_t>{5}));
  EXPECT_EQ(m->added, 0u);
  EXPECT_EQ(m->missing, 0u);
  EXPECT_EQ(m->labels_added, (std::vector<std::string>{"bird", "Cat"}));
  EXPECT_EQ(tree_of(r.dir), before);

  auto labels = annotations::read_labels(*r.project).value();
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[2].name, "bird");
  EXPECT_EQ(labels[2].color, annotations::label_palette_color(2));  // its place among the package labels
  EXPECT_EQ(labels[3].color, "#123456");
  auto one = r.anns(1);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].label_id, labels[2].id);
  EXPECT_EQ(one[1].label_id, labels[3].id);
  EXPECT_EQ(r.status_of(3), "labeled");
  EXPECT_TRUE(r.anns(4).empty());
  EXPECT_EQ(r.status_of(4), "skipped");
  EXPECT_EQ(r.anns(5)[0].data[0], 6);
  auto stamped = list_packages(*r.project).value()[0].merged_at;
  ASSERT_TRUE(stamped);

  // with overwrite the conflict goes; merged again nothing else changes
  auto m2 = r.merge(r.dir, true);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->updated, 1u);
  EXPECT_EQ(m2->unchanged, 5u);
  EXPECT_TRUE(m2->conflicts.empty());
  EXPECT_TRUE(m2->labels_added.empty());
  EXPECT_EQ(r.anns(5)[0].data[0], 5);
  // the same folder by another path text merges but stamps nothing
  r.sql("UPDATE packages SET merged_at = 1");
  ASSERT_TRUE(r.merge(r.dir.string() + "/"));
  EXPECT_EQ(list_packages(*r.project).value()[0].merged_at, 1);
}

TEST(PackageMerge, RefusalsAndFoldersWithoutPackageFile) {
  Returned r;
  EXPECT_EQ(r.merge(r.project->folder).error().cause, "不能把项目合并到它自己");
  fs::create_symlink(r.project->folder, r.tmp / "link");
  EXPECT_EQ(r.merge(r.tmp / "link").error().cause, "不能把项目合并到它自己");
  EXPECT_EQ(r.merge(r.project->folder / "images" / "..").error().cause, "不能把项目合并到它自己");
  EXPECT_EQ(r.merge(r.tmp / "nowhere").error().cause,
            "这个文件夹不是项目（缺少 project.json）：" + (r.tmp / "nowhere").string());
  auto other = images::create_project_dir(r.tmp.path(), "seg", "segment").value();
  EXPECT_EQ(r.merge(other->folder).error().cause, "这个包的任务类型和当前项目不一样，不能合并");

  // without package.json: matched by content, created time 0
  r.age_project();
  r.in_package([&](state::Project& p) {
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(annotations::replace_annotations(p, r.pkg_of[i], {box(std::nullopt, 20)}));
  });
  fs::remove(r.dir / "package.json");
  r.sql("DELETE FROM images WHERE id = 3");
  auto m = r.merge(r.dir, false, false);
  ASSERT_TRUE(m) << m.error().cause;
  EXPECT_EQ(m->assignee, "");
  EXPECT_EQ(m->conflicts, (std::vector<int64_t>{1, 2}));  // both have annotations newer than time 0
  EXPECT_EQ(m->updated, 0u);
  EXPECT_EQ(m->unchanged, 3u);  // the untouched 4, 5, 6
  EXPECT_EQ(m->added, 0u);      // 3 has no target and importNew is off
  EXPECT_TRUE(list_packages(*r.project).value()[0].merged_at);
}

TEST(PackageMerge, MovedFolderMergesAndStampsNothing) {
  Returned r;
  r.age_project();
  r.in_package(
      [&](state::Project& p) { ASSERT_TRUE(annotations::change_image_status(p, r.pkg_of[3], "skipped")); });
  const fs::path moved = r.tmp / "elsewhere";
  fs::rename(r.dir, moved);
  auto m = r.merge(moved);
  ASSERT_TRUE(m) << m.error().cause;
  EXPECT_EQ(m->assignee, "小王");
  EXPECT_EQ(m->updated, 1u);
  EXPECT_EQ(r.status_of(3), "skipped");
  auto listed = list_packages(*r.project).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].merged_at);
  EXPECT_EQ(listed[0].dir, r.dir.string());  // the row outlives its folder
}

TEST(PackageMerge, RecordedTargetsAndNewImages) {
  Returned r;
  // three new pictures in the package, worked on; one recorded target deleted in the project
  r.in_package([&](state::Project& p) {
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
      files.push_back(r.tmp / ("new/" + std::to_string(i) + ".jpg"));
      picture(files.back(), 100 + i);
    }
    auto got = images::add_image_files(p, files, true, std::nullopt, {}).value();
    auto cat = annotations::read_labels(p).value()[0].id;
    for (auto& [path, id] : got.ids) ASSERT_TRUE(annotations::replace_annotations(p, id, {box(cat, 1)}));
    ASSERT_TRUE(annotations::replace_annotations(p, r.pkg_of[6], {box(cat, 6)}));
  });
  ASSERT_TRUE(images::delete_images_task(*r.project, images::DeleteIds{{6}}));
  auto m = r.merge(r.dir);
  ASSERT_TRUE(m) << m.error().cause;
  EXPECT_EQ(m->missing, 1u);
  EXPECT_EQ(m->added, 3u);
  auto ids = ids_of(*r.project);
  ASSERT_EQ(ids.size(), 8u);
  std::set<int64_t> batches;
  {
    auto [lock, db] = r.project->lock();
    for (int64_t id : {ids[5], ids[6], ids[7]})
      batches.insert(db.query_value<int64_t>("SELECT batch FROM images WHERE id = ?1", id).value());
  }
  EXPECT_EQ(batches.size(), 1u);  // the merge's new images come in as one import
  EXPECT_EQ(r.status_of(ids[7]), "labeled");
  // merged again: nothing new, the images are found by their content now
  auto m2 = r.merge(r.dir);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->added, 0u);
  EXPECT_EQ(m2->missing, 1u);
  EXPECT_EQ(m2->unchanged, 8u);
}

TEST(PackageMerge, HostileFolder) {
  Returned r;
  r.age_project();
  const auto outside = r.tmp / "secret.jpg";
  picture(outside, 500);
  const auto secret = read_file(outside).value();
  r.in_package([&](state::Project& p) {
    auto cat = annotations::read_labels(p).value()[0].id;
    // work on image 1's copy, and a map entry that sends it to image 4 instead
    ASSERT_TRUE(annotations::replace_annotations(p, r.pkg_of[1], {box(cat, 30)}));
    // new rows whose paths lead out of the folder or through a link
    std::vector<fs::path> files;
    for (int i = 0; i < 5; ++i) {
      files.push_back(r.tmp / ("evil/" + std::to_string(i) + ".jpg"));
      picture(files.back(), 200 + i);
    }
    auto got = images::add_image_files(p, files, true, std::nullopt, {}).value();
    ASSERT_EQ(got.ids.size(), 5u);
    std::vector<std::string> paths = {outside.string(), "../secret.jpg", "images\\..\\..\\secret.jpg",
                                      "images/link.jpg", "C:images/0.jpg"};
    int i = 0;
    for (auto& [path, id] : got.ids) {
      ASSERT_TRUE(annotations::replace_annotations(p, id, {box(cat, 1)}));
      exec(p, "UPDATE images SET path = '" + paths[i++] + "' WHERE id = " + std::to_string(id));
    }
    fs::create_symlink(outside, r.dir / "images/link.jpg");
    // a trigger that would act when the merge stored a template or touched images
    exec(p, "CREATE TRIGGER t AFTER INSERT ON keypoint_templates BEGIN DELETE FROM images; END;");
  });
  r.rewrite_meta([&](PackageMeta& m) {
    for (auto& [p, s] : m.map)
      if (s == 1) s = 4;
  });
  const auto four = r.anns(4);
  const auto before = tree_of(r.dir);
  auto m = r.merge(r.dir);
  ASSERT_TRUE(m) << m.error().cause;
  EXPECT_EQ(m->added, 0u);
  EXPECT_EQ(m->updated, 1u);
  EXPECT_EQ(r.anns(4).size(), four.size());  // the map's target was never in the package
  EXPECT_EQ(r.anns(1)[0].data[0], 30);       // the work reached its picture by content
  EXPECT_EQ(ids_of(*r.project).size(), 6u);
  EXPECT_EQ(tree_of(r.dir), before);
  EXPECT_EQ(read_file(outside).value(), secret);
}

// A record that cannot be taken over is skipped and named with its reason; the rest of the
// package is applied, and the package counts as merged.
TEST(PackageMerge, ABadRecordIsSkippedAndNamedTheRestApplies) {
  Returned r;
  r.age_project();
  r.in_package([&](state::Project& p) {
    auto cat = annotations::read_labels(p).value()[0].id;
    ASSERT_TRUE(annotations::replace_annotations(p, r.pkg_of[3], {box(cat, 33)}));
    exec(p, "UPDATE images SET status = 'done' WHERE id = " + std::to_string(r.pkg_of[3]));
    ASSERT_TRUE(annotations::replace_annotations(p, r.pkg_of[4], {box(cat, 44)}));
    exec(p, "UPDATE annotations SET data_json = '[1, 2]' WHERE image_id = " + std::to_string(r.pkg_of[4]));
    ASSERT_TRUE(annotations::replace_annotations(p, r.pkg_of[5], {box(cat, 55)}));
  });
  auto m = r.merge(r.dir);
  ASSERT_TRUE(m) << m.error().cause;
  ASSERT_EQ(m->skipped.size(), 2u);
  EXPECT_EQ(m->skipped[0].path, "images/3.jpg");
  EXPECT_EQ(m->skipped[0].reason, "不支持的状态：done");
  EXPECT_EQ(m->skipped[1].path, "images/4.jpg");
  EXPECT_EQ(m->skipped[1].reason, "矩形框数据格式不对");
  EXPECT_EQ(m->updated, 1u);
  EXPECT_TRUE(r.anns(3).empty());
  EXPECT_EQ(r.status_of(3), "todo");
  EXPECT_TRUE(r.anns(4).empty());
  EXPECT_EQ(r.anns(5)[0].data[0], 55);
  EXPECT_TRUE(list_packages(*r.project).value()[0].merged_at);
  auto j = merge_result_json(*m);
  EXPECT_EQ(j["skipped"][1], json({{"path", "images/4.jpg"}, {"reason", "矩形框数据格式不对"}}));
}

// Window B saves while the merge runs (here: whenever the merge's connection works). A save that
// was acknowledged is never replaced by the package's boxes: it is a conflict, or it waited.
TEST(PackageMerge, ASaveMadeDuringTheMergeIsNeverOverwritten) {
  Returned r;
  r.age_project();
  r.in_package([&](state::Project& p) {
    auto cat = annotations::read_labels(p).value()[0].id;
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(annotations::replace_annotations(p, r.pkg_of[i], {box(cat, 40)}));
  });
  r.rewrite_meta([](PackageMeta& m) { m.created_at -= 1000; });
  struct WindowB {
    support::Db db;
    int turn = 0;
    std::map<int64_t, double> saved;  // image -> x of the acknowledged save
  } b{support::Db::open(r.project->folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value(), 0, {}};
  sqlite3_busy_timeout(b.db.raw(), 0);
  sqlite3_progress_handler(
      r.project->db.raw(), 1,
      [](void* p) {
        auto* w = static_cast<WindowB*>(p);
        const int64_t image = 1 + (w->turn % 6);
        const double x = 3 + (w->turn++ % 20);
        annotations::Annotation a = box(std::nullopt, x);
        if (annotations::replace_annotations_locked(w->db, image, {a})) w->saved[image] = x;
        return 0;
      },
      &b);
  auto m = r.merge(r.dir);
  sqlite3_progress_handler(r.project->db.raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(m) << m.error().cause;
  ASSERT_FALSE(b.saved.empty());
  for (auto [image, x] : b.saved) {
    SCOPED_TRACE(image);
    auto now = r.anns(image);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].data[0], x);
    EXPECT_NE(std::find(m->conflicts.begin(), m->conflicts.end(), image), m->conflicts.end());
  }
}

// The package holds an endless view where its annotations should be, and a trigger: the merge
// refuses it at once and leaves no copy behind.
TEST(PackageMerge, AnEndlessViewIsRefusedAtOnce) {
  Returned r;
  r.in_package([&](state::Project& p) {
    exec(p,
         "DROP TABLE annotations;"
         "CREATE VIEW annotations AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
         "SELECT i AS id, 1 AS image_id, NULL AS label_id, 'bbox' AS type, '[1,1,2,2]' AS data_json, NULL AS score, "
         "'manual' AS source, 0 AS created_at, 0 AS updated_at FROM n;");
  });
  auto m = r.merge(r.dir);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().cause, "这个包的数据库已损坏或结构不对，不能合并");
  EXPECT_TRUE(fs::is_empty(r.project->folder / images::kMergeCopiesDir));
  EXPECT_FALSE(list_packages(*r.project).value()[0].merged_at);
}

// A merge killed before it could clean up leaves its copy in the project; the next opening
// removes it, but not the copy of a merge that still runs.
TEST(PackageMerge, OpeningTheProjectRemovesStaleCopies) {
  Returned r;
  const fs::path root = r.project->folder / images::kMergeCopiesDir;
  fs::create_directories(root / "dead");
  testkit::write_file(root / "dead" / "annotations.db", std::string(100, 'x'));
  auto live = images::MergeCopyDir::make(r.project->folder).value();
  testkit::write_file(live.path() / "annotations.db", "y");
  auto again = images::load_project(r.project->folder).value();
  EXPECT_FALSE(fs::exists(root / "dead"));
  EXPECT_TRUE(fs::exists(live.path() / "annotations.db"));
}

// Pre-labels are the model's guesses: they travel in the package, the image stays "todo" there,
// and a package merged back untouched changes no status.
TEST(PackageMerge, PreLabelsStayToDoThroughTheRoundTrip) {
  Source s(4);
  for (int64_t id : {1, 2}) {
    auto guess = box(s.cat, 5, 2, 0.8);
    guess.source = "model";
    ASSERT_TRUE(annotations::replace_model_annotations(*s.project, id, {guess}));
  }
  s.save(3, {box(s.dog, 3)});
  const std::vector<std::string> before = {s.status_of(1), s.status_of(2), s.status_of(3), s.status_of(4)};
  EXPECT_EQ(before, (std::vector<std::string>{"todo", "todo", "labeled", "todo"}));
  auto made = s.split({"a"}).value();
  {
    auto pkg = open(made[0].dir);
    auto [lock, db] = pkg->lock();
    EXPECT_EQ(db.query_value<std::string>("SELECT group_concat(status, ' ') FROM (SELECT status FROM images ORDER BY id)")
                  .value(),
              "todo todo labeled todo");
  }
  auto m = s.merge(made[0].dir);
  ASSERT_TRUE(m) << m.error().cause;
  EXPECT_EQ(m->updated, 0u);
  EXPECT_EQ(m->unchanged, 4u);
  EXPECT_EQ((std::vector<std::string>{s.status_of(1), s.status_of(2), s.status_of(3), s.status_of(4)}), before);
  EXPECT_EQ(s.anns(1).size(), 1u);
}

TEST(PackageMerge, PoseTemplatesAndUntrustedDatabase) {
  Source s(2, "pose");
  auto made = s.split({"a"}).value();
  const fs::path dir = made[0].dir;
  {
    auto p = open(dir);
    annotations::insert_label(*p, "new", "#abcdef").value();
    exec(*p,
         "DELETE FROM keypoint_templates;"
         "CREATE TRIGGER t AFTER INSERT ON keypoint_templates BEGIN DELETE FROM images; END;");
  }
  auto before = tree_of(dir);
  // no template in the package: compared with the built-in one, which the source also has
  auto m = s.merge(dir);
  ASSERT_TRUE(m) << m.error().cause;
  EXPECT_EQ(m->unchanged, 2u);
  EXPECT_EQ(tree_of(dir), before);
  // a template of another size is refused after the labels were made
  {
    auto p = open(dir);
    exec(*p, "DROP TRIGGER t");
    annotations::insert_label(*p, "later", "#abcdef").value();
    ASSERT_TRUE(annotations::replace_keypoint_template(*p, {"x", {"a", "b"}, {}}));
  }
  EXPECT_EQ(s.merge(dir).error().cause, "包里的关键点模板点数和当前项目不一样，不能合并");
  EXPECT_EQ(annotations::read_labels(*s.project).value().back().name, "new");  // a refusal adds nothing
}

}  // namespace packages_test
