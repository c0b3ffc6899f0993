/*
 * Stores annotations per image in SQLite and keeps the image's status in step with them. A full
 * save checks the image and the whole list first, then deletes the old rows, inserts the new ones
 * and updates the status; model results take a shorter path that leaves other rows alone. The
 * functions that take a Project lock it themselves, while the `_locked` ones and those given a
 * bare connection rely on the caller's lock. Reads build an ImageAnnotations, which two
 * serializers turn into JSON. Submitting and session saves add who labelled the image and an
 * activity entry.
 */
#include "annotations/store.hpp"

#include "i18n/translate.hpp"
#include "share/session_api.hpp"
#include "support/time.hpp"
#include "team/activity.hpp"

namespace tagloom::annotations {

namespace {

AppError no_image(int64_t id) {
  return AppError::message(i18n::tr("图片不存在：{image_id}", {{"image_id", std::to_string(id)}}));
}

// Reads 64 bits before narrowing, so a bad stored size is an error and does not wrap: 4294967296
// would otherwise be cast to 0 and -1 to 4294967295.
Result<uint32_t> u32_column(const support::Stmt& st, int c) {
  int64_t v = st.col<int64_t>(c);
  if (v < 0 || v > UINT32_MAX)
    return fail(AppError::database("Integer " + std::to_string(v) + " out of range at index " + std::to_string(c)));
  return static_cast<uint32_t>(v);
}

// ?7 fills both time columns. As a save deletes and reinserts rows, created_at is the time of the
// latest save, not of the first drawing.
constexpr const char* kInsert =
    "INSERT INTO annotations (image_id, label_id, type, data_json, score, source, created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)";

// Opens no transaction of its own. When a row fails, the rows before it are already written, so
// the caller must hold a transaction and not commit it.
Status insert_all(support::Db& db, int64_t image_id, const std::vector<Annotation>& list,
                  support::StmtCache* cache = nullptr) {
  // An empty list is a valid save that leaves the image without rows; no statement is prepared for
  // it.
  if (list.empty()) return {};
  auto now = static_cast<int64_t>(unix_now_secs());
  auto st = TRY(support::StmtCache::get(cache, db, kInsert));
  for (const auto& a : list) {
    // One prepared statement serves the whole list. SQLite refuses new bindings on a statement
    // that has been stepped and not reset, so the reset must come before bind_all.
    st->reset();
    TRY(st->bind_all(image_id, a.label_id, a.type, dump_json(a.data), a.score, a.source, now));
    TRY(st->run());
  }
  return {};
}

// Runs one statement that returns no rows; the number of rows it changed.
template <class... A>
Result<int64_t> run_cached(support::Db& db, support::StmtCache* cache, std::string_view sql, const A&... args) {
  auto st = TRY(support::StmtCache::get(cache, db, sql));
  TRY(st->bind_all(args...));
  TRY(st->run());
  // SQLite reports the count of the latest write on the connection, so it is read before anything
  // else can run there.
  return db.changes();
}

}  // namespace

// Both separators count on every platform: "C:\pics\a.jpg" and "pics/a.jpg" both give "a.jpg". A
// path such as "pics/" or "pics/.." has no usable last part and comes back whole.
std::string image_display_name(std::string_view p) {
  auto cut = p.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::string(p);
  return std::string(last);
}

Result<std::string> read_image_status(support::Db& db, int64_t image_id) {
  return db.query_value<std::string>("SELECT status FROM images WHERE id = ?1", image_id);
}

// The commit is reached only when every step succeeded; any failure returns before it.
Result<std::string> replace_annotations_locked(support::Db& db, int64_t image_id, const std::vector<Annotation>& list) {
  // Immediate: the image's size is read first, and a read transaction that then has to wait for
  // another writer gets SQLITE_BUSY at once instead of waiting out the busy timeout.
  auto tx = TRY(support::Transaction::begin(db, true));
  auto status = TRY(replace_annotations_in_transaction(db, image_id, list));
  TRY(tx.commit());
  return status;
}

// The whole list is validated before the first write. A bad last annotation therefore fails while
// the old rows are still there, which matters when the caller's transaction already holds other
// images' saves.
Result<std::string> replace_annotations_in_transaction(support::Db& db, int64_t image_id,
                                                       const std::vector<Annotation>& list,
                                                       support::StmtCache* cache) {
  {
    auto st = TRY(support::StmtCache::get(cache, db, "SELECT width, height FROM images WHERE id = ?1"));
    TRY(st->bind(1, image_id));
    // A missing image must stop here: the DELETE and UPDATE below would match no rows and report
    // no error.
    if (!TRY(st->step())) return fail(no_image(image_id));
    uint32_t width = TRY(u32_column(*st, 0)), height = TRY(u32_column(*st, 1));
    for (const auto& a : list) TRY(validate_annotation(a, width, height));
  }

  TRY(run_cached(db, cache, "DELETE FROM annotations WHERE image_id = ?1", image_id));
  TRY(insert_all(db, image_id, list, cache));
  TRY(run_cached(db, cache,
                 "UPDATE images SET status = CASE\n"
                 "WHEN ?2 > 0 AND status = 'todo' THEN 'labeled'\n"
                 "WHEN ?2 = 0 AND status = 'labeled' THEN 'todo'\n"
                 "ELSE status END\n"
                 "WHERE id = ?1",
                 image_id, static_cast<int64_t>(list.size())));
  // The CASE chose the status inside SQLite, so it has to be read back to be returned.
  auto st = TRY(support::StmtCache::get(cache, db, "SELECT status FROM images WHERE id = ?1"));
  TRY(st->bind(1, image_id));
  if (!TRY(st->step())) return fail(AppError::database("Query returned no rows"));
  return st->col<std::string>(0);
}

Result<std::string> replace_annotations(state::Project& project, int64_t image_id, const std::vector<Annotation>& list) {
  // The `lock` binding lives until the function returns; `db` may be used only that long.
  auto [lock, db] = project.lock();
  return replace_annotations_locked(db, image_id, list);
}

// Rows are inserted with the source each annotation carries, so the list should hold only "model"
// ones: a row with another source would survive the next call and pile up beside its successors.
Status replace_model_annotations_locked(support::Db& db, int64_t image_id, const std::vector<Annotation>& list) {
  TRY(db.execute("DELETE FROM annotations WHERE image_id = ?1 AND source = 'model'", image_id));
  return insert_all(db, image_id, list);
}

Status replace_model_annotations(state::Project& project, int64_t image_id, const std::vector<Annotation>& list) {
  auto [lock, db] = project.lock();
  // The first statement is already a write, so there is no earlier read to upgrade and the
  // immediate mode of the full save is not asked for.
  auto tx = TRY(support::Transaction::begin(db));
  TRY(replace_model_annotations_locked(db, image_id, list));
  return tx.commit();
}

// SQLite lets a column hold any type and converts silently on access, so each type is checked
// before the value is taken. The indexes follow the SELECT order, and a query that feeds this
// function must keep it.
Result<Annotation> read_annotation_row(const support::Stmt& st) {
  auto kind = [&](int c) { return sqlite3_column_type(st.raw(), c); };
  auto bad = [](int c) { return fail(AppError::database("Invalid column type at index: " + std::to_string(c))); };
  Annotation a;
  if (kind(0) != SQLITE_NULL && kind(0) != SQLITE_INTEGER) return bad(0);
  a.label_id = st.col<std::optional<int64_t>>(0);
  if (kind(1) != SQLITE_TEXT) return bad(1);
  a.type = st.col<std::string>(1);
  if (kind(2) != SQLITE_TEXT) return bad(2);
  auto data = parse_json_strict(st.col<std::string>(2));
  // Damaged JSON costs only this annotation its data; a wrong column type, by contrast, fails the
  // whole read.
  a.data = data ? std::move(*data) : json(nullptr);
  // Integers are accepted because a whole score such as 1 may be stored as one; it reads as 1.0.
  if (kind(3) != SQLITE_NULL && kind(3) != SQLITE_INTEGER && kind(3) != SQLITE_FLOAT) return bad(3);
  a.score = st.col<std::optional<double>>(3);
  if (kind(4) != SQLITE_TEXT) return bad(4);
  a.source = st.col<std::string>(4);
  return a;
}

Result<ImageAnnotations> read_image_annotations_locked(support::Db& db, int64_t image_id, support::StmtCache* cache) {
  ImageAnnotations img;
  img.id = image_id;
  {
    auto st = TRY(support::StmtCache::get(cache, db, "SELECT path, width, height, status FROM images WHERE id = ?1"));
    TRY(st->bind(1, image_id));
    if (!TRY(st->step())) return fail(no_image(image_id));
    img.name = image_display_name(st->col<std::string>(0));
    img.width = TRY(u32_column(*st, 1));
    img.height = TRY(u32_column(*st, 2));
    img.status = st->col<std::string>(3);
  }
  // No rows here means an image without annotations and gives an empty list; a missing image has
  // already failed above.
  auto st = TRY(support::StmtCache::get(
      cache, db, "SELECT label_id, type, data_json, score, source FROM annotations WHERE image_id = ?1 ORDER BY id"));
  TRY(st->bind(1, image_id));
  while (TRY(st->step())) img.annotations.push_back(TRY(read_annotation_row(*st)));
  return img;
}

Result<ImageAnnotations> read_image_annotations(state::Project& project, int64_t image_id) {
  auto [lock, db] = project.lock();
  return read_image_annotations_locked(db, image_id);
}

json image_annotations_to_json(const ImageAnnotations& img) {
  json j = json::object();
  j["id"] = img.id;
  j["name"] = img.name;
  j["width"] = img.width;
  j["height"] = img.height;
  j["status"] = img.status;
  j["annotations"] = annotations_to_json(img.annotations);
  return j;
}

// Has the same keys as image_annotations_to_json, so a field added to one belongs in the other as
// well.
sorted_json image_annotations_value(const ImageAnnotations& img) {
  sorted_json j = sorted_json::object();
  j["id"] = img.id;
  j["name"] = img.name;
  j["width"] = img.width;
  j["height"] = img.height;
  j["status"] = img.status;
  j["annotations"] = annotations_value(img.annotations);
  return j;
}

// Takes the project lock itself; the callers here call it before taking their own. COUNT yields a
// row even for an unknown image, which therefore counts as 0.
Result<int64_t> count_image_annotations(state::Project& project, int64_t image_id) {
  auto [lock, db] = project.lock();
  return db.query_value<int64_t>("SELECT COUNT(*) FROM annotations WHERE image_id = ?1", image_id);
}

Status change_image_status(state::Project& project, int64_t image_id, std::string_view status) {
  auto [lock, db] = project.lock();
  return change_image_status_locked(db, image_id, status);
}

Status change_image_status_locked(support::Db& db, int64_t image_id, std::string_view status,
                                  support::StmtCache* cache) {
  // "rejected" is a filter word, not a status, so it is refused here. Any of the four may follow
  // any other.
  if (status != "todo" && status != "labeled" && status != "skipped" && status != "reviewed")
    return fail(AppError::message(i18n::tr("不支持的状态：{status}", {{"status", status}})));
  auto changed = TRY(run_cached(db, cache, "UPDATE images SET status = ?2 WHERE id = ?1", image_id, status));
  if (changed == 0) return fail(no_image(image_id));
  return {};
}

Result<std::string> submit_image(state::Project& project, int64_t member_id, int64_t image_id) {
  int64_t count = TRY(count_image_annotations(project, image_id));
  const char* target = count > 0 ? "labeled" : "todo";
  {
    auto [lock, db] = project.lock();
    // A "skipped" image with 2 annotations becomes "labeled". Clearing reject_reason takes the
    // image out of the "rejected" filter once it is handed in again.
    TRY(db.execute("UPDATE images SET status = CASE WHEN status = 'reviewed' THEN status ELSE ?2 END, "
                   "reject_reason = '', labeled_by = ?3 WHERE id = ?1",
                   image_id, target, member_id));
  }
  TRY(team::log_activity(project, member_id, image_id, "submit", std::nullopt, count, ""));
  // The earlier lock ended with its block, before log_activity was given the project, so it is
  // taken anew for reading the status.
  auto [lock, db] = project.lock();
  return read_image_status(db, image_id);
}

// Each bookkeeping step runs only if the one before succeeded, but the event goes out either way,
// so the session hears of the save even when its project is gone or the database refuses.
void record_annotation_save(share::ShareSession& session, const team::Member& member, int64_t image_id,
                            std::string_view status) {
  if (auto project = share::session_project(session)) {
    if (auto count = count_image_annotations(*project, image_id)) {
      bool updated;
      {
        auto [lock, db] = project->lock();
        updated = db.execute("UPDATE images SET labeled_by = ?2 WHERE id = ?1", image_id, member.id).has_value();
      }
      if (updated) (void)team::log_activity(*project, member.id, image_id, "save", std::nullopt, *count, "");
    }
  }
  sorted_json payload = {{"imageId", image_id}, {"by", member.name}, {"memberId", member.id},
                         {"status", std::string(status)}};
  share::broadcast_share_event(session, "ann", std::move(payload));
}

Result<std::vector<int64_t>> query_member_image_ids(state::Project& project, const team::Member& member,
                                                    std::optional<std::string_view> filter) {
  // No filter and an empty one both mean "all". A word outside the known set is an error, unlike
  // in list_image_ids.
  std::string_view f = filter && !filter->empty() ? *filter : "all";
  std::vector<std::string> conds;
  if (member.role == "annotator") conds.push_back("assignee = " + std::to_string(member.id));
  if (f == "todo" || f == "labeled" || f == "skipped" || f == "reviewed")
    conds.push_back("status = '" + std::string(f) + "'");
  else if (f == "rejected")
    conds.push_back("reject_reason != ''");
  else if (f != "all")
    return fail(AppError::message(i18n::translate("筛选条件不对")));
  // Only the fixed words above and the member's integer id reach the statement text.
  std::string sql = "SELECT id FROM images";
  // For annotator 7 and "rejected" this gives WHERE assignee = 7 AND reject_reason != ''; with no
  // conditions there is no WHERE at all.
  for (size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  sql += " ORDER BY id";
  auto [lock, db] = project.lock();
  auto st = TRY(db.prepare(sql));
  std::vector<int64_t> ids;
  while (TRY(st.step())) ids.push_back(st.col<int64_t>(0));
  return ids;
}

// A filter other than "rejected" is compared with the status column as it is, so a word that no
// image has gives an empty list, not an error.
Result<std::vector<int64_t>> list_image_ids(state::Project& project, std::optional<std::string_view> filter) {
  std::optional<std::string_view> f = filter;
  // Becomes an unset optional so that ?1 is bound as NULL, which makes the condition true for
  // every image.
  if (f && (f->empty() || *f == "all")) f.reset();
  auto [lock, db] = project.lock();
  auto st = TRY(f && *f == "rejected" ? db.prepare("SELECT id FROM images WHERE reject_reason != '' ORDER BY id")
                                      : db.prepare("SELECT id FROM images WHERE (?1 IS NULL OR status = ?1) ORDER BY id"));
  // The "rejected" statement has no parameter, and binding one would fail, so this test must match
  // the choice above.
  if (!(f && *f == "rejected")) TRY(st.bind(1, f));
  std::vector<int64_t> ids;
  while (TRY(st.step())) ids.push_back(st.col<int64_t>(0));
  return ids;
}

}  // namespace tagloom::annotations
