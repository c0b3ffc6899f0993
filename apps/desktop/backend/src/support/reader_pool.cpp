/*
 * Lends database connections through handles that return them on destruction; the mutex guards the
 * idle list.
 */
#include "support/reader_pool.hpp"

namespace tagloom::support {

ReaderPool::Lent::~Lent() {
  // A moved-from handle holds a null reader_, so a connection is given back once.
  if (pool_ && reader_) pool_->give_back(std::move(reader_));
}

ReaderPool::ReaderPool(std::filesystem::path database, size_t keep) : database_(std::move(database)), keep_(keep) {}

Result<ReaderPool::Lent> ReaderPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto r = std::move(idle_.back());
      idle_.pop_back();
      return Lent(this, std::move(r));
    }
  }
  // The lock is already released here, so a slow open does not hold up other tasks.
  auto r = std::make_unique<Reader>();
  r->db = TRY(Db::open(database_, Db::Mode::ReadOnly));
  return Lent(this, std::move(r));
}

void ReaderPool::give_back(std::unique_ptr<Reader> r) {
  std::lock_guard lock(mu_);
  if (idle_.size() < keep_) idle_.push_back(std::move(r));
}

}  // namespace tagloom::support
