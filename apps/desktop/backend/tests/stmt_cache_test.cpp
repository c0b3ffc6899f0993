// Statements kept compiled for one connection: lent out, given back reset and unbound; and the
// read-only connections lent one per task.
#include "support/stmt_cache.hpp"

#include <thread>

#include "support/reader_pool.hpp"

#include <gtest/gtest.h>

#include "harness_client.hpp"

namespace stmt_cache_test {

using namespace tagloom;
using tagloom::testkit::TempDir;

namespace {

constexpr const char* kCount = "SELECT COUNT(*) FROM t WHERE ?1 IS NULL OR v >= ?1";
constexpr const char* kValues = "SELECT v FROM t ORDER BY v";

struct CachedStatements : ::testing::Test {
  TempDir dir;
  support::Db db = *support::Db::open(dir / "a.db", support::Db::Mode::ReadWriteCreate);
  support::StmtCache cache;
  void SetUp() override { ASSERT_TRUE(db.exec_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);")); }
  int64_t count(std::optional<int64_t> from = std::nullopt) {
    auto st = *cache.get(db, kCount);
    if (from) {
      EXPECT_TRUE(st->bind(1, *from));
    }
    EXPECT_TRUE(*st->step());
    return st->col<int64_t>(0);
  }
};

TEST_F(CachedStatements, ComeBackResetAndUnbound) {
  sqlite3_stmt* first = nullptr;
  {
    auto st = *cache.get(db, kValues);
    first = st->raw();
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->col<int64_t>(0), 1);
  }
  {
    // Given back after one row: the next borrower starts from the first row again.
    auto st = *cache.get(db, kValues);
    EXPECT_EQ(st->raw(), first);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->col<int64_t>(0), 1);
  }
  EXPECT_EQ(count(2), 2);
  // The last borrower's binding is gone.
  EXPECT_EQ(count(), 3);
}

TEST_F(CachedStatements, SameTextInUseIsCompiledAgain) {
  auto outer = *cache.get(db, kValues);
  ASSERT_TRUE(*outer->step());
  {
    auto inner = *cache.get(db, kValues);
    EXPECT_NE(inner->raw(), outer->raw());
    int rows = 0;
    while (*inner->step()) ++rows;
    EXPECT_EQ(rows, 3);
  }
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(outer->col<int64_t>(0), 2);
}

TEST_F(CachedStatements, SeeOtherWritersAndSchemaChanges) {
  {
    // A statement given back mid-rows holds no read snapshot.
    auto st = *cache.get(db, kValues);
    ASSERT_TRUE(*st->step());
  }
  auto other = *support::Db::open(dir / "a.db", support::Db::Mode::ReadWriteCreate);
  ASSERT_TRUE(other.exec_batch("INSERT INTO t VALUES (4)"));
  EXPECT_EQ(count(), 4);
  ASSERT_TRUE(db.exec_batch("ALTER TABLE t ADD COLUMN w TEXT"));
  EXPECT_EQ(count(4), 1);
  EXPECT_FALSE(cache.get(db, "SELECT nothing FROM nowhere"));
  EXPECT_EQ(count(), 4);
}

TEST_F(CachedStatements, ReadersAreLentApartSeeCommitsAndCannotWrite) {
  support::ReaderPool pool(dir / "a.db", 1);
  auto values = [](support::ReaderPool::Reader& r) {
    auto st = *r.statements.get(r.db, kValues);
    int64_t sum = 0;
    while (*st->step()) sum += st->col<int64_t>(0);
    return sum;
  };
  sqlite3* kept = nullptr;
  {
    auto a = *pool.take();
    auto b = *pool.take();
    EXPECT_NE(a->db.raw(), b->db.raw());
    kept = b->db.raw();  // b goes back first (a is declared before it), and fills the one place
    EXPECT_EQ(values(*a), 6);
    // A reader mid-statement keeps its snapshot; the writer is not held up by it.
    auto open = *a->statements.get(a->db, kValues);
    ASSERT_TRUE(*open->step());
    ASSERT_TRUE(db.exec_batch("INSERT INTO t VALUES (10)"));
    EXPECT_EQ(values(*b), 16);
    int64_t seen = open->col<int64_t>(0);
    while (*open->step()) seen += open->col<int64_t>(0);
    EXPECT_EQ(seen, 6);
    EXPECT_FALSE(a->db.exec_batch("INSERT INTO t VALUES (5)"));
  }
  // Only one is kept idle; it comes back with what was committed meanwhile.
  auto again = *pool.take();
  EXPECT_EQ(again->db.raw(), kept);
  ASSERT_TRUE(db.exec_batch("DELETE FROM t WHERE v = 10"));
  EXPECT_EQ(values(*again), 6);
}

TEST_F(CachedStatements, ReadersServeManyThreadsAtOnce) {
  support::ReaderPool pool(dir / "a.db", 2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = pool.take();
        if (!r) {
          ++wrong;
          continue;
        }
        auto st = *(*r)->statements.get((*r)->db, kCount);
        if (!*st->step() || st->col<int64_t>(0) != 3) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

}  // namespace stmt_cache_test
