// Statements kept compiled for one connection: lent out, given back reset and unbound.
#include "support/stmt_cache.hpp"

#include <gtest/gtest.h>

#include "harness_client.hpp"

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

}  // namespace
