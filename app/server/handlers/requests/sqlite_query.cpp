// GET "/sqliteQuery": one table's rows in an inclusive PacketID range, as one JSON document.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/requests/handlers.hpp"
#include "handlers/requests/json_writer.hpp"
#include "handlers/requests/query_string.hpp"

namespace telemetry {
namespace {

// Statuses of their own for a missing parameter and an empty range; clients tell them apart
// from 400 and 404.
constexpr int kStatusMissingParameter = 512;
constexpr int kStatusNoRecords = 513;
constexpr int kStatusServerError = 500;
// The document is written into a chunk of this thread's, which goes into the document's buffer
// once it holds kChunkFlushBytes; rows of up to the difference fit without the chunk growing. A
// chunk that grew past kChunkBytes for a larger row is freed after its request.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
constexpr std::size_t kChunkFlushBytes = std::size_t{48} << 10;

// The range query over `table`. The name goes in as a quoted identifier, any double quote in it
// doubled, so that whatever the client sends it can only name a table: SQLite then answers an
// unknown name with "no such table: <name>", the name exactly as sent.
std::string RangeQuery(std::string_view table) {
  std::string sql = "SELECT * FROM \"";
  sql.reserve(sql.size() + table.size() + 48);
  for (char c : table) {
    if (c == '"') sql.push_back('"');
    sql.push_back(c);
  }
  sql.append("\" WHERE PacketID >= ? AND PacketID <= ?");
  return sql;
}

// Appends `v` as a JSON value. False, with nothing appended, for a real that JSON cannot hold.
bool AppendValue(std::string& out, const ValueRef& v) {
  switch (v.kind) {
    case ValueKind::kNull:
      out.append("null");
      return true;
    case ValueKind::kInteger:
      json::AppendInteger(out, v.integer);
      return true;
    case ValueKind::kReal:
      return json::AppendReal(out, v.real);
    case ValueKind::kText:
    case ValueKind::kBlob:
      json::AppendString(out, v.bytes);
      return true;
    case ValueKind::kBool:
      out.append(v.integer != 0 ? "true" : "false");
      return true;
    case ValueKind::kTime:
      // A time keeps the form it was stored in: a stored text as a string, an integer as a number.
      if (v.bytes.data() != nullptr) {
        json::AppendString(out, v.bytes);
      } else {
        json::AppendInteger(out, v.integer);
      }
      return true;
  }
  return true;
}

// The member layout for `columns`. The last one made on this thread is kept with the names it
// was made for, so that a keep-alive client reading the same table again does not sort and
// encode the names anew.
const json::ObjectLayout& LayoutFor(const std::vector<std::string>& columns) {
  thread_local std::vector<std::string> cached_columns;
  thread_local std::optional<json::ObjectLayout> cached;
  if (!cached || cached_columns != columns) {
    cached.emplace(columns);
    cached_columns = columns;
  }
  return *cached;
}

}  // namespace

void SqliteQuery(http::ResponseWriter& w, http::Request& r, Database& db) {
  static constexpr std::string_view kParameterNames[] = {"start", "end", "table"};
  std::string parameters[3];
  ReadQueryParams(r.raw_query(), kParameterNames, parameters);
  const std::string& start = parameters[0];
  const std::string& end = parameters[1];
  const std::string& table = parameters[2];
  if (start.empty() || end.empty() || table.empty()) {
    http::ReplyError(w, "Missing start, end or table", kStatusMissingParameter);
    return;
  }

  // Declared before any reply is made, so the result is released only after the reply.
  RowSet rows;
  // Bound as text: SQLite compares a numeric text as that number and any other text above every
  // number, so a non-numeric end sets no upper limit.
  const std::string_view bounds[] = {start, end};
  const std::string query = RangeQuery(table);
  if (DbError err = db.Query(query, bounds, &rows); !err.ok()) {
    http::ReplyError(w, err.text(), kStatusServerError);
    return;
  }
  // The quoting already keeps the statement a single SELECT; this holds even if it ever did not.
  if (!rows.IsReadOnly()) {
    http::ReplyError(w, "Refused: the query would write to the database", kStatusServerError);
    return;
  }
  // Kept per thread: the names are assigned into the strings already there.
  thread_local std::vector<std::string> columns;
  if (DbError err = rows.Columns(&columns); !err.ok()) {
    http::ReplyError(w, err.text(), kStatusServerError);
    return;
  }

  // Member order and the encoded names are worked out once for the whole document.
  const json::ObjectLayout& layout = LayoutFor(columns);
  // The document stays in memory while it is small and continues on disk past the spool's
  // threshold, or in memory still where the disk cannot take it; nothing of it is sent before it
  // is complete, so that a value that cannot be encoded still gets an error reply instead of a
  // cut document.
  spool::Buffer document(spool::Use::kDocument);
  thread_local std::string chunk;
  struct ChunkGuard {
    std::string& chunk;
    ~ChunkGuard() {
      chunk.clear();
      if (chunk.capacity() > kChunkBytes) std::string().swap(chunk);
    }
  } chunk_guard{chunk};
  chunk.reserve(kChunkBytes);
  // Moves the chunk into the document; false, with the reply made, when the spool refuses it.
  const auto flush = [&] {
    const spool::Status status = document.Append(chunk);
    chunk.clear();
    switch (status) {
      case spool::Status::kOk:
        return true;
      case spool::Status::kBusy:
        w.header().Set("Retry-After", kBusyRetryAfterSeconds);
        http::ReplyError(w, "Server is busy with other requests; try again later", 503);
        return false;
      case spool::Status::kNoSpace:
        http::ReplyError(w,
                         "Insufficient storage: the server's disk is too full to hold this reply",
                         kStatusInsufficientStorage);
        return false;
      case spool::Status::kFailed:
        http::ReplyError(w, document.error(), kStatusServerError);
        return false;
    }
    return false;
  };

  chunk.push_back('[');
  std::vector<ValueRef> row;
  bool any_row = false;
  while (rows.Next(row)) {
    if (any_row) chunk.push_back(',');
    any_row = true;
    chunk.push_back('{');
    for (std::size_t k = 0; k < layout.size(); ++k) {
      chunk.append(layout.key(k));
      const ValueRef& value = row[layout.column(k)];
      if (!AppendValue(chunk, value)) {
        http::ReplyError(w,
                         "Cannot encode column '" + columns[layout.column(k)] +
                             "' as JSON: value is " +
                             (std::isnan(value.real) ? "not a number" : "infinite"),
                         kStatusServerError);
        return;
      }
    }
    chunk.push_back('}');
    if (chunk.size() >= kChunkFlushBytes && !flush()) return;
  }
  if (!rows.error().ok()) {
    http::ReplyError(w, rows.error().text(), kStatusServerError);
    return;
  }
  if (!any_row) {
    http::ReplyError(w, "No records found in the specified range", kStatusNoRecords);
    return;
  }
  chunk.append("]\n");
  // A document that is all in the chunk goes out from there, without a copy.
  const bool in_chunk = document.size() == 0;
  if (!in_chunk && !flush()) return;

  w.header().Set("Content-Type", "application/json");
  if (in_chunk) {
    w.Write(chunk);
  } else {
    w.WriteBuffer(document);
  }
}

}  // namespace telemetry
