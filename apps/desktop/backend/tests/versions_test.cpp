/*
 * Tests dataset versions directly on a project database: taking a snapshot, comparing it with the
 * project, restoring it and exporting it. The fixture fills a fresh database with five images,
 * four of them labelled. A typical test calls snapshot(), changes the project by raw SQL, runs the
 * operation and then queries the tables. What ties the tests together is that a version keeps its
 * own copy of class names, splits, statuses and shapes, so later edits to the project must not
 * show in it. Expected ids follow from the insertion order in SetUp, so that order must stay.
 */
#include "versions/versions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <tuple>

#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "images/project_db.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "versions/diff.hpp"
#include "versions/export.hpp"
#include "versions/restore.hpp"

namespace versions_test {

using namespace tagloom;
using namespace tagloom::versions;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

const dataset_export::SplitRatios kRatios{0.8, 0.2, 0.0};

// A detection project: labels cat (1) and dog (2); images 1-3 labelled with shapes, 4 labelled
// without any, 5 still to do (its box must never reach a version).
struct VersionFixture : ::testing::Test {
  // A fresh folder on every SetUp, so a table of cases can start each case anew.
  std::unique_ptr<TempDir> tmp;
  fs::path dir;
  std::shared_ptr<state::Project> project;

  // Runs before each test and is called again by hand in the table tests. Ids count up from 1 in
  // insertion order, so a to e are images 1 to 5. The four boxes on images 1 to 3 give cat 2 and
  // dog 2, the counts the expectations are built on.
  void SetUp() override {
    i18n::set_language("zh");
    // Lets go of the old database before the folder it lies in is replaced.
    project.reset();
    tmp = std::make_unique<TempDir>();
    dir = tmp->path();
    project = std::make_shared<state::Project>();
    project->folder = dir;
    project->task = "detect";
    project->db = images::open_project_db(dir / "annotations.db").value();
    label(1, "cat", 1);
    label(2, "dog", 2);
    image("a", "labeled", "train");
    image("b", "labeled", "val");
    image("c", "reviewed", "train");
    image("d", "labeled", "train");
    image("e", "todo");
    box(1, 1, "[10,20,30,40]");
    box(1, 2, "[1,2,3,4]");
    box(2, 1, "[5,5,5,5]");
    box(3, 2, "[0,0,8,8]");
    box(5, 1, "[9,9,9,9]");
  }
  // ASSERT inside a helper leaves just the helper: on bad SQL the test is marked failed but goes
  // on with its next line.
  void sql(const std::string& s) { ASSERT_TRUE(project->db.exec_batch(s.c_str())) << s; }
  int64_t count(const std::string& s) { return project->db.query_value<int64_t>(s).value(); }
  std::string text(const std::string& s) { return project->db.query_value<std::string>(s).value(); }
  void label(int64_t id, const std::string& name, int64_t sort) {
    project->db
        .execute("INSERT INTO labels (id, name, color, sort) VALUES (?1, ?2, '#ff0000', ?3)", id, name, sort)
        .value();
  }
  // Adds a row and returns its id. A relative path also gets a small file whose text names the
  // picture; for an absolute one the caller supplies the file. If the path names a folder, such as
  // "sub/..", the stream fails to open without an exception and just the row is made.
  int64_t image(const std::string& name, const std::string& status, const std::string& split = "unset",
                std::optional<std::string> path = std::nullopt) {
    std::string p = path.value_or("images/" + name + ".png");
    if (!fs::path(p).is_absolute()) {
      fs::create_directories((dir / p).parent_path());
      std::ofstream(dir / p) << "picture " << name;
    }
    project->db
        .execute(
            "INSERT INTO images (path, width, height, hash, split, status, created_at) VALUES (?1, 64, 48, "
            "?2, ?3, ?4, 0)",
            p, "hash-" + name, split, status)
        .value();
    return project->db.last_insert_rowid();
  }
  // The score is fixed at 0.5 so that rows written by a restore, which have none, can be told from
  // rows left alone. A box without a label is stored with NULL.
  void annotate(int64_t image, std::optional<int64_t> label, const std::string& type, const std::string& data,
                const std::string& source = "manual") {
    project->db
        .execute(
            "INSERT INTO annotations (image_id, label_id, type, data_json, score, source, created_at, "
            "updated_at) "
            "VALUES (?1, ?2, ?3, ?4, 0.5, ?5, 0, 0)",
            image, label, type, data, source)
        .value();
  }
  void box(int64_t image, int64_t label, const std::string& data) { annotate(image, label, "bbox", data); }
  // On failure this records the error and returns an empty VersionInfo, so the test goes on
  // instead of reading a value that is not there.
  VersionInfo snapshot(const std::string& name = "v") {
    auto v = create_version_snapshot(*project, name, "", kRatios);
    EXPECT_TRUE(v) << (v ? "" : v.error().cause);
    return v.value_or(VersionInfo{});
  }
};

std::vector<std::pair<std::string, int64_t>> class_counts(const VersionInfo& v) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (auto& c : v.classes) out.emplace_back(c.name, c.count);
  return out;
}

}  // namespace

using VersionSnapshot = VersionFixture;

TEST_F(VersionSnapshot, CopiesLabelledImagesAndTheirAnnotations) {
  sql("UPDATE images SET split = 'unset' WHERE id IN (1, 4)");
  auto v = snapshot("first");
  EXPECT_EQ(v.name, "first");
  EXPECT_EQ(v.images, 4);
  EXPECT_EQ(v.annotations, 4);
  EXPECT_EQ(v.train + v.val + v.test, 4);
  // the unset images were given a split both in the project and in the version
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE split = 'unset' AND status != 'todo'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM version_images WHERE split = 'unset'"), 0);
  EXPECT_EQ(text("SELECT split FROM version_images WHERE image_id = 1"),
            text("SELECT split FROM images WHERE id = 1"));
  EXPECT_EQ(text("SELECT group_concat(label_name || ':' || data_json, ' ') FROM version_annotations WHERE "
                 "image_id = 1"),
            "cat:[10,20,30,40] dog:[1,2,3,4]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM version_images WHERE image_id = 5"), 0);
  EXPECT_EQ(text("SELECT classes_json FROM dataset_versions"), R"(["cat","dog"])");
  json j = version_info_json(v);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys counts too, not just their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "note", "createdAt", "images", "annotations",
                                            "train", "val", "test", "classes"}));
  EXPECT_GT(v.created_at, 1700000000);
}

// The limit is 60 characters, not bytes: each of these Chinese characters takes three bytes in
// UTF-8, so the 60 that are kept make 180 bytes, and the 61st is dropped. Slashes and dots stay as
// typed, since a name is data and not a path.
TEST_F(VersionSnapshot, NamesAndNotes) {
  std::string ascii70(70, 'x'), cjk60, cjk61;
  for (int i = 0; i < 60; ++i) cjk60 += "版";
  cjk61 = cjk60 + "本";
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"  v1 with spaces \t", "v1 with spaces"},
      {ascii70, std::string(60, 'x')},
      {cjk60, cjk60},
      {cjk61, cjk60},
      {".", "."},
      {"..", ".."},
      {"a/b", "a/b"},
      {"..\\x", "..\\x"},
  };
  for (auto& c : cases) {
    auto v = create_version_snapshot(*project, c.given, "  a note \u3000", kRatios).value();
    EXPECT_EQ(v.name, c.stored) << c.given;
    EXPECT_EQ(v.note, "a note");
    EXPECT_EQ(version_name(*project, v.id).value(), c.stored);
  }
}

// The automatic name is "v" plus one more than the number of existing versions; it does not look
// at ids or at names in use. Deleting one of three leaves two, so the next is v3 again, and after
// that three exist and the next is v4.
TEST_F(VersionSnapshot, BlankNameCountsTheVersionsThatExist) {
  auto a = snapshot("keep");
  auto gone = snapshot("gone");
  snapshot("v3");
  ASSERT_TRUE(delete_version(*project, gone.id));
  // two exist (one named "v3" already): blank and ideographic-space names both give v3
  EXPECT_EQ(snapshot("   ").name, "v3");
  EXPECT_EQ(snapshot("\u3000\u3000").name, "v4");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dataset_versions WHERE name = 'v3'"), 2);
  EXPECT_EQ(a.name, "keep");
}

TEST_F(VersionSnapshot, RefusalsLeaveNoVersion) {
  // All splits are cleared so that a snapshot refused for its ratios can be seen to assign none:
  // the count below stays at 5.
  sql("UPDATE images SET split = 'unset'");
  auto bad = create_version_snapshot(*project, "x", "", {0, 1, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().cause, "划分比例不对：训练集必须大于 0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE split = 'unset'"), 5);

  sql("UPDATE images SET status = 'todo' WHERE status != 'todo'");
  sql("UPDATE images SET status = 'skipped' WHERE id = 1");
  auto none = create_version_snapshot(*project, "x", "", kRatios);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().cause, "还没有已标注或已审核的图片，没法建版本");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dataset_versions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM version_images"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM version_annotations"), 0);
}

// Classes come out in the order of the list kept with the version: bird has sort 0 and leads,
// unused stays with count 0, and boxes without a label come last as unclassified. The fixture's
// four boxes and the two added here make 6.
TEST_F(VersionSnapshot, ClassCountsFollowTheStoredClassList) {
  label(3, "unused", 3);
  label(4, "bird", 0);  // sorted first
  annotate(2, std::nullopt, "bbox", "[1,1,1,1]");
  annotate(3, 4, "tag", "{}");
  auto v = snapshot();
  using Counts = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(class_counts(v), (Counts{{"bird", 1}, {"cat", 2}, {"dog", 2}, {"unused", 0}, {"未分类", 1}}));
  EXPECT_EQ(v.annotations, 6);

  // the version does not depend on the project's images and labels
  sql("DELETE FROM images WHERE id = 1; DELETE FROM labels WHERE id = 2");
  auto again = load_version_info(*project, v.id).value();
  EXPECT_EQ(class_counts(again), class_counts(v));
  EXPECT_EQ(again.images, 4);

  // an unreadable class list: every counted name, in byte order
  sql("UPDATE dataset_versions SET classes_json = '[\"cat\",' ");
  // With no list to follow, unused disappears because nothing counts it. The unclassified name
  // comes last, as its first UTF-8 byte is above the ASCII letters.
  EXPECT_EQ(class_counts(load_version_info(*project, v.id).value()),
            (Counts{{"bird", 1}, {"cat", 2}, {"dog", 2}, {"未分类", 1}}));

  // translated when loaded
  i18n::set_language("en");
  EXPECT_EQ(load_version_info(*project, v.id).value().classes.front().name, "Unclassified");  // "U" < "b"
  i18n::set_language("zh");
}

TEST_F(VersionSnapshot, RenameDeleteAndName) {
  auto v = snapshot("old");
  auto blank = rename_version(*project, v.id, " \u3000 ", "n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().cause, "版本名不能为空");
  EXPECT_EQ(version_name(*project, v.id).value(), "old");
  // The name is trimmed first and cut after: the other way round, the two leading blanks would use
  // up places and 58 letters would be left instead of 60.
  ASSERT_TRUE(rename_version(*project, v.id, "  " + std::string(61, 'n') + " ", " note "));
  auto info = load_version_info(*project, v.id).value();
  EXPECT_EQ(info.name, std::string(60, 'n'));
  EXPECT_EQ(info.note, "note");
  EXPECT_TRUE(rename_version(*project, 999, "x", ""));  // nothing to rename is no failure

  ASSERT_TRUE(delete_version(*project, v.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM version_images"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM version_annotations"), 0);
  // Takes any of the result types and gives "succeeded" for a success, so a call that wrongly
  // works shows up in the comparison instead of reading an error that is not there.
  auto cause = [](const auto& r) { return r ? std::string("succeeded") : r.error().cause; };
  std::vector<std::string> refusals = {cause(delete_version(*project, v.id)), cause(version_name(*project, v.id)),
                                       cause(load_version_info(*project, v.id))};
  EXPECT_EQ(refusals, std::vector<std::string>(3, "数据集版本不存在"));
  EXPECT_TRUE(list_versions(*project).value().empty());
  snapshot("a");
  snapshot("b");
  auto listed = list_versions(*project).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "b");
  EXPECT_EQ(listed[1].name, "a");
}

using VersionDiffing = VersionFixture;

TEST_F(VersionDiffing, OneChangeAtATime) {
  struct Case {
    std::string name;
    std::string change;  // SQL run after the snapshot
    std::vector<int64_t> added, removed, changed;
    // Class name, count in the version, count now. Classes whose counts agree are not listed:
    // image 4 has no boxes, so skipping it leaves this empty.
    std::vector<std::tuple<std::string, int64_t, int64_t>> classes;
  } cases[] = {
      {"nothing", "", {}, {}, {}, {}},
      {"reviewed and resplit",
       "UPDATE images SET status = 'reviewed', split = 'test' WHERE id = 1",
       {},
       {},
       {},
       {}},
      {"back to todo",
       "UPDATE images SET status = 'todo' WHERE id = 1",
       {},
       {1},
       {},
       {{"cat", 2, 1}, {"dog", 2, 1}}},
      {"skipped", "UPDATE images SET status = 'skipped' WHERE id = 4", {}, {4}, {}, {}},
      {"deleted", "DELETE FROM images WHERE id = 2", {}, {2}, {}, {{"cat", 2, 1}}},
      {"newly labelled", "UPDATE images SET status = 'labeled' WHERE id = 5", {5}, {}, {}, {{"cat", 2, 3}}},
      {"score and source",
       "UPDATE annotations SET score = 0.9, source = 'model', updated_at = 7",
       {},
       {},
       {},
       {}},
      {"same shapes, other order",
       "DELETE FROM annotations WHERE image_id = 1;"
       "INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) VALUES "
       "(1, 2, 'bbox', '[1,2,3,4]', 0, 0), (1, 1, 'bbox', '[10,20,30,40]', 0, 0)",
       {},
       {},
       {},
       {}},
      {"duplicate box",
       "INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) VALUES "
       "(2, 1, 'bbox', '[5,5,5,5]', 0, 0)",
       {},
       {},
       {2},
       {{"cat", 2, 3}}},
      {"reformatted data",
       "UPDATE annotations SET data_json = '[10, 20, 30, 40]' WHERE data_json = '[10,20,30,40]'",
       {},
       {},
       {1},
       {}},
      {"renamed label",
       "UPDATE labels SET name = 'kitty' WHERE id = 1",
       {},
       {},
       {1, 2},
       {{"cat", 2, 0}, {"kitty", 0, 2}}},
      {"unlabelled row first",
       "INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) VALUES "
       "(4, NULL, 'bbox', '[1,1,1,1]', 0, 0), (4, 2, 'bbox', '[2,2,2,2]', 0, 0)",
       {},
       {},
       {4},
       {{"未分类", 0, 1}, {"dog", 2, 3}}},
      {"annotations removed, still reviewed",
       "DELETE FROM annotations WHERE image_id = 3; UPDATE images SET status = 'reviewed' WHERE id = 3",
       {},
       {},
       {3},
       {{"dog", 2, 1}}},
      {"moved between images, same count",
       "UPDATE annotations SET image_id = 4 WHERE image_id = 3",
       {},
       {},
       {3, 4},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new folder and database, so ids start at 1 again and no change carries
    // over.
    SetUp();
    auto v = snapshot();
    if (!c.change.empty()) sql(c.change);
    auto d = diff_version(*project, v.id).value();
    EXPECT_EQ(d.added, c.added);
    EXPECT_EQ(d.removed, c.removed);
    EXPECT_EQ(d.changed, c.changed);
    std::vector<std::tuple<std::string, int64_t, int64_t>> classes;
    for (auto& k : d.classes) classes.emplace_back(k.name, k.before, k.after);
    EXPECT_EQ(classes, c.classes);
    // only read: the version is as it was
    EXPECT_EQ(load_version_info(*project, v.id).value().images, 4);
  }
}

// A list holds at most 1000 ids, the lowest ones: the new images are 6 to 1505, so the list runs
// from 6 to 1005.
TEST_F(VersionDiffing, CappedListsAndUnknownVersions) {
  auto v = snapshot();
  {
    auto tx = support::Transaction::begin(project->db).value();
    for (int i = 0; i < 1500; ++i) image("n" + std::to_string(i), "labeled", "train");
    ASSERT_TRUE(tx.commit());
  }
  auto d = diff_version(*project, v.id).value();
  ASSERT_EQ(d.added.size(), 1000u);
  EXPECT_EQ(d.added.front(), 6);
  EXPECT_EQ(d.added.back(), 1005);
  EXPECT_TRUE(std::is_sorted(d.added.begin(), d.added.end()));

  // no such version: everything labelled now is new, every current class has before 0
  auto none = diff_version(*project, 999).value();
  // 1504 images are labelled now, cut to 1000. An unknown id gives no error here, unlike in a
  // restore or an export.
  EXPECT_EQ(none.added.size(), 1000u);
  EXPECT_EQ(none.added.front(), 1);
  EXPECT_TRUE(none.removed.empty());
  EXPECT_TRUE(none.changed.empty());
  ASSERT_EQ(none.classes.size(), 2u);
  EXPECT_EQ(none.classes[0].name, "cat");
  EXPECT_EQ(none.classes[0].before, 0);
  EXPECT_EQ(none.classes[0].after, 2);
  EXPECT_EQ(dump_json(version_diff_json(none)).substr(0, 12), R"({"added":[1,)");
}

// SQLite accepts the blob on writing, so the wrong type comes to light when the row is read. The
// comparison must then fail as a whole and not pass the row off as a change.
TEST_F(VersionDiffing, ColumnsOfTheWrongTypeAreDatabaseErrors) {
  auto v = snapshot();
  sql("UPDATE version_annotations SET data_json = x'5b5d' WHERE rowid = 1");  // a blob, not text
  auto d = diff_version(*project, v.id);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::Database);
}

using VersionRestore = VersionFixture;

// The restore has to undo several kinds of change at once: deleted rows and a lost status (image
// 1), another status and split (image 2), and an altered shape (image 3). Image 5 is not in the
// version, so its boxes and status must stay as they are.
TEST_F(VersionRestore, PutsTheVersionBackAfterABackup) {
  annotate(1, std::nullopt, "polygon", "[0,0,4,0,4,4]", "model");
  auto v = snapshot("good");
  // a bad round of labelling afterwards
  sql("DELETE FROM annotations WHERE image_id = 1;"
      "UPDATE images SET status = 'todo' WHERE id = 1;"
      "UPDATE images SET status = 'skipped', split = 'test' WHERE id = 2;"
      "UPDATE annotations SET data_json = '[0,0,1,1]' WHERE image_id = 3;"
      "UPDATE images SET status = 'labeled', assignee = 7, labeled_by = 8, reviewed_by = 9, "
      "reject_reason = 'blurry' WHERE id = 3;"
      "UPDATE images SET status = 'labeled' WHERE id = 5;");  // first labelled after the snapshot
  std::string fifth = text("SELECT group_concat(data_json) FROM annotations WHERE image_id = 5");

  auto r = restore_version(*project, v.id).value();
  EXPECT_EQ(r.images, 4);
  EXPECT_EQ(r.missing, 0);
  ASSERT_TRUE(r.backup);
  EXPECT_EQ(dump_json(restore_result_json(r)),
            R"({"images":4,"missing":0,"backup":)" + std::to_string(*r.backup) + "}");
  auto backup = load_version_info(*project, *r.backup).value();
  EXPECT_EQ(backup.name, "恢复前自动备份");
  EXPECT_EQ(backup.note, "恢复到「good」之前自动保存的当前数据");
  EXPECT_EQ(backup.images, 3);  // 3, 4 and 5 were labelled at that moment

  // The split of image 5 is queried, not written out: it was unset, and the backup is itself a
  // snapshot that may have picked one.
  EXPECT_EQ(text("SELECT group_concat(status || '/' || split, ' ') FROM (SELECT * FROM images ORDER BY id)"),
            "labeled/train labeled/val reviewed/train labeled/train labeled/" +
                text("SELECT split FROM images WHERE id = 5"));
  EXPECT_EQ(text("SELECT group_concat(coalesce(label_id, '-') || type || data_json, ' ') FROM "
                 "(SELECT * FROM annotations WHERE image_id = 1 ORDER BY id)"),
            "1bbox[10,20,30,40] 2bbox[1,2,3,4] -polygon[0,0,4,0,4,4]");
  EXPECT_EQ(text("SELECT data_json FROM annotations WHERE image_id = 3"), "[0,0,8,8]");
  EXPECT_EQ(text("SELECT group_concat(data_json) FROM annotations WHERE image_id = 5"), fifth);
  // restored rows are manual without a score; the team columns stay
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE image_id != 5 AND (source != 'manual' OR score IS "
                  "NOT NULL)"),
            0);
  // The values 7, 8, 9 and "blurry" joined into one text: the restore puts back the status of
  // image 3 but leaves these columns alone.
  EXPECT_EQ(text("SELECT assignee || labeled_by || reviewed_by || reject_reason FROM images WHERE id = 3"),
            "789blurry");
  EXPECT_EQ(diff_version(*project, v.id).value().changed, std::vector<int64_t>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), 0);  // a restore logs nothing
}

// Another window holds the write lock: the restore waits for it (its busy handler is asked, and
// here the other window finishes then) instead of failing at once with "database is locked".
TEST_F(VersionRestore, WaitsForAnotherWindowsWrite) {
  auto v = snapshot("v");
  sql("DELETE FROM annotations WHERE image_id = 2");
  // A second connection to the same file plays the other window. The counter tells how often the
  // project's connection ran into the lock; if it stayed at zero, the test would have shown
  // nothing.
  struct OtherWindow {
    support::Db db;
    int asked = 0;
  } other{support::Db::open(dir / "annotations.db", support::Db::Mode::ReadWriteCreate).value()};
  // BEGIN IMMEDIATE takes the write lock right away and keeps it until COMMIT, so the restore is
  // sure to meet it.
  ASSERT_TRUE(other.db.exec_batch("BEGIN IMMEDIATE; UPDATE images SET created_at = 1 WHERE id = 5"));
  // SQLite calls this in the waiting thread when the lock is busy, and a nonzero result means try
  // again. The first call commits the other write, which frees the lock; the limit of 100000 turns
  // a lock that never frees into a failure instead of an endless loop. The lambda captures
  // nothing, as a C callback requires, and gets its state through the pointer.
  sqlite3_busy_handler(
      project->db.raw(),
      [](void* p, int) -> int {
        auto* o = static_cast<OtherWindow*>(p);
        if (o->asked++ == 0) (void)o->db.exec_batch("COMMIT");
        return o->asked < 100000;
      },
      &other);
  auto r = restore_version(*project, v.id);
  // A connection has one busy handler, and setting a timeout replaces it. Without this the
  // connection would keep a pointer to a local that ends with the test.
  sqlite3_busy_timeout(project->db.raw(), 5000);
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_GE(other.asked, 1);
  EXPECT_TRUE(r->backup);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE image_id = 2"), 1);
  EXPECT_EQ(count("SELECT created_at FROM images WHERE id = 5"), 1);
}

// The version has 4 annotations. The deletion leaves 3 for the first backup, the restore brings
// back 4, and the new box makes 5 for the second. Restoring the second backup returns that box on
// image 4, so a backup works like a version made by hand.
TEST_F(VersionRestore, BackupsChainAndCanBeRestoredInTurn) {
  auto v = snapshot("v");
  sql("DELETE FROM annotations WHERE image_id = 2");
  auto first = restore_version(*project, v.id).value();
  sql("INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) VALUES "
      "(4, 2, 'bbox', '[3,3,3,3]', 0, 0)");
  auto second = restore_version(*project, v.id).value();
  ASSERT_TRUE(first.backup && second.backup);
  EXPECT_NE(*first.backup, *second.backup);
  // the second backup holds the data of the first restore (plus the box added since)
  EXPECT_EQ(load_version_info(*project, *first.backup).value().annotations, 3);
  EXPECT_EQ(load_version_info(*project, *second.backup).value().annotations, 5);
  auto back = restore_version(*project, *second.backup).value();
  EXPECT_EQ(back.images, 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE image_id = 4"), 1);
}

// Boxes find their class by name, not by id. A name the project lacks is made anew, with a colour
// picked by how many labels exist: after the rename there are two, so dog takes the third colour,
// and hound stays as a class of its own. Both cat and dog have two boxes in the fixture.
TEST_F(VersionRestore, LabelsComeBackByName) {
  struct Case {
    std::string name, change, created, colour;
  } cases[] = {
      // three labels when the restore runs: the recreated one takes the fourth colour
      {"deleted",
       "DELETE FROM labels WHERE id = 1; INSERT INTO labels (name, color, sort) VALUES ('x', '#000', 5), "
       "('y', '#000', 6)",
       "cat", "#e7a33e"},
      {"renamed", "UPDATE labels SET name = 'hound' WHERE id = 2", "dog", "#2fb67c"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto v = snapshot();
    sql(c.change);
    ASSERT_TRUE(restore_version(*project, v.id));
    EXPECT_EQ(text("SELECT color FROM labels WHERE name = '" + c.created + "'"), c.colour);
    int64_t id = count("SELECT id FROM labels WHERE name = '" + c.created + "'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE label_id = " + std::to_string(id)), 2);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM labels WHERE name = 'hound'"), 1);
}

// A version taken while a class name could still hold a line break restores it with a space, and
// finds a class of that name when there is one.
TEST_F(VersionRestore, OldClassNamesWithControlCharacters) {
  // The first round has to make the class, the second must use the existing label 7. Either way
  // one "big cat" is left, holding the two cat boxes.
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "a class of the mended name exists" : "the class is made");
    SetUp();
    sql("UPDATE labels SET name = 'big' || char(10) || 'cat' WHERE id = 1");
    auto v = snapshot();
    sql("DELETE FROM labels WHERE id = 1");
    if (exists) label(7, "big cat", 3);
    ASSERT_TRUE(restore_version(*project, v.id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM labels WHERE name = 'big cat'"), 1);
    int64_t id = count("SELECT id FROM labels WHERE name = 'big cat'");
    if (exists) {
      EXPECT_EQ(id, 7);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE label_id = " + std::to_string(id)), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM labels WHERE instr(name, char(10)) > 0"), 0);
  }
}

// A backup that cannot be written (here: the file may not grow for its copy of a long polygon)
// stops the restore before it changes anything, instead of replacing the data with no copy kept.
TEST_F(VersionRestore, ABackupThatFailsStopsTheRestore) {
  auto v = snapshot("v");
  // The hex of 10000 zero bytes is 20000 zeros; each becomes "7,", so with the brackets and the
  // last 7 the data is 40003 characters long. A backup has to copy all of it.
  sql("UPDATE annotations SET data_json = '[' || replace(hex(zeroblob(10000)), '0', '7,') || '7]' WHERE image_id = 3;"
      "UPDATE images SET split = 'val' WHERE id = 1");
  // Free pages inside the file could take the copy without any growth, and the failure this test
  // needs might not come.
  ASSERT_EQ(count("PRAGMA freelist_count"), 0);
  const std::string data = "SELECT group_concat(id || data_json, ' ') FROM (SELECT * FROM annotations ORDER BY id)";
  const std::string before = text(data);
  // Caps the file at its present size, so a write that needs another page fails.
  sql("PRAGMA max_page_count = " + std::to_string(count("PRAGMA page_count")));
  auto r = restore_version(*project, v.id);
  // The cap is lifted before the checks, as a failing ASSERT would leave the test early and skip
  // it.
  sql("PRAGMA max_page_count = 1073741823");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_EQ(text(data), before);
  // The version has train for this image, so val shows that the splits were not touched either.
  EXPECT_EQ(text("SELECT split FROM images WHERE id = 1"), "val");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dataset_versions"), 1);
}

// The annotations table keeps its indexes whether the restore replaces most of it (they are built
// again after) or a few images in a larger table (kept as they are).
TEST_F(VersionRestore, KeepsTheAnnotationIndexes) {
  // After the deletion below, the version's images own 3 of the table's 4 rows in the first round.
  // In the second, 50 extra boxes on image 5 make that 3 of 54.
  for (bool most : {true, false}) {
    SCOPED_TRACE(most ? "most of the table replaced" : "a small part replaced");
    SetUp();
    auto v = snapshot();
    if (!most) {  // many boxes on the unlabelled image, which the version does not hold
      sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) INSERT INTO annotations "
          "(image_id, label_id, type, data_json, created_at, updated_at) SELECT 5, 1, 'bbox', '[1,1,1,1]', 0, 0 FROM n");
    }
    sql("DELETE FROM annotations WHERE image_id = 2");
    ASSERT_TRUE(restore_version(*project, v.id));
    // Compares the stored statements themselves, so indexes that are built again must have the
    // same names and the same text.
    EXPECT_EQ(text("SELECT group_concat(sql, '; ') FROM (SELECT sql FROM sqlite_schema WHERE type = 'index' AND "
                   "tbl_name = 'annotations' ORDER BY name)"),
              "CREATE INDEX idx_ann_image ON annotations(image_id); CREATE INDEX idx_ann_label ON annotations(label_id)");
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE image_id = 2"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE image_id = 5"), most ? 1 : 51);
  }
}

// Image 1 is deleted, and image 2 keeps its id but has another hash, so the stored shapes may not
// fit the picture any more. Both count as missing, and image 2 is left alone. Images 3 and 4 are
// restored.
TEST_F(VersionRestore, MissingImagesAndNoBackup) {
  auto v = snapshot();
  sql("DELETE FROM images WHERE id = 1;"
      "UPDATE images SET hash = 'other' WHERE id = 2;"
      "UPDATE images SET status = 'todo';"
      "DELETE FROM annotations;");
  auto r = restore_version(*project, v.id).value();
  EXPECT_EQ(r.images, 2);
  EXPECT_EQ(r.missing, 2);
  EXPECT_FALSE(r.backup);  // nothing was labelled to back up
  EXPECT_EQ(dump_json(restore_result_json(r)), R"({"images":2,"missing":2,"backup":null})");
  EXPECT_EQ(text("SELECT status FROM images WHERE id = 2"), "todo");
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE image_id = 2"), 0);
  EXPECT_EQ(text("SELECT status FROM images WHERE id = 3"), "reviewed");

  auto unknown = restore_version(*project, 999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().cause, "数据集版本不存在");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dataset_versions"), 1);
}

namespace {
dataset_export::ExportOptions export_options(const fs::path& out,
                                             dataset_export::Format f = dataset_export::Format::Yolo) {
  dataset_export::ExportOptions o;
  o.format = f;
  o.out_dir = out.string();
  o.copy_files = true;
  return o;
}
const dataset_export::Progress kQuiet = [](uint64_t, uint64_t) {};
}  // namespace

using VersionExport = VersionFixture;

// Much of the project changes after the snapshot, and apart from the deleted file the export must
// show none of it. Image b is left out because its file is gone. That leaves a, c and d, with two
// boxes on a, one on c and none on d, whose single box has no class.
TEST_F(VersionExport, WritesTheVersionNotTheProjectAsItIsNow) {
  annotate(4, std::nullopt, "bbox", "[1,1,2,2]");  // no class: left out, its image still goes
  auto v = snapshot();
  sql("UPDATE images SET split = 'test';"
      "UPDATE labels SET name = 'kitty' WHERE id = 1; DELETE FROM labels WHERE id = 2;"
      "INSERT INTO labels (name, color, sort) VALUES ('zebra', '#000', -1);"
      "UPDATE annotations SET data_json = '[0,0,1,1]';"
      "UPDATE images SET status = 'todo' WHERE id = 3;");
  fs::remove(dir / "images/b.png");
  auto o = export_options(dir / "out");
  o.ratios = {0, 1, 0};  // a version assigns no splits
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto r = export_version_dataset(*project, v.id, o, [&](uint64_t d, uint64_t t) {
             calls.emplace_back(d, t);
           }).value();
  EXPECT_EQ(r.images, 3u);
  EXPECT_EQ(r.boxes, 3u);
  // The split comes from the version: the project says test for all images, and the ratios in the
  // options would send them to val.
  EXPECT_EQ(r.train, 3u);
  EXPECT_EQ(r.val + r.test, 0u);
  EXPECT_EQ(r.classes, (std::vector<std::string>{"cat", "dog"}));
  EXPECT_EQ(calls.back(), (std::pair<uint64_t, uint64_t>{3, 3}));
  // Indexes follow the version's class list, cat 0 and dog 1. The project's labels now start with
  // zebra, which would shift them.
  EXPECT_EQ(read_file(dir / "out/labels/train/a.txt").value().substr(0, 2), "0 ");
  EXPECT_NE(read_file(dir / "out/labels/train/a.txt").value().find("\n1 "), std::string::npos);
  EXPECT_EQ(read_file(dir / "out/labels/train/c.txt").value().substr(0, 2), "1 ");
  EXPECT_TRUE(fs::exists(dir / "out/images/train/d.png"));
  EXPECT_FALSE(fs::exists(dir / "out/images/val"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE split = 'test'"), 5);  // the project was only read
}

TEST_F(VersionExport, RefusalsWriteNothing) {
  auto v = snapshot();
  // Id 0 stands for the fixture's version. A refusal has to come before the output folder is made,
  // so the folder must not exist afterwards.
  auto failure = [&](const dataset_export::ExportOptions& o, int64_t id = 0) {
    auto r = export_version_dataset(*project, id ? id : v.id, o, kQuiet);
    EXPECT_FALSE(fs::exists(o.out_dir)) << o.out_dir;
    return r ? std::string("succeeded") : r.error().cause;
  };
  EXPECT_EQ(failure(export_options(dir / "o1"), 999), "数据集版本不存在");
  auto reviewed = export_options(dir / "o2");
  reviewed.only_reviewed = true;
  // The reviewed filter reads the status kept in the version: image 3 is still reviewed in the
  // project, yet nothing is left to export.
  sql("UPDATE version_images SET status = 'labeled'");
  EXPECT_EQ(failure(reviewed), "这个版本里的图片都找不到了（可能已经从项目里删除）");
  fs::remove_all(dir / "images");
  EXPECT_EQ(failure(export_options(dir / "o3")), "这个版本里的图片都找不到了（可能已经从项目里删除）");

  // format against task comes first: a database without tables is never asked
  auto empty = std::make_shared<state::Project>();
  empty->folder = dir;
  empty->db = support::Db::open(dir / "empty.db", support::Db::Mode::ReadWriteCreate).value();
  for (auto [task, format, text] :
       {std::tuple{"classify", dataset_export::Format::Yolo, "图像分类项目请导出为「分类文件夹」格式"},
        std::tuple{"detect", dataset_export::Format::Cls, "「分类文件夹」格式只适合图像分类项目"}}) {
    empty->task = task;
    auto r = export_version_dataset(*empty, v.id, export_options(dir / "o4", format), kQuiet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause, text);
  }
  // With a format that fits the task the missing tables do matter, which shows that the two
  // refusals above came before any query.
  empty->task = "detect";
  EXPECT_EQ(export_version_dataset(*empty, v.id, export_options(dir / "o4"), kQuiet).error().kind,
            ErrorKind::Database);
}

TEST_F(VersionExport, PathsAndClassLists) {
  TempDir elsewhere;
  std::ofstream(elsewhere / "far.png") << "far away";
  int64_t far = image("far", "labeled", "val", (elsewhere / "far.png").string());
  box(far, 2, "[1,1,5,5]");
  // Paths ending in "..", "." or "" name folders, never a picture: left out like a missing file
  // (and the writer would name them "<id>.jpg" if they ever reached it).
  fs::create_directories(dir / "sub");
  image("up", "labeled", "train", "sub/..");
  image("here", "labeled", "train", "sub/.");
  image("slash", "labeled", "train", "sub/");
  label(3, "unused", 3);
  auto v = snapshot();
  sql("UPDATE dataset_versions SET classes_json = 'not json'");
  auto r = export_version_dataset(*project, v.id, export_options(dir / "out"), kQuiet).value();
  EXPECT_EQ(r.images, 5u);
  EXPECT_TRUE(fs::exists(dir / "out/images/val/far.png"));
  EXPECT_EQ(read_file(dir / "out/images/val/far.png").value(), "far away");
  // only the names the annotations use, "unused" is not among them
  auto classes = r.classes;
  // With the class list unreadable, the names are gathered from the annotations. Their order is
  // not part of what is tested, so they are sorted before the comparison.
  std::sort(classes.begin(), classes.end());
  EXPECT_EQ(classes, (std::vector<std::string>{"cat", "dog"}));
  for (auto& e : fs::recursive_directory_iterator(dir / "out"))
    EXPECT_TRUE(e.is_directory() || e.path().filename() != "..") << e.path();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out/images/train"), fs::directory_iterator()), 3);
}

// A version keeps the shapes but not the keypoint template, so point names and skeleton come from
// the project at the time of export: head and tail, not a and b.
TEST_F(VersionExport, PoseUsesTheCurrentTemplate) {
  project->task = "pose";
  sql("INSERT INTO keypoint_templates (name, points_json, skeleton_json) VALUES ('t', '[\"a\",\"b\"]', "
      "'[[0,1]]')");
  annotate(4, 1, "keypoints", R"({"box":[1,1,10,10],"kpts":[2,2,2,3,3,2]})");
  auto v = snapshot();
  sql("UPDATE keypoint_templates SET points_json = '[\"head\",\"tail\"]', skeleton_json = '[[1,0]]'");
  auto r = export_version_dataset(*project, v.id, export_options(dir / "out", dataset_export::Format::Coco),
                                  kQuiet)
               .value();
  EXPECT_EQ(r.kpts, 1u);
  auto doc = json::parse(read_file(dir / "out/annotations/instances_train.json").value());
  EXPECT_EQ(doc["categories"][0]["keypoints"], json::parse(R"(["head","tail"])"));
  // The template counts points from 0 and COCO counts them from 1, so [1,0] becomes [2,1].
  EXPECT_EQ(doc["categories"][0]["skeleton"], json::parse("[[2,1]]"));
}

// A box is picked if the label id stored with it is asked for, or if its stored class name is the
// present name of a label asked for. Label 2, now kitty, finds the dog boxes by id; label 3, now
// dog, finds them by name; asking for both gives each box once. The box without a label on image 3
// turns up under none of them.
TEST_F(VersionExport, MaskRegionsComeFromTheVersion) {
  annotate(3, std::nullopt, "bbox", "[1,1,1,1]");
  auto v = snapshot();
  sql("UPDATE annotations SET data_json = '[0,0,1,1]' WHERE label_id = 1");
  sql("UPDATE labels SET name = 'kitty' WHERE id = 2");  // the version still says dog
  label(3, "dog", 3);
  auto regions_of = [&](std::vector<int64_t> labels, bool faces = false) {
    // Starts with an entry for image 99, so the results show that the map is replaced and not
    // added to.
    evaltools::ImageRegions out{{99, {}}};
    EXPECT_TRUE(version_mask_regions(*project, v.id, evaltools::Anonymize{labels, faces, false, "black"}, out));
    return out;
  };
  auto regions = regions_of({1});
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions.at(1), (std::vector<evaltools::Region>{{10, 20, 30, 40}}));
  EXPECT_EQ(regions.at(2), (std::vector<evaltools::Region>{{5, 5, 5, 5}}));
  const evaltools::ImageRegions dogs{{1, {{1, 2, 3, 4}}}, {3, {{0, 0, 8, 8}}}};
  // label 2 was "dog" when the version was made: renamed since, its boxes are still masked
  EXPECT_EQ(regions_of({2}), dogs);
  EXPECT_EQ(regions_of({2}, true), dogs);
  // "dog" is label 3 today and matches the version's dog boxes by name
  EXPECT_EQ(regions_of({3}), dogs);
  EXPECT_EQ(regions_of({2, 3}), dogs);  // one box is masked once
  EXPECT_TRUE(regions_of({}).empty());
  EXPECT_TRUE(regions_of({77}).empty());
  // a version made without label ids is matched by today's names only
  sql("UPDATE version_annotations SET label_id = NULL");
  // With the stored ids gone the name alone decides: label 2 is called kitty today, and no box in
  // the version has that name.
  EXPECT_TRUE(regions_of({2}).empty());
  EXPECT_EQ(regions_of({3}), dogs);
}

}  // namespace versions_test
