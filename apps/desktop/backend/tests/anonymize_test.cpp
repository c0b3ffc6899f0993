/*
 * Checks the image masking step from option parsing to the finished copies, running it against a
 * fake runtime and a small annotations database instead of a real detector. The table-driven tests
 * cover the pure parts: reading options, turning an annotation into a rectangle, and forwarding
 * worker messages. The others build a runtime and a project in temporary folders, add rows, then
 * call the local anonymize helper, which returns the status with the log lines and progress pairs
 * it collected. What a worker was given is read back from the runtime's records, so a scenario has
 * to be set before the run and the records inspected after it.
 */
#include <gtest/gtest.h>

#include "evaltools/anonymize.hpp"
#include "fake_runtime.hpp"
#include "lib/settings.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"

namespace anonymize_test {

using namespace tagloom;
using evaltools::Anonymize;
namespace fs = std::filesystem;

namespace {
// A project whose database holds just the table the masking reads.
struct FakeProject {
  // The folder has to exist before the database is opened, because SQLite creates a missing file
  // but not a missing directory. EXPECT is used because ASSERT returns from the function, which a
  // constructor does not allow.
  explicit FakeProject(const fs::path& folder) {
    project.folder = folder;
    fs::create_directories(folder);
    project.db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value();
    EXPECT_TRUE(project.db.exec_batch(
        "CREATE TABLE annotations (id INTEGER PRIMARY KEY, image_id INTEGER NOT NULL, label_id INTEGER, "
        "type TEXT NOT NULL, data_json TEXT NOT NULL)"));
  }
  // Row ids are handed out in insertion order, so the order of calls is the row order that the job
  // test relies on. A failed ASSERT leaves only this helper; the calling test goes on.
  void annotate(int64_t image, std::optional<int64_t> label, const std::string& type, const std::string& data) {
    ASSERT_TRUE(project.db.execute("INSERT INTO annotations (image_id, label_id, type, data_json) VALUES (?1, ?2, ?3, ?4)",
                                   image, label, type, data));
  }
  state::Project project;
};

// Builds a binary PPM: a text header, then three bytes per pixel, all equal to fill, so the
// picture is a flat grey. For 2 by 2 that is an 11-byte header and 12 bytes of pixels.
std::string ppm(int w, int h, unsigned char fill) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  s.append(static_cast<size_t>(w * h * 3), static_cast<char>(fill));
  return s;
}

struct Run {
  Status result;
  std::vector<std::string> log;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

// Both callbacks append to the Run being returned, in the order the calls arrive, so tests can
// compare whole sequences and not just final values.
Run anonymize(testkit::FakeRuntime& f, FakeProject& p, const std::vector<std::pair<fs::path, int64_t>>& files,
              const Anonymize& options) {
  Run r;
  r.result = evaltools::anonymize_images(
      p.project, f.rt, files, options, [&](const std::string& l) { r.log.push_back(l); },
      [&](uint64_t d, uint64_t t) { r.progress.emplace_back(d, t); });
  return r;
}

// A Python environment where the automatic search's packages import.
void ready_for_search(testkit::FakeRuntime& f) {
  // Without these two stubs a run that searches for faces or plates would first try to install the
  // packages and log a line for each, which would disturb tests about other things.
  f.install_python();
  f.add_stub("transformers");
  f.add_stub("scipy");
}
}  // namespace

TEST(Anonymize, ReadingOptions) {
  struct Case {
    std::string in;
    std::optional<Anonymize> out;  // expected when accepted
    std::string error;             // expected refusal, empty when accepted
  };
  // Options come as an object or as a positional array in the order labels, faces, plates, mode;
  // whatever is left out keeps its default, and unknown object keys are ignored. A bare null is
  // accepted but means no options at all, unlike {}, which gives the defaults. The label limits
  // are those of a signed 64-bit integer: 9223372036854775807 passes and one more is refused.
  std::vector<Case> cases = {
      {"null", std::nullopt, ""},
      {"{}", Anonymize{}, ""},
      {R"({"faces": true, "extra": 1})", Anonymize{{}, true, false, "mosaic"}, ""},
      {R"({"mode": "blur", "labels": [3, -1], "plates": true})", Anonymize{{3, -1}, false, true, "blur"}, ""},
      {R"([[1, 2], true])", Anonymize{{1, 2}, true, false, "mosaic"}, ""},
      {R"([])", Anonymize{}, ""},
      {R"([[], false, true, "black"])", Anonymize{{}, false, true, "black"}, ""},
      {R"({"labels": [9223372036854775807]})", Anonymize{{INT64_MAX}, false, false, "mosaic"}, ""},
      {R"({"labels": [1.5]})", std::nullopt, "invalid type: floating point `1.5`, expected i64"},
      {R"({"labels": [9223372036854775808]})", std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"faces": null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"mode": 1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"labels": null})", std::nullopt, "invalid type: null, expected a sequence"},
      {R"([[], false, false, "x", 5])", std::nullopt, "invalid length 5, expected struct Anonymize with 4 elements"},
      {R"("faces")", std::nullopt, "invalid type: string \"faces\", expected struct Anonymize"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct Anonymize"},
  };
  for (auto& c : cases) {
    auto r = evaltools::parse_anonymize_options(json::parse(c.in));
    // The error text alone picks the branch, so the null case, with neither options nor error,
    // counts as accepted and must yield an empty optional.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.error) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(Anonymize, RegionOfAnAnnotation) {
  using R = evaltools::Region;
  struct Case {
    std::string type, data;
    std::optional<R> region;
  };
  // A region is x, y, width, height. A polygon gives its bounding box: 10,20 30,5 0,40 has x from
  // 0 to 30 and y from 5 to 40, hence 0, 5, 30, 35. Two points are too few. Box numbers pass
  // through as they are, even a zero width or negative height. For keypoints the box is used, yet
  // a list of two numbers still rejects the row, while three or none are fine.
  std::vector<Case> cases = {
      {"bbox", "[1, 2, 3, 4]", R{1, 2, 3, 4}},
      {"bbox", "[1.5, 2, 0, -4]", R{1.5, 2, 0, -4}},
      {"bbox", "[1, 2, 3, 4, 5]", std::nullopt},
      {"bbox", "[1, 2, 3, \"4\"]", std::nullopt},
      {"bbox", "not json", std::nullopt},
      {"polygon", "[10, 20, 30, 5, 0, 40]", R{0, 5, 30, 35}},
      {"polygon", "[10, 20, 30, 5]", std::nullopt},
      {"polygon", "[10, 20, 30, 5, 0, null]", std::nullopt},
      {"keypoints", R"({"box": [5, 6, 7, 8], "kpts": [1, 1, 2]})", R{5, 6, 7, 8}},
      {"keypoints", R"({"box": [5, 6, 7, 8], "kpts": []})", R{5, 6, 7, 8}},
      {"keypoints", R"({"box": [5, 6, 7, 8], "kpts": [1, 1]})", std::nullopt},
      {"keypoints", R"({"box": [5, 6, 7]})", std::nullopt},
      {"mask", "[1, 2, 3, 4]", std::nullopt},
      {"tag", "[]", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(evaltools::annotation_region(c.type, c.data), c.region) << c.type << " " << c.data;
}

TEST(Anonymize, WorkerMessages) {
  struct Case {
    std::string msg;
    std::vector<std::string> log;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
  };
  // A count that is not a non-negative integer is reported as 0 and not dropped, and this includes
  // 2.0, which JSON holds as a float. A log message that is missing or not text becomes an empty
  // line. Other types, a non-text type and a non-object produce no call at all.
  std::vector<Case> cases = {
      {R"({"type":"progress","done":7})", {}, {{7, 9}}},
      {R"({"type":"progress","done":"7"})", {}, {{0, 9}}},
      {R"({"type":"progress","done":-1})", {}, {{0, 9}}},
      {R"({"type":"progress","done":2.0})", {}, {{0, 9}}},
      {R"({"type":"progress"})", {}, {{0, 9}}},
      {R"({"type":"log","msg":"人脸检测中"})", {"人脸检测中"}, {}},
      {R"({"type":"log"})", {""}, {}},
      {R"({"type":"log","msg":3})", {""}, {}},
      {R"({"type":"done"})", {}, {}},
      {R"({"type":1,"msg":"x"})", {}, {}},
      {R"(["log"])", {}, {}},
  };
  for (auto& c : cases) {
    // Fresh lists for each case, so a message meant to be ignored must leave both empty.
    std::vector<std::string> log;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    // The 9 is the total supplied by the caller; the worker's message carries only the done count.
    evaltools::on_anonymize_message(
        json::parse(c.msg), 9, [&](const std::string& l) { log.push_back(l); },
        [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); });
    EXPECT_EQ(log, c.log) << c.msg;
    EXPECT_EQ(progress, c.progress) << c.msg;
  }
}

TEST(Anonymize, NothingToMaskStartsNoWorker) {
  struct Case {
    std::string name;
    Anonymize options;
  };
  std::vector<Case> cases = {
      {"nothing chosen", Anonymize{}},
      {"chosen label on none of the images", Anonymize{{3}, false, false, "mosaic"}},
  };
  for (auto& c : cases) {
    testkit::FakeRuntime f;
    f.install_python();
    FakeProject p(f.dir() / "project");
    // One row has a label other than the chosen 3 and one has no label, so neither may count as a
    // match.
    p.annotate(1, 4, "bbox", "[0, 0, 1, 1]");
    p.annotate(1, std::nullopt, "bbox", "[0, 0, 1, 1]");
    testkit::write_text(f.dir() / "out/a.ppm", ppm(2, 2, 9));
    auto r = anonymize(f, p, {{f.dir() / "out/a.ppm", 1}}, c.options);
    EXPECT_TRUE(r.result) << c.name;
    EXPECT_TRUE(r.log.empty()) << c.name;
    // Each started worker leaves a record, so an empty list shows that none ran. The call still
    // succeeds, since having nothing to mask is not an error.
    EXPECT_TRUE(f.records().empty()) << c.name;
  }
}

TEST(Anonymize, JobFileContents) {
  struct Case {
    std::string name;
    Anonymize options;
    std::vector<int64_t> images;  // one listed file per image id, named f<index>
    std::string files;            // expected "files" with paths as f<index>
    std::string auto_targets;
  };
  std::vector<Case> cases = {
      {"faces only: every file, no regions", Anonymize{{}, true, false, "blur"}, {1, 2, 3, 4, 5},
       R"([{"path":"f0","regions":[]},{"path":"f1","regions":[]},{"path":"f2","regions":[]},)"
       R"({"path":"f3","regions":[]},{"path":"f4","regions":[]}])",
       R"(["face"])"},
      {"faces and plates in this order", Anonymize{{}, true, true, "mosaic"}, {9}, R"([{"path":"f0","regions":[]}])",
       R"(["face","license plate"])"},
      {"labels: regions in row order, files without one left out", Anonymize{{1, 2}, false, false, "black"}, {1, 2, 3},
       R"([{"path":"f0","regions":[[1.0,2.0,3.0,4.0],[0.0,5.0,30.0,35.0]]},{"path":"f1","regions":[[5.0,6.0,7.0,8.0]]}])",
       "[]"},
      {"labels and faces: a file without regions stays", Anonymize{{2}, true, false, "mosaic"}, {2, 3},
       R"([{"path":"f0","regions":[[5.0,6.0,7.0,8.0]]},{"path":"f1","regions":[]}])", R"(["face"])"},
  };
  for (auto& c : cases) {
    testkit::FakeRuntime f;
    ready_for_search(f);
    f.scenario({{"anonymize", json::array()}});  // record the job, change nothing
    FakeProject p(f.dir() / "project");
    // Of the six rows for image 1, labels 1 and 2 pick up just this box and the polygon. The
    // others fall away in turn: no label, a label not chosen, five numbers instead of four, and a
    // mask, which has no region.
    p.annotate(1, 1, "bbox", "[1, 2, 3, 4]");
    p.annotate(1, std::nullopt, "bbox", "[9, 9, 9, 9]");
    p.annotate(1, 7, "bbox", "[8, 8, 8, 8]");
    p.annotate(1, 1, "bbox", "[1, 2, 3, 4, 5]");
    p.annotate(1, 2, "mask", "[1, 2, 3, 4]");
    p.annotate(1, 2, "polygon", "[10, 20, 30, 5, 0, 40]");
    p.annotate(2, 2, "keypoints", R"({"box": [5, 6, 7, 8], "kpts": []})");
    p.annotate(2, 2, "tag", "[]");
    // Image 3 has only a label that no case chooses, so its file is dropped when labels work alone
    // and kept with an empty list when faces are searched too.
    p.annotate(3, 3, "bbox", "[1, 1, 1, 1]");
    std::vector<std::pair<fs::path, int64_t>> files;
    // Names follow the position in the list, not the image id: in the last case f0 is image 2. The
    // files need not exist, because the scenario has no steps that would open them.
    for (size_t i = 0; i < c.images.size(); ++i) files.emplace_back("f" + std::to_string(i), c.images[i]);
    auto r = anonymize(f, p, files, c.options);
    ASSERT_TRUE(r.result) << c.name << ": " << r.result.error().cause;
    auto recs = f.records();
    ASSERT_EQ(recs.size(), 1u) << c.name;
    std::string job = recs[0]["job_text"];
    // The whole text is compared, which also fixes the key order, the lack of spaces and the
    // writing of coordinates as floats, such as 1.0.
    EXPECT_EQ(job, R"({"auto":)" + c.auto_targets + R"(,"files":)" + c.files + R"(,"mode":")" + c.options.mode + R"("})")
        << c.name;
    // The announced number counts files in the job, not files passed in: the labels-only case
    // passes three and announces 2.
    size_t listed = json::parse(c.files).size();
    EXPECT_EQ(r.log.back(), "正在给 " + std::to_string(listed) + " 张图打码…") << c.name;
  }
}

TEST(Anonymize, MasksTheCopiesAndLeavesTheOriginals) {
  testkit::FakeRuntime f;
  f.install_python();
  FakeProject p(f.dir() / "project");
  // Covers x 0 and 1 in row 0 only. The polygon below has the bounding box 1, 1, 2, 2, so it
  // covers x and y from 1 to 2. Right and bottom edges are exclusive, which the checks at (2, 0)
  // and (3, 3) pin down.
  p.annotate(1, 5, "bbox", "[0, 0, 2, 1]");
  p.annotate(2, 5, "polygon", "[1, 1, 3, 1, 3, 3]");
  std::string original = ppm(4, 4, 200);
  fs::path images = f.dir() / "project/images", out = f.dir() / "export/images";
  for (auto n : {"a.ppm", "b.ppm", "c.ppm"}) {
    testkit::write_text(images / n, original);
    fs::create_directories(out);
    fs::copy_file(images / n, out / n);
  }
  auto r = anonymize(f, p, {{out / "a.ppm", 1}, {out / "b.ppm", 2}, {out / "c.ppm", 3}}, Anonymize{{5}, false, false, "black"});
  ASSERT_TRUE(r.result) << r.result.error().cause;
  for (auto n : {"a.ppm", "b.ppm", "c.ppm"}) EXPECT_EQ(read_file(images / n).value(), original) << n;
  auto pixel = [](const std::string& img, int x, int y) {
    // The header is 11 bytes, and a pixel starts at 11 + (y * 4 + x) * 3, so (2, 0) is at byte 17.
    // Only the first channel is read, which is enough for grey and black.
    size_t header = std::string("P6\n4 4\n255\n").size();
    return static_cast<unsigned char>(img[header + static_cast<size_t>((y * 4 + x) * 3)]);
  };
  auto a = read_file(out / "a.ppm").value(), b = read_file(out / "b.ppm").value();
  EXPECT_EQ(pixel(a, 0, 0), 0);
  EXPECT_EQ(pixel(a, 1, 0), 0);
  EXPECT_EQ(pixel(a, 2, 0), 200);
  EXPECT_EQ(pixel(a, 0, 1), 200);
  EXPECT_EQ(pixel(b, 1, 1), 0);
  EXPECT_EQ(pixel(b, 2, 2), 0);
  EXPECT_EQ(pixel(b, 0, 0), 200);
  EXPECT_EQ(pixel(b, 3, 3), 200);
  EXPECT_EQ(read_file(out / "c.ppm").value(), original) << "not in the job";
  EXPECT_EQ(r.log, std::vector<std::string>{"正在给 2 张图打码…"});
  // The total is 2 although three files were passed, because the one without a region never
  // reached the worker.
  EXPECT_EQ(r.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 2}}));
}

TEST(Anonymize, JobFileIsPrivateAndRemovedWhateverTheOutcome) {
  struct Case {
    std::string name;
    std::string steps;
    std::optional<std::string> error;
  };
  std::vector<Case> cases = {
      {"success", R"([{"default": true}])", std::nullopt},
      {"worker error", R"([{"json": {"type": "error", "msg": "检测模型下载失败"}}])", "检测模型下载失败"},
      {"worker crash", R"([{"err": "Traceback"}, {"exit": 1}])", "worker 异常退出：Traceback"},
  };
  for (auto& c : cases) {
    testkit::FakeRuntime f;
    ready_for_search(f);
    f.scenario({{"anonymize", json::parse(c.steps)}});
    FakeProject p(f.dir() / "project");
    testkit::write_text(f.dir() / "x.ppm", ppm(2, 2, 1));
    // Searching for plates keeps the file in the job without any annotation, so a worker starts in
    // every case.
    auto r = anonymize(f, p, {{f.dir() / "x.ppm", 1}}, Anonymize{{}, false, true, "mosaic"});
    // Success is mapped to an empty optional, so one comparison covers both the outcome and the
    // error text.
    EXPECT_EQ(r.result ? std::nullopt : std::optional(r.result.error().cause), c.error) << c.name;
    auto recs = f.records();
    ASSERT_EQ(recs.size(), 1u) << c.name;
    // The path comes from the worker's recorded arguments, and the modes below were recorded too,
    // since the job file is gone once the call returns.
    fs::path job = recs[0]["argv"][1].get<std::string>();
    EXPECT_EQ(recs[0]["job_file_mode"], 0600) << c.name;
    EXPECT_EQ(recs[0]["job_dir_mode"], 0700) << c.name;
    EXPECT_FALSE(fs::exists(job)) << c.name;
    // The folder has to go as well; deleting only the file would leave an empty directory behind
    // after each run.
    EXPECT_FALSE(fs::exists(job.parent_path())) << c.name;
    EXPECT_NE(job.parent_path(), fs::temp_directory_path()) << "never directly in the shared folder";
  }
}

TEST(Anonymize, FailuresBeforeTheWorker) {
  {
    // Automatic search without an environment: nothing written, no worker.
    testkit::FakeRuntime f;
    FakeProject p(f.dir() / "project");
    auto r = anonymize(f, p, {{"a.jpg", 1}}, Anonymize{{}, true, false, "mosaic"});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().cause, "还没有训练环境，请先到「设置」里安装");
    EXPECT_TRUE(r.log.empty());
  }
  {
    // The detection packages are installed first, their log lines go to the caller.
    testkit::FakeRuntime f;
    f.install_python();
    f.install_tool("uv", {{"site", f.site().string()}}, f.rt.local_dir / "bin");
    f.scenario({{"anonymize", json::array()}});
    FakeProject p(f.dir() / "project");
    auto r = anonymize(f, p, {{"a.jpg", 1}}, Anonymize{{}, true, false, "mosaic"});
    ASSERT_TRUE(r.result) << r.result.error().cause;
    EXPECT_EQ(r.log, (std::vector<std::string>{"首次使用，正在安装 transformers…", "首次使用，正在安装 scipy…",
                                               "正在给 1 张图打码…"}));
  }
  {
    testkit::FakeRuntime f;
    f.install_python();
    FakeProject p(f.dir() / "project");
    // With the table gone the label query itself fails. That has to surface as a database error
    // and not pass for an image without regions, which would end in success with nothing masked.
    ASSERT_TRUE(p.project.db.exec_batch("DROP TABLE annotations"));
    auto r = anonymize(f, p, {{"a.jpg", 1}}, Anonymize{{1}, false, false, "mosaic"});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind, ErrorKind::Database);
    EXPECT_TRUE(f.records().empty());
  }
  {
    // Rows that cannot be read are skipped, the rest still count.
    testkit::FakeRuntime f;
    f.install_python();
    f.scenario({{"anonymize", json::array()}});
    FakeProject p(f.dir() / "project");
    // SQLite column types are only preferences: text that is no number stays text in an INTEGER
    // column, and a blob stays a blob in a TEXT column. Both inserts therefore succeed, and the
    // mismatch shows only on reading.
    ASSERT_TRUE(p.project.db.exec_batch(
        "INSERT INTO annotations (image_id, label_id, type, data_json) VALUES (1, 'one', 'bbox', '[1,1,1,1]');"
        "INSERT INTO annotations (image_id, label_id, type, data_json) VALUES (1, 1, 'bbox', x'5b322c322c322c325d');"
        "INSERT INTO annotations (image_id, label_id, type, data_json) VALUES (1, 1, 'bbox', '[3,3,3,3]');"));
    auto r = anonymize(f, p, {{"a.jpg", 1}}, Anonymize{{1}, false, false, "mosaic"});
    ASSERT_TRUE(r.result) << r.result.error().cause;
    ASSERT_EQ(f.records().size(), 1u);
    // Only the third row's box may appear; a misread row would add another region to the list.
    EXPECT_EQ(f.records()[0]["job_text"], R"({"auto":[],"files":[{"path":"a.jpg","regions":[[3.0,3.0,3.0,3.0]]}],"mode":"mosaic"})");
  }
}

}  // namespace anonymize_test
