/*
 * Keeps one prepared statement per SQL text and lends it out, with a flag marking it as in use
 * until the handle dies.
 */
#include "support/stmt_cache.hpp"

namespace tagloom::support {

StmtCache::Lent::~Lent() {
  if (!flag_ || !st_) return;
  // The reset ends the running query but keeps bound values, so those are cleared separately
  // before the next borrower.
  sqlite3_reset(st_->raw());
  sqlite3_clear_bindings(st_->raw());
  *flag_ = false;
}

Result<StmtCache::Lent> StmtCache::get(Db& db, std::string_view sql) {
  auto it = entries_.find(sql);
  if (it == entries_.end()) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db.raw(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                nullptr);
    if (rc != SQLITE_OK) {
      if (raw) sqlite3_finalize(raw);
      return fail(db.error(rc));
    }
    // SQLite reports success with a null statement for blank or comment-only SQL.
    if (!raw) return fail(AppError::database("empty statement"));
    it = entries_.emplace(std::string(sql), Entry{Stmt(db.raw(), raw), false}).first;
  }
  // The cached statement is still in use, so this caller gets a separate one and the first cursor
  // stays undisturbed.
  if (it->second.lent) return Lent(TRY(db.prepare(sql)));
  it->second.lent = true;
  return Lent(&it->second.st, &it->second.lent);
}

Result<StmtCache::Lent> StmtCache::get(StmtCache* cache, Db& db, std::string_view sql) {
  if (cache) return cache->get(db, sql);
  return Lent(TRY(db.prepare(sql)));
}

}  // namespace tagloom::support
