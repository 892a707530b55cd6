// Holds a lock on a SQLite file from a process of its own, for the tests of lock waits.
// Usage: lock_holder FILE exclusive|shared. Prints "locked" once it holds the lock and keeps it
// until its standard input ends.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lock_holder FILE exclusive|shared\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
    std::fprintf(stderr, "lock_holder: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  // A deferred transaction keeps the shared lock of its first read until it ends.
  const char* sql = std::strcmp(argv[2], "exclusive") == 0
                        ? "BEGIN EXCLUSIVE"
                        : "BEGIN; SELECT count(*) FROM sqlite_master";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "lock_holder: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::puts("locked");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}
