// The ingest limit that the server is measured against: the same CSV stored straight through
// SQLite's C interface, with the server's connection settings and none of its HTTP or checks.
// The header is matched once, one INSERT per table is prepared once and reused for every row,
// every value is bound as text, and everything runs in one transaction on a fresh file.
//
// Usage: ingest_baseline CSV_FILE DB_FILE
// Prints "rows=N seconds=S rows_per_s=R"; the clock covers parsing, inserting and the commit.
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/database/schema.hpp"

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Splits the next record at `pos` into `fields`. Quoted fields are unescaped into `scratch`,
// which must not reallocate while the views are in use (it is reserved to the body's size).
// Returns false at the end of the body; sets `error` on a broken quote.
bool NextRecord(std::string_view body, std::size_t& pos, std::vector<std::string_view>& fields,
                std::string& scratch, bool& error) {
  fields.clear();
  while (pos < body.size() && (body[pos] == '\n' || body[pos] == '\r')) ++pos;  // empty lines
  if (pos >= body.size()) return false;
  for (;;) {
    if (pos < body.size() && body[pos] == '"') {
      const std::size_t start = scratch.size();
      ++pos;
      for (;;) {
        const std::size_t q = body.find('"', pos);
        if (q == std::string_view::npos) {
          error = true;
          return false;
        }
        scratch.append(body.substr(pos, q - pos));
        pos = q + 1;
        if (pos < body.size() && body[pos] == '"') {
          scratch += '"';
          ++pos;
          continue;
        }
        break;
      }
      fields.push_back(std::string_view(scratch).substr(start));
    } else {
      const std::size_t end = body.find_first_of(",\n", pos);
      std::size_t stop = end == std::string_view::npos ? body.size() : end;
      std::size_t field_end = stop;
      if (field_end > pos && body[field_end - 1] == '\r') --field_end;
      fields.push_back(body.substr(pos, field_end - pos));
      pos = stop;
    }
    if (pos >= body.size()) return true;
    if (body[pos] == ',') {
      ++pos;
      continue;
    }
    if (body[pos] == '\r') ++pos;
    if (pos < body.size() && body[pos] != '\n') {
      error = true;
      return false;
    }
    ++pos;
    return true;
  }
}

int Fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "ingest_baseline: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CSV_FILE DB_FILE\n", argv[0]);
    return 2;
  }
  std::string body;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "ingest_baseline: cannot read %s\n", argv[1]);
      return 1;
    }
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (std::filesystem::exists(argv[2])) {
    std::fprintf(stderr, "ingest_baseline: %s exists; the baseline needs a fresh file\n", argv[2]);
    return 1;
  }

  sqlite3* raw = nullptr;
  const int open_rc = sqlite3_open_v2(
      argv[2], &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  DbPtr db(raw);
  if (open_rc != SQLITE_OK) return Fail(db.get(), "open");
  for (const char* pragma : {"PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;",
                             "PRAGMA synchronous = NORMAL;"})
    if (sqlite3_exec(db.get(), pragma, nullptr, nullptr, nullptr) != SQLITE_OK)
      return Fail(db.get(), pragma);

  // The server's own schema script, so that the declared types, and with them the storage
  // classes of what is stored, are the server's.
  const std::string schema(telemetry::SchemaScript());
  if (sqlite3_exec(db.get(), schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(db.get(), "schema");

  const auto started = std::chrono::steady_clock::now();
  std::string scratch;
  scratch.reserve(body.size());
  std::size_t pos = 0;
  bool broken = false;
  std::vector<std::string_view> header;
  if (!NextRecord(body, pos, header, scratch, broken)) {
    std::fprintf(stderr, "ingest_baseline: no header row\n");
    return 1;
  }
  // Header matched once: for each table, the header cells that feed its INSERT in order.
  struct Insert {
    StmtPtr stmt;
    std::vector<std::size_t> cells;  // header positions bound after the packet number
  };
  std::vector<Insert> inserts;
  for (const telemetry::TableDef& t : telemetry::SchemaTables()) {
    if (!t.per_packet) continue;
    Insert ins;
    std::string sql = "INSERT INTO " + std::string(t.name) + " (PacketID";
    std::string values = "?";
    for (std::size_t h = 0; h < header.size(); ++h)
      for (std::size_t c = 1; c < t.columns.size(); ++c)
        if (EqualsIgnoringAsciiCase(header[h], t.columns[c].name)) {
          ins.cells.push_back(h);
          sql += ",";
          sql += t.columns[c].name;
          values += ",?";
        }
    sql += ") VALUES (" + values + ")";
    sqlite3_stmt* s = nullptr;
    const int rc =
        sqlite3_prepare_v3(db.get(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    ins.stmt.reset(s);
    if (rc != SQLITE_OK) return Fail(db.get(), "prepare");
    inserts.push_back(std::move(ins));
  }

  if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(db.get(), "begin");
  std::vector<std::string_view> fields;
  long long rows = 0;
  char id[24];
  while (NextRecord(body, pos, fields, scratch, broken)) {
    if (fields.size() != header.size()) {
      std::fprintf(stderr, "ingest_baseline: row %lld column count does not match header\n",
                   rows + 2);
      return 1;
    }
    ++rows;
    const auto id_end = std::to_chars(id, id + sizeof id, rows).ptr;
    for (Insert& ins : inserts) {
      sqlite3_stmt* s = ins.stmt.get();
      sqlite3_bind_text(s, 1, id, static_cast<int>(id_end - id), SQLITE_STATIC);
      int param = 2;
      for (std::size_t cell : ins.cells) {
        const std::string_view v = fields[cell];
        // An empty cell leaves its column out in the server; with no defaults that stores NULL.
        if (v.empty())
          sqlite3_bind_null(s, param++);
        else
          sqlite3_bind_text(s, param++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      }
      if (sqlite3_step(s) != SQLITE_DONE) return Fail(db.get(), "insert");
      sqlite3_reset(s);
    }
  }
  if (broken) {
    std::fprintf(stderr, "ingest_baseline: broken CSV near byte %zu\n", pos);
    return 1;
  }
  if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(db.get(), "commit");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("rows=%lld seconds=%.6f rows_per_s=%.1f\n", rows, seconds,
              seconds > 0 ? static_cast<double>(rows) / seconds : 0.0);
  return 0;
}
