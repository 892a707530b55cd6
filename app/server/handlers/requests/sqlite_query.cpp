// GET "/sqliteQuery": one table's rows in an inclusive PacketID range, as one JSON document.
#include <cmath>
#include <memory>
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
// A document starts in a block of this thread's and is sent from there when it fits; one that
// outgrows it moves into its spool buffer once and is written there in place from then on.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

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
bool AppendValue(json::Sink& out, const ValueRef& v) {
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

// The JSON writer's output for one document. Its bytes go into this thread's chunk while they
// fit there, then into the document's spool buffer in place: its own memory, or its block on the
// way to the file. After a refusal status() tells why, and the rest is written into a scratch
// block and dropped, so that the writer needs no check of its own on every piece.
class DocumentSink final : public json::Sink {
 public:
  explicit DocumentSink(spool::Buffer& document) : document_(document) {
    thread_local const std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
    begin_ = next_ = chunk.get();
    end_ = begin_ + kChunkBytes;
  }

  spool::Status status() const noexcept { return status_; }
  // Ends the document. Its bytes are then in the buffer, or, when in_chunk(), in chunk().
  spool::Status Finish() {
    if (!in_chunk_ && status_ == spool::Status::kOk) status_ = document_.Commit(Written());
    return status_;
  }
  bool in_chunk() const noexcept { return in_chunk_; }
  std::string_view chunk() const noexcept { return {begin_, Written()}; }

 private:
  std::size_t Written() const noexcept { return static_cast<std::size_t>(next_ - begin_); }

  void Refill(std::size_t n) override {
    if (status_ == spool::Status::kOk) {
      if (in_chunk_) {
        status_ = document_.Append(chunk());
        in_chunk_ = false;
      } else {
        status_ = document_.Commit(Written());
      }
    }
    if (status_ == spool::Status::kOk) status_ = document_.Reserve(n, &next_, &end_);
    if (status_ != spool::Status::kOk) {
      next_ = scratch_;
      end_ = scratch_ + sizeof scratch_;
    }
    begin_ = next_;
  }

  spool::Buffer& document_;
  spool::Status status_ = spool::Status::kOk;
  bool in_chunk_ = true;
  char* begin_ = nullptr;  // of the current window or the chunk
  char scratch_[kMaxPiece];
};

// The reply for a document that the spool refused with `status`.
void ReplyRefused(http::ResponseWriter& w, spool::Status status, const spool::Buffer& document) {
  switch (status) {
    case spool::Status::kOk:
      return;
    case spool::Status::kBusy:
      w.header().Set("Retry-After", kBusyRetryAfterSeconds);
      http::ReplyError(w, "Server is busy with other requests; try again later", 503);
      return;
    case spool::Status::kNoSpace:
      http::ReplyError(w, "Insufficient storage: the server's disk is too full to hold this reply",
                       kStatusInsufficientStorage);
      return;
    case spool::Status::kFailed:
      http::ReplyError(w, document.error(), kStatusServerError);
      return;
  }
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
  DocumentSink out(document);
  out.push_back('[');
  std::vector<ValueRef> row;
  bool any_row = false;
  while (rows.Next(row)) {
    if (any_row) out.push_back(',');
    any_row = true;
    out.push_back('{');
    for (std::size_t k = 0; k < layout.size(); ++k) {
      out.append(layout.key(k));
      const ValueRef& value = row[layout.column(k)];
      if (!AppendValue(out, value)) {
        http::ReplyError(w,
                         "Cannot encode column '" + columns[layout.column(k)] +
                             "' as JSON: value is " +
                             (std::isnan(value.real) ? "not a number" : "infinite"),
                         kStatusServerError);
        return;
      }
    }
    out.push_back('}');
    if (out.status() != spool::Status::kOk) {
      ReplyRefused(w, out.status(), document);
      return;
    }
  }
  if (!rows.error().ok()) {
    http::ReplyError(w, rows.error().text(), kStatusServerError);
    return;
  }
  if (!any_row) {
    http::ReplyError(w, "No records found in the specified range", kStatusNoRecords);
    return;
  }
  out.append("]\n");
  if (const spool::Status status = out.Finish(); status != spool::Status::kOk) {
    ReplyRefused(w, status, document);
    return;
  }

  w.header().Set("Content-Type", "application/json");
  if (out.in_chunk()) {
    w.Write(out.chunk());
  } else {
    w.WriteBuffer(document);
  }
}

}  // namespace telemetry
