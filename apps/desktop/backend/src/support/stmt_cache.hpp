#pragma once
// Statements compiled once for one connection and lent out for hot look-ups:
//
//   auto st = TRY(cache.get(db, "SELECT path FROM images WHERE id = ?1"));  // under the connection's lock
//   TRY(st->bind(1, id));
//   if (TRY(st->step())) ...;
//
// A lent statement goes back reset and unbound when the handle dies, which must happen under the
// same lock. The cache may outlive the connection's closing (SQLite keeps a closed connection
// until its last statement is finalized) but must be used with one connection only.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/db.hpp"

namespace tagloom::support {

class StmtCache {
 public:
  class Lent {
   public:
    Lent(Lent&& o) noexcept : st_(std::exchange(o.st_, nullptr)), flag_(std::exchange(o.flag_, nullptr)), own_(std::move(o.own_)) {
      if (own_) st_ = &*own_;
    }
    Lent& operator=(Lent&&) = delete;
    ~Lent();
    Stmt* operator->() const { return st_; }
    Stmt& operator*() const { return *st_; }

   private:
    friend class StmtCache;
    Lent(Stmt* st, bool* flag) : st_(st), flag_(flag) {}
    explicit Lent(Stmt own) : own_(std::move(own)) { st_ = &*own_; }
    Stmt* st_ = nullptr;
    bool* flag_ = nullptr;      // the cache entry's "lent" mark
    std::optional<Stmt> own_;   // compiled for this use alone: the cached one was already lent
  };

  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  // The statement for `sql` on `db`, compiled once (SQLITE_PREPARE_PERSISTENT). When the same text
  // is already lent out further up the stack, a fresh one is compiled for this use.
  Result<Lent> get(Db& db, std::string_view sql);
  // The same from `cache` when there is one, else compiled for this use alone: for code that is
  // called both in a loop that keeps a cache and on its own.
  static Result<Lent> get(StmtCache* cache, Db& db, std::string_view sql);

 private:
  struct Entry {
    Stmt st;
    bool lent = false;
  };
  // Map nodes never move, so a lent handle's flag stays valid while others are added.
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tagloom::support
