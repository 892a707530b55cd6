// Pieces of the compact JSON that the range query replies with, appended to a growing output:
// a std::string, or a Sink that writes into memory its owner provides.
//
// Strings are HTML-safe and always valid UTF-8; numbers are never quoted; object members go in
// byte order of their names. No SQLite and no Beast here: the unit builds on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry::json {

// An output that the pieces are written into in place: a window of writable memory
// [next_, end_) that the owner moves on when it is full, so that every byte is written once,
// where it will stay. Owners give a window before the first write.
class Sink {
 public:
  // The most bytes that one piece asks the owner for at once; longer runs are split.
  static constexpr std::size_t kMaxPiece = 64;

  void push_back(char c) {
    if (next_ == end_) Refill(1);
    *next_++ = c;
  }
  void append(const char* data, std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - next_)) return AppendSplit(data, n);
    std::memcpy(next_, data, n);
    next_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }

 protected:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() = default;

  // Called when the window holds fewer than `n` bytes (n <= kMaxPiece): leaves one of at least
  // `n` bytes in [next_, end_), the bytes written so far kept.
  virtual void Refill(std::size_t n) = 0;

  char* next_ = nullptr;
  char* end_ = nullptr;

 private:
  void AppendSplit(const char* data, std::size_t n);
};

// The functions below take either output: Out is std::string or Sink.

// Appends `text` as a JSON string, quotes included. `&`, `<`, `>`, U+2028 and U+2029 are
// escaped; each byte that does not begin a well-formed UTF-8 sequence becomes one `\ufffd`.
template <typename Out>
void AppendString(Out& out, std::string_view text);

// Appends `value` in decimal, exactly, over the whole signed 64-bit range.
template <typename Out>
void AppendInteger(Out& out, std::int64_t value);

// Appends `value` as the shortest digits that read back to the same bits: plain notation for
// zero and magnitudes in [1e-6, 1e21), exponent notation ("1.5e-7", "1e+21") otherwise.
// Returns false and appends nothing when `value` is infinite or NaN, which JSON cannot hold.
template <typename Out>
bool AppendReal(Out& out, double value);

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
