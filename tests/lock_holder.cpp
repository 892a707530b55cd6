// Holds a lock on a SQLite file from a process of its own, for the tests of lock waits. It uses
// SQLite as it comes (its default VFS), as any other program on the file would.
// Usage: lock_holder FILE exclusive|reserved|shared|pending|write, or lock_holder FILE increment N
//   exclusive, reserved, shared: takes that lock without waiting, prints "locked" once it holds
//     it and keeps it until its standard input ends; prints "busy" (exit status 3) when another
//     connection's lock stands in the way.
//   pending: a writer whose commit a reader holds up: prints "pending" once its commit has failed
//     for that, and keeps its pending lock (which keeps new readers out) until its input ends.
//   write: adds a row to table ForeignRows (made if missing) in one transaction without waiting,
//     and prints "written", or "busy" (exit status 3) when it could not.
//   increment N: adds 1 to the value of table Counter N times, a transaction each, waiting up to
//     10 s for each, and prints "done".
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Fail(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_BUSY) {
    std::puts("busy");
    std::fflush(stdout);
    return 3;
  }
  std::fprintf(stderr, "lock_holder: %s\n", sqlite3_errmsg(db));
  return 1;
}

int Increment(const char* file, int times) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(file, &db);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 10000);
  for (int i = 0; rc == SQLITE_OK && i < times; ++i) {
    rc = sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE Counter SET n = n + 1; COMMIT", nullptr, nullptr,
                      nullptr);
  }
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "lock_holder: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  std::puts("done");
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[2], "increment") == 0) {
    return Increment(argv[1], std::atoi(argv[3]));
  }
  const char* sql = nullptr;
  bool hold = true;
  if (argc == 3 && std::strcmp(argv[2], "exclusive") == 0) {
    sql = "BEGIN EXCLUSIVE";
  } else if (argc == 3 && std::strcmp(argv[2], "reserved") == 0) {
    sql = "BEGIN IMMEDIATE";
  } else if (argc == 3 && std::strcmp(argv[2], "shared") == 0) {
    // A deferred transaction keeps the shared lock of its first read until it ends.
    sql = "BEGIN; SELECT count(*) FROM sqlite_master";
  } else if (argc == 3 && std::strcmp(argv[2], "pending") == 0) {
    sql =
        "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS ForeignRows (x);"
        "INSERT INTO ForeignRows VALUES (1)";
  } else if (argc == 3 && std::strcmp(argv[2], "write") == 0) {
    sql =
        "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS ForeignRows (x);"
        "INSERT INTO ForeignRows VALUES (1); COMMIT";
    hold = false;
  } else {
    std::fprintf(
        stderr,
        "usage: lock_holder FILE exclusive|reserved|shared|pending|write, or FILE increment N\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
    std::fprintf(stderr, "lock_holder: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  // No busy time-out: a lock in the way is reported at once.
  if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    const int status = Fail(db, rc);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return status;
  }
  if (std::strcmp(argv[2], "pending") == 0) {
    if (const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_BUSY) {
      std::fprintf(stderr, "lock_holder: the commit was not held up: %s\n", sqlite3_errmsg(db));
      sqlite3_close(db);
      return 1;
    }
    std::puts("pending");
  } else {
    std::puts(hold ? "locked" : "written");
  }
  std::fflush(stdout);
  while (hold && std::getchar() != EOF) {
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}
