#include "helpers/database/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "helpers/spool/spool.hpp"
#include "platform/file.hpp"

namespace telemetry {
namespace detail {

struct SqliteCloser {
  // sqlite3_close_v2 never refuses: a connection with statements still open would linger until
  // they are finalized, though our owners finalize them first.
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;

// One open connection of a pool. Touched by one thread at a time: whoever took it, or the
// pool under its mutex while it is idle.
struct Connection {
  Database* owner;
  SqlitePtr db;
  // Compiled query statements kept for reuse, reset and unbound, oldest first. Declared after
  // `db` so that they are finalized before it closes. The engine recompiles one by itself when
  // the schema changes under it.
  std::vector<StatementPtr> query_cache;
  // Set while a transaction has raised the page cache and turned off its spilling: the size to
  // go back to.
  std::optional<std::int64_t> raised_from;
  // The thread that took it from the pool; set while it is in use.
  std::thread::id taker;
};

void ConnectionReturner::operator()(Connection* c) const noexcept { c->owner->GiveBack(c); }

void StatementDeleter::operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }

}  // namespace detail

namespace {

// Query statements one connection keeps compiled; the system runs one query text per table.
constexpr std::size_t kQueryCacheSize = 16;
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
// Run on every new connection, in this order; the busy time-out comes first so that the
// others already wait for a locked file.
constexpr const char* kConnectionSetup[] = {
    "PRAGMA busy_timeout = 5000;",
    "PRAGMA locking_mode = NORMAL;",
    "PRAGMA synchronous = NORMAL;",
};

// Page cache that a connection may keep while idle; a fuller one is emptied as it comes back.
constexpr int kKeepIdleCacheBytes = 1 << 20;

constexpr const char* kDoneText = "sql: transaction has already been committed or rolled back";

// How long a statement may go on waiting, past the busy time-out, for a lock that this server's
// own work holds. Far above the longest work the server's limits allow (an append of a whole
// request body, a document the size of the disk budget) on a slow disk; it only ends a wait that
// something unforeseen has made endless.
constexpr std::chrono::hours kOwnWorkWaitLimit{1};

// The one place where an SQLite failure becomes a DbError. `rc` is what the failed call gave;
// the connection's own record wins when it has one, as it carries the detailed message.
DbError ErrorFrom(sqlite3* db, int rc) {
  int code = db != nullptr ? sqlite3_errcode(db) : SQLITE_OK;
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_OK;
  std::string text;
  if (code != SQLITE_OK) {
    text = sqlite3_errmsg(db);
  } else {
    // Some calls (a misused handle, an allocation failure at open) fail without recording it
    // on the connection, whose message would then read "not an error".
    code = rc & 0xff;
    extended = rc;
  }
  if (text.empty()) text = sqlite3_errstr(extended);
  int system_errno = 0;
  if (code == SQLITE_CANTOPEN || (code == SQLITE_IOERR && extended != SQLITE_IOERR_NOMEM)) {
    system_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (system_errno != 0) text += ": " + platform::SystemErrorText(system_errno);
  }
  return DbError(std::move(text), code, extended, system_errno);
}

DbError NotEnoughArgs(int want, std::size_t got) {
  return DbError("not enough args to execute query: want " + std::to_string(want) + " got " +
                 std::to_string(got));
}

// Go-style %q for the names that our messages quote.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          q += "\\x";
          q += kHex[c >> 4];
          q += kHex[c & 0xf];
        } else {
          q += ch;
        }
    }
  }
  q += '"';
  return q;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Runs `attempt` (a prepare or a step, which SQLite's busy handler has already let wait up to
// the busy time-out). While the lock it waited for is held by the server's own work on other
// threads (an append that commits, a long read), it is tried again, as long as that work goes
// on, so that one valid request never fails because of another. A lock that another process
// holds still ends it after the busy time-out. A busy prepare or step is safe to try again,
// COMMIT included.
template <typename Attempt>
int WaitingForOwnWork(detail::Connection& c, Attempt attempt) {
  int rc = attempt();
  if ((rc & 0xff) != SQLITE_BUSY) return rc;
  const auto give_up = std::chrono::steady_clock::now() + kOwnWorkWaitLimit;
  while ((rc & 0xff) == SQLITE_BUSY && std::chrono::steady_clock::now() < give_up &&
         c.owner->OwnWorkHoldsTheLock(c)) {
    rc = attempt();
  }
  return rc;
}

int StepWaiting(detail::Connection& c, sqlite3_stmt* s) {
  return WaitingForOwnWork(c, [s] { return sqlite3_step(s); });
}

// Compiles the first statement of `sql`. `*out` stays null when the text holds no statement
// (only white space or comments); `*tail` receives where the statement ends.
DbError PrepareFirst(detail::Connection& c, std::string_view sql, detail::StatementPtr* out,
                     const char** tail) {
  sqlite3* db = c.db.get();
  out->reset();
  if (tail != nullptr) *tail = sql.data() + sql.size();
  // An empty view may carry a null pointer, which sqlite3_prepare_v2 refuses as misuse.
  if (sql.empty()) return {};
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return DbError(sqlite3_errstr(SQLITE_TOOBIG), SQLITE_TOOBIG, SQLITE_TOOBIG);
  }
  const char* end = nullptr;
  // Compiling reads the schema, which waits for the file's lock when the connection has not read
  // it yet or it has changed.
  const int rc = WaitingForOwnWork(c, [&] {
    sqlite3_stmt* raw = nullptr;
    const int prepared =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &end);
    out->reset(raw);
    return prepared;
  });
  if (rc != SQLITE_OK) return ErrorFrom(db, rc);
  if (tail != nullptr) *tail = end;
  return {};
}

// Resets `stmt` and binds `args` as TEXT to parameters 1..n. Gives the first failing code.
int BindTexts(sqlite3_stmt* stmt, std::span<const std::string_view> args,
              sqlite3_destructor_type lifetime) {
  int rc = sqlite3_reset(stmt);
  for (std::size_t i = 0; rc == SQLITE_OK && i < args.size(); ++i) {
    // A null data pointer would bind NULL; an empty text must stay a zero-length TEXT.
    const char* data = args[i].empty() ? "" : args[i].data();
    rc = sqlite3_bind_text64(stmt, static_cast<int>(i + 1), data, args[i].size(), lifetime,
                             SQLITE_UTF8);
  }
  return rc;
}

// Holds a connection's own mutex for a run of API calls. The connection is serialised: each
// call takes that (recursive) mutex again, which costs an atomic operation pair per value read
// unless the thread already holds it.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
    sqlite3_mutex_enter(mutex_);
  }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

bool StepSucceeded(int rc) { return rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK; }

// Runs each statement of `script` once, in order, in autocommit mode; stops at the first failure.
DbError RunScript(detail::Connection& c, std::string_view script) {
  sqlite3* db = c.db.get();
  std::string_view rest = TrimSpace(script);
  while (!rest.empty()) {
    detail::StatementPtr stmt;
    const char* tail = nullptr;
    if (DbError err = PrepareFirst(c, rest, &stmt, &tail); !err.ok()) return err;
    if (stmt) {
      const int want = sqlite3_bind_parameter_count(stmt.get());
      if (want > 0) return NotEnoughArgs(want, 0);
      // One step completes a statement without rows; one with rows stops at its first.
      const int rc = StepWaiting(c, stmt.get());
      if (!StepSucceeded(rc)) return ErrorFrom(db, rc);  // taken before the finalize
    }
    const auto used = static_cast<std::size_t>(tail - rest.data());
    if (used == 0) break;  // nothing consumed: never loop on the same text
    rest = TrimSpace(rest.substr(used));
  }
  return {};
}

DbError ScanError(int index, const char* name, std::string_view inner) {
  std::string text = "sql: Scan error on column index " + std::to_string(index) + ", name " +
                     Quote(name != nullptr ? name : "") + ": ";
  text += inner;
  return DbError(std::move(text));
}

// The single-value query on one connection: the first value of the first row as an integer.
DbError QueryInt64On(detail::Connection& c, std::string_view sql, std::int64_t* out) {
  sqlite3* db = c.db.get();
  detail::StatementPtr stmt;
  if (DbError err = PrepareFirst(c, sql, &stmt, nullptr); !err.ok()) return err;
  if (!stmt) return DbError("sql: no rows in result set");
  sqlite3_stmt* s = stmt.get();
  if (const int want = sqlite3_bind_parameter_count(s); want > 0) return NotEnoughArgs(want, 0);
  const int rc = StepWaiting(c, s);
  if (rc == SQLITE_DONE) return DbError("sql: no rows in result set");
  if (rc != SQLITE_ROW) {
    sqlite3_reset(s);
    return ErrorFrom(db, rc);
  }
  if (sqlite3_column_count(s) < 1) {
    return DbError("sql: expected 0 destination arguments in Scan, not 1");
  }
  const int type = sqlite3_column_type(s, 0);
  if (type == SQLITE_INTEGER) {
    *out = sqlite3_column_int64(s, 0);
    return {};
  }
  const char* kind = type == SQLITE_NULL    ? "NULL"
                     : type == SQLITE_FLOAT ? "REAL"
                     : type == SQLITE_TEXT  ? "TEXT"
                                            : "BLOB";
  return ScanError(0, sqlite3_column_name(s, 0),
                   std::string("converting ") + kind + " to int is unsupported");
}

}  // namespace

// ---- RowSet ----

RowSet::RowSet(RowSet&& other) noexcept
    : conn_(std::move(other.conn_)),
      stmt_(std::move(other.stmt_)),
      column_count_(other.column_count_),
      first_step_(std::exchange(other.first_step_, kNotStepped)),
      decl_kinds_(std::move(other.decl_kinds_)),
      decl_kinds_read_(other.decl_kinds_read_),
      error_(std::move(other.error_)) {}

RowSet& RowSet::operator=(RowSet&& other) noexcept {
  if (this != &other) {
    // Memberwise assignment would give the connection back before finalizing the statement.
    Close();
    conn_ = std::move(other.conn_);
    stmt_ = std::move(other.stmt_);
    column_count_ = other.column_count_;
    first_step_ = std::exchange(other.first_step_, kNotStepped);
    decl_kinds_ = std::move(other.decl_kinds_);
    decl_kinds_read_ = other.decl_kinds_read_;
    error_ = std::move(other.error_);
  }
  return *this;
}

RowSet::~RowSet() { Close(); }

DbError RowSet::Columns(std::vector<std::string>* names) const {
  if (!stmt_) return DbError("sql: Rows are closed");
  // Assigned in place, so that a vector the caller keeps reuses its strings' storage.
  names->resize(static_cast<std::size_t>(column_count_));
  for (int i = 0; i < column_count_; ++i) {
    const char* name = sqlite3_column_name(stmt_.get(), i);
    (*names)[static_cast<std::size_t>(i)].assign(name != nullptr ? name : "");
  }
  return {};
}

void RowSet::ReadDeclTypes() {
  decl_kinds_.assign(static_cast<std::size_t>(column_count_), DeclKind::kPlain);
  for (int i = 0; i < column_count_; ++i) {
    const char* decl = sqlite3_column_decltype(stmt_.get(), i);
    if (decl == nullptr) continue;
    // Whole, case-blind comparison: "BOOL" or "DATETIME(6)" do not qualify.
    if (sqlite3_stricmp(decl, "boolean") == 0) {
      decl_kinds_[static_cast<std::size_t>(i)] = DeclKind::kBool;
    } else if (sqlite3_stricmp(decl, "date") == 0 || sqlite3_stricmp(decl, "datetime") == 0 ||
               sqlite3_stricmp(decl, "timestamp") == 0) {
      decl_kinds_[static_cast<std::size_t>(i)] = DeclKind::kTime;
    }
  }
  decl_kinds_read_ = true;
}

bool RowSet::Next(std::vector<ValueRef>& row) {
  if (!stmt_) return false;
  sqlite3_stmt* s = stmt_.get();
  {
    const ConnectionLock lock(conn_->db.get());
    int rc = first_step_;
    if (rc == kNotStepped) {
      rc = StepWaiting(*conn_, s);
    } else {
      first_step_ = kNotStepped;
    }
    if (rc == SQLITE_ROW) {
      if (!decl_kinds_read_) ReadDeclTypes();
      row.resize(static_cast<std::size_t>(column_count_));
      for (int i = 0; i < column_count_; ++i) {
        const DeclKind decl = decl_kinds_[static_cast<std::size_t>(i)];
        ValueRef& v = row[static_cast<std::size_t>(i)];
        v = ValueRef{};
        // One locked call per value; the value calls below take no lock of their own, which is
        // safe because this thread holds the connection's mutex.
        sqlite3_value* value = sqlite3_column_value(s, i);
        switch (sqlite3_value_type(value)) {
          case SQLITE_INTEGER:
            v.integer = sqlite3_value_int64(value);
            if (decl == DeclKind::kBool) {
              v.kind = ValueKind::kBool;
              v.integer = v.integer > 0 ? 1 : 0;
            } else {
              v.kind = decl == DeclKind::kTime ? ValueKind::kTime : ValueKind::kInteger;
            }
            break;
          case SQLITE_FLOAT:
            v.kind = ValueKind::kReal;
            v.real = sqlite3_value_double(value);
            break;
          case SQLITE_TEXT: {
            // Pointer first, then length: the length call must see the converted form.
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
            const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
            v.kind = decl == DeclKind::kTime ? ValueKind::kTime : ValueKind::kText;
            v.bytes = text != nullptr ? std::string_view(text, size) : std::string_view("");
            break;
          }
          case SQLITE_BLOB: {
            // A zero-length BLOB has a null pointer; it is still empty bytes, not null.
            const void* blob = sqlite3_value_blob(value);
            const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
            v.kind = ValueKind::kBlob;
            v.bytes = blob != nullptr ? std::string_view(static_cast<const char*>(blob), size)
                                      : std::string_view("");
            break;
          }
          default:
            break;  // kNull
        }
      }
      return true;
    }
    if (rc != SQLITE_DONE) {
      sqlite3_reset(s);
      error_ = ErrorFrom(conn_->db.get(), rc);
    }
  }  // the lock ends before the connection goes back, where it may be closed
  Close();
  return false;
}

bool RowSet::IsReadOnly() const noexcept {
  return !stmt_ || sqlite3_stmt_readonly(stmt_.get()) != 0;
}

void RowSet::Close() noexcept {
  first_step_ = kNotStepped;
  if (stmt_ && conn_) {
    // Kept compiled on its connection for the next query of the same text.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    auto& cache = conn_->query_cache;
    if (cache.size() == kQueryCacheSize) cache.erase(cache.begin());
    cache.push_back(std::move(stmt_));
  }
  stmt_.reset();  // finalized before its connection goes back
  conn_.reset();
}

// ---- Statement ----

Statement::Statement(sqlite3* db, detail::StatementPtr stmt)
    : db_(db), stmt_(std::move(stmt)), param_count_(sqlite3_bind_parameter_count(stmt_.get())) {}

DbError Statement::Execute(std::span<const std::string_view> args) {
  if (args.size() != static_cast<std::size_t>(param_count_)) {
    return DbError("sql: expected " + std::to_string(param_count_) + " arguments, got " +
                   std::to_string(args.size()));
  }
  sqlite3_stmt* s = stmt_.get();
  const ConnectionLock lock(db_);  // once for the whole run, not once per bound value
  // SQLITE_STATIC spares a copy of every value: the texts outlive the step, and every later
  // run rebinds all parameters before stepping, so the stale pointers are never read.
  int rc = BindTexts(s, args, SQLITE_STATIC);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s);
    if (StepSucceeded(rc)) return {};
  }
  DbError err = ErrorFrom(db_, rc);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return err;
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::move(other.conn_)),
      statements_(std::move(other.statements_)),
      done_(std::exchange(other.done_, true)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (!done_) {
      try {
        End(false);
      } catch (...) {
        // As in the destructor: the assignments below still release everything.
      }
    }
    // Statements first: the old ones are finalized before the old connection goes back.
    statements_ = std::move(other.statements_);
    conn_ = std::move(other.conn_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    End(false);
  } catch (...) {
    // Out of memory while forming an error text. The members still finalize the statements
    // and give the connection back, and the pool closes a connection left inside a
    // transaction, which rolls it back.
  }
}

DbError Transaction::Prepare(std::string_view sql, Statement** out) {
  if (done_) return DbError(kDoneText);
  sqlite3* db = conn_->db.get();
  detail::StatementPtr stmt;
  if (DbError err = PrepareFirst(*conn_, sql, &stmt, nullptr); !err.ok()) return err;
  if (!stmt) return DbError("sql: no statement to prepare");
  statements_.push_back(std::unique_ptr<Statement>(new Statement(db, std::move(stmt))));
  *out = statements_.back().get();
  return {};
}

DbError Transaction::QueryInt64(std::string_view sql, std::int64_t* out) {
  if (done_) return DbError(kDoneText);
  return QueryInt64On(*conn_, sql, out);
}

DbError Transaction::Commit() { return End(true); }

DbError Transaction::Rollback() { return End(false); }

DbError Transaction::End(bool commit) {
  if (done_) return DbError(kDoneText);
  done_ = true;  // whatever follows, no second commit or roll-back runs
  // A statement stopped at a row is still running; reset them all so none stands in the way of
  // COMMIT.
  for (const auto& statement : statements_) sqlite3_reset(statement->stmt_.get());
  DbError err = RunScript(*conn_, commit ? "COMMIT" : "ROLLBACK");
  // A failed COMMIT leaves the transaction open (a busy file, a deferred constraint): undo it
  // so that nothing of it stays. Its own outcome does not matter.
  if (!err.ok() && commit) RunScript(*conn_, "ROLLBACK");
  for (auto& statement : statements_) statement.reset();  // in the order they were prepared
  statements_.clear();
  conn_.reset();
  return err;
}

// ---- Database ----

DbError Database::Open(std::string_view driver, std::string data_source,
                       std::unique_ptr<Database>* out, std::size_t max_idle) {
  if (driver != "sqlite3") return DbError("sql: unknown driver " + Quote(driver));
  *out = std::make_unique<Database>(std::move(data_source), max_idle);
  return {};
}

Database::Database(std::string data_source, std::size_t max_idle)
    : data_source_(std::move(data_source)), max_idle_(max_idle), lock_probe_(data_source_) {
  static std::once_flag configured;
  std::call_once(configured, [] {
    // Allocation statistics take one process-wide lock on every allocation, which serialises
    // concurrent requests; nothing here reads them. Fails harmlessly if the library is
    // already initialised.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
  // GiveBack appends under the lock and must not allocate there.
  idle_.reserve(max_idle_);
}

Database::~Database() { Close(); }

DbError Database::Take(detail::PooledConnection* out) {
  std::unique_ptr<detail::Connection> taken;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return DbError("sql: database is closed");
    if (!idle_.empty()) {
      // The most recently given back: the likeliest to have its pages still cached.
      in_use_.push_back(idle_.back().get());
      taken = std::move(idle_.back());
      idle_.pop_back();
      taken->taker = std::this_thread::get_id();
    } else {
      ++open_count_;
    }
  }
  if (taken) {
    out->reset(taken.release());  // outside the lock: whatever *out held goes back through it
    return {};
  }
  // Opening touches the file and runs the set-up: done without the lock so that other
  // operations are not held up meanwhile.
  DbError err;
  auto conn = std::make_unique<detail::Connection>(detail::Connection{this, nullptr, {}, {}, {}});
  // RowSet::Close, which must not throw, appends to it.
  conn->query_cache.reserve(kQueryCacheSize);
  if (sqlite3_threadsafe() == 0) {
    err = DbError("sqlite library was not compiled for thread-safe operation");
  } else {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(data_source_.c_str(), &raw, kOpenFlags, platform::DatabaseVfs());
    conn->db.reset(raw);  // held before the check, so that a failed open is closed too
    if (rc != SQLITE_OK) err = ErrorFrom(raw, rc);
    // Some of the settings read the schema, which waits for the file's lock like any statement.
    conn->taker = std::this_thread::get_id();
    for (std::size_t i = 0; err.ok() && i < std::size(kConnectionSetup); ++i) {
      err = RunScript(*conn, kConnectionSetup[i]);
    }
  }
  if (!err.ok()) {
    conn.reset();
    std::lock_guard lock(mutex_);
    --open_count_;
    return err;
  }
  {
    std::lock_guard lock(mutex_);
    in_use_.push_back(conn.get());
  }
  out->reset(conn.release());
  return {};
}

void Database::GiveBack(detail::Connection* c) noexcept {
  std::unique_ptr<detail::Connection> conn(c);
  sqlite3* db = conn->db.get();
  // A raised cache freed many pages at once: they go back to the system below.
  const bool was_raised = conn->raised_from.has_value();
  if (was_raised) {
    // Formatted without allocating: this runs in destructors.
    char sql[96];
    std::snprintf(sql, sizeof sql, "PRAGMA cache_size = %lld; PRAGMA cache_spill = ON;",
                  static_cast<long long>(*conn->raised_from));
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) conn->raised_from.reset();
  }
  // A connection that a large read or write filled keeps none of those pages while idle: with
  // many connections kept, their caches would add up long after a burst. Small requests stay
  // under the mark and keep their pages warm.
  int used = 0;
  int highwater = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
  if (used > kKeepIdleCacheBytes) sqlite3_db_release_memory(db);
  {
    std::lock_guard lock(mutex_);
    const auto in_use = std::find(in_use_.begin(), in_use_.end(), c);
    if (in_use != in_use_.end()) {
      *in_use = in_use_.back();
      in_use_.pop_back();
    }
    // A connection still inside a transaction (a script that began one, a roll-back that
    // failed) would carry it and its locks into the next operation: close it, which rolls back.
    // Nor may one keep a raised cache that could not be set back.
    if (!closed_ && idle_.size() < max_idle_ && sqlite3_get_autocommit(db) != 0 &&
        !conn->raised_from) {
      idle_.push_back(std::move(conn));
    } else {
      --open_count_;
    }
  }
  conn.reset();  // closed outside the lock, when not kept
  if (was_raised) spool::ReleaseFreeMemory();
}

bool Database::OwnWorkHoldsTheLock(const detail::Connection& waiter) {
  {
    std::lock_guard lock(mutex_);
    bool elsewhere = false;
    for (const detail::Connection* c : in_use_) {
      if (c == &waiter) continue;
      // Another connection of the waiting thread may hold the very lock, and that thread
      // cannot give it up while it waits.
      if (c->taker == waiter.taker) return false;
      elsewhere = true;
    }
    if (!elsewhere) return false;
  }
  return !lock_probe_.OtherProcessHoldsALock();
}

DbError Database::Exec(std::string_view script) {
  detail::PooledConnection conn;
  if (DbError err = Take(&conn); !err.ok()) return err;
  return RunScript(*conn, script);
}

DbError Database::QueryInt64(std::string_view sql, std::int64_t* out) {
  detail::PooledConnection conn;
  if (DbError err = Take(&conn); !err.ok()) return err;
  return QueryInt64On(*conn, sql, out);
}

DbError Database::Query(std::string_view sql, std::span<const std::string_view> args, RowSet* out) {
  detail::PooledConnection conn;
  if (DbError err = Take(&conn); !err.ok()) return err;
  sqlite3* db = conn->db.get();
  detail::StatementPtr stmt;  // declared after conn: finalized first on every early return
  auto& cache = conn->query_cache;
  const auto cached = std::find_if(cache.begin(), cache.end(), [sql](const auto& s) {
    return std::string_view(sqlite3_sql(s.get())) == sql;
  });
  if (cached != cache.end()) {
    stmt = std::move(*cached);
    cache.erase(cached);
  } else if (DbError err = PrepareFirst(*conn, sql, &stmt, nullptr); !err.ok()) {
    return err;
  }
  RowSet rows;
  if (stmt) {
    const int want = sqlite3_bind_parameter_count(stmt.get());
    if (static_cast<std::size_t>(want) > args.size()) return NotEnoughArgs(want, args.size());
    // Copied at binding: the caller's texts need not outlive the row set.
    const int rc =
        BindTexts(stmt.get(), args.first(static_cast<std::size_t>(want)), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return ErrorFrom(db, rc);
    // A read is stepped to its first row here: a reused statement that the engine has to
    // recompile for a changed schema is recompiled by that step, so the column list read
    // below and by Columns() is the one the rows have. A write is left unstepped, so that
    // the caller can still refuse it.
    if (sqlite3_stmt_readonly(stmt.get()) != 0) rows.first_step_ = StepWaiting(*conn, stmt.get());
    rows.column_count_ = sqlite3_column_count(stmt.get());
    rows.conn_ = std::move(conn);
    rows.stmt_ = std::move(stmt);
  }
  // A text without a statement gives a row set that is already at its end.
  *out = std::move(rows);
  return {};
}

DbError Database::Begin(Transaction* out, TxMode mode, TxCache cache) {
  detail::PooledConnection conn;
  if (DbError err = Take(&conn); !err.ok()) return err;
  if (cache == TxCache::kHoldWrites) {
    std::int64_t previous = 0;
    if (DbError err = QueryInt64On(*conn, "PRAGMA cache_size", &previous); !err.ok()) {
      return err;
    }
    // Recorded first, so that whatever follows, giving the connection back sets it back.
    conn->raised_from = previous;
    if (DbError err =
            RunScript(*conn, "PRAGMA cache_size = -" + std::to_string(kHoldWritesCacheKiB) +
                                 "; PRAGMA cache_spill = OFF;");
        !err.ok()) {
      return err;
    }
  }
  if (DbError err = RunScript(*conn, mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
      !err.ok()) {
    return err;
  }
  Transaction tx;
  tx.conn_ = std::move(conn);
  tx.done_ = false;
  *out = std::move(tx);
  return {};
}

DbError Database::Close() {
  std::vector<std::unique_ptr<detail::Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    open_count_ -= idle.size();
  }
  DbError first;
  for (auto& conn : idle) {
    conn->query_cache.clear();  // statements first, so that the close is not deferred
    const int rc = sqlite3_close_v2(conn->db.release());
    if (rc != SQLITE_OK && first.ok()) first = DbError(sqlite3_errstr(rc), rc, rc);
  }
  return first;
}

std::size_t Database::open_count() const {
  std::lock_guard lock(mutex_);
  return open_count_;
}

std::size_t Database::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace telemetry
