#pragma once
// The SQLite layer: one RAII connection, prepared statements with numbered parameters, a rolling-back
// transaction guard. Every SQLite failure becomes AppError::database with SQLite's own message.
//
//   auto db = TRY(support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate));
//   TRY(db.execute("UPDATE images SET status = ?1 WHERE id = ?2", "labeled", image_id));
//   auto n = TRY(db.query_value<int64_t>("SELECT COUNT(*) FROM images WHERE status = ?1", "todo"));
//   auto st = TRY(db.prepare("SELECT id, name FROM labels ORDER BY sort, id"));
//   while (TRY(st.step())) rows.push_back({st.col<int64_t>(0), st.col<std::string>(1)});
//   auto tx = TRY(support::Transaction::begin(db));   // BEGIN IMMEDIATE; rolled back when tx dies uncommitted
//   ... statements ...
//   TRY(tx.commit());
// Parameters are bound by position: the first value is ?1. std::nullopt / nullptr bind NULL.
// A connection is not thread-safe: use it under the lock of whoever owns it (the project's mutex).
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace tagloom::support {

// The cause text of the connection's last failure, or the generic text of `rc`.
std::string sqlite_message(sqlite3* db, int rc);
// The SQLite result code of the last failure on this thread (for telling constraint failures apart).
int last_error_code();

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      finalize();
      db_ = o.db_;
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { finalize(); }

  // `index` is 1-based, as in ?1.
  Status bind(int index, std::nullptr_t);
  Status bind(int index, int64_t v);
  Status bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Status bind(int index, uint32_t v) { return bind(index, static_cast<int64_t>(v)); }
  Status bind(int index, bool v) { return bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Status bind(int index, double v);
  Status bind(int index, std::string_view v);
  Status bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Status bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  template <class T>
  Status bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, nullptr);
    return bind(index, *v);
  }
  Status bind(int index, std::nullopt_t) { return bind(index, nullptr); }

  // Binds the values to ?1, ?2, ... in order.
  template <class... A>
  Status bind_all(const A&... args) {
    int i = 0;
    Status s;
    ((s ? (s = bind(++i, args), 0) : 0), ...);
    return s;
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring any rows.
  Status run();
  // Makes the statement ready to run again; bindings are kept until rebound.
  void reset();

  bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  // Typed column access; `col` is 0-based. NULL reads as 0 / "" unless T is optional.
  template <class T>
  T col(int c) const {
    if constexpr (std::is_same_v<T, int64_t>) {
      return sqlite3_column_int64(st_, c);
    } else if constexpr (std::is_same_v<T, int>) {
      return sqlite3_column_int(st_, c);
    } else if constexpr (std::is_same_v<T, bool>) {
      return sqlite3_column_int64(st_, c) != 0;
    } else if constexpr (std::is_same_v<T, double>) {
      return sqlite3_column_double(st_, c);
    } else if constexpr (std::is_same_v<T, std::string>) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
      int n = sqlite3_column_bytes(st_, c);
      return p ? std::string(p, static_cast<size_t>(n)) : std::string();
    } else if constexpr (requires { typename T::value_type; } &&
                         std::is_same_v<T, std::optional<typename T::value_type>>) {
      if (is_null(c)) return std::nullopt;
      return col<typename T::value_type>(c);
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }
  int column_count() const { return sqlite3_column_count(st_); }
  sqlite3_stmt* raw() const { return st_; }

 private:
  void finalize() {
    if (st_) sqlite3_finalize(st_);
    st_ = nullptr;
  }
  Status check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// What guard_untrusted allows a connection to do; kept apart so that its address survives a move.
struct WorkBudget {
  uint64_t left = 0;
  bool exhausted = false;
};

class Db {
 public:
  enum class Mode { ReadWriteCreate, ReadOnly };

  // Opens with a 5 s busy timeout and the defensive settings (no schema tricks from a foreign
  // file). ReadWriteCreate also turns on WAL journaling and foreign keys; ReadOnly sets no pragma.
  static Result<Db> open(const std::filesystem::path& path, Mode mode);

  Db() = default;
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), budget_(std::move(o.budget_)) {}
  Db& operator=(Db&& o) noexcept {
    if (this != &o) {
      close();
      db_ = std::exchange(o.db_, nullptr);
      budget_ = std::move(o.budget_);
    }
    return *this;
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { close(); }

  bool is_open() const { return db_ != nullptr; }
  Result<Stmt> prepare(std::string_view sql);
  // Runs a batch of statements without parameters (schema, BEGIN/COMMIT).
  Status exec_batch(const char* sql);

  // Prepares, binds and runs one statement; returns the number of changed rows.
  template <class... A>
  Result<int64_t> execute(std::string_view sql, const A&... args) {
    auto st = TRY(prepare(sql));
    TRY(st.bind_all(args...));
    TRY(st.run());
    return changes();
  }
  // The first column of the first row, or none when there is no row.
  template <class T, class... A>
  Result<std::optional<T>> query_optional(std::string_view sql, const A&... args) {
    auto st = TRY(prepare(sql));
    TRY(st.bind_all(args...));
    if (!TRY(st.step())) return std::optional<T>{};
    return std::optional<T>(st.template col<T>(0));
  }
  // The first column of the first row; no row is a failure.
  template <class T, class... A>
  Result<T> query_value(std::string_view sql, const A&... args) {
    auto r = TRY(query_optional<T>(sql, args...));
    if (!r) return fail(AppError::database("Query returned no rows"));
    return std::move(*r);
  }

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int64_t changes() const { return sqlite3_changes64(db_); }
  bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
  sqlite3* raw() const { return db_; }
  AppError error(int rc) const { return AppError::database(sqlite_message(db_, rc)); }

 private:
  friend Status guard_untrusted(Db&, const std::vector<std::string>&, uint64_t);
  friend bool work_exhausted(const Db&);
  explicit Db(sqlite3* db) : db_(db) {}
  void close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    budget_.reset();
  }
  sqlite3* db_ = nullptr;
  std::unique_ptr<WorkBudget> budget_;
};

// BEGIN on creation (through begin); ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  // Takes the write lock at once (BEGIN IMMEDIATE): a transaction that reads and then writes would
  // otherwise get SQLITE_BUSY the moment another process writes, without waiting out the busy
  // timeout, or act on rows that changed under it. Only a transaction that never writes passes false.
  static Result<Transaction> begin(Db& db, bool immediate = true);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_;
};

// For one large write whose keys come from its own joins: no per-row foreign-key checks, and a page
// cache that holds the whole change instead of spilling it into the journal before the commit. Both
// go back when it ends. Made outside a transaction (the key pragma does nothing inside one).
class BulkWrite {
 public:
  explicit BulkWrite(Db& db);
  ~BulkWrite();
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;

 private:
  Db& db_;
  int64_t cache_ = -2000;
  bool keys_ = true;
};

// A database file that came from someone else's computer: no trigger or view runs, no extension
// loads, the file passes PRAGMA quick_check, and `tables` that exist are plain tables (no view, no
// virtual table). Every statement on `db` afterwards counts against a budget of `max_steps` virtual
// machine steps, after which it is interrupted; work_exhausted() then tells.
Status guard_untrusted(Db& db, const std::vector<std::string>& tables, uint64_t max_steps);
// True when a statement on `db` was stopped by the budget of guard_untrusted.
bool work_exhausted(const Db& db);

}  // namespace tagloom::support
