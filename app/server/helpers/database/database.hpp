// The database handle: a pool of SQLite connections on one file.
//
// The handle opens connections lazily, sets each one up alike (busy time-out, locking mode,
// synchronous mode) and keeps a set number idle (two unless told otherwise). Every operation
// takes a connection of its own; there is no upper limit on open connections and no waiting for
// one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lock_probe.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace telemetry {

// Outcome of a database operation: ok() on success, otherwise a text that callers pass on
// unchanged (as a rule the engine's own message) and the engine's codes behind it.
class DbError {
 public:
  DbError() = default;
  explicit DbError(std::string text, int code = 0, int extended_code = 0, int system_errno = 0)
      : failed_(true),
        code_(code),
        extended_code_(extended_code),
        system_errno_(system_errno),
        text_(std::move(text)) {}

  bool ok() const noexcept { return !failed_; }
  const std::string& text() const noexcept { return text_; }
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_code_; }
  int system_errno() const noexcept { return system_errno_; }

 private:
  bool failed_ = false;
  int code_ = 0;
  int extended_code_ = 0;
  int system_errno_ = 0;
  std::string text_;
};

// Kind of a delivered value: the value's storage class, except that a column declared
// "boolean" delivers INTEGER as kBool and one declared "date", "datetime" or "timestamp"
// delivers INTEGER and TEXT as kTime.
enum class ValueKind { kNull, kInteger, kReal, kText, kBlob, kBool, kTime };

// One cell of a row. `bytes` (kText, kBlob, and kTime from TEXT) points into the engine's
// memory and stays valid until the next Next() or Close() of its row set; for a kTime from
// INTEGER its data() is null.
struct ValueRef {
  ValueKind kind = ValueKind::kNull;
  std::int64_t integer = 0;  // kInteger, kBool (0 or 1), kTime from INTEGER
  double real = 0;           // kReal
  std::string_view bytes;    // kText, kBlob, kTime from TEXT
};

namespace detail {
struct Connection;
struct ConnectionReturner {
  void operator()(Connection* c) const noexcept;
};
// A connection taken from the pool; giving it back happens when this is destroyed.
using PooledConnection = std::unique_ptr<Connection, ConnectionReturner>;
struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const noexcept;
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;
}  // namespace detail

// The result of a query. Holds its connection until it is closed, destroyed or its iteration
// ends. Used by the one thread that made it.
class RowSet {
 public:
  RowSet() = default;
  RowSet(RowSet&&) noexcept;
  RowSet& operator=(RowSet&&) noexcept;
  ~RowSet();

  // The result's column names in result order. Fails only on a closed row set, with
  // "sql: Rows are closed".
  DbError Columns(std::vector<std::string>* names) const;
  // Steps to the next row and fills `row` with one value per column. False at the end or on a
  // failure; error() then tells which. The row set closes itself when it returns false.
  bool Next(std::vector<ValueRef>& row);
  // The failure that ended the iteration, or ok after a normal end.
  const DbError& error() const noexcept { return error_; }
  // True when stepping the statement cannot write to the database.
  bool IsReadOnly() const noexcept;
  // Finalizes the statement and gives the connection back; does nothing when already closed.
  void Close() noexcept;

 private:
  friend class Database;
  // What a column's declared type, lower-cased and compared whole, does to its values.
  enum class DeclKind : unsigned char { kPlain, kBool, kTime };
  void ReadDeclTypes();

  // Member order matters: the statement is finalized before the connection goes back.
  detail::PooledConnection conn_;
  detail::StatementPtr stmt_;
  int column_count_ = 0;
  // Result of the step that Query already made, which Next() hands out first.
  static constexpr int kNotStepped = -1;
  int first_step_ = kNotStepped;
  std::vector<DeclKind> decl_kinds_;  // taken at the first row
  bool decl_kinds_read_ = false;
  DbError error_;
};

class Transaction;

// A statement prepared within a transaction. Owned by the transaction, which finalizes it when
// it ends; the pointer handed out stays valid until then.
class Statement {
 public:
  // Runs the statement once with `args` bound as text, one per parameter in order; fails with
  // "sql: expected %d arguments, got %d" on another count. The texts must stay valid for the
  // call. After a failure the statement is reset with its bindings cleared and can run again.
  DbError Execute(std::span<const std::string_view> args);

 private:
  friend class Transaction;
  Statement(sqlite3* db, detail::StatementPtr stmt);
  sqlite3* db_;
  detail::StatementPtr stmt_;
  int param_count_;
};

enum class TxMode { kDeferred, kImmediate };

// The page cache of a transaction's connection.
enum class TxCache {
  kDefault,
  // Every page the transaction changes stays in memory until its commit, however many: writing
  // one to the file earlier takes the exclusive lock, which shuts readers out until the commit.
  // The memory is the size of what the transaction writes, so it is for transactions whose size
  // the caller bounds (an append of one request body).
  kHoldWrites,
};

// A transaction on one pooled connection, held from Begin to commit or roll-back. Rolled back
// on destruction unless it was committed. Used by the one thread that made it. Once done, every
// operation fails with "sql: transaction has already been committed or rolled back".
class Transaction {
 public:
  Transaction() = default;
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();

  // Prepares the first statement of `sql` on the transaction's connection; `*out` stays valid
  // until the transaction ends, which finalizes it.
  DbError Prepare(std::string_view sql, Statement** out);
  // Runs `sql` (no arguments) and reads the first value of its first row as an integer.
  DbError QueryInt64(std::string_view sql, std::int64_t* out);
  // Commits; a failed COMMIT is followed by ROLLBACK so that nothing of it stays, and the
  // failure of COMMIT is returned. Either way the transaction is done afterwards.
  DbError Commit();
  // Rolls back; the transaction is done afterwards.
  DbError Rollback();

 private:
  friend class Database;
  DbError End(bool commit);
  detail::PooledConnection conn_;
  std::vector<std::unique_ptr<Statement>> statements_;
  bool done_ = true;
};

// The handle. Safe for use by any number of threads at once; the pool is guarded by `mutex_`,
// which is not held while a connection opens or closes. It must outlive every RowSet and
// Transaction made from it, since they give their connections back to it.
class Database {
 public:
  // At most `max_idle` connections stay open while unused; the rest close as they come back.
  static constexpr std::size_t kDefaultMaxIdle = 2;

  // Records the data source; touches no file. `driver` must be "sqlite3"; any other fails with
  // "sql: unknown driver %q".
  static DbError Open(std::string_view driver, std::string data_source,
                      std::unique_ptr<Database>* out, std::size_t max_idle = kDefaultMaxIdle);
  explicit Database(std::string data_source, std::size_t max_idle = kDefaultMaxIdle);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs every statement of `script` in order, outside any transaction; stops at the first failure,
  // whose error it returns, leaving the statements before it applied.
  DbError Exec(std::string_view script);
  // Runs `sql` (no arguments) and reads the first value of its first row as an integer. Fails
  // with "sql: no rows in result set" when there is no row, and with the scan error text when
  // the value is not an integer (a null in particular).
  DbError QueryInt64(std::string_view sql, std::int64_t* out);
  // Prepares the first statement of `sql` (or takes it compiled from the connection's cache) and
  // binds `args` as text (copied). A read-only statement is stepped to its first row here, which
  // may wait for the file's lock; a failure of that step is reported by the iteration. A
  // statement that can write is not stepped. Arguments beyond its parameters are ignored.
  DbError Query(std::string_view sql, std::span<const std::string_view> args, RowSet* out);
  // The page cache of a kHoldWrites transaction, for the pages it reads as well as writes.
  static constexpr std::int64_t kHoldWritesCacheKiB = 256 * 1024;

  // Begins a transaction with "BEGIN" (deferred: no lock until the first read or write) or, for
  // kImmediate, "BEGIN IMMEDIATE", which takes the write lock at once. With TxCache::kHoldWrites
  // the connection's page cache is raised and its spilling to the file turned off for this
  // transaction only: when the transaction ends (commit, roll-back, destruction, or a failed
  // Begin) the connection gets its previous cache size and spilling back and frees the pages,
  // and the freed memory goes back to the system, so that no idle connection keeps it.
  //
  // Every statement that finds the file locked waits the busy time-out (5 s); where the lock is
  // this handle's own work on another thread, it waits on while that work goes on (see
  // OwnWorkHoldsTheLock), up to an hour.
  DbError Begin(Transaction* out, TxMode mode = TxMode::kDeferred,
                TxCache cache = TxCache::kDefault);
  // Closes idle connections; every later operation fails with "sql: database is closed".
  DbError Close();

  std::size_t open_count() const;
  std::size_t idle_count() const;

  // True when the lock that kept `waiter` (a connection in use by the calling thread) waiting
  // may be held by this handle's own work: another thread has a connection of the pool in use,
  // the calling thread holds no other, and no other process holds a lock on the file.
  bool OwnWorkHoldsTheLock(const detail::Connection& waiter);

 private:
  friend struct detail::ConnectionReturner;
  DbError Take(detail::PooledConnection* out);
  void GiveBack(detail::Connection* c) noexcept;

  const std::string data_source_;
  const std::size_t max_idle_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::unique_ptr<detail::Connection>> idle_;  // most recently given back last
  std::vector<detail::Connection*> in_use_;                // taken and not given back
  std::size_t open_count_ = 0;
  bool closed_ = false;
  // Asks which locks other processes hold on the file; safe without mutex_.
  platform::LockProbe lock_probe_;
};

}  // namespace telemetry
