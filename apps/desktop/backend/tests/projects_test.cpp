/*
 * Checks a project's life on disk, from the database schema and project.json to the recent list,
 * the summary and the commands that tie them together. The database tests build older or damaged
 * files through a raw connection that skips migration, then open them the normal way and inspect
 * the result. The folder, list and summary tests call the functions directly on temporary folders.
 * The last tests drive the whole program through the harness and look at the files again once it
 * has closed. Expected messages are the Chinese ones.
 */
#include <gtest/gtest.h>

#include <set>

#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "app/open_project.hpp"
#include "images/project_db.hpp"
#include "images/project_dir.hpp"
#include "images/project_info.hpp"
#include "images/recent.hpp"
#include "images/summary.hpp"
#include "lib/project_settings.hpp"
#include "support/base64.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"
#include "team/activity.hpp"
#include "team/members.hpp"
#include "training/runs.hpp"

namespace projects_test {

using namespace tagloom;
using tagloom::testkit::Harness;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// Opens the file without running any migration. Tests use it to prepare an old state, or to see
// what a failed open left behind without changing it.
support::Db open_raw(const fs::path& p) {
  auto db = support::Db::open(p, support::Db::Mode::ReadWriteCreate);
  if (!db) throw std::runtime_error(db.error().cause);
  return std::move(*db);
}

// Throws with the statement in the message, because ASSERT cannot be used in a function that
// returns a value; gtest reports the exception as a failure of the running test.
template <class T>
T value(support::Db& db, const std::string& sql) {
  auto r = db.query_value<T>(sql);
  if (!r) throw std::runtime_error(sql + ": " + r.error().cause);
  return *r;
}

// Returns the columns in their declared order. A table that does not exist gives an empty list and
// no error.
std::vector<std::string> columns(support::Db& db, const std::string& table) {
  auto st = *db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  (void)st.bind(1, table);
  std::vector<std::string> out;
  while (*st.step()) out.push_back(st.col<std::string>(0));
  return out;
}

// Leaves out SQLite's own objects, such as the automatic indexes behind UNIQUE columns, so that
// the sets hold only what the schema declares.
std::set<std::string> named(support::Db& db, const std::string& type) {
  auto st = *db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  (void)st.bind(1, type);
  std::set<std::string> out;
  while (*st.step()) out.insert(st.col<std::string>(0));
  return out;
}

// A failed ASSERT in here returns only from this helper; the calling test is marked as failed but
// runs on.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(write_file_atomic(p, text));
}

std::string error_text(const AppError& e) { return format_error(e); }

}  // namespace

// ---- database layer ----

TEST(ProjectDb, FreshFileHasEveryTableColumnAndIndexOfTheCurrentSchema) {
  TempDir dir;
  auto db = images::open_project_db(dir / "annotations.db");
  ASSERT_TRUE(db) << db.error().cause;
  EXPECT_EQ(value<int64_t>(*db, "PRAGMA user_version"), 6);
  struct Table {
    std::string name;
    std::vector<std::string> cols;
  };
  // The column order is part of the check, and columns added by later steps stand at the end of
  // their table, as with batch and assignee in images.
  const std::vector<Table> tables = {
      {"images", {"id", "path", "width", "height", "hash", "split", "status", "created_at", "batch", "assignee",
                  "labeled_by", "reviewed_by", "reject_reason"}},
      {"labels", {"id", "name", "color", "kind", "sort", "prompt", "description"}},
      {"annotations", {"id", "image_id", "label_id", "type", "data_json", "score", "source", "created_at", "updated_at"}},
      {"keypoint_templates", {"id", "name", "points_json", "skeleton_json"}},
      {"runs", {"id", "dir", "engine", "task", "status", "config_json", "best_metric", "created_at"}},
      {"dataset_versions", {"id", "name", "note", "created_at", "classes_json"}},
      {"version_images", {"version_id", "image_id", "path", "width", "height", "hash", "split", "status"}},
      {"version_annotations", {"version_id", "image_id", "label_name", "type", "data_json", "label_id"}},
      {"packages", {"id", "name", "assignee", "dir", "images", "created_at", "merged_at"}},
      {"members", {"id", "name", "role", "pass_hash", "salt", "disabled", "created_at"}},
      {"activity", {"id", "member_id", "image_id", "action", "target", "objects", "detail", "created_at"}},
      {"settings", {"key", "value"}},
  };
  std::set<std::string> expected_tables;
  for (const auto& t : tables) {
    expected_tables.insert(t.name);
    EXPECT_EQ(columns(*db, t.name), t.cols) << t.name;
  }
  // Comparing whole sets also catches a table that should not be there, not just a missing one.
  EXPECT_EQ(named(*db, "table"), expected_tables);
  EXPECT_EQ(named(*db, "index"),
            (std::set<std::string>{"idx_images_hash", "idx_images_status", "idx_images_batch", "idx_images_assignee",
                                   "idx_ann_image", "idx_ann_label", "idx_va_version", "idx_activity_member",
                                   "idx_activity_time"}));
  // Defaults that later code relies on.
  ASSERT_TRUE(db->execute("INSERT INTO images (path, width, height, hash, created_at) VALUES ('a', 1, 1, 'h', 0)"));
  // In SQL, joining with NULL gives NULL. Getting text that ends in "/" therefore proves that
  // reject_reason defaults to an empty string and not to NULL.
  EXPECT_EQ(value<std::string>(*db, "SELECT split || '/' || status || '/' || batch || '/' || reject_reason FROM images"),
            "unset/todo/0/");
  EXPECT_TRUE(value<bool>(*db, "SELECT assignee IS NULL FROM images"));
}

// The label index and the version label column are added beside the numbered steps, so an older
// copy of the program still sees an ordinary version 6.
TEST(ProjectDb, LabelIndexIsAddedOnOpenWithoutChangingTheVersion) {
  TempDir dir;
  auto path = dir / "annotations.db";
  {
    auto db = open_raw(path);
    // The numbered steps alone produce version 6 without the label index and with five columns in
    // version_annotations. This is the state that opening has to complete.
    ASSERT_TRUE(images::migrate_project_db(db, 0, 6));
    ASSERT_FALSE(named(db, "index").count("idx_ann_label"));
    ASSERT_EQ(columns(db, "version_annotations").size(), 5u);
  }
  // Opened twice because the additions are tied to no version number: the second opening must
  // notice that they exist instead of adding the column again and failing.
  for (int opening = 0; opening < 2; ++opening) {
    auto db = images::open_project_db(path);
    ASSERT_TRUE(db) << db.error().cause;
    EXPECT_EQ(value<int64_t>(*db, "PRAGMA user_version"), 6);
    EXPECT_EQ(columns(*db, "version_annotations").back(), "label_id");
  }
  {
    auto db = images::open_project_db(path);
    ASSERT_TRUE(db) << db.error().cause;
    EXPECT_EQ(value<int64_t>(*db, "PRAGMA user_version"), 6);
    EXPECT_TRUE(named(*db, "index").count("idx_ann_label"));
    // Column 3 of the query plan is its readable text. The index has to be named there, so the
    // test shows that it is used and not only that it exists.
    auto plan = *db->prepare("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM annotations WHERE label_id = 1");
    std::string detail;
    while (*plan.step()) detail += plan.col<std::string>(3) + ";";
    EXPECT_NE(detail.find("idx_ann_label"), std::string::npos) << detail;
  }
}

TEST(ProjectDb, MidVersionMigrationKeepsRowsAndFillsNewColumns) {
  TempDir dir;
  auto path = dir / "annotations.db";
  {
    auto db = open_raw(path);
    // Stops at version 3, where images has a batch column but no assignee or reject_reason, and
    // labels has no description. The rows below are written in that older shape.
    ASSERT_TRUE(images::migrate_project_db(db, 0, 3));
    ASSERT_EQ(value<int64_t>(db, "PRAGMA user_version"), 3);
    ASSERT_TRUE(db.execute("INSERT INTO images (path, width, height, hash, created_at, batch) VALUES ('x.jpg', 4, 3, 'h', 9, 2)"));
    ASSERT_TRUE(db.execute("INSERT INTO labels (name, color, prompt) VALUES ('cat', '#fff', 'a cat')"));
    ASSERT_TRUE(db.execute("INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) "
                           "VALUES (1, 1, 'tag', '{}', 0, 0)"));
  }
  auto db = images::open_project_db(path);
  ASSERT_TRUE(db) << db.error().cause;
  EXPECT_EQ(value<int64_t>(*db, "PRAGMA user_version"), 6);
  // Read as path x.jpg, batch 2, assignee is NULL (1), and an empty reject_reason between the
  // brackets. The old values survive and the new columns hold their defaults.
  EXPECT_EQ(value<std::string>(*db, "SELECT path || ':' || batch || ':' || (assignee IS NULL) || ':[' || reject_reason || ']' FROM images"),
            "x.jpg:2:1:[]");
  EXPECT_EQ(value<std::string>(*db, "SELECT name || ':' || prompt || ':[' || description || ']' FROM labels"), "cat:a cat:[]");
  EXPECT_EQ(value<int64_t>(*db, "SELECT COUNT(*) FROM annotations"), 1);
  EXPECT_EQ(named(*db, "table").size(), 12u);
}

TEST(ProjectDb, FailedStepRollsBackToTheLastWholeVersion) {
  TempDir dir;
  auto path = dir / "annotations.db";
  {
    auto db = open_raw(path);
    ASSERT_TRUE(images::migrate_project_db(db, 0, 3));
    // A table of a later step already present makes step 6 fail half-way.
    ASSERT_TRUE(db.exec_batch("CREATE TABLE members (x)"));
    ASSERT_TRUE(db.execute("INSERT INTO images (path, width, height, hash, created_at) VALUES ('keep', 1, 1, 'h', 0)"));
  }
  auto r = images::open_project_db(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_NE(r.error().cause.find("already exists"), std::string::npos) << r.error().cause;
  auto db = open_raw(path);
  // Each step is committed by itself: 4 and 5 went through and stay, while step 6 is undone.
  // Opening the file again would resume from version 5.
  EXPECT_EQ(value<int64_t>(db, "PRAGMA user_version"), 5);
  // The current table has 13 columns; without assignee, labeled_by, reviewed_by and reject_reason
  // 9 remain.
  EXPECT_EQ(columns(db, "images").size(), 9u);  // step 6's columns were rolled back
  EXPECT_EQ(value<std::string>(db, "SELECT path FROM images"), "keep");
}

TEST(ProjectDb, ForeignVersionZeroFileFailsAndKeepsItsRows) {
  TempDir dir;
  auto path = dir / "annotations.db";
  {
    auto db = open_raw(path);
    // A file from elsewhere also reports version 0, just like a fresh one. The first step then
    // meets an existing images table and fails, and its rollback leaves the file's own data as it
    // was.
    ASSERT_TRUE(db.exec_batch("CREATE TABLE images (n); INSERT INTO images VALUES (42);"));
  }
  auto r = images::open_project_db(path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().cause.find("already exists"), std::string::npos);
  auto db = open_raw(path);
  EXPECT_EQ(value<int64_t>(db, "PRAGMA user_version"), 0);
  EXPECT_EQ(value<int64_t>(db, "SELECT n FROM images"), 42);
  EXPECT_EQ(named(db, "table"), std::set<std::string>{"images"});
}

TEST(ProjectDb, NewerVersionIsUsedUnchanged) {
  TempDir dir;
  auto path = dir / "annotations.db";
  {
    auto db = open_raw(path);
    // Version 7 is above the 6 known here, so no step runs. The extras outside the numbered steps
    // are skipped too; the only table stays "future".
    ASSERT_TRUE(db.exec_batch("CREATE TABLE future (x); PRAGMA user_version = 7;"));
  }
  auto db = images::open_project_db(path);
  ASSERT_TRUE(db) << db.error().cause;
  EXPECT_EQ(value<int64_t>(*db, "PRAGMA user_version"), 7);
  EXPECT_EQ(named(*db, "table"), std::set<std::string>{"future"});
}

TEST(ProjectDb, ConnectionSettingsAndForeignKeyActions) {
  TempDir dir;
  auto db = *images::open_project_db(dir / "annotations.db");
  EXPECT_EQ(value<std::string>(db, "PRAGMA journal_mode"), "wal");
  // foreign_keys and busy_timeout belong to the connection and not to the file, so they have to be
  // set on each open. SQLite leaves foreign keys off by default, and the deletes below would then
  // leave orphans.
  EXPECT_EQ(value<int64_t>(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(value<int64_t>(db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(value<int64_t>(db, "PRAGMA trusted_schema"), 0);
  // Defensive mode: the schema table cannot be edited by hand.
  ASSERT_TRUE(db.exec_batch("PRAGMA writable_schema = ON"));
  // Switching writable_schema on is accepted, yet the edit is still refused.
  EXPECT_FALSE(db.execute("UPDATE sqlite_master SET sql = '' WHERE name = 'images'"));

  // Two images with one annotation each, a label they share, and a dataset version with one image
  // and one annotation, so that each delete below can be told apart by the counts.
  ASSERT_TRUE(db.exec_batch(
      "INSERT INTO images (id, path, width, height, hash, created_at) VALUES (1, 'a', 1, 1, 'h', 0), (2, 'b', 1, 1, 'h', 0);"
      "INSERT INTO labels (id, name, color) VALUES (1, 'cat', '#000');"
      "INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) VALUES "
      "  (1, 1, 'tag', '{}', 0, 0), (2, 1, 'tag', '{}', 0, 0);"
      "INSERT INTO dataset_versions (id, name, created_at, classes_json) VALUES (1, 'v', 0, '[]');"
      "INSERT INTO version_images VALUES (1, 1, 'a', 1, 1, 'h', 'unset', 'todo');"
      "INSERT INTO version_annotations (version_id, image_id, label_name, type, data_json) VALUES (1, 1, 'cat', 'tag', '{}');"));
  ASSERT_TRUE(db.execute("DELETE FROM images WHERE id = 1"));
  // Deleting image 1 removes its annotation with it; the one on image 2 remains.
  EXPECT_EQ(value<int64_t>(db, "SELECT COUNT(*) FROM annotations"), 1);
  ASSERT_TRUE(db.execute("DELETE FROM labels"));
  // Deleting a label behaves differently from deleting an image: the annotation stays and only its
  // label_id becomes NULL.
  EXPECT_TRUE(value<bool>(db, "SELECT label_id IS NULL FROM annotations"));
  ASSERT_TRUE(db.execute("DELETE FROM dataset_versions"));
  EXPECT_EQ(value<int64_t>(db, "SELECT (SELECT COUNT(*) FROM version_images) + (SELECT COUNT(*) FROM version_annotations)"), 0);
  // A freed largest id is given again.
  ASSERT_TRUE(db.execute("DELETE FROM images WHERE id = 2"));
  ASSERT_TRUE(db.execute("INSERT INTO images (path, width, height, hash, created_at) VALUES ('c', 1, 1, 'h', 0)"));
  // Both images are gone, so numbering starts at 1 again. An image id remembered outside the
  // foreign keys may later name a different image.
  EXPECT_EQ(db.last_insert_rowid(), 1);
  // An annotation of a missing image is refused.
  auto bad = db.execute("INSERT INTO annotations (image_id, type, data_json, created_at, updated_at) VALUES (99, 'tag', '{}', 0, 0)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().cause, "FOREIGN KEY constraint failed");
}

TEST(ProjectDb, TransactionRollsBackUnlessCommittedAndErrorsCarrySqliteText) {
  TempDir dir;
  auto db = *images::open_project_db(dir / "annotations.db");
  {
    // Leaving the block without commit runs the destructor, which rolls back. The checks below see
    // no row and no transaction left open.
    auto tx = *support::Transaction::begin(db);
    ASSERT_TRUE(db.execute("INSERT INTO labels (name, color) VALUES (?1, ?2)", "dog", "#111"));
  }
  EXPECT_EQ(value<int64_t>(db, "SELECT COUNT(*) FROM labels"), 0);
  EXPECT_FALSE(db.in_transaction());
  {
    // An immediate transaction takes the write lock when it begins and not at the first write, so
    // a conflict with another writer shows up here.
    auto tx = *support::Transaction::begin(db, /*immediate=*/true);
    ASSERT_TRUE(db.execute("INSERT INTO labels (name, color) VALUES (?1, ?2)", "dog", "#111"));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(value<int64_t>(db, "SELECT COUNT(*) FROM labels"), 1);
  auto dup = db.execute("INSERT INTO labels (name, color) VALUES (?1, ?2)", "dog", "#222");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::Database);
  EXPECT_EQ(dup.error().cause, "UNIQUE constraint failed: labels.name");
  EXPECT_EQ(error_text(dup.error()), "数据库错误：UNIQUE constraint failed: labels.name");
  // Outside text stays a value: quotes and SQL in a parameter are stored as they are.
  std::string odd = "x'); DROP TABLE labels; --";
  ASSERT_TRUE(db.execute("INSERT INTO labels (name, color) VALUES (?1, ?2)", odd, std::optional<std::string>("#0")));
  // The odd name has id 2: "dog" holds 1, and neither the rolled-back insert nor the refused
  // duplicate used up a number.
  EXPECT_EQ(*db.query_value<std::string>("SELECT name FROM labels WHERE id = ?1", int64_t{2}), odd);
  EXPECT_FALSE(db.prepare("SELEC nonsense"));
}

TEST(ProjectDb, ReadOnlyOpenOfMissingFileCreatesNothing) {
  TempDir dir;
  // Read-only mode must not create a file, otherwise merely looking into a folder would leave an
  // empty database there.
  EXPECT_FALSE(support::Db::open(dir / "annotations.db", support::Db::Mode::ReadOnly));
  EXPECT_FALSE(fs::exists(dir / "annotations.db"));
}

// ---- project folder and project.json ----

TEST(ProjectMeta, WritesFourKeysPrettyWithoutFinalNewline) {
  // The text is compared byte for byte: two-space indent, keys in this order, Chinese characters
  // written as they are, and quotes escaped.
  auto text = images::write_project_meta({1, "猫 \"q\"", "detect", 1700000000});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"formatVersion\": 1,\n  \"name\": \"猫 \\\"q\\\"\",\n  \"task\": \"detect\",\n  \"createdAt\": 1700000000\n}");
  auto back = images::parse_project_meta(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "猫 \"q\"");
  EXPECT_EQ(back->created_at, 1700000000);
}

TEST(ProjectMeta, BadInputsAreJsonErrors) {
  struct Case {
    std::string text;
    std::string expect;  // a piece of the cause
  };
  // The numbers sit at the edges: 4294967296 is the first value too large for u32, and
  // 9223372036854775808 the first too large for i64. 1.0 is refused although it is whole. The
  // empty expectation matches any cause, so for trailing text only the error kind is checked.
  const std::vector<Case> cases = {
      {R"({"formatVersion":1,"name":"a","task":"detect"})", "missing field `createdAt`"},
      {R"({"formatVersion":1,"name":"a","name":"b","task":"detect","createdAt":0})", "duplicate"},
      {R"({"formatVersion":1,"name":"a","task":"detect","createdAt":0} x)", ""},
      {R"("just text")", "expected struct ProjectMeta"},
      {R"({"formatVersion":-1,"name":"a","task":"detect","createdAt":0})", "expected u32"},
      {R"({"formatVersion":4294967296,"name":"a","task":"detect","createdAt":0})", "expected u32"},
      {R"({"formatVersion":1.0,"name":"a","task":"detect","createdAt":0})", "expected u32"},
      {R"({"formatVersion":1,"name":5,"task":"detect","createdAt":0})", "expected a string"},
      {R"({"formatVersion":1,"name":"a","task":"detect","createdAt":1.5})", "expected i64"},
      {R"({"formatVersion":1,"name":"a","task":"detect","createdAt":9223372036854775808})", "expected i64"},
  };
  for (const auto& c : cases) {
    auto r = images::parse_project_meta(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::Json) << c.text;
    EXPECT_NE(r.error().cause.find(c.expect), std::string::npos) << c.text << " -> " << r.error().cause;
  }
  // Parsing checks types, not meaning: format 0, an unknown task, a negative time and an extra key
  // all pass. Judging the format version is left to load_project.
  auto extra = images::parse_project_meta(R"({"formatVersion":0,"name":"a","task":"x","createdAt":-5,"more":[1]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->created_at, -5);
}

TEST(ProjectDir, CreateChecksNameThenTaskThenFolder) {
  TempDir parent;
  fs::create_directories(parent / "empty");
  // A folder holding only a dot file counts as not empty, so creating a project there must fail.
  write_text(parent / "hidden" / ".keep", "");
  write_text(parent / "afile", "x");
  struct Case {
    std::string name, task, expect;
  };
  // The cases with the task "bogus" have a bad name as well and expect the name's message, so the
  // name is checked first. Names are trimmed before the check, which is why " .. " is refused; the
  // task is not trimmed, so " detect" is unknown.
  const std::vector<Case> cases = {
      {"  \t ", "bogus", "项目名不能为空"},
      {"a/b", "bogus", "项目名不能包含 \\ / : * ? \" < > | 这些字符"},
      {"a|b", "detect", "项目名不能包含 \\ / : * ? \" < > | 这些字符"},
      {".", "detect", "项目名不能是 . 或 .."},
      {" .. ", "detect", "项目名不能是 . 或 .."},
      {" . ", "detect", "项目名不能是 . 或 .."},
      {"a\nb", "detect", "项目名不能包含换行等控制字符"},
      {"red\x1b[31m", "detect", "项目名不能包含换行等控制字符"},
      {"a\u2028b", "detect", "项目名不能包含换行等控制字符"},
      {std::string(256, 'n'), "detect", "项目名太长了，请缩短一些"},
      {std::string(100 * 1024, 'n'), "detect", "项目名太长了，请缩短一些"},
      {[] {
         std::string s;
         // 86 characters of three bytes each make 258 bytes. The limit is 255 bytes and not 255
         // characters, so this short-looking name is refused.
         for (int i = 0; i < 86; ++i) s += "猫";  // 258 bytes
         return s;
       }(),
       "detect", "项目名太长了，请缩短一些"},
      {"ok", "Detect", "不支持的任务类型：Detect"},
      {"ok", " detect", "不支持的任务类型： detect"},
      {"hidden", "detect", "文件夹已存在且不为空：" + (parent / "hidden").string()},
  };
  for (const auto& c : cases) {
    auto r = images::create_project_dir(parent.path(), c.name, c.task);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r.error()), c.expect) << c.name;
  }
  // A file already stands at the target path. That is reported as an input/output error and not as
  // the "not empty" message.
  auto file = images::create_project_dir(parent.path(), "afile", "detect");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, ErrorKind::Io);

  // The longest name a folder can take is still a project.
  auto longest = images::create_project_dir(parent.path(), std::string(255, 'n'), "detect");
  ASSERT_TRUE(longest) << longest.error().cause;
  EXPECT_TRUE(fs::is_directory(parent / std::string(255, 'n') / "images"));

  auto made = images::create_project_dir(parent.path(), "  猫狗 ", "pose");
  ASSERT_TRUE(made) << made.error().cause;
  // Both the folder and the stored name use the trimmed text.
  EXPECT_EQ((*made)->folder, parent / "猫狗");
  EXPECT_EQ((*made)->name, "猫狗");
  EXPECT_TRUE(fs::is_directory(parent / "猫狗" / "images"));
  EXPECT_TRUE(fs::is_directory(parent / "猫狗" / ".cache" / "thumbs"));
  auto meta = images::parse_project_meta(*read_file(parent / "猫狗" / "project.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "猫狗");
  EXPECT_EQ(meta->task, "pose");
  EXPECT_GT(meta->created_at, 1600000000);

  // An existing folder is fine as long as it is empty. The next call fails because the project
  // made above has already filled its folder.
  auto reuse = images::create_project_dir(parent.path(), "empty", "classify");
  ASSERT_TRUE(reuse) << reuse.error().cause;
  auto again = images::create_project_dir(parent.path(), "猫狗", "pose");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Message);

  // The forbidden-character text is a catalogue key: it is translated.
  i18n::set_language("en");
  auto en = images::create_project_dir(parent.path(), "a*b", "detect");
  // The language is global, so it is set back before the assertions; a failing ASSERT would
  // otherwise leave English on for the tests that follow.
  i18n::set_language("zh");
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().cause, "A project name can't contain any of these characters: \\ / : * ? \" < > |");
}

TEST(ProjectDir, LoadAcceptsOldFormatRefusesNewerAndCreatesWhatIsMissing) {
  TempDir root;
  auto meta = [](int v) {
    return "{\"formatVersion\": " + std::to_string(v) + ", \"name\": \"N\", \"task\": \"segment\", \"createdAt\": 1}";
  };
  write_text(root / "v0" / "project.json", meta(0));
  auto p = images::load_project(root / "v0");
  ASSERT_TRUE(p) << p.error().cause;
  EXPECT_EQ((*p)->name, "N");
  EXPECT_EQ((*p)->task, "segment");
  // Loading creates the thumbnail cache and the database when they are missing, but not the images
  // folder, as the next check shows.
  EXPECT_TRUE(fs::is_directory(root / "v0" / ".cache" / "thumbs"));
  EXPECT_FALSE(fs::exists(root / "v0" / "images"));
  EXPECT_EQ(value<int64_t>((*p)->db, "PRAGMA user_version"), 6);

  write_text(root / "v2" / "project.json", meta(2));
  auto newer = images::load_project(root / "v2");
  ASSERT_FALSE(newer);
  EXPECT_EQ(error_text(newer.error()), "项目由更新版本的软件创建，请先升级软件");
  // The format is checked before the database is opened, so a project from a newer program is left
  // without a new file in it.
  EXPECT_FALSE(fs::exists(root / "v2" / "annotations.db"));

  fs::create_directories(root / "plain");
  auto none = images::load_project(root / "plain");
  ASSERT_FALSE(none);
  EXPECT_EQ(error_text(none.error()), "这个文件夹不是项目（缺少 project.json）：" + (root / "plain").string());

  write_text(root / "bad" / "project.json", "{\"formatVersion\": 1}");
  auto bad = images::load_project(root / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Json);
  EXPECT_NE(bad.error().cause.find("missing field `name`"), std::string::npos);
}

TEST(ProjectDir, SanitizeFileName) {
  // Spaces are trimmed first and trailing dots removed after that, so "ab .." keeps its space. A
  // name made only of dots ends up empty, which callers must expect. The two-byte control
  // character U+0085 is replaced by a single underscore.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b", "a_b"},
      {"  name  ", "name"},
      {"name...", "name"},
      {"...", ""},
      {"ab ..", "ab "},
      {"x\ty\x7f", "x_y_"},
      {"c1\xc2\x85z", "c1_z"},
      {"<>|?*\"\\/", "________"},
      {"猫.v1", "猫.v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(images::sanitize_file_name(in), out) << in;
}

// ---- recent projects ----

TEST(RecentProjects, AnyBadEntryEmptiesTheWholeList) {
  const std::string good = R"({"path":"/p","name":"n","task":"detect","openedAt":5})";
  // Each text has a single flaw, among them a missing or fractional time, a repeated key, an
  // "exists" of the wrong type and a second value after the list. The valid entry beside some of
  // them is lost as well.
  const std::vector<std::string> bad = {
      "not json",
      "{}",
      "[" + good + ",1]",
      "[" + good + R"(,{"path":"/q","name":"n","task":"detect"}])",
      R"([{"path":"/p","name":"n","task":"detect","openedAt":1.5}])",
      R"([{"path":"/p","name":"n","task":"detect","openedAt":9223372036854775808}])",
      R"([{"path":"/p","path":"/q","name":"n","task":"detect","openedAt":1}])",
      R"([{"path":"/p","name":"n","task":"detect","openedAt":1,"exists":"yes"}])",
      "[" + good + "] []",
  };
  for (const auto& text : bad) EXPECT_TRUE(images::parse_recent_projects(text).empty()) << text;
  auto list = images::parse_recent_projects("[" + good + R"(,{"path":"/q","name":"m","task":"pose","openedAt":-1,"exists":true,"x":0}])");
  ASSERT_EQ(list.size(), 2u);
  // "exists" may be missing and then reads as false, and an unknown key such as "x" is ignored.
  EXPECT_FALSE(list[0].exists);
  EXPECT_TRUE(list[1].exists);
  EXPECT_EQ(list[1].opened_at, -1);
}

TEST(RecentProjects, ReadRecomputesExistsAndWriteIsPretty) {
  TempDir home;
  auto dir = home / "cfg";
  EXPECT_TRUE(images::read_recent_projects(dir).empty());
  write_text(home / "real" / "project.json", "{}");
  // Both "exists" flags are stored wrongly on purpose. After reading they are the other way round,
  // because they are worked out again from what is on disk.
  std::vector<images::RecentProject> list = {{(home / "real").string(), "r", "detect", 3, false},
                                             {(home / "gone").string(), "g", "pose", 2, true}};
  ASSERT_TRUE(images::write_recent_projects(dir, list));
  auto back = images::read_recent_projects(dir);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].exists);
  EXPECT_FALSE(back[1].exists);
  ASSERT_TRUE(images::write_recent_projects(dir, {}));
  // An empty list is written as a bare "[]", without the line breaks the pretty form has
  // otherwise.
  EXPECT_EQ(*read_file(dir / "recent.json"), "[]");
  ASSERT_TRUE(images::write_recent_projects(dir, {{"/a", "n", "t", 1, true}}));
  EXPECT_EQ(*read_file(dir / "recent.json"),
            "[\n  {\n    \"path\": \"/a\",\n    \"name\": \"n\",\n    \"task\": \"t\",\n    \"openedAt\": 1,\n    \"exists\": true\n  }\n]");
}

TEST(RecentProjects, PushKeepsTwentyAndComparesPathsExactly) {
  std::vector<images::RecentProject> list;
  // Starts with 25 entries, more than the limit, so pushing also has to shorten a list that is
  // already too long.
  for (int i = 0; i < 25; ++i) list.push_back({"/p" + std::to_string(i), "n", "detect", i, true});
  images::push_recent(list, {"/p3", "new", "detect", 100, true});
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0].name, "new");
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& r) { return r.path == "/p3"; }), 1);
  // /p3 moved to the front, so the 19 others kept are /p0 to /p19 without /p3.
  EXPECT_EQ(list[19].path, "/p19");  // the new entry plus the first 19 others

  std::vector<images::RecentProject> cased = {{"/Data/A", "x", "detect", 1, true}, {"/data/a", "y", "detect", 1, true},
                                              {"/data/a", "z", "detect", 1, true}};
  // Both entries with the same path are removed and counted. "/Data/A" stays, since paths are
  // compared with upper and lower case kept apart.
  EXPECT_EQ(images::remove_recent_path(cased, "/data/a"), 2u);
  ASSERT_EQ(cased.size(), 1u);
  EXPECT_EQ(cased[0].path, "/Data/A");
}

// ---- open project, stats, settings, activity ----

TEST(OpenProject, StatsCountEveryStatusAndStaleRunsAreInterrupted) {
  TempDir root;
  auto p = *images::create_project_dir(root.path(), "p", "detect");
  ASSERT_TRUE(p->db.exec_batch(
      "INSERT INTO images (path, width, height, hash, status, created_at) VALUES "
      "('1',1,1,'h','todo',0),('2',1,1,'h','labeled',0),('3',1,1,'h','labeled',0),"
      "('4',1,1,'h','reviewed',0),('5',1,1,'h','skipped',0),('6',1,1,'h','Todo',0),('7',1,1,'h','odd',0);"
      "INSERT INTO runs (id, dir, engine, task, status, config_json, created_at) VALUES "
      "(1,'a','e','detect','running','{}',0),(2,'b','e','detect','running','{}',0),(3,'c','e','detect','done','{}',0);"));
  auto stats = images::count_images_by_status(*p);
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (images::ProjectStats{7, 1, 2, 1, 1}));
  auto info = *images::build_project_info(*p);
  // info_to_json keeps the fields in their declared order, so the path comes first. info_value
  // gives an ordinary JSON object, whose keys come out alphabetically.
  EXPECT_EQ(dump_json(images::info_to_json(info)).substr(0, 8), "{\"path\":");
  EXPECT_EQ(dump_json(images::info_value(images::ProjectInfo{"/x", "n", "t", {}})["stats"]),
            R"({"labeled":0,"reviewed":0,"skipped":0,"todo":0,"total":0})");

  // Run 2 is passed in and stays "running", while the other running one becomes "interrupted". The
  // returned 1 is the number of runs changed; the finished run is not touched.
  EXPECT_EQ(*training::mark_interrupted_runs(*p, 2), 1);
  EXPECT_EQ(value<std::string>(p->db, "SELECT group_concat(status, ',') FROM (SELECT status FROM runs ORDER BY id)"),
            "interrupted,running,done");
}

TEST(OpenProject, SettingsAndActivityRows) {
  TempDir root;
  auto p = *images::create_project_dir(root.path(), "p", "detect");
  EXPECT_EQ(*lib::get_setting(*p, "share"), std::nullopt);
  ASSERT_TRUE(lib::set_setting(*p, "share", "{\"a\":1}"));
  const std::string multi = "line 1\nline \"2\"\n";
  ASSERT_TRUE(lib::set_setting(*p, "share", multi));
  // The second write replaced the first value, and line feeds and quotes come back unchanged. The
  // row count of 2 below confirms that there is one row per key.
  EXPECT_EQ(*lib::get_setting(*p, "share"), multi);
  ASSERT_TRUE(lib::set_setting(*p, "vy_rule_set", ""));
  // A stored empty string is not the same as a key never set, which reads as an empty optional.
  EXPECT_EQ(*lib::get_setting(*p, "vy_rule_set"), std::string());
  EXPECT_EQ(value<int64_t>(p->db, "SELECT COUNT(*) FROM settings"), 2);

  ASSERT_TRUE(team::log_activity(*p, 0, std::nullopt, "label", std::nullopt, 0, "添加类别"));
  ASSERT_TRUE(team::log_activity(*p, 3, int64_t{7}, "submit", int64_t{4}, 5, ""));
  // ifnull turns a missing image or target into "-". Without it the whole joined text of that row
  // would be NULL, and group_concat would silently skip the row.
  EXPECT_EQ(value<std::string>(p->db, "SELECT group_concat(member_id || ':' || ifnull(image_id, '-') || ':' || action || ':' || "
                                      "ifnull(target, '-') || ':' || objects || ':' || detail, '|') FROM activity"),
            "0:-:label:-:0:添加类别|3:7:submit:4:5:");
  EXPECT_GT(value<int64_t>(p->db, "SELECT MIN(created_at) FROM activity"), 1600000000);
}

TEST(MemberRecords, HostMemberAndStatsLookup) {
  auto host = team::make_host_member("小王");
  EXPECT_EQ(dump_json(team::member_value(host)),
            R"({"assigned":0,"createdAt":0,"disabled":false,"done":0,"id":0,"name":"小王","rejected":0,"role":"admin"})");
  // The id 2 appears twice so that the test can tell which row is returned: the first match.
  std::vector<team::MemberStats> rows = {{1, "a", "annotator", 0, 0, 0, 0, 0, 0, 0},
                                         {2, "first", "reviewer", 1, 0, 0, 0, 0, 0, 9},
                                         {2, "second", "reviewer", 0, 0, 0, 0, 0, 0, 0}};
  auto found = team::find_member_stats(2, rows);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "first");
  // rfind with position 0 only matches at the start of the text, so this tests a prefix:
  // activeSecs 9 and assigned 1 come from the first of the two rows.
  EXPECT_EQ(dump_json(team::member_stats_value(found)).rfind(R"({"activeSecs":9,"assigned":1,)", 0), 0u);
  EXPECT_TRUE(team::member_stats_value(team::find_member_stats(5, rows)).is_null());
}

// ---- summary ----

TEST(ProjectSummary, CountsAndCoverChoice) {
  TempDir root;
  EXPECT_EQ(images::project_summary(root / "nothing"), std::nullopt);
  EXPECT_FALSE(fs::exists(root / "nothing" / "annotations.db"));
  // Text that is not a database makes the summary empty instead of raising an error, just like a
  // folder without one.
  write_text(root / "junk" / "annotations.db", "this is not a database file at all, not even close to one.....");
  EXPECT_EQ(images::project_summary(root / "junk"), std::nullopt);

  auto p = *images::create_project_dir(root.path(), "p", "detect");
  auto s = *images::project_summary(p->folder);
  EXPECT_EQ(dump_json(images::summary_to_json(s)), R"({"images":0,"labeled":0,"runs":0,"cover":null})");

  const std::string h1(32, 'a'), h2(32, 'b'), h3(32, 'c');
  ASSERT_TRUE(p->db.execute(
      "INSERT INTO images (id, path, width, height, hash, status, created_at) VALUES "
      "(1,'1',1,1,?1,'todo',0),(2,'2',1,1,?2,'skipped',0),(3,'3',1,1,?3,'todo',0)",
      h1, h2, h3));
  ASSERT_TRUE(p->db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES ('r','e','t','done','{}',0)"));
  // Thumbnails are stored under the image's hash. Images 1 and 3 get one and image 2 does not, and
  // their contents differ so that the cover shows which image was picked.
  auto thumbs = p->folder / ".cache" / "thumbs";
  write_text(thumbs / (h1 + ".jpg"), "M");
  write_text(thumbs / (h3 + ".jpg"), "abcd");
  s = *images::project_summary(p->folder);
  EXPECT_EQ(s.images, 3);
  EXPECT_EQ(s.labeled, 0);
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.cover, "data:image/jpeg;base64,TQ==");  // smallest id while nothing is labelled

  // The cover now comes from image 3, although image 1 has a smaller id: finished images go before
  // waiting ones. "reviewed" also counts as labelled in the summary.
  ASSERT_TRUE(p->db.execute("UPDATE images SET status = 'reviewed' WHERE id = 3"));
  s = *images::project_summary(p->folder);
  EXPECT_EQ(s.labeled, 1);
  EXPECT_EQ(s.cover, "data:image/jpeg;base64,YWJjZA==");

  // Images 2 and 3 are both finished now and the smaller id is chosen. It has no thumbnail, and
  // the summary does not fall back to image 3.
  ASSERT_TRUE(p->db.execute("UPDATE images SET status = 'labeled' WHERE id = 2"));
  EXPECT_EQ(images::project_summary(p->folder)->cover, std::nullopt);  // chosen image has no thumbnail

  // A stored hash that is not a content hash never names a file.
  write_text(p->folder / "secret.jpg", "s");
  // Seen from .cache/thumbs, this hash plus ".jpg" would lead to the file written just above. That
  // file exists, so an empty cover can only come from refusing the hash's form.
  ASSERT_TRUE(p->db.execute("UPDATE images SET hash = '../../secret' WHERE id = 2"));
  EXPECT_EQ(images::project_summary(p->folder)->cover, std::nullopt);

  // Without a runs table the run count is 0 while the image count still works, so one missing
  // table does not cost the whole summary.
  ASSERT_TRUE(p->db.exec_batch("DROP TABLE runs"));
  s = *images::project_summary(p->folder);
  EXPECT_EQ(s.images, 3);
  EXPECT_EQ(s.runs, 0);
}

TEST(ProjectSummary, Base64AndHashForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(in), out);
    EXPECT_EQ(base64_decode(out), in);
  }
  // Decoding is strict: padding that is too short, data after the padding, padding in the middle,
  // a trailing line feed and a foreign character are each refused.
  for (std::string_view bad : {"Zg=", "Zg==Zg==", "Z=g=", "Zm9v\n", "Zm9*"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  // A content hash is exactly 32 lower-case hexadecimal digits; the next two lines fail on
  // upper-case letters and on a length of 31.
  EXPECT_TRUE(images::is_content_hash("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(images::is_content_hash("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(images::is_content_hash("0123456789abcdef0123456789abcde"));
}

// ---- through the harness ----

TEST(ProjectCommands, CreateCloseOpenRecentSummaryRoundTrip) {
  TempDir home;
  Harness h(home.path());
  auto parent = (home / "work").string();
  EXPECT_TRUE(h.ok("current_project").is_null());
  EXPECT_TRUE(h.ok("close_project").is_null());
  EXPECT_EQ(h.error("project_stats"), "还没有打开项目");
  EXPECT_EQ(h.ok("recent_projects"), json::array());

  // The parent folder "work" does not exist yet and is created along the way. The name is sent
  // with spaces around it and comes back trimmed.
  auto info = h.ok("create_project", {{"parent", parent}, {"name", " Birds "}, {"task", "detect"}});
  auto folder = (home / "work" / "Birds").string();
  EXPECT_EQ(dump_json(info), R"({"path":")" + folder +
                                 R"(","name":"Birds","task":"detect","stats":{"total":0,"todo":0,"labeled":0,"reviewed":0,"skipped":0}})");
  EXPECT_EQ(h.ok("current_project"), info);
  EXPECT_EQ(h.ok("project_stats"), info["stats"]);
  EXPECT_EQ(h.error("create_project", {{"parent", parent}, {"name", "Birds"}, {"task", "detect"}}),
            "文件夹已存在且不为空：" + folder);

  EXPECT_TRUE(h.ok("close_project").is_null());
  EXPECT_TRUE(h.ok("current_project").is_null());

  {
    // The project is closed in the program at this point, so the test can use its own connection
    // to add a labelled image and a run that looks as if it had been cut off.
    auto db = support::Db::open(fs::path(folder) / "annotations.db", support::Db::Mode::ReadWriteCreate);
    ASSERT_TRUE(db);
    EXPECT_EQ(value<int64_t>(*db, "PRAGMA user_version"), 6);
    EXPECT_EQ(value<std::string>(*db, "PRAGMA journal_mode"), "wal");
    ASSERT_TRUE(db->exec_batch(
        "INSERT INTO images (path, width, height, hash, status, created_at) VALUES ('a',1,1,'h','labeled',0);"
        "INSERT INTO runs (id, dir, engine, task, status, config_json, created_at) VALUES (5,'r','e','t','running','{}',0);"));
  }
  // A second project is created first, so that opening Birds has to replace an open project and
  // move Birds back to the top of the recent list.
  h.ok("create_project", {{"parent", parent}, {"name", "Cats"}, {"task", "classify"}});
  auto opened = h.ok("open_project", {{"path", folder}});
  EXPECT_EQ(opened["stats"]["labeled"], 1);
  EXPECT_EQ(h.ok("current_project")["name"], "Birds");

  auto recent = h.ok("recent_projects");
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["path"], folder);
  EXPECT_EQ(recent[0]["exists"], true);
  EXPECT_EQ(recent[1]["name"], "Cats");
  EXPECT_GT(recent[0]["openedAt"].get<int64_t>(), 1600000000);

  auto summary = h.ok("project_summary", {{"path", folder}});
  // The cover is null because the stored hash "h" is not a content hash and no thumbnail was
  // written.
  EXPECT_EQ(dump_json(summary), R"({"images":1,"labeled":1,"runs":1,"cover":null})");
  EXPECT_TRUE(h.ok("project_summary", {{"path", (home / "none").string()}}).is_null());

  EXPECT_TRUE(h.ok("remove_recent", {{"path", folder}}).is_null());
  recent = h.ok("recent_projects");
  // Only the list entry is removed. The project itself remains open, as current_project shows
  // further down.
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["name"], "Cats");
  EXPECT_EQ(h.error("open_project", {{"path", (home / "none").string()}}),
            "这个文件夹不是项目（缺少 project.json）：" + (home / "none").string());
  EXPECT_EQ(h.ok("current_project")["name"], "Birds");  // a failed open leaves the open project
  EXPECT_EQ(h.close(), 0);

  auto db = support::Db::open(fs::path(folder) / "annotations.db", support::Db::Mode::ReadWriteCreate);
  ASSERT_TRUE(db);
  // Opening the project through the command marked the run left as "running" as interrupted. The
  // program is closed before the file is read.
  EXPECT_EQ(value<std::string>(*db, "SELECT status FROM runs WHERE id = 5"), "interrupted");
}

TEST(ProjectCommands, RecentListFailureKeepsThePreviousProject) {
  TempDir home;
  Harness h(home.path());
  auto parent = (home / "work").string();
  h.ok("create_project", {{"parent", parent}, {"name", "A"}, {"task", "detect"}});
  // The settings folder cannot be written: a file stands where recent.json goes.
  fs::remove_all(home / ".config");
  // With a plain file named .config in the way, the settings folder below it cannot be created, so
  // saving the recent list fails after the new project's folder has already been made.
  write_text(home / ".config", "");
  auto err = h.error("create_project", {{"parent", parent}, {"name", "B"}, {"task", "detect"}});
  EXPECT_EQ(err.rfind("文件读写错误：", 0), 0u) << err;
  // The new project becomes the current one only if the recent list could be saved; after the
  // failure A is still open and usable.
  EXPECT_EQ(h.ok("current_project")["name"], "A");
  EXPECT_TRUE(fs::exists(home / "work" / "B" / "project.json"));  // the folder stays behind
  EXPECT_EQ(h.close(), 0);
}

}  // namespace projects_test
