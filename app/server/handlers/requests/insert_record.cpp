#include "handlers/requests/insert_record.hpp"

#include <charconv>
#include <utility>

#include "handlers/requests/utf8.hpp"

namespace telemetry {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the UTF-8 character at the front of `s` and drops it from `s`; a byte that does not
// begin a well-formed character decodes to kInvalid and is dropped alone.
char32_t PopChar(std::string_view& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t len = utf8::SequenceLength(p, s.size());
  if (len == 0) {
    s.remove_prefix(1);
    return kInvalid;
  }
  // The lead byte keeps 7 bits alone, else 7 - len bits; each continuation byte adds 6.
  char32_t c = len == 1 ? p[0] : p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  s.remove_prefix(len);
  return c;
}

// One representative per simple case-folding orbit, for the characters that share an orbit with
// an ASCII letter: the Kelvin sign is in the orbit of k, the long s in that of s. Every other
// character is alone in its orbit as far as ASCII names can tell.
char32_t Fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x212A) return 'k';  // KELVIN SIGN
  if (c == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return c;
}

constexpr std::string_view kPacketID = "PacketID";

}  // namespace

bool HeaderNamesColumn(std::string_view header, std::string_view column) {
  for (const char name_char : column) {
    if (header.empty()) return false;
    const char32_t c = PopChar(header);
    if (c == kInvalid || Fold(c) != Fold(static_cast<unsigned char>(name_char))) return false;
  }
  return header.empty();
}

InsertContext::InsertContext(Transaction& tx, std::span<const std::string_view> headerRow)
    : tx_(tx), header_(headerRow.begin(), headerRow.end()) {
  tables_.reserve(telemetrySchemas.size());
  for (const TelemetrySchema& schema : telemetrySchemas) {
    Table& table = tables_.emplace_back();
    table.schema = &schema;
    for (std::size_t cell = 0; cell < headerRow.size(); ++cell) {
      const std::string_view header = headerRow[cell];
      for (const std::string_view column : schema.columns) {
        if (HeaderNamesColumn(header, column)) {
          table.matches.push_back({cell, header == kPacketID});
          numbers_rows_ = numbers_rows_ || header == kPacketID;
          break;
        }
      }
    }
  }
}

std::optional<InsertFailure> InsertRecord(InsertContext& ctx,
                                          std::span<const std::string_view> record,
                                          std::int64_t currentPacketID, std::int64_t row_number) {
  char id_buffer[24];
  const auto id_end = std::to_chars(id_buffer, id_buffer + sizeof id_buffer, currentPacketID).ptr;
  const std::string_view packet_id(id_buffer, static_cast<std::size_t>(id_end - id_buffer));

  for (InsertContext::Table& table : ctx.tables_) {
    const std::string_view tableName = table.schema->table;
    std::string& key = ctx.key_;
    std::vector<std::string_view>& args = ctx.args_;
    key.clear();
    args.clear();
    for (const InsertContext::Match& m : table.matches) {
      if (m.packet_id) {
        args.push_back(packet_id);
      } else if (!record[m.cell].empty()) {
        args.push_back(record[m.cell]);
      } else {
        key.push_back('0');
        continue;
      }
      key.push_back('1');
    }
    // A table takes at most one value per column of its own; only a header that names some of
    // its columns more than once can ask for more.
    if (args.size() > table.schema->columns.size()) {
      return InsertFailure{
          500, "Failed to build insert statement for table '" + std::string(tableName) +
                   "' in row " + std::to_string(row_number) + ": " + std::to_string(args.size()) +
                   " values for its " + std::to_string(table.schema->columns.size()) + " columns"};
    }

    Statement* stmt = nullptr;
    if (table.last_key != nullptr && *table.last_key == key) {
      stmt = table.last;
    } else if (auto it = table.statements.find(key); it != table.statements.end()) {
      stmt = it->second;
      table.last_key = &it->first;
      table.last = stmt;
    } else {
      std::string insertQuery = "INSERT INTO ";
      insertQuery += tableName;
      insertQuery += " (";
      bool first = true;
      for (std::size_t i = 0; i < table.matches.size(); ++i) {
        if (key[i] == '0') continue;
        if (!first) insertQuery += ", ";
        insertQuery += ctx.header_[table.matches[i].cell];
        first = false;
      }
      insertQuery += ") VALUES (";
      for (std::size_t i = 0; i < args.size(); ++i) insertQuery += i == 0 ? "?" : ", ?";
      insertQuery += ")";
      if (DbError err = ctx.tx_.Prepare(insertQuery, &stmt); !err.ok()) {
        return InsertFailure{500, "Failed to prepare insert statement for table '" +
                                      std::string(tableName) + "': " + err.text()};
      }
      table.last_key = &table.statements.emplace(key, stmt).first->first;
      table.last = stmt;
    }

    if (DbError err = stmt->Execute(args); !err.ok()) {
      return InsertFailure{500, "Failed to execute insert statement for table '" +
                                    std::string(tableName) + "' in row " +
                                    std::to_string(row_number) + ": " + err.text()};
    }
  }
  return std::nullopt;
}

}  // namespace telemetry
