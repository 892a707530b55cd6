#include "handlers/requests/csv_reader.hpp"

#include <cstring>

namespace telemetry {
namespace {

// One line of the body: its bytes without the line end, and where the next line begins. The line
// end is an LF, a CR LF, or the end of the body, where a last CR is dropped as well.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;   // one past the last byte that belongs to the line's content
  std::size_t next = 0;  // first byte of the next line; the body's size after the last line
};

Line LineAt(std::string_view body, std::size_t begin) {
  const char* base = body.data();
  const std::size_t n = body.size();
  const void* lf = std::memchr(base + begin, '\n', n - begin);
  Line line;
  line.begin = begin;
  if (lf != nullptr) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
    line.end = at;
    line.next = at + 1;
  } else {
    line.end = n;
    line.next = n;
  }
  // Only the one CR right before the line end goes; any other CR is data.
  if (line.end > begin && base[line.end - 1] == '\r') --line.end;
  return line;
}

// Length of the white space character at `p`, or 0. White space is the ASCII set TAB, LF, VT,
// FF, CR and SP plus the Unicode white space characters in their UTF-8 forms; the lone bytes
// 0x85 and 0xA0 are not UTF-8 and so are not white space.
std::size_t SpaceAt(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (c == 0xC2 && left >= 2) {
    return p[1] == 0x85 || p[1] == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  }
  if (left < 3) return 0;
  if (c == 0xE1) return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    if (p[1] == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
    }
    return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
  }
  if (c == 0xE3) return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// Where `c` first occurs in [p, end) of `body`, or `end`.
std::size_t Find(std::string_view body, char c, std::size_t p, std::size_t end) {
  const void* found = std::memchr(body.data() + p, c, end - p);
  return found == nullptr ? end
                          : static_cast<std::size_t>(static_cast<const char*>(found) - body.data());
}

std::size_t SkipSpace(std::string_view body, std::size_t p, std::size_t end) {
  const auto* base = reinterpret_cast<const unsigned char*>(body.data());
  while (p < end) {
    const std::size_t len = SpaceAt(base + p, base + end);
    if (len == 0) break;
    p += len;
  }
  return p;
}

}  // namespace

std::string& CsvCursor::Unescaped() {
  if (unescaped_used_ == unescaped_.size()) unescaped_.emplace_back();
  std::string& value = unescaped_[unescaped_used_++];
  value.clear();
  return value;
}

CsvCursor::Step CsvCursor::Next() {
  if (broken_) return Step::kBroken;
  fields_.clear();
  unescaped_used_ = 0;
  const std::size_t n = body_.size();
  const char* base = body_.data();
  Line line;
  for (;;) {  // an empty line is no record
    if (pos_ >= n) return Step::kEnd;
    line = LineAt(body_, pos_);
    if (line.begin != line.end) break;
    pos_ = line.next;
  }
  std::size_t p = line.begin;
  // The first quote at or after p on p's line, or that line's end; looked for once per line
  // rather than at every byte of every field.
  std::size_t quote = Find(body_, '"', p, line.end);
  for (;;) {  // one field per pass; the record ends where its last field's line ends
    p = SkipSpace(body_, p, line.end);
    if (p == line.end || base[p] != '"') {
      if (quote < p) quote = Find(body_, '"', p, line.end);
      const std::size_t q = Find(body_, ',', p, line.end);
      if (quote < q) return Fail();
      fields_.emplace_back(base + p, q - p);
      if (q == line.end) break;
      p = q + 1;
      continue;
    }

    // Quoted: the value stays a view into the body until a doubled quote or a line end inside
    // it makes it differ from the body's bytes.
    std::size_t segment = p + 1;
    p = segment;
    std::string* value = nullptr;
    for (;;) {
      const std::size_t q = Find(body_, '"', p, line.end);
      if (q == line.end) {
        // The line end is data; the body must go on for the closing quote to come.
        if (line.next >= n) return Fail();
        if (value == nullptr) value = &Unescaped();
        value->append(base + segment, line.end - segment).push_back('\n');
        line = LineAt(body_, line.next);
        p = segment = line.begin;
        continue;
      }
      if (q + 1 < line.end && base[q + 1] == '"') {
        if (value == nullptr) value = &Unescaped();
        value->append(base + segment, q + 1 - segment);  // keeps one of the two quotes
        p = segment = q + 2;
        continue;
      }
      if (value == nullptr) {
        fields_.emplace_back(base + segment, q - segment);
      } else {
        value->append(base + segment, q - segment);
        fields_.emplace_back(*value);
      }
      p = q + 1;
      break;
    }
    if (p == line.end) break;
    if (base[p] != ',') return Fail();
    ++p;
  }
  pos_ = line.next;
  return Step::kRecord;
}

CsvCursor::Step CsvCursor::Fail() {
  broken_ = true;
  fields_.clear();
  return Step::kBroken;
}

std::optional<std::size_t> CountCsvRecords(std::string_view body) {
  std::size_t records = 0;
  // Without a quote nothing can break the dialect, and every line with content is a record:
  // counting the lines spares a full read of a large body.
  if (body.find('"') == std::string_view::npos) {
    for (std::size_t pos = 0; pos < body.size();) {
      const Line line = LineAt(body, pos);
      if (line.begin != line.end) ++records;
      pos = line.next;
    }
    return records;
  }
  CsvCursor cursor(body);
  CsvCursor::Step step;
  while ((step = cursor.Next()) == CsvCursor::Step::kRecord) ++records;
  if (step == CsvCursor::Step::kBroken) return std::nullopt;
  return records;
}

}  // namespace telemetry
