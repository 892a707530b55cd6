// The CSV dialect of the append body: comma-separated, double-quoted fields, LF or CR LF line
// ends, empty lines skipped, leading white space of every field dropped, no comment character,
// records of any length. No SQLite and no Beast here: the unit builds on its own.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

// The records of one CSV body, in body order. A field is a view into the body it was read from
// where the body holds its value as it stands, and into storage kept here where the value had to
// be unescaped (doubled quotes, line ends inside quotes). So the body must outlive the records;
// moving the records keeps every field valid, copying is not offered.
class CsvRecords {
 public:
  CsvRecords() = default;
  CsvRecords(CsvRecords&&) noexcept = default;
  CsvRecords& operator=(CsvRecords&&) noexcept = default;
  CsvRecords(const CsvRecords&) = delete;
  CsvRecords& operator=(const CsvRecords&) = delete;

  // The number of records; record 0 is the first one of the body.
  std::size_t size() const noexcept { return record_ends_.size(); }
  bool empty() const noexcept { return record_ends_.empty(); }
  // The fields of record `i` (at least one), valid as long as the records and the body are.
  std::span<const std::string_view> operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : record_ends_[i - 1];
    return std::span<const std::string_view>(fields_).subspan(begin, record_ends_[i] - begin);
  }

 private:
  friend std::optional<CsvRecords> ReadCsv(std::string_view body);

  std::vector<std::string_view> fields_;  // every field of every record, in order
  std::vector<std::size_t> record_ends_;  // one past each record's last field in fields_
  std::deque<std::string> unescaped_;     // values that differ from their bytes in the body
};

// Reads the whole `body` into records, or returns nothing when the body breaks the dialect (a
// quote inside an unquoted field, anything but a comma or the line end after a closing quote, a
// quoted field still open at the end of the body). An empty body, or one of empty lines only,
// gives no records. The result refers to `body`, which must outlive it.
std::optional<CsvRecords> ReadCsv(std::string_view body);
// The records would point into a temporary.
std::optional<CsvRecords> ReadCsv(std::string&& body) = delete;

}  // namespace telemetry
