// Storing CSV data rows in the six per-packet tables: one INSERT per table and row, naming the
// columns whose header cells match the table's column names and whose cells are not empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "handlers/requests/catalogue.hpp"
#include "helpers/database/database.hpp"

namespace telemetry {

// True when `header` names `column` with letter case ignored under simple case folding, one
// character for one: the Kelvin sign matches k and K, the long s matches s and S. `column` is a
// catalogue name (ASCII letters and underscores); `header` is read as UTF-8, and a byte that is
// not part of a well-formed character never matches.
bool HeaderNamesColumn(std::string_view header, std::string_view column);

// A failed insert: the status to answer with and the text of the reply.
struct InsertFailure {
  int status;
  std::string message;
};

// What one append keeps for its transaction: the header row matched against the catalogue once,
// and the statements prepared so far, one per table and set of filled columns, reused for every
// later row with the same set. Used by the one thread of its request; `tx` is borrowed and must
// outlive it, `headerRow` is copied. The statements belong to `tx`, which releases them when it
// ends.
class InsertContext {
 public:
  InsertContext(Transaction& tx, std::span<const std::string_view> headerRow);
  InsertContext(const InsertContext&) = delete;
  InsertContext& operator=(const InsertContext&) = delete;

  // True when a header cell is spelt exactly "PacketID", so that every row takes its packet
  // number as its key.
  bool numbers_rows() const noexcept { return numbers_rows_; }

 private:
  friend std::optional<InsertFailure> InsertRecord(InsertContext& ctx,
                                                   std::span<const std::string_view> record,
                                                   std::int64_t currentPacketID,
                                                   std::int64_t row_number);

  // A header cell that names a column of the table.
  struct Match {
    std::size_t cell;  // position in the header row and in every data row
    bool packet_id;    // spelt exactly "PacketID": takes the row's packet number
  };
  struct Table {
    const TelemetrySchema* schema;
    std::vector<Match> matches;  // in header order
    // Keyed by one byte per match, '1' where the row fills it.
    std::unordered_map<std::string, Statement*> statements;
    const std::string* last_key = nullptr;  // the key of the previous row, usually this row's too
    Statement* last = nullptr;
  };

  Transaction& tx_;
  // The header cells as spelt, named by the statements prepared for later rows.
  std::vector<std::string> header_;
  std::vector<Table> tables_;
  bool numbers_rows_ = false;
  // Per-row scratch, kept to spare allocations.
  std::string key_;
  std::vector<std::string_view> args_;
};

// Stores `record` (one data row with as many cells as the header row) as one row in each
// catalogue table, inside the context's transaction: the cells under header cells that name the
// table's columns, in header order and as the header spells them, an empty cell leaving its
// column out, and `currentPacketID` in decimal under every header cell spelt exactly
// "PacketID". On failure nothing more is done for the row and the caller rolls back; the text
// names the table, and `row_number` (the record's place in the body, the header row being 1)
// where the failure depends on the row.
std::optional<InsertFailure> InsertRecord(InsertContext& ctx,
                                          std::span<const std::string_view> record,
                                          std::int64_t currentPacketID, std::int64_t row_number);

}  // namespace telemetry
