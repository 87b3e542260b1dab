// The SQLite connection pool: at most a few connections to one database file, handed out in
// arrival order, with a per-connection statement cache. Every failure is a DatabaseError carrying
// SQLite's own text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "../error.h"
#include "../time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::db {

// Bytes bound as a BLOB.
struct Blob {
  std::string bytes;
};
// A bound parameter: NULL, INTEGER, REAL, TEXT or BLOB.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
using Params = std::vector<Param>;

// One column value as SQLite stored it.
struct Value {
  enum class Type { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };
  Type type = Type::Null;
  int64_t i = 0;
  double d = 0;
  std::string s;  // TEXT, or the bytes of a BLOB
  // The value as text, for error messages.
  std::string describe() const;
};

// One result row, read by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  // Null when the row has no such column.
  const Value* get(std::string_view name) const;
  size_t size() const { return values_.size(); }
  const Value& at(size_t i) const { return values_[i]; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

struct PoolOptions {
  size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds busy_timeout{5'000};
  std::chrono::milliseconds slow_acquire{2'000};
  std::chrono::milliseconds slow_statement{1'000};
  size_t statement_cache = 100;
  // Every time-out, age and slow-call measure runs on it, so tests need not wait in real time.
  const timeutil::Clock* clock = &timeutil::system_clock();
  // A thread that holds a connection and waits for a second one waits for ever once every connection
  // is held that way, so test builds stop the program when a thread asks for its second. Only a test
  // that fills the pool from one thread on purpose allows it.
  bool allow_second_lease_per_thread = false;
};

// The writes of this process take turns here, in arrival order, for as long as the one before takes
// on the disk: SQLite's busy wait gives up after its time-out, so it is left to other processes.
class WriteTurn {
 public:
  void take();
  bool try_take();
  void give_back();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // tickets handed out
  uint64_t serving_ = 0;  // the ticket whose turn it is
};

// One open connection. Not thread-safe; used by one lease holder at a time. A statement that writes
// outside a transaction, and a script (BEGIN, a migration), first takes the pool's write turn; the
// connection keeps it until it is out of its transaction again.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with parameters ?1, ?2, ... and returns its rows.
  Result<std::vector<Row>> fetch_all(std::string_view sql, const Params& params = {});
  // Runs one statement and returns the number of changed rows.
  Result<uint64_t> execute(std::string_view sql, const Params& params = {});
  // Runs a script of statements without parameters (migrations, BEGIN/COMMIT).
  VoidResult exec_script(const char* sql);

  sqlite3* raw() const { return db_; }

 private:
  friend class Pool;
  friend class Transaction;
  friend struct TurnScope;
  Connection(sqlite3* db, const PoolOptions* opts, WriteTurn* turn, std::chrono::steady_clock::time_point created);
  Result<sqlite3_stmt*> prepare(std::string_view sql);
  // Whether running `sql` now would take the write turn.
  Result<bool> needs_turn(std::string_view sql);
  // Gives the turn back once no transaction is open.
  void settle_turn();
  AppError error() const;

  sqlite3* db_;
  const PoolOptions* opts_;
  WriteTurn* turn_;
  bool holds_turn_ = false;
  std::chrono::steady_clock::time_point created_;
  std::chrono::steady_clock::time_point idle_since_;
  // LRU statement cache: most recent at the front.
  std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
  std::unordered_map<std::string_view, decltype(lru_)::iterator> index_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Gives the connection back to the pool when dropped. It counts as held by the thread that took it.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c)
        : pool_(std::move(pool)), conn_(std::move(c)), owner_(std::this_thread::get_id()) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    friend class Transaction;
    void give_back();
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    std::thread::id owner_;
  };

  // Builds the pool without opening anything yet.
  static std::shared_ptr<Pool> create(std::filesystem::path file, PoolOptions opts = {});
  ~Pool();

  // Waits in arrival order for a connection, at most the acquire time-out.
  Result<Lease> acquire();

  // One statement on a pooled connection. One that writes waits for its turn without holding a
  // connection, so that reads go on beside a slow commit.
  Result<std::vector<Row>> fetch_all(std::string_view sql, const Params& params = {});
  Result<uint64_t> execute(std::string_view sql, const Params& params = {});

  // Copies the write-ahead log into the database file (and syncs it), so that the file alone holds
  // every commit; the log is reused from its start by the next writer.
  VoidResult checkpoint();

  // Closes the idle connections and refuses further acquires.
  void close();

  const std::filesystem::path& path() const { return file_; }
  const PoolOptions& options() const { return opts_; }
  size_t open_connections() const;
  size_t waiting() const;

 private:
  friend class Transaction;
  Pool(std::filesystem::path file, PoolOptions opts) : file_(std::move(file)), opts_(std::move(opts)) {}
  Result<std::unique_ptr<Connection>> connect();
  // The lease, or another one, holding the write turn.
  Result<Lease> with_turn(Lease lease);
  template <class F>
  auto run(std::string_view sql, F&& f) -> decltype(f(std::declval<Connection&>()));
  void release(std::unique_ptr<Connection> c, std::thread::id owner);
  void forget_lease(std::thread::id owner);  // with mu_ held
  bool usable(Connection& c, std::chrono::steady_clock::time_point now) const;

  std::filesystem::path file_;
  PoolOptions opts_;
  WriteTurn turn_;  // outlives the connections below, which give it back when closed
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t total_ = 0;  // open connections, idle or leased, plus ones being opened
  uint64_t next_ticket_ = 0;
  std::deque<uint64_t> waiters_;
  bool closed_ = false;
  std::unordered_map<std::thread::id, size_t> leases_by_thread_;  // test builds only
};

// RAII transaction: rolled back when dropped without commit. It holds the write turn from its BEGIN
// IMMEDIATE to its end.
class Transaction {
 public:
  static Result<Transaction> begin(Pool::Lease lease);
  Transaction(Transaction&& o) noexcept;
  ~Transaction();
  Connection& conn() { return *lease_; }
  VoidResult commit();

 private:
  explicit Transaction(Pool::Lease l) : lease_(std::move(l)) {}
  Pool::Lease lease_;
  bool open_ = true;
};

}  // namespace quorvel::db
