#include "support/db.hpp"

namespace tagloom::support {

namespace {
thread_local int g_last_code = SQLITE_OK;

// SQLite counts every allocation under one process-wide mutex unless told otherwise before it
// starts; nothing here reads those counts, and threads reading through their own connections
// queued on that mutex. Has no effect once SQLite has started (it then refuses the call).
void configure_sqlite_once() {
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}
}  // namespace

int last_error_code() { return g_last_code; }

std::string sqlite_message(sqlite3* db, int rc) {
  g_last_code = rc;
  if (db && sqlite3_errcode(db) == rc) {
    if (const char* m = sqlite3_errmsg(db)) return m;
  }
  return sqlite3_errstr(rc);
}

Status Stmt::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(AppError::database(sqlite_message(db_, rc)));
}

Status Stmt::bind(int index, std::nullptr_t) { return check(sqlite3_bind_null(st_, index)); }
Status Stmt::bind(int index, int64_t v) { return check(sqlite3_bind_int64(st_, index, v)); }
Status Stmt::bind(int index, double v) { return check(sqlite3_bind_double(st_, index, v)); }
Status Stmt::bind(int index, std::string_view v) {
  return check(sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's own code is the extended one; the connection carries the message.
  auto err = AppError::database(sqlite_message(db_, rc == SQLITE_ERROR ? sqlite3_errcode(db_) : rc));
  sqlite3_reset(st_);
  return fail(std::move(err));
}

Status Stmt::run() {
  while (TRY(step())) {
  }
  return {};
}

void Stmt::reset() { sqlite3_reset(st_); }

Result<Db> Db::open(const std::filesystem::path& path, Mode mode) {
  configure_sqlite_once();
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos)
    return fail(AppError::database("path contains a NUL byte: " + std::string(name.c_str())));
  int flags = SQLITE_OPEN_NOMUTEX |
              (mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    if (!raw) return fail(AppError::database(sqlite3_errstr(rc)));
    return fail(db.error(rc));
  }
  sqlite3_extended_result_codes(raw, 0);
  if ((rc = sqlite3_busy_timeout(raw, 5000)) != SQLITE_OK) return fail(db.error(rc));
  if ((rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr)) != SQLITE_OK) return fail(db.error(rc));
  if ((rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr)) != SQLITE_OK)
    return fail(db.error(rc));
  if (mode == Mode::ReadWriteCreate) {
    // journal_mode answers with a row, which is of no interest.
    auto st = TRY(db.prepare("PRAGMA journal_mode = 'WAL'"));
    TRY(st.run());
    TRY(db.exec_batch("PRAGMA foreign_keys = 'ON'"));
  }
  return db;
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return fail(error(rc));
  }
  if (!st) return fail(AppError::database("empty statement"));
  return Stmt(db_, st);
}

Status Db::exec_batch(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  g_last_code = rc;
  return fail(AppError::database(std::move(msg)));
}

namespace {
constexpr int kStepsPerCheck = 1000;

int spend_steps(void* p) {
  auto* budget = static_cast<WorkBudget*>(p);
  if (budget->left < kStepsPerCheck) {
    budget->exhausted = true;
    return 1;
  }
  budget->left -= kStepsPerCheck;
  return 0;
}
}  // namespace

Status guard_untrusted(Db& db, const std::vector<std::string>& tables, uint64_t max_steps) {
  sqlite3* raw = db.raw();
  for (int op : {SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_ENABLE_VIEW, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION})
    if (int rc = sqlite3_db_config(raw, op, 0, nullptr); rc != SQLITE_OK) return fail(db.error(rc));
  if (int rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr); rc != SQLITE_OK)
    return fail(db.error(rc));
  if (int rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr); rc != SQLITE_OK)
    return fail(db.error(rc));
  db.budget_ = std::make_unique<WorkBudget>(WorkBudget{max_steps, false});
  sqlite3_progress_handler(raw, kStepsPerCheck, spend_steps, db.budget_.get());

  // quick_check answers "ok" alone, or one row per problem it found.
  {
    auto st = TRY(db.prepare("PRAGMA quick_check"));
    if (!TRY(st.step()) || st.col<std::string>(0) != "ok" || TRY(st.step()))
      return fail(AppError::database("database disk image is malformed"));
  }
  auto st = TRY(db.prepare("SELECT type, sql FROM sqlite_master WHERE name = ?1 COLLATE NOCASE"));
  for (const auto& name : tables) {
    st.reset();
    TRY(st.bind(1, name));
    while (TRY(st.step())) {
      // The type column says "table" for a virtual table too; only its statement tells.
      std::string sql = st.col<std::string>(1);
      const bool is_virtual = sql.size() >= 14 && sqlite3_strnicmp(sql.c_str(), "CREATE VIRTUAL", 14) == 0;
      // Triggers and indexes share the name space of tables only in part; they do not run here.
      const std::string type = st.col<std::string>(0);
      if (type == "view" || (type == "table" && is_virtual))
        return fail(AppError::database("not a plain table: " + name));
    }
  }
  return {};
}

bool work_exhausted(const Db& db) { return db.budget_ && db.budget_->exhausted; }

BulkWrite::BulkWrite(Db& db) : db_(db) {
  cache_ = db.query_value<int64_t>("PRAGMA cache_size").value_or(-2000);
  keys_ = db.query_value<int64_t>("PRAGMA foreign_keys").value_or(1) != 0;
  (void)db.exec_batch("PRAGMA foreign_keys = OFF; PRAGMA cache_size = -65536");
}

BulkWrite::~BulkWrite() {
  (void)db_.exec_batch(("PRAGMA cache_size = " + std::to_string(cache_)).c_str());
  if (keys_) (void)db_.exec_batch("PRAGMA foreign_keys = ON");
}

Result<Transaction> Transaction::begin(Db& db, bool immediate) {
  TRY(db.exec_batch(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ && db_->in_transaction()) (void)db_->exec_batch("ROLLBACK");
}

Status Transaction::commit() {
  if (!db_) return {};
  auto r = db_->exec_batch("COMMIT");
  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  if (r) db_ = nullptr;
  return r;
}

}  // namespace tagloom::support
