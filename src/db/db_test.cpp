#include "db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <thread>

#include "migrations.h"
#include "support/eventually.h"
#include "support/local_data.h"
#include "support/manual_clock.h"

namespace quorvel::db {
namespace {
using test::eventually;
using test::ManualClock;
using testing::LogTail;
using testing::TempDir;

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::vector<std::vector<std::string>> dump_rows(Pool& pool, const std::string& sql) {
  auto rows = pool.fetch_all(sql);
  EXPECT_TRUE(rows) << rows.error().text();
  std::vector<std::vector<std::string>> out;
  for (const Row& r : *rows) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < r.size(); ++i) cells.push_back(std::to_string(int(r.at(i).type)) + ":" + r.at(i).describe());
    out.push_back(cells);
  }
  return out;
}

TEST(DbOpen, FreshDatabaseGetsThreeRecordedMigrationsAndBothTables) {
  TempDir dir;
  LogTail log;
  auto pool = open(dir / "quorvel.db");
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir / "quorvel.db"));

  auto recs = (*pool)->fetch_all(
      "SELECT version, description, success, checksum, execution_time FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 3u);
  const std::vector<std::pair<int64_t, std::string>> expected = {{202605270001, "initial schema"},
                                                                 {202605280001, "recordings remote id unique"},
                                                                 {202607030001, "awaiting consent state"}};
  for (size_t i = 0; i < 3; ++i) {
    const Row& r = (*recs)[i];
    EXPECT_EQ(r.get("version")->i, expected[i].first);
    EXPECT_EQ(r.get("description")->s, expected[i].second);
    EXPECT_EQ(r.get("success")->i, 1);
    EXPECT_EQ(r.get("checksum")->type, Value::Type::Blob);
    EXPECT_EQ(r.get("checksum")->s.size(), 48u);
    EXPECT_GE(r.get("execution_time")->i, 0);
  }
  auto tables = dump_rows(**pool, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{{"3:recordings"}, {"3:schema_migrations"}, {"3:settings"}}));
  auto mode = dump_rows(**pool, "PRAGMA journal_mode");
  EXPECT_EQ(mode[0][0], "3:wal");
  auto fk = dump_rows(**pool, "PRAGMA foreign_keys");
  EXPECT_EQ(fk[0][0], "1:1");
  auto sync = dump_rows(**pool, "PRAGMA synchronous");
  EXPECT_EQ(sync[0][0], "1:2");  // FULL: a commit is on the disk when it returns

  auto ready = log.named("db.ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["path"], (dir / "quorvel.db").string());
  EXPECT_EQ(ready[0]["target"], "quorvel_desktop_lib::db");
}

TEST(DbOpen, EmbeddedMigrationTextsArePinned) {
  const auto& m = embedded_migrations();
  ASSERT_EQ(m.size(), 3u);
  const char* sums[] = {
      "b32211b773a5a86f779ecf1d5573d2ec61695da04c138ef80eca1f220fb26ba2630208a7aca1717f12a3969da14f711f",
      "dd0b64570f9f1579675cf389ea0735198271cea784fe68958ecb743b2e96189b0a65e880a31f7eaea4578d8927d5aa39",
      "bcecf1f4b7efc578d0a30fcc4a47398c6bb1b45c217f089642c67afb6b16ebfc979aa2a2071c8eaf07c7470f9ae09d15"};
  for (size_t i = 0; i < 3; ++i) {
    auto d = sha384(m[i].sql);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), sums[i]) << m[i].version;
    EXPECT_NE(m[i].sql.find("\r\n"), std::string::npos);
    EXPECT_EQ(m[i].sql.find("\r\n"), m[i].sql.find('\n') - 1);  // every line ends CR LF
  }
}

TEST(DbOpen, SecondOpenRunsNoMigration) {
  TempDir dir;
  { ASSERT_TRUE(open(dir / "quorvel.db")); }
  auto before = [&] {
    auto p = Pool::create(dir / "quorvel.db");
    return dump_rows(*p, "SELECT * FROM schema_migrations ORDER BY version");
  }();
  auto pool = open(dir / "quorvel.db");
  ASSERT_TRUE(pool);
  EXPECT_EQ(dump_rows(**pool, "SELECT * FROM schema_migrations ORDER BY version"), before);
}

TEST(DbOpen, RefusesFailedUnknownOrChangedMigrations) {
  struct Case {
    const char* sql;
    std::string error;
  } cases[] = {
      {"UPDATE schema_migrations SET success = FALSE WHERE version = 202605280001",
       "migration 202605280001 is partially applied; fix and remove row from `schema_migrations` table"},
      {"INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (202701010001, 'future', TRUE, x'00', 1)",
       "migration 202701010001 was previously applied but is missing in the resolved migrations"},
      {"UPDATE schema_migrations SET checksum = x'00' WHERE version = 202607030001",
       "migration 202607030001 was previously applied but has been modified"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    {
      auto p = open(dir / "quorvel.db");
      ASSERT_TRUE(p);
      ASSERT_TRUE((*p)->execute(c.sql));
    }
    auto again = open(dir / "quorvel.db");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppError::Kind::DatabaseError);
    EXPECT_EQ(again.error().text(), c.error);
  }
}

TEST(DbOpen, ForeignFileAndUncreatableFolderFail) {
  TempDir dir;
  {
    std::ofstream f(dir / "quorvel.db", std::ios::binary);
    f << std::string(4096, 'Q');
  }
  auto r = open(dir / "quorvel.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::DatabaseError);
  EXPECT_EQ(r.error().text(), "file is not a database");

  testing::write_bytes(dir / "plain-file", 1);
  auto io = open(dir / "plain-file" / "sub" / "quorvel.db");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), AppError::Kind::IoError);
}

TEST(DbOpen, ReadOnlyFolderFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  std::filesystem::create_directory(dir / "ro");
  chmod((dir / "ro").c_str(), 0500);
  auto r = open(dir / "ro" / "quorvel.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::DatabaseError);
  EXPECT_EQ(r.error().text(), "unable to open database file");
}

TEST(DbOpen, LockedDatabaseFailsAfterBusyTimeoutWithSqliteText) {
  TempDir dir;
  PoolOptions o;
  o.busy_timeout = std::chrono::milliseconds(150);
  auto pool = open(dir / "quorvel.db", o);
  ASSERT_TRUE(pool);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "quorvel.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto t0 = std::chrono::steady_clock::now();
  auto w = (*pool)->execute("INSERT INTO settings (key, value) VALUES ('a', 'b')");
  ASSERT_FALSE(w);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_EQ(w.error().kind(), AppError::Kind::DatabaseError);
  EXPECT_EQ(w.error().text(), "database is locked");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE((*pool)->execute("INSERT INTO settings (key, value) VALUES ('a', 'b')"));
}

TEST(Migrations, FailureHalfwayKeepsEarlierOnesAppliedAndRecorded) {
  TempDir dir;
  auto pool = Pool::create(dir / "quorvel.db");
  std::vector<Migration> list(embedded_migrations().begin(), embedded_migrations().begin() + 2);
  list.push_back({202609010001, "broken", "CREATE TABLE half (x);\r\nINSERT INTO nowhere VALUES (1);\r\n"});
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  auto r = run_migrations(**lease, list);
  lease = fail(AppError::internal("given back"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::DatabaseError);
  EXPECT_NE(r.error().text().find("no such table: nowhere"), std::string::npos) << r.error().text();
  EXPECT_EQ(dump_rows(*pool, "SELECT version, success FROM schema_migrations ORDER BY version"),
            (std::vector<std::vector<std::string>>{{"1:202605270001", "1:1"}, {"1:202605280001", "1:1"}}));
  EXPECT_TRUE(dump_rows(*pool, "SELECT name FROM sqlite_master WHERE name = 'half'").empty());
}

TEST(Migrations, UpgradeFromTwoMigrationsKeepsRowsByteForByte) {
  TempDir dir;
  {
    auto pool = Pool::create(dir / "quorvel.db");
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    std::vector<Migration> two(embedded_migrations().begin(), embedded_migrations().begin() + 2);
    ASSERT_TRUE(run_migrations(**lease, two));
    ASSERT_TRUE((*lease)->execute(
        "INSERT INTO recordings VALUES ('019a-1', 'srv-1', 'Weekly', '2026-05-27T09:14:03.250+00:00', "
        "'2026-05-27T10:00:00+00:00', 2757, '/d/recordings/a.wav', 'completed', NULL, 0, 88240044, "
        "'{\"consent\":{\"status\":\"confirmed\"}}', '2026-05-27 09:14:03', '2026-05-27 10:00:01')"));
    ASSERT_TRUE((*lease)->execute(
        "INSERT INTO recordings (id, started_at, local_path, state, error_message) "
        "VALUES ('019a-2', '2026-06-01T08:00:00+00:00', '/d/recordings/b.wav', 'failed', 'auth_expired')"));
    auto refused = (*lease)->execute("UPDATE recordings SET state = 'awaiting_consent' WHERE id = '019a-2'");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("CHECK constraint failed"), std::string::npos);
  }
  auto before = dump_rows(*Pool::create(dir / "quorvel.db"), "SELECT * FROM recordings ORDER BY id");
  auto pool = open(dir / "quorvel.db");
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ(dump_rows(**pool, "SELECT * FROM recordings ORDER BY id"), before);
  EXPECT_TRUE((*pool)->execute("UPDATE recordings SET state = 'awaiting_consent' WHERE id = '019a-2'"));
  auto idx = dump_rows(**pool,
                       "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'recordings' "
                       "AND sql IS NOT NULL ORDER BY name");
  EXPECT_EQ(idx, (std::vector<std::vector<std::string>>{
                     {"3:idx_recordings_started"}, {"3:idx_recordings_state"}, {"3:uq_recordings_remote_id"}}));
}

TEST(Schema, CheckListAndUniqueRemoteId) {
  TempDir dir;
  auto pool = open(dir / "quorvel.db");
  ASSERT_TRUE(pool);
  auto ins = [&](const char* id, const char* state, Param remote) {
    return (*pool)->execute(
        "INSERT INTO recordings (id, started_at, local_path, state, remote_id) VALUES (?1, '2026-01-01', '', ?2, ?3)",
        {std::string(id), std::string(state), remote});
  };
  auto bad = ins("a", "archived", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::DatabaseError);
  EXPECT_NE(bad.error().text().find("CHECK constraint failed"), std::string::npos);
  EXPECT_TRUE(ins("b", "recorded", nullptr));
  EXPECT_TRUE(ins("c", "recorded", nullptr));
  EXPECT_TRUE(ins("d", "uploaded", std::string("srv")));
  auto dup = ins("e", "uploaded", std::string("srv"));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("UNIQUE constraint failed: recordings.remote_id"), std::string::npos);
}

TEST(Pool, AtMostFiveConnectionsThenTimeout) {
  TempDir dir;
  ManualClock clock;
  PoolOptions o;
  o.clock = &clock;
  o.acquire_timeout = std::chrono::milliseconds(100);
  o.allow_second_lease_per_thread = true;  // this thread fills the pool
  auto pool = Pool::create(dir / "x.db", o);
  std::vector<Pool::Lease> held;
  for (int i = 0; i < 5; ++i) {
    auto l = pool->acquire();
    ASSERT_TRUE(l);
    held.push_back(std::move(*l));
  }
  // The sixth waits until its time-out has passed on the clock.
  std::thread late([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(std::chrono::milliseconds(100));
  });
  auto sixth = pool->acquire();
  late.join();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().text(), "pool timed out while waiting for an open connection");
  // A waiter gets the connection given back.
  std::thread t([&] {
    ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
    held.pop_back();
  });
  auto later = pool->acquire();
  t.join();
  EXPECT_TRUE(later);
  EXPECT_EQ(pool->open_connections(), 5u);
}

TEST(Pool, WaitersAreServedInArrivalOrderAndSlowAcquiresWarn) {
  TempDir dir;
  LogTail log;
  ManualClock clock;
  PoolOptions o;
  o.clock = &clock;
  o.max_connections = 1;
  o.slow_acquire = std::chrono::milliseconds(20);
  auto pool = Pool::create(dir / "x.db", o);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto l = pool->acquire();
      ASSERT_TRUE(l);
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    while (pool->waiting() < size_t(i + 1)) std::this_thread::yield();  // queued before the next one starts
  }
  clock.advance(std::chrono::milliseconds(25));  // past the slow-acquire mark
  held = fail(AppError::internal("released"));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  auto slow = log.named("slow acquire");
  EXPECT_GE(slow.size(), 1u);
  EXPECT_EQ(slow.at(0)["level"], "WARN");
}

TEST(Pool, IdleAndOldConnectionsAreRetired) {
  TempDir dir;
  ManualClock clock;
  PoolOptions o;
  o.clock = &clock;
  auto pool = Pool::create(dir / "x.db", o);
  // A temporary table lives only as long as its connection: it tells a new connection apart.
  auto fresh = [&] {
    auto l = pool->acquire();
    EXPECT_TRUE(l);
    auto r = (*l)->fetch_all("SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'");
    (void)(*l)->execute("CREATE TEMP TABLE IF NOT EXISTS marker (x)");
    return r->front().at(0).i == 0;
  };
  EXPECT_TRUE(fresh());
  EXPECT_FALSE(fresh());  // reused
  clock.advance(std::chrono::seconds(601));
  EXPECT_TRUE(fresh());  // the idle one was closed
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::seconds(500));
    EXPECT_FALSE(fresh());
  }
  clock.advance(std::chrono::seconds(310));  // past thirty minutes since it was opened
  EXPECT_TRUE(fresh());
  EXPECT_EQ(pool->open_connections(), 1u);
}

// A lease assigned over another gives the other's connection back rather than closing it behind the
// pool's count, which would leave the pool a connection short for good.
TEST(Pool, ALeaseAssignedOverAnotherGivesItsConnectionBack) {
  TempDir dir;
  ManualClock clock;
  PoolOptions o;
  o.clock = &clock;
  o.max_connections = 2;
  o.acquire_timeout = std::chrono::milliseconds(0);
  o.allow_second_lease_per_thread = true;
  auto pool = Pool::create(dir / "x.db", o);
  auto a = pool->acquire(), b = pool->acquire();
  ASSERT_TRUE(a && b);
  *a = std::move(*b);
  EXPECT_TRUE(pool->acquire());
  EXPECT_EQ(pool->open_connections(), 2u);
}

// A thread that holds a connection and asks the same pool for another stops the test program at
// once, instead of waiting out the acquire time-out with the others that do the same.
TEST(PoolDeathTest, SecondLeaseOnOneThreadStopsTestBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto pool = Pool::create(dir / "x.db");
  auto other = Pool::create(dir / "y.db");
  EXPECT_DEATH(
      {
        auto held = pool->acquire();
        (void)pool->execute("SELECT 1");
      },
      "holds a connection to .*x.db asked for another one");
  // One after another, on another thread while this one holds one, or from another pool: fine.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool->execute("SELECT 1"));
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  EXPECT_TRUE(other->execute("SELECT 1"));
  std::thread([&] { EXPECT_TRUE(pool->execute("SELECT 1")); }).join();
  // A lease moved to another thread still counts for the thread that took it, until given back.
  std::thread([l = std::move(*held)]() mutable { Pool::Lease gone = std::move(l); }).join();
  EXPECT_TRUE(pool->execute("SELECT 1"));
}

}  // namespace
}  // namespace quorvel::db
