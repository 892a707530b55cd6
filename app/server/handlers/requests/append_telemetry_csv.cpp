#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "handlers/requests/csv_reader.hpp"
#include "handlers/requests/handlers.hpp"
#include "handlers/requests/insert_record.hpp"

namespace telemetry {
namespace {

constexpr std::string_view kLookupSql = "SELECT MAX(PacketID) AS CURRENTPACKETID FROM PacketInfo;";
// Read again under the write lock, where an empty table simply means numbering from 0.
constexpr std::string_view kLockedLookupSql = "SELECT COALESCE(MAX(PacketID), 0) FROM PacketInfo;";

// Progress lines go out whole and at once: the process never exits normally, and whoever reads
// its output must see each line as it happens.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Appends of this process queue here for the write lock, in arrival order. SQLite's busy
// handler sleeps and polls, so under steady load a waiting append could be overtaken again and
// again until its busy time-out ran out, and a valid request was refused with a 500.
// Shared by all connections; its counters are guarded by mutex_.
class WriterQueue {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

WriterQueue writer_queue;

// What the journal of a commit may hold besides the pages it adds: the originals of the pages it
// changes. An append changes the last page on each level of each table's tree and the header
// page; rows keyed by their own cells may change more, which the disk's headroom takes.
constexpr std::int64_t kJournalPages = 64;
// A journal record is a page, its number and a checksum; the journal's header takes one more.
constexpr std::int64_t kJournalRecordOverhead = 8;

// The database file's size in pages, or -1 when it cannot be read.
std::int64_t PageCount(Transaction& tx) {
  std::int64_t pages = -1;
  return tx.QueryInt64("PRAGMA page_count", &pages).ok() ? pages : -1;
}

// Whether the disk holds what the commit adds to a file of `pages_before` pages, and its
// journal, with the headroom left free. The transaction's pages stay in memory until the
// commit, so the page count now is the file's size after it. True when a size cannot be read.
bool CommitFits(Transaction& tx, std::int64_t pages_before) {
  std::int64_t page_size = 0;
  const std::int64_t pages_after = PageCount(tx);
  if (pages_before < 0 || pages_after < 0 || !tx.QueryInt64("PRAGMA page_size", &page_size).ok() ||
      page_size <= 0) {
    return true;
  }
  const std::int64_t added = std::max<std::int64_t>(pages_after - pages_before, 0) * page_size;
  const std::int64_t journal =
      (std::min(pages_before, kJournalPages) + 1) * (page_size + kJournalRecordOverhead);
  return spool::DiskHolds(static_cast<std::uint64_t>(added + journal));
}

// The number after `id`, wrapping past the largest key. It wraps only where no row takes it as
// its key; the summary still counts on from it.
std::int64_t NextPacketID(std::int64_t id) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(id) + 1);
}

}  // namespace

void AppendTelemetryCSV(http::ResponseWriter& w, http::Request& r, Database& db) {
  if (r.method() != "POST") {
    http::ReplyError(w, "Only POST method is allowed", 405);
    return;
  }

  std::int64_t currentPacketID = 0;
  if (DbError err = db.QueryInt64(kLookupSql, &currentPacketID); !err.ok()) {
    // On an empty table this is the normal path (the maximum is null): it is printed, not
    // answered.
    Print("\n" + err.text());
    currentPacketID = 0;
  }
  Print("\nCurrent PacketID: " + std::to_string(currentPacketID));

  // Declared before the cursor and the transaction, so it is released after them.
  spool::Buffer body_buffer;
  std::string_view body;
  http::BodyStatus body_status = r.ReadBody(body_buffer);
  // A body kept on disk is read through a mapping, which can fail as the writing could.
  if (body_status == http::BodyStatus::kOk && body_buffer.View(&body) != spool::Status::kOk) {
    body_status = http::BodyStatus::kFailed;
  }
  switch (body_status) {
    case http::BodyStatus::kOk:
      break;
    case http::BodyStatus::kTooLarge:
      http::ReplyError(w, "Request body too large", 413);
      return;
    case http::BodyStatus::kBroken:
      http::ReplyError(w, "Failed to read CSV data from request body", 400);
      return;
    case http::BodyStatus::kBusy:
      w.header().Set("Retry-After", kBusyRetryAfterSeconds);
      http::ReplyError(w, "Server is busy with other uploads; try again later", 503);
      return;
    case http::BodyStatus::kNoSpace:
      http::ReplyError(w,
                       "Insufficient storage: the server's disk is too full to store this upload",
                       kStatusInsufficientStorage);
      return;
    case http::BodyStatus::kFailed:
      http::ReplyError(w, "Failed to store request body: " + body_buffer.error(), 500);
      return;
  }
  // The whole body is checked before the transaction begins, so a syntax error anywhere costs
  // no lock. Only the count is kept: the records are read again, one at a time, while they are
  // stored, so that memory stays near the body's size.
  const std::optional<std::size_t> record_count = CountCsvRecords(body);
  if (!record_count) {
    http::ReplyError(w, "Failed to read CSV data from request body", 400);
    return;
  }
  if (*record_count < 2) {
    http::ReplyError(w, "CSV data must have header and at least one data row", 400);
    return;
  }

  // Taken before the transaction, so it is released only after the commit or roll-back.
  const std::lock_guard<WriterQueue> turn(writer_queue);
  // Immediate, so that the highest number read below stays the highest until this commits:
  // overlapping appends are numbered one after another instead of colliding. Its pages stay in
  // memory until the commit, so that reads go on meanwhile.
  Transaction tx;
  if (!db.Begin(&tx, TxMode::kImmediate, TxCache::kHoldWrites).ok()) {
    http::ReplyError(w, "Failed to begin transaction", 500);
    return;
  }
  // Should this read fail (no PacketInfo table, say), the number printed above stands, and the
  // inserts report what is wrong.
  if (std::int64_t locked_max = 0; tx.QueryInt64(kLockedLookupSql, &locked_max).ok()) {
    currentPacketID = locked_max;
  }
  const std::int64_t pages_before = PageCount(tx);

  CsvCursor cursor(body);
  cursor.Next();  // the header row, there as counted above
  const std::size_t header_size = cursor.fields().size();
  InsertContext inserts(tx, cursor.fields());
  const std::int64_t start_packet_id = currentPacketID;
  std::int64_t insertedRowCount = 0;
  for (std::int64_t row_number = 2; row_number <= static_cast<std::int64_t>(*record_count);
       ++row_number) {
    // The same body read again: this cannot fail where the count above succeeded.
    if (cursor.Next() != CsvCursor::Step::kRecord) {
      http::ReplyError(w, "Failed to read CSV data from request body", 400);
      return;
    }
    const std::span<const std::string_view> record = cursor.fields();
    if (record.size() != header_size) {
      http::ReplyError(
          w, "Row " + std::to_string(row_number) + " column count does not match header", 400);
      return;
    }
    // A client may store the largest key itself (under a header such as "packetid"); numbering
    // on from it would wrap to negative numbers and then collide for every later append. Only
    // rows that take the number as their key are refused: rows keyed by their own cell store
    // as they are.
    if (inserts.numbers_rows() && currentPacketID == std::numeric_limits<std::int64_t>::max()) {
      http::ReplyError(w,
                       "No packet number left: PacketID " + std::to_string(currentPacketID) +
                           " is already stored",
                       500);
      return;
    }
    currentPacketID = NextPacketID(currentPacketID);
    ++insertedRowCount;
    if (std::optional<InsertFailure> failure =
            InsertRecord(inserts, record, currentPacketID, row_number)) {
      http::ReplyError(w, failure->message, failure->status);
      return;
    }
  }

  // A commit that the disk cannot take would fail half-way with "database or disk is full";
  // refused here, it leaves nothing behind and says why.
  if (!CommitFits(tx, pages_before)) {
    http::ReplyError(w, "Insufficient storage: the server's disk is too full to store these rows",
                     kStatusInsufficientStorage);
    return;
  }
  if (!tx.Commit().ok()) {
    http::ReplyError(w, "Failed to commit transaction", 500);
    return;
  }

  const std::string responseMessage = "\nCSV data appended successfully. Inserted " +
                                      std::to_string(insertedRowCount) +
                                      " new rows, re-assigned PacketIDs starting from " +
                                      std::to_string(NextPacketID(start_packet_id)) + ".";
  Print(responseMessage + "\n");
  // No Content-Type: the server labels the plain text itself.
  w.WriteHeader(200);
  w.Write(responseMessage);
}

}  // namespace telemetry
