// Pieces of the compact JSON that the range query replies with, appended to a growing buffer.
//
// Strings are HTML-safe and always valid UTF-8; numbers are never quoted; object members go in
// byte order of their names. No SQLite and no Beast here: the unit builds on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry::json {

// Appends `text` as a JSON string, quotes included. `&`, `<`, `>`, U+2028 and U+2029 are
// escaped; each byte that does not begin a well-formed UTF-8 sequence becomes one `\ufffd`.
void AppendString(std::string& out, std::string_view text);

// Appends `value` in decimal, exactly, over the whole signed 64-bit range.
void AppendInteger(std::string& out, std::int64_t value);

// Appends `value` as the shortest digits that read back to the same bits: plain notation for
// zero and magnitudes in [1e-6, 1e21), exponent notation ("1.5e-7", "1e+21") otherwise.
// Returns false and appends nothing when `value` is infinite or NaN, which JSON cannot hold.
bool AppendReal(std::string& out, double value);

// The members of objects that all have the columns named `names`, laid out once for a whole
// document: sorted by the names' bytes taken as unsigned, each name once. Where a name occurs
// more than once, its last column is the one written, replacing the earlier ones.
class ObjectLayout {
 public:
  explicit ObjectLayout(std::span<const std::string> names);

  // Number of members of each object.
  std::size_t size() const noexcept { return columns_.size(); }
  // Index into `names` of the column that gives the k-th member's value.
  std::size_t column(std::size_t k) const noexcept { return columns_[k]; }
  // The text before the k-th member's value: "," unless k is 0, the name as a string, ":".
  std::string_view key(std::size_t k) const noexcept {
    return std::string_view(keys_).substr(key_begin_[k], key_begin_[k + 1] - key_begin_[k]);
  }

 private:
  std::vector<std::size_t> columns_;
  std::string keys_;                    // every key, back to back
  std::vector<std::size_t> key_begin_;  // size() + 1 offsets into keys_
};

}  // namespace telemetry::json
