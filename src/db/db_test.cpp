/*
 * Exercises opening the database and the connection pool against real SQLite files in temporary
 * folders. It covers schema creation, the pinned migration texts and their refusal rules,
 * connection settings, and the pool's limit, wait order, retirement and per-thread lease rule. A
 * manual clock drives the time-outs, and a wrapping VFS holds a commit's sync to imitate a slow
 * disk. A thread must give its lease back before it uses the same pool again, so several tests
 * drop leases explicitly.
 */
#include "db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <condition_variable>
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

// Two lowercase hex digits per byte, so a 48-byte digest becomes one of the 96-character strings
// pinned below.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Each cell becomes "type:text", where the number is the cell's Value::Type as an integer, so a
// comparison pins both the stored type and the value. A failed query is reported and gives an
// empty list.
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
    // A 48-byte blob, the length of a SHA-384 digest.
    EXPECT_EQ(r.get("checksum")->s.size(), 48u);
    EXPECT_GE(r.get("execution_time")->i, 0);
  }
  auto tables = dump_rows(**pool, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  // Only these three tables exist, so nothing beyond the migrations and their record is created.
  EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{{"3:recordings"}, {"3:schema_migrations"}, {"3:settings"}}));
  // The settings are read back through the pool's own connection: a WAL journal, and foreign keys
  // on.
  auto mode = dump_rows(**pool, "PRAGMA journal_mode");
  EXPECT_EQ(mode[0][0], "3:wal");
  auto fk = dump_rows(**pool, "PRAGMA foreign_keys");
  EXPECT_EQ(fk[0][0], "1:1");
  auto sync = dump_rows(**pool, "PRAGMA synchronous");
  EXPECT_EQ(sync[0][0], "1:2");  // FULL: a commit is on the disk when it returns

  // Exactly one "db.ready" record, carrying the path and the target that open logs.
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
    // Each migration text must hash to its pinned SHA-384, so any changed byte, line endings
    // included, shows up here.
    auto d = sha384(m[i].sql);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), sums[i]) << m[i].version;
    // The first line break in each text must be a CR LF pair.
    EXPECT_NE(m[i].sql.find("\r\n"), std::string::npos);
    EXPECT_EQ(m[i].sql.find("\r\n"), m[i].sql.find('\n') - 1);  // every line ends CR LF
  }
}

TEST(DbOpen, SecondOpenRunsNoMigration) {
  TempDir dir;
  { ASSERT_TRUE(open(dir / "quorvel.db")); }
  // The rows are read through a separate pool that runs no migrations, so the snapshot is exactly
  // what the first open left.
  auto before = [&] {
    auto p = Pool::create(dir / "quorvel.db");
    return dump_rows(*p, "SELECT * FROM schema_migrations ORDER BY version");
  }();
  auto pool = open(dir / "quorvel.db");
  ASSERT_TRUE(pool);
  // Equal rows, execution_time included, mean the second open neither recorded nor re-ran
  // anything.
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
  // Each case damages schema_migrations in its own fresh database. A second open must then fail
  // with exactly that DatabaseError text.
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
    // 4096 bytes of 'Q' carry no SQLite header, so opening fails inside SQLite rather than in the
    // folder step.
    std::ofstream f(dir / "quorvel.db", std::ios::binary);
    f << std::string(4096, 'Q');
  }
  auto r = open(dir / "quorvel.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::DatabaseError);
  EXPECT_EQ(r.error().text(), "file is not a database");

  testing::write_bytes(dir / "plain-file", 1);
  // A regular file used as a folder makes create_directories fail, which open reports as IoError
  // before SQLite is reached.
  auto io = open(dir / "plain-file" / "sub" / "quorvel.db");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), AppError::Kind::IoError);
}

TEST(DbOpen, ReadOnlyFolderFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  std::filesystem::create_directory(dir / "ro");
  // 0500 leaves the owner read and search rights but no write right. The folder step succeeds, and
  // SQLite itself cannot create the file.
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
  // A second connection outside the pool takes an exclusive lock, so the pool's write waits out
  // the 150 ms busy timeout and then fails with SQLite's own text.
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
  // Once the other connection rolls back, the same pool serves the same write, so the failure left
  // the pool usable.
  EXPECT_TRUE((*pool)->execute("INSERT INTO settings (key, value) VALUES ('a', 'b')"));
}

TEST(Migrations, FailureHalfwayKeepsEarlierOnesAppliedAndRecorded) {
  TempDir dir;
  auto pool = Pool::create(dir / "quorvel.db");
  // The first two real migrations, plus a third whose CREATE succeeds and whose INSERT fails.
  std::vector<Migration> list(embedded_migrations().begin(), embedded_migrations().begin() + 2);
  list.push_back({202609010001, "broken", "CREATE TABLE half (x);\r\nINSERT INTO nowhere VALUES (1);\r\n"});
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  auto r = run_migrations(**lease, list);
  // Assigning an error drops the lease and gives its connection back, which must happen before
  // dump_rows asks the same pool from this thread.
  lease = fail(AppError::internal("given back"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::DatabaseError);
  EXPECT_NE(r.error().text().find("no such table: nowhere"), std::string::npos) << r.error().text();
  // The two good migrations stay recorded as successful, and the broken one leaves no row.
  EXPECT_EQ(dump_rows(*pool, "SELECT version, success FROM schema_migrations ORDER BY version"),
            (std::vector<std::vector<std::string>>{{"1:202605270001", "1:1"}, {"1:202605280001", "1:1"}}));
  // The table that the failed migration created is gone, so its statements were undone together.
  EXPECT_TRUE(dump_rows(*pool, "SELECT name FROM sqlite_master WHERE name = 'half'").empty());
}

TEST(Migrations, UpgradeFromTwoMigrationsKeepsRowsByteForByte) {
  TempDir dir;
  {
    // Builds a database holding only the first two migrations, with one full row and one minimal
    // row.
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
    // Before the third migration the state list lacks 'awaiting_consent', so the CHECK refuses it.
    auto refused = (*lease)->execute("UPDATE recordings SET state = 'awaiting_consent' WHERE id = '019a-2'");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("CHECK constraint failed"), std::string::npos);
  }
  // The snapshot is taken through a pool that does not migrate; open then applies the third
  // migration, and the rows must match byte for byte.
  auto before = dump_rows(*Pool::create(dir / "quorvel.db"), "SELECT * FROM recordings ORDER BY id");
  auto pool = open(dir / "quorvel.db");
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ(dump_rows(**pool, "SELECT * FROM recordings ORDER BY id"), before);
  // After the upgrade the new state is accepted for the same row.
  EXPECT_TRUE((*pool)->execute("UPDATE recordings SET state = 'awaiting_consent' WHERE id = '019a-2'"));
  auto idx = dump_rows(**pool,
                       "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'recordings' "
                       "AND sql IS NOT NULL ORDER BY name");
  // Indexes whose sql is NULL are SQLite's automatic ones, so only the three named indexes are
  // listed.
  EXPECT_EQ(idx, (std::vector<std::vector<std::string>>{
                     {"3:idx_recordings_started"}, {"3:idx_recordings_state"}, {"3:uq_recordings_remote_id"}}));
}

TEST(Schema, CheckListAndUniqueRemoteId) {
  TempDir dir;
  auto pool = open(dir / "quorvel.db");
  ASSERT_TRUE(pool);
  // Binds id, state and remote_id as ?1 to ?3; nullptr binds SQL NULL.
  auto ins = [&](const char* id, const char* state, Param remote) {
    return (*pool)->execute(
        "INSERT INTO recordings (id, started_at, local_path, state, remote_id) VALUES (?1, '2026-01-01', '', ?2, ?3)",
        {std::string(id), std::string(state), remote});
  };
  auto bad = ins("a", "archived", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::DatabaseError);
  EXPECT_NE(bad.error().text().find("CHECK constraint failed"), std::string::npos);
  // Two NULL remote ids coexist, since SQLite's UNIQUE does not treat NULLs as equal, while a
  // second "srv" is refused.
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
  // This one thread takes all five connections.
  for (int i = 0; i < 5; ++i) {
    auto l = pool->acquire();
    ASSERT_TRUE(l);
    held.push_back(std::move(*l));
  }
  // The sixth waits until its time-out has passed on the clock.
  std::thread late([&] {
    // The helper waits until the sixth acquire is waiting on the manual clock, then advances the
    // clock by exactly the 100 ms time-out, so the time-out fires with no real wait.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(std::chrono::milliseconds(100));
  });
  auto sixth = pool->acquire();
  late.join();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().text(), "pool timed out while waiting for an open connection");
  // A waiter gets the connection given back.
  std::thread t([&] {
    // Drops one held lease only once the waiter is queued, so the pool must hand that connection
    // to the waiter.
    ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
    held.pop_back();
  });
  auto later = pool->acquire();
  t.join();
  EXPECT_TRUE(later);
  // Still five connections: the waiter got the connection that was given back, not a new one.
  EXPECT_EQ(pool->open_connections(), 5u);
}

TEST(Pool, WaitersAreServedInArrivalOrderAndSlowAcquiresWarn) {
  TempDir dir;
  LogTail log;
  ManualClock clock;
  PoolOptions o;
  o.clock = &clock;
  // A single connection, so every other acquire queues.
  o.max_connections = 1;
  o.slow_acquire = std::chrono::milliseconds(20);
  auto pool = Pool::create(dir / "x.db", o);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  // Each waiter is started only after the one before it shows in waiting(), which fixes the
  // arrival order as 0, 1, 2.
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto l = pool->acquire();
      ASSERT_TRUE(l);
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    while (pool->waiting() < size_t(i + 1)) std::this_thread::yield();  // queued before the next one starts
  }
  // The clock moves 25 ms while all three still wait, past the 20 ms slow-acquire mark.
  clock.advance(std::chrono::milliseconds(25));  // past the slow-acquire mark
  // Replacing the held lease with an error gives the connection back. Each waiter then releases
  // its own lease when its lambda ends, passing the connection on.
  held = fail(AppError::internal("released"));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  auto slow = log.named("slow acquire");
  EXPECT_GE(slow.size(), 1u);
  // At least the first waiter logs "slow acquire" at WARN.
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
    // True means the marker was absent, so the lease got a connection opened since the previous
    // call.
    return r->front().at(0).i == 0;
  };
  EXPECT_TRUE(fresh());
  EXPECT_FALSE(fresh());  // reused
  // After 601 s idle, the one connection is past the idle limit; it is replaced, and the new one
  // counts its age from 601 s.
  clock.advance(std::chrono::seconds(601));
  EXPECT_TRUE(fresh());  // the idle one was closed
  for (int i = 0; i < 3; ++i) {
    // Each step is 500 s, under the idle limit, so the same connection answers at 1101, 1601 and
    // 2101 s.
    clock.advance(std::chrono::seconds(500));
    EXPECT_FALSE(fresh());
  }
  clock.advance(std::chrono::seconds(310));  // past thirty minutes since it was opened
  // At 2411 s, the connection opened at 601 s is 1810 s old, past 1800 s, so it is retired even
  // though it was just used.
  EXPECT_TRUE(fresh());
  // Retired connections are closed, not left in the count, so only one connection is open.
  EXPECT_EQ(pool->open_connections(), 1u);
}

// The default VFS with the write-ahead log's sync held while `hold` is set, as on a disk where every
// synced commit takes seconds.
class SlowSyncVfs {
 public:
  // Copies the default VFS under a new name and registers it as the default, so connections opened
  // afterwards go through it.
  SlowSyncVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "slow-sync";
    // Each file handle holds the wrapper's File record followed by the real VFS's own file, so
    // szOsFile grows by sizeof(File).
    vfs_.szOsFile = int(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    self_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SlowSyncVfs() {
    // Wakes any blocked sync before unregistering, so no thread stays stuck inside SQLite.
    release();
    sqlite3_vfs_unregister(&vfs_);
    self_ = nullptr;
  }
  void hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  int held() {
    std::lock_guard lk(mu_);
    return held_;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
  };
  // The real file starts right after the File record, as set up in open.
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
    auto* self = static_cast<SlowSyncVfs*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    // Only the write-ahead log's handle gets the held sync; the database file and other files sync
    // as usual.
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    int rc = self->base_->xOpen(self->base_, name, file->real, flags, out);
    // If the real open provided methods, the wrapper forwards every one of them and changes only
    // xSync; otherwise the wrapper reports no methods either.
    if (file->real->pMethods) {
      self->methods_ = *file->real->pMethods;
      // The lambdas capture nothing, so they convert to the plain function pointers the io-methods
      // table needs.
      self->methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
      self->methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xRead(real(f), b, n, o);
      };
      self->methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xWrite(real(f), b, n, o);
      };
      self->methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
        return real(f)->pMethods->xTruncate(real(f), n);
      };
      self->methods_.xSync = [](sqlite3_file* f, int flags) {
        // Blocks while hold_ is set, then syncs as usual.
        if (reinterpret_cast<File*>(f)->wal) self_->wait_while_held();
        return real(f)->pMethods->xSync(real(f), flags);
      };
      self->methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
        return real(f)->pMethods->xFileSize(real(f), n);
      };
      self->methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
      self->methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
      self->methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
        return real(f)->pMethods->xCheckReservedLock(real(f), r);
      };
      self->methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
        return real(f)->pMethods->xFileControl(real(f), op, a);
      };
      self->methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
      self->methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
        return real(f)->pMethods->xDeviceCharacteristics(real(f));
      };
      self->methods_.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
        return real(f)->pMethods->xShmMap(real(f), pg, sz, ext, p);
      };
      self->methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
        return real(f)->pMethods->xShmLock(real(f), o, n, fl);
      };
      self->methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
      self->methods_.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
      self->methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return real(f)->pMethods->xFetch(real(f), o, n, p);
      };
      self->methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return real(f)->pMethods->xUnfetch(real(f), o, p);
      };
      // One methods table serves every open file, rebuilt from the real methods on each open.
      f->pMethods = &self->methods_;
    } else {
      f->pMethods = nullptr;
    }
    return rc;
  }
  void wait_while_held() {
    std::unique_lock lk(mu_);
    // held_ counts the syncs currently blocked, which the test polls to know that a commit has
    // reached its sync.
    ++held_;
    cv_.wait(lk, [&] { return !hold_; });
    --held_;
  }

  // Static because the captureless xSync lambda can reach the instance only through it.
  static inline SlowSyncVfs* self_ = nullptr;
  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  sqlite3_io_methods methods_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int held_ = 0;
};

// Five writes at once, one of them held in its commit's sync far longer than SQLite's busy wait:
// each waits its turn and is kept, and a read answers meanwhile.
TEST(Pool, WritesMeetingASlowCommitAllAnswerAndReadsGoOn) {
  TempDir dir;
  PoolOptions o;
  // A 50 ms busy timeout, far shorter than the hold below.
  o.busy_timeout = std::chrono::milliseconds(50);
  o.max_connections = 2;  // the writes in line must leave a reader a connection
  SlowSyncVfs disk;       // before the first connection opens
  auto pool = open(dir / "quorvel.db", o);
  ASSERT_TRUE(pool) << pool.error().text();
  // From here on, every WAL sync blocks until release.
  disk.hold();
  std::mutex mu;
  std::vector<std::string> refused;
  int done = 0;
  auto note = [&](const VoidResult& r) {
    std::lock_guard lk(mu);
    ++done;
    if (!r) refused.push_back(r.error().text());
  };
  // Each writer closure copies its key and reaches the pool and note by reference.
  auto plain = [&](std::string key) {
    return [&, key] {
      auto r = (*pool)->execute("INSERT INTO settings (key, value) VALUES (?1, 'v')", {key});
      note(r ? VoidResult{} : VoidResult(fail(r.error())));
    };
  };
  auto transaction = [&](std::string key) {
    return [&, key] {
      auto l = (*pool)->acquire();
      // Returning note's result both records the failure and ends the writer.
      if (!l) return note(fail(l.error()));
      auto tx = Transaction::begin(std::move(*l));
      if (!tx) return note(fail(tx.error()));
      auto w = tx->conn().execute("INSERT INTO settings (key, value) VALUES (?1, 'v')", {key});
      if (!w) return note(fail(w.error()));
      note(tx->commit());
    };
  };
  std::vector<std::thread> writers;
  writers.emplace_back(plain("first"));
  // The first write is confirmed stuck in its sync before the other four start, so they meet a
  // commit in progress.
  ASSERT_TRUE(eventually([&] { return disk.held() == 1; }, std::chrono::seconds(60)));
  writers.emplace_back(plain("title-1"));
  writers.emplace_back(transaction("settings-1"));
  writers.emplace_back(plain("title-2"));
  writers.emplace_back(transaction("settings-2"));

  // The read needs the second connection but no WAL sync, so it answers while the commit is still
  // held.
  auto read = (*pool)->fetch_all("SELECT count(*) FROM settings");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(disk.held(), 1);  // answered while the commit was still on its way
  // Held until the writes in line have waited many busy times, or until they gave up.
  (void)eventually(
      [&] {
        std::lock_guard lk(mu);
        return done == 4;
      },
      std::chrono::seconds(2));
  // Up to 2 s, forty busy timeouts, may have passed by now; releasing lets the held commit finish.
  disk.release();
  for (auto& t : writers) t.join();
  // No write may be refused, and all five keys must be stored.
  EXPECT_EQ(refused, std::vector<std::string>{});
  EXPECT_EQ(dump_rows(**pool, "SELECT key FROM settings ORDER BY key"),
            (std::vector<std::vector<std::string>>{
                {"3:first"}, {"3:settings-1"}, {"3:settings-2"}, {"3:title-1"}, {"3:title-2"}}));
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
  // Both connections are leased, and the 0 ms time-out makes any further acquire fail at once
  // unless a connection is free.
  auto a = pool->acquire(), b = pool->acquire();
  ASSERT_TRUE(a && b);
  *a = std::move(*b);
  // Succeeds only if a's old connection went back to the pool when b's was moved in; the count
  // stays at two.
  EXPECT_TRUE(pool->acquire());
  EXPECT_EQ(pool->open_connections(), 2u);
}

// A thread that holds a connection and asks the same pool for another stops the test program at
// once, instead of waiting out the acquire time-out with the others that do the same.
TEST(PoolDeathTest, SecondLeaseOnOneThreadStopsTestBuilds) {
  // The threadsafe style re-runs the test binary for the death statement instead of forking a
  // process that already has threads and open connections.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto pool = Pool::create(dir / "x.db");
  auto other = Pool::create(dir / "y.db");
  // execute acquires internally while this thread holds a lease from the same pool, which must
  // abort with a message naming the file.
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
  // A lease on one pool does not stop this thread from using another pool.
  EXPECT_TRUE(other->execute("SELECT 1"));
  // Another thread may use the pool while this one holds a lease.
  std::thread([&] { EXPECT_TRUE(pool->execute("SELECT 1")); }).join();
  // A lease moved to another thread still counts for the thread that took it, until given back.
  std::thread([l = std::move(*held)]() mutable { Pool::Lease gone = std::move(l); }).join();
  // The moved lease was destroyed on the other thread, and this thread may then acquire again.
  EXPECT_TRUE(pool->execute("SELECT 1"));
}

}  // namespace
}  // namespace quorvel::db
