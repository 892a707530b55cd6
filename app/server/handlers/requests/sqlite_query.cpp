// GET "/sqliteQuery": one table's rows in an inclusive PacketID range, as one JSON document.
#include <cmath>
#include <mutex>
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
// Reply buffers kept for later replies: at most this many, each at most this large, so that what
// is kept stays bounded however many connections are open.
constexpr std::size_t kKeptBuffers = 8;
constexpr std::size_t kKeptBufferBytes = std::size_t{4} << 20;

// Reply buffers shared by all requests. Guarded by mutex_.
class BufferPool {
 public:
  // Give() runs in a destructor and must not allocate.
  BufferPool() { free_.reserve(kKeptBuffers); }
  std::string Take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::string buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void Give(std::string buffer) {
    if (buffer.capacity() > kKeptBufferBytes) return;
    buffer.clear();
    std::lock_guard lock(mutex_);
    if (free_.size() < kKeptBuffers) free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> free_;
};

BufferPool buffers;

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

  // Member order and the encoded names are worked out once; every row is then written straight
  // into the one buffer that becomes the body.
  const json::ObjectLayout& layout = LayoutFor(columns);
  // Taken from the pool and given back after the reply, so that most replies are written into
  // memory that is already there.
  struct PooledBuffer {
    std::string text = buffers.Take();
    ~PooledBuffer() { buffers.Give(std::move(text)); }
  } buffer;
  std::string& body = buffer.text;
  body.push_back('[');
  std::vector<ValueRef> row;
  bool any_row = false;
  while (rows.Next(row)) {
    if (any_row) body.push_back(',');
    any_row = true;
    body.push_back('{');
    for (std::size_t k = 0; k < layout.size(); ++k) {
      body.append(layout.key(k));
      const ValueRef& value = row[layout.column(k)];
      if (!AppendValue(body, value)) {
        // Nothing of the document has gone out, so the client gets an error, not an empty 200.
        http::ReplyError(w,
                         "Cannot encode column '" + columns[layout.column(k)] +
                             "' as JSON: value is " +
                             (std::isnan(value.real) ? "not a number" : "infinite"),
                         kStatusServerError);
        return;
      }
    }
    body.push_back('}');
  }
  if (!rows.error().ok()) {
    http::ReplyError(w, rows.error().text(), kStatusServerError);
    return;
  }
  if (!any_row) {
    http::ReplyError(w, "No records found in the specified range", kStatusNoRecords);
    return;
  }
  body.append("]\n");

  w.header().Set("Content-Type", "application/json");
  w.Write(body);
}

}  // namespace telemetry
