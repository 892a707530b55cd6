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

// Reads the records of one CSV body one at a time, in body order, holding only the current
// one: memory stays the size of a record however long the body is. A field is a view into the
// body where the body holds its value as it stands, and into storage kept here where the value
// had to be unescaped (doubled quotes, line ends inside quotes). The body must outlive the
// cursor. Used by one thread.
class CsvCursor {
 public:
  enum class Step {
    kRecord,  // fields() holds the next record
    kEnd,     // no record is left
    kBroken,  // the body breaks the dialect here; every later call says so again
  };

  explicit CsvCursor(std::string_view body) : body_(body) {}
  // The fields would point into a temporary.
  explicit CsvCursor(std::string&& body) = delete;
  CsvCursor(const CsvCursor&) = delete;
  CsvCursor& operator=(const CsvCursor&) = delete;

  // Reads the next record. The body breaks the dialect with a quote inside an unquoted field,
  // anything but a comma or the line end after a closing quote, or a quoted field still open at
  // the end of the body.
  Step Next();
  // The fields of the record that Next() last read (at least one), valid until Next() is called
  // again.
  std::span<const std::string_view> fields() const noexcept { return fields_; }

 private:
  // Storage for one more unescaped value of the current record, empty.
  std::string& Unescaped();
  // Marks the cursor broken for good.
  Step Fail();

  std::string_view body_;
  std::size_t pos_ = 0;  // where the next record's line begins
  bool broken_ = false;
  std::vector<std::string_view> fields_;
  // Kept across records so that their capacity is reused; a deque, so that a value already
  // viewed stays where it is while later ones are added.
  std::deque<std::string> unescaped_;
  std::size_t unescaped_used_ = 0;
};

// Checks all of `body` against the dialect, keeping no field: the number of records, or
// nothing where CsvCursor would stop with kBroken. An empty body, or one of empty lines only,
// has no records.
std::optional<std::size_t> CountCsvRecords(std::string_view body);

}  // namespace telemetry
