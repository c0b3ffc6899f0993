#pragma once
// Read-only connections to one database, lent one per task. Readers of a WAL database wait
// neither for each other nor for the writer, where tasks sharing one connection queue on its lock:
//
//   auto r = TRY(pool.take());
//   auto st = TRY(r->statements.get(r->db, "SELECT path FROM images WHERE id = ?1"));
//
// Each reader sees what was committed when its statement began.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "support/db.hpp"
#include "support/stmt_cache.hpp"

namespace tagloom::support {

class ReaderPool {
 public:
  struct Reader {
    Db db;
    StmtCache statements;  // declared after `db`: finalized before the connection closes
  };

  class Lent {
   public:
    Lent(Lent&&) noexcept = default;
    Lent& operator=(Lent&&) = delete;
    ~Lent();
    Reader* operator->() const { return reader_.get(); }
    Reader& operator*() const { return *reader_; }

   private:
    friend class ReaderPool;
    Lent(ReaderPool* pool, std::unique_ptr<Reader> r) : pool_(pool), reader_(std::move(r)) {}
    ReaderPool* pool_;
    std::unique_ptr<Reader> reader_;
  };

  // Keeps up to `keep` idle connections; more are opened while more tasks read at once.
  explicit ReaderPool(std::filesystem::path database, size_t keep = 8);
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // An idle connection, or a new one. Must be given back (the handle dies) before the pool does.
  Result<Lent> take();

 private:
  void give_back(std::unique_ptr<Reader> r);

  std::filesystem::path database_;
  size_t keep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Reader>> idle_;
};

}  // namespace tagloom::support
