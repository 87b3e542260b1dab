/*
 * Implements a SQLite connection pool. Pool hands out Leases over Connections opened in WAL mode
 * and serves acquirers first come, first served by ticket. It retires connections that are past
 * their lifetime or idle time, or that were left inside a transaction. One WriteTurn per pool lets
 * only one connection write at a time: a connection takes the turn before any statement SQLite
 * reports as not read-only, and TurnScope gives it back once the connection is in autocommit
 * again, so an open transaction keeps it. Pool::fetch_all and execute lease a connection and take
 * the turn through with_turn when needed, while Transaction holds the turn from BEGIN IMMEDIATE
 * until it ends.
 */
#include "pool.h"

#include <execinfo.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "../logging.h"

namespace quorvel::db {
namespace {
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "quorvel_desktop_lib::db::pool";

// sqlite3_open_v2 can leave the handle null; only the result code's generic text is available
// then.
std::string errmsg(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

#ifdef QUORVEL_TEST_BUILD
// Per-thread lease counting is compiled only into test builds; otherwise acquire never checks for
// a second lease.
constexpr bool kCountLeases = true;
#else
constexpr bool kCountLeases = false;
#endif

// Called with the pool mutex held. It writes the calling thread's backtrace to file descriptor 2,
// then aborts.
[[noreturn]] void second_lease_asked(const std::filesystem::path& file) {
  std::fprintf(stderr,
               "quorvel: a thread that holds a connection to %s asked for another one; with every connection "
               "held that way all of them wait until the acquire time-out. Read on the held connection or give "
               "it back first. Asked from:\n",
               file.c_str());
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  std::abort();
}
}  // namespace

// Text and blob both return the raw bytes of s; Null falls through to "NULL".
std::string Value::describe() const {
  switch (type) {
    case Type::Integer: return std::to_string(i);
    case Type::Real: return fmt::format("{}", d);
    case Type::Text:
    case Type::Blob: return s;
    case Type::Null: break;
  }
  return "NULL";
}

// A linear search that returns the first column with that name, or null when no column matches.
const Value* Row::get(std::string_view name) const {
  for (size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == name) return &values_[i];
  return nullptr;
}

// ---- WriteTurn ----

void WriteTurn::take() {
  std::unique_lock lk(mu_);
  // A ticket lock: each caller draws the next number and waits until serving_ reaches it, so turns
  // go in arrival order. With serving_ 4 and next_ 6, a new caller gets 6 and waits for two
  // give_backs.
  const uint64_t ticket = next_++;
  cv_.wait(lk, [&] { return serving_ == ticket; });
}

bool WriteTurn::try_take() {
  std::lock_guard lk(mu_);
  // Succeeds only when nobody holds or awaits the turn; the ticket it takes equals serving_, so
  // the caller holds the turn at once.
  if (next_ != serving_) return false;
  ++next_;
  return true;
}

void WriteTurn::give_back() {
  std::lock_guard lk(mu_);
  // Each waiter checks for its own ticket, so every waiter must be woken.
  ++serving_;
  cv_.notify_all();
}

// ---- Connection ----

Connection::Connection(sqlite3* db, const PoolOptions* opts, WriteTurn* turn, Clock::time_point created)
    : db_(db), opts_(opts), turn_(turn), created_(created), idle_since_(created) {}

Connection::~Connection() {
  // Cached statements are finalised first, so the handle closes now and does not stay pending on
  // them. A connection destroyed while holding the turn passes it on.
  for (auto& [sql, st] : lru_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
  if (holds_turn_) turn_->give_back();
}

// Settles the turn however a statement ends.
struct TurnScope {
  // Made at the start of each statement method; its destructor runs on every return path.
  Connection& c;
  ~TurnScope() { c.settle_turn(); }
};

void Connection::settle_turn() {
  // While the connection is inside a transaction (autocommit 0), it keeps the turn; the statement
  // that ends the transaction releases it.
  if (holds_turn_ && sqlite3_get_autocommit(db_) != 0) {
    holds_turn_ = false;
    turn_->give_back();
  }
}

// Returns true only when the statement writes and the turn is not already held. With caching off
// the statement is finalised here, so the later call prepares it again.
Result<bool> Connection::needs_turn(std::string_view sql) {
  if (holds_turn_) return false;
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  const bool writes = sqlite3_stmt_readonly(*st) == 0;
  if (opts_->statement_cache == 0) sqlite3_finalize(*st);
  return writes;
}

AppError Connection::error() const { return AppError::from_db_error(sqlite3_errmsg(db_)); }

Result<sqlite3_stmt*> Connection::prepare(std::string_view sql) {
  // A hit moves the entry to the front of lru_, which runs from most to least recently used.
  if (auto it = index_.find(sql); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  sqlite3_stmt* st = nullptr;
  // Only the first statement in sql is compiled; any text after it is not run.
  int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return fail(error());
  // SQL made only of whitespace or comments compiles without error but gives no statement.
  if (!st) return fail(AppError::from_db_error("empty statement"));
  // With caching off, the caller owns st, and StmtUse finalises it.
  if (opts_->statement_cache == 0) return st;
  lru_.emplace_front(std::string(sql), st);
  index_[lru_.front().first] = lru_.begin();
  // Evicts from the least recently used end. With a cap of 2, a third distinct SQL text finalises
  // the oldest of the first two.
  while (lru_.size() > opts_->statement_cache) {
    index_.erase(lru_.back().first);
    sqlite3_finalize(lru_.back().second);
    lru_.pop_back();
  }
  return st;
}

namespace {
// Finishes a statement use: keeps it cached, or finalises it when caching is off.
struct StmtUse {
  sqlite3_stmt* st;
  bool cached;
  ~StmtUse() {
    if (cached) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    } else {
      sqlite3_finalize(st);
    }
  }
};

// Binds to the 1-based positions ?1, ?2 and so on. SQLITE_TRANSIENT makes SQLite copy the bytes,
// so params need not outlive the call. Binding stops at the first failure.
int bind_all(sqlite3_stmt* st, const Params& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = int(i + 1), rc = SQLITE_OK;
    const Param& p = params[i];
    if (std::holds_alternative<std::nullptr_t>(p)) rc = sqlite3_bind_null(st, idx);
    else if (auto* v = std::get_if<int64_t>(&p)) rc = sqlite3_bind_int64(st, idx, *v);
    else if (auto* d = std::get_if<double>(&p)) rc = sqlite3_bind_double(st, idx, *d);
    else if (auto* b = std::get_if<Blob>(&p))
      rc = sqlite3_bind_blob64(st, idx, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    else {
      const auto& s = std::get<std::string>(p);
      rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

template <class F>
auto timed(const PoolOptions& o, std::string_view sql, F&& f) {
  // Time comes from the options' clock. Every statement is logged at debug level, and one slower
  // than slow_statement is also logged as a warning with its milliseconds.
  auto t0 = o.clock->now_steady();
  auto r = f();
  auto el = o.clock->now_steady() - t0;
  logging::debug(kTarget, "statement", {{"db.statement", sql}});
  if (el > o.slow_statement)
    logging::warn(kTarget, "slow statement",
                  {{"db.statement", sql},
                   {"elapsed_ms", int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(el).count())}});
  return r;
}
}  // namespace

Result<std::vector<Row>> Connection::fetch_all(std::string_view sql, const Params& params) {
  return timed(*opts_, sql, [&]() -> Result<std::vector<Row>> {
    TurnScope turn{*this};
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    // Read-only statements run without the turn. The first writing statement takes it and holds it
    // until TurnScope sees autocommit again.
    if (!holds_turn_ && !sqlite3_stmt_readonly(*st)) {
      turn_->take();
      holds_turn_ = true;
    }
    // Declared after turn, so it is destroyed first: the statement is reset or finalised before
    // settle_turn runs.
    StmtUse use{*st, opts_->statement_cache > 0};
    if (bind_all(*st, params) != SQLITE_OK) return fail(error());
    std::vector<Row> rows;
    // Column names are read from the first row and shared by every row; with no rows, names stays
    // null.
    std::shared_ptr<std::vector<std::string>> names;
    for (;;) {
      int rc = sqlite3_step(*st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(error());
      int n = sqlite3_column_count(*st);
      if (!names) {
        names = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(*st, i));
      }
      std::vector<Value> vals(n);
      for (int i = 0; i < n; ++i) {
        Value& v = vals[i];
        // The SQLite type code is cast directly, so Value::Type's enumerators must equal SQLite's
        // type codes.
        v.type = Value::Type(sqlite3_column_type(*st, i));
        switch (v.type) {
          case Value::Type::Integer: v.i = sqlite3_column_int64(*st, i); break;
          case Value::Type::Real: v.d = sqlite3_column_double(*st, i); break;
          case Value::Type::Text:
            v.s.assign(reinterpret_cast<const char*>(sqlite3_column_text(*st, i)), sqlite3_column_bytes(*st, i));
            break;
          case Value::Type::Blob: {
            const void* b = sqlite3_column_blob(*st, i);
            // A zero-length blob can give a null pointer; the length is taken as 0 then.
            v.s.assign(static_cast<const char*>(b), b ? sqlite3_column_bytes(*st, i) : 0);
            break;
          }
          case Value::Type::Null: break;
        }
      }
      rows.emplace_back(names, std::move(vals));
    }
    return rows;
  });
}

Result<uint64_t> Connection::execute(std::string_view sql, const Params& params) {
  return timed(*opts_, sql, [&]() -> Result<uint64_t> {
    TurnScope turn{*this};
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (!holds_turn_ && !sqlite3_stmt_readonly(*st)) {
      turn_->take();
      holds_turn_ = true;
    }
    StmtUse use{*st, opts_->statement_cache > 0};
    if (bind_all(*st, params) != SQLITE_OK) return fail(error());
    int rc;
    // Steps to completion and discards any rows; changes64 then reports the rows changed by the
    // last insert, update or delete on this connection.
    while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(error());
    return uint64_t(sqlite3_changes64(db_));
  });
}

VoidResult Connection::exec_script(const char* sql) {
  TurnScope turn{*this};
  // The script text is not inspected, so the turn is always taken; if the connection is still in
  // autocommit afterwards, TurnScope gives it back at once.
  if (!holds_turn_) {
    turn_->take();
    holds_turn_ = true;
  }
  char* msg = nullptr;
  // sqlite3_exec runs each statement in sql in order and stops at the first error.
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail(AppError::from_db_error(text));
  }
  return {};
}

// ---- Pool ----

std::shared_ptr<Pool> Pool::create(std::filesystem::path file, PoolOptions opts) {
  // acquire calls shared_from_this, so a Pool must be owned by a shared_ptr.
  return std::shared_ptr<Pool>(new Pool(std::move(file), std::move(opts)));
}

Pool::~Pool() = default;

void Pool::Lease::give_back() {
  // conn_ is reset either way, so a second call does nothing.
  if (conn_ && pool_) pool_->release(std::move(conn_), owner_);
  conn_.reset();
}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held now goes back before o's is taken over.
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    owner_ = o.owner_;
  }
  return *this;
}

Pool::Lease::~Lease() { give_back(); }

Result<std::unique_ptr<Connection>> Pool::connect() {
  sqlite3* raw = nullptr;
  // With NOMUTEX the handle has no lock of its own; a lease keeps each connection with one holder
  // at a time.
  int rc =
      sqlite3_open_v2(file_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = errmsg(raw, rc);
    sqlite3_close_v2(raw);
    return fail(AppError::from_db_error(text));
  }
  std::unique_ptr<Connection> c(new Connection(raw, &opts_, &turn_, opts_.clock->now_steady()));
  sqlite3_busy_timeout(raw, int(opts_.busy_timeout.count()));
  // FULL: every commit is on the disk before it returns. Nearly every commit of the program is one
  // the user is told is kept (a stop, a consent, a setting) or one that a file operation relies on
  // (an upload's end before its files go, a tombstone before its files go); NORMAL left all of them
  // to the next checkpoint, which a program that ends with _exit rarely reached.
  // Without the write turn: a reader's new connection does not wait for a slow commit.
  for (const char* pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA foreign_keys = ON;", "PRAGMA synchronous = FULL;"})
    if (int prc = sqlite3_exec(raw, pragma, nullptr, nullptr, nullptr); prc != SQLITE_OK)
      return fail(AppError::from_db_error(errmsg(raw, prc)));
  return c;
}

bool Pool::usable(Connection& c, Clock::time_point now) const {
  // For example, a connection created 30 minutes ago under a 30-minute max_lifetime is retired
  // even if it was used a moment ago.
  if (now - c.created_ >= opts_.max_lifetime) return false;
  if (now - c.idle_since_ >= opts_.idle_timeout) return false;
  // A connection left inside a transaction is not handed out again.
  return sqlite3_get_autocommit(c.db_) != 0;
}

Result<Pool::Lease> Pool::acquire() {
  const timeutil::Clock& clock = *opts_.clock;
  const auto t0 = clock.now_steady();
  const auto deadline = t0 + opts_.acquire_timeout;
  auto warn_if_slow = [&] {
    auto el = clock.now_steady() - t0;
    if (el > opts_.slow_acquire)
      logging::warn(kTarget, "slow acquire",
                    {{"elapsed_ms", int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(el).count())}});
  };
  std::unique_lock lk(mu_);
  const auto self = std::this_thread::get_id();
  if (kCountLeases && !opts_.allow_second_lease_per_thread && leases_by_thread_.contains(self))
    second_lease_asked(file_);
  auto count_lease = [&] {
    if (kCountLeases) ++leases_by_thread_[self];
  };
  // Only the waiter at the front of waiters_ may take or open a connection, so waiters are served
  // in ticket order.
  const uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  auto leave = [&] {
    std::erase(waiters_, ticket);
    cv_.notify_all();
  };
  // Releases, departures and the close wake every waiter; this one goes on once the pool closed or
  // it is first in line with a connection to take or to open.
  auto can_go_on = [&] {
    return closed_ || (waiters_.front() == ticket && (!idle_.empty() || total_ < opts_.max_connections));
  };
  for (;;) {
    if (closed_) {
      leave();
      return fail(AppError::from_db_error("attempted to acquire a connection on a closed pool"));
    }
    if (waiters_.front() == ticket) {
      const auto now = clock.now_steady();
      // Takes from the back, the most recently returned connection. Unusable ones are destroyed on
      // the way, and total_ drops for each.
      while (!idle_.empty()) {
        std::unique_ptr<Connection> c = std::move(idle_.back());
        idle_.pop_back();
        if (usable(*c, now)) {
          leave();
          count_lease();
          lk.unlock();
          warn_if_slow();
          return Lease(shared_from_this(), std::move(c));
        }
        --total_;
      }
      // Reserves the slot under the lock, then opens the connection unlocked so other threads are
      // not held up. A failed open returns the slot and the lease count.
      if (total_ < opts_.max_connections) {
        ++total_;
        leave();
        count_lease();
        lk.unlock();
        auto c = connect();
        if (!c) {
          lk.lock();
          --total_;
          forget_lease(self);
          cv_.notify_all();
          return fail(c.error());
        }
        warn_if_slow();
        return Lease(shared_from_this(), std::move(*c));
      }
    }
    // Returns false at the deadline with the predicate still false. A waiter keeps its place in
    // waiters_ while it waits, so those behind it wait too.
    if (!clock.wait_until(lk, cv_, deadline, {}, can_go_on)) {
      leave();
      return fail(AppError::from_db_error("pool timed out while waiting for an open connection"));
    }
  }
}

// An entry is removed at zero, so acquire's contains check sees only threads that still hold a
// lease.
void Pool::forget_lease(std::thread::id owner) {
  if (!kCountLeases) return;
  if (auto it = leases_by_thread_.find(owner); it != leases_by_thread_.end() && --it->second == 0)
    leases_by_thread_.erase(it);
}

void Pool::release(std::unique_ptr<Connection> c, std::thread::id owner) {
  std::lock_guard lk(mu_);
  forget_lease(owner);
  const auto now = opts_.clock->now_steady();
  c->idle_since_ = now;
  // Once the pool is closed, returned connections are destroyed rather than kept.
  if (closed_ || !usable(*c, now)) {
    --total_;
    c.reset();
  } else {
    idle_.push_back(std::move(c));
  }
  // Retire idle connections whose time has come.
  std::erase_if(idle_, [&](std::unique_ptr<Connection>& x) {
    if (usable(*x, now)) return false;
    --total_;
    return true;
  });
  cv_.notify_all();
}

void Pool::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // Leased connections stay counted in total_ until they are released.
  total_ -= idle_.size();
  idle_.clear();
  cv_.notify_all();
}

VoidResult Pool::checkpoint() {
  // Waits in line like any other acquirer and fails on a closed pool.
  auto l = acquire();
  if (!l) return fail(l.error());
  // PASSIVE copies what no reader still needs and never waits for one, so a quit is not held up.
  sqlite3* db = (*l)->raw();
  if (int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr); rc != SQLITE_OK)
    return fail(AppError::from_db_error(errmsg(db, rc)));
  return {};
}

size_t Pool::open_connections() const {
  std::lock_guard lk(mu_);
  return total_;
}

size_t Pool::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

Result<Pool::Lease> Pool::with_turn(Lease lease) {
  // A lease that already holds the turn, such as one inside a transaction, comes back unchanged.
  if (lease->holds_turn_) return lease;
  if (!turn_.try_take()) {
    // Waits without the connection: the writes in line would otherwise hold every connection.
    lease.give_back();
    const auto t0 = opts_.clock->now_steady();
    turn_.take();
    if (auto el = opts_.clock->now_steady() - t0; el > opts_.slow_acquire)
      logging::warn(kTarget, "slow write turn",
                    {{"elapsed_ms", int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(el).count())}});
    // This may be a different connection from the one given back.
    auto again = acquire();
    if (!again) {
      // The turn is released, since no connection holds it to give it back.
      turn_.give_back();
      return fail(again.error());
    }
    lease = std::move(*again);
  }
  // settle_turn releases the turn after the next statement that leaves autocommit on.
  lease->holds_turn_ = true;
  return lease;
}

template <class F>
auto Pool::run(std::string_view sql, F&& f) -> decltype(f(std::declval<Connection&>())) {
  auto l = acquire();
  if (!l) return fail(l.error());
  // Asks SQLite whether the statement writes: a SELECT runs without the turn, while an INSERT goes
  // through with_turn first.
  auto writes = (*l)->needs_turn(sql);
  if (!writes) return fail(writes.error());
  if (*writes) {
    l = with_turn(std::move(*l));
    if (!l) return fail(l.error());
  }
  return f(**l);
}

Result<std::vector<Row>> Pool::fetch_all(std::string_view sql, const Params& params) {
  return run(sql, [&](Connection& c) { return c.fetch_all(sql, params); });
}

Result<uint64_t> Pool::execute(std::string_view sql, const Params& params) {
  return run(sql, [&](Connection& c) { return c.execute(sql, params); });
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Pool::Lease lease) {
  // The pool is copied before the lease is moved away.
  std::shared_ptr<Pool> pool = lease.pool_;
  auto held = pool->with_turn(std::move(lease));
  if (!held) return fail(held.error());
  // IMMEDIATE: the write lock now, so that no other process makes this transaction fail halfway.
  if (auto r = (*held)->exec_script("BEGIN IMMEDIATE"); !r) return fail(r.error());
  return Transaction(std::move(*held));
}

// The moved-from object is marked closed, so only one of the two rolls back.
Transaction::Transaction(Transaction&& o) noexcept : lease_(std::move(o.lease_)), open_(o.open_) { o.open_ = false; }

Transaction::~Transaction() {
  // A transaction dropped without commit rolls back; TurnScope then returns the turn.
  if (open_) (void)lease_->exec_script("ROLLBACK");
}

VoidResult Transaction::commit() {
  // open_ is cleared first so that the destructor never rolls back again; a failed COMMIT is
  // followed by an explicit ROLLBACK.
  open_ = false;
  if (auto r = lease_->exec_script("COMMIT"); !r) {
    (void)lease_->exec_script("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace quorvel::db
