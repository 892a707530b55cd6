// The read limit that GET "/sqliteQuery" is measured against: the server's own SELECT and JSON
// writer, in process, with no HTTP. The statement is prepared once and reused, the member layout
// is worked out per query as a handler must, and every row goes straight into one reused buffer.
//
// Usage: read_baseline DB_FILE START END REPS OUT_FILE
// Prints "rows=N reps=R median_us=M per_row_us=P" and writes the last document to OUT_FILE, so
// that the caller can check the server replies with the very same bytes.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/requests/json_writer.hpp"

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};

constexpr const char* kSelect = "SELECT * FROM \"TireState\" WHERE PacketID >= ? AND PacketID <= ?";

// Runs the query once into `doc`; false (with a message) on any failure.
bool Query(sqlite3* db, sqlite3_stmt* s, std::string_view start, std::string_view end,
           std::string& doc, long long& rows) {
  doc.clear();
  rows = 0;
  sqlite3_reset(s);
  sqlite3_bind_text(s, 1, start.data(), static_cast<int>(start.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, end.data(), static_cast<int>(end.size()), SQLITE_STATIC);
  const int n = sqlite3_column_count(s);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(s, i));
  const telemetry::json::ObjectLayout layout(names);
  doc += '[';
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    doc += rows++ ? ",{" : "{";
    for (std::size_t k = 0; k < layout.size(); ++k) {
      doc += layout.key(k);
      const int c = static_cast<int>(layout.column(k));
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
          telemetry::json::AppendInteger(doc, sqlite3_column_int64(s, c));
          break;
        case SQLITE_FLOAT:
          if (!telemetry::json::AppendReal(doc, sqlite3_column_double(s, c))) {
            std::fprintf(stderr, "read_baseline: column %s holds a non-finite real\n",
                         names[layout.column(k)].c_str());
            return false;
          }
          break;
        case SQLITE_NULL:
          doc += "null";
          break;
        default: {
          // Text and blob alike go out as a string of their bytes.
          const auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
          const int len = sqlite3_column_bytes(s, c);
          telemetry::json::AppendString(
              doc, std::string_view(p ? p : "", static_cast<std::size_t>(len)));
        }
      }
    }
    doc += '}';
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "read_baseline: %s\n", sqlite3_errmsg(db));
    return false;
  }
  doc += "]\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DB_FILE START END REPS OUT_FILE\n", argv[0]);
    return 2;
  }
  const int reps = std::max(1, std::atoi(argv[4]));
  sqlite3* raw = nullptr;
  const int open_rc =
      sqlite3_open_v2(argv[1], &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (open_rc != SQLITE_OK) {
    std::fprintf(stderr, "read_baseline: open: %s\n", raw ? sqlite3_errmsg(raw) : "out of memory");
    return 1;
  }
  for (const char* pragma : {"PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;",
                             "PRAGMA synchronous = NORMAL;"})
    if (sqlite3_exec(db.get(), pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "read_baseline: %s\n", sqlite3_errmsg(db.get()));
      return 1;
    }
  sqlite3_stmt* s_raw = nullptr;
  const int prep_rc =
      sqlite3_prepare_v3(db.get(), kSelect, -1, SQLITE_PREPARE_PERSISTENT, &s_raw, nullptr);
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(s_raw);
  if (prep_rc != SQLITE_OK) {
    std::fprintf(stderr, "read_baseline: %s\n", sqlite3_errmsg(db.get()));
    return 1;
  }

  std::string doc;
  long long rows = 0;
  if (!Query(db.get(), stmt.get(), argv[2], argv[3], doc, rows)) return 1;  // warm-up
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(reps));
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!Query(db.get(), stmt.get(), argv[2], argv[3], doc, rows)) return 1;
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  const double median = micros[micros.size() / 2];

  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(argv[5], "wb"), &std::fclose);
  if (!out || std::fwrite(doc.data(), 1, doc.size(), out.get()) != doc.size()) {
    std::fprintf(stderr, "read_baseline: cannot write %s\n", argv[5]);
    return 1;
  }
  std::printf("rows=%lld reps=%d median_us=%.1f per_row_us=%.3f\n", rows, reps, median,
              rows ? median / static_cast<double>(rows) : 0.0);
  return 0;
}
