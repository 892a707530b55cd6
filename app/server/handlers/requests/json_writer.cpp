#include "handlers/requests/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <numeric>

#include "handlers/requests/utf8.hpp"

namespace telemetry::json {
namespace {

// Bytes below 0x80 that a string may carry unchanged; everything else takes the slow path.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '&', '<', '>'}) plain[b] = false;
  return plain;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Out>
void AppendAsciiEscape(Out& out, unsigned char b) {
  switch (b) {
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Writes `magnitude` (in [1e-6, 2^53)) in plain notation with its shortest digits, when one
// scaling finds them; returns the end, or null to leave it to to_chars.
//
// With d fraction digits, where a step of 10^-d is wider than the value's ulp, at most one
// decimal rounds to the value. So if the decimal nearest to it at the most such digits rounds
// back to it, that decimal is the only one there, any shorter one would be it with zeros
// dropped, and it is the shortest once its trailing zeros are dropped: the very digits that
// to_chars gives, at a fraction of the cost for the few digits that telemetry mostly holds.
char* WritePlainByScaling(char* p, double magnitude) {
  // magnitude = 1.f * 2^(e - 1023) for its biased exponent e (it is normal), so its ulp is
  // 2^(e - 1075).
  const auto biased = static_cast<int>(std::bit_cast<std::uint64_t>(magnitude) >> 52);
  const int k = 1075 - biased;  // d digits qualify while 10^d < 2^k
  if (k <= 0) return nullptr;
  int d = static_cast<int>(k * 0.30102999566398120);  // floor(k * log10 2), never a whole number
  const double scaled = std::nearbyint(magnitude * kPow10[d]);
  // Both exact (below 2^53, a power of ten up to 1e22): the quotient is correctly rounded, as a
  // reader of the digits rounds them.
  if (scaled / kPow10[d] != magnitude) return nullptr;
  auto m = static_cast<std::uint64_t>(scaled);
  while (d >= 8 && m % 100000000 == 0) {
    m /= 100000000;
    d -= 8;
  }
  if (d >= 4 && m % 10000 == 0) {
    m /= 10000;
    d -= 4;
  }
  while (d > 0 && m % 10 == 0) {
    m /= 10;
    --d;
  }
  char digits[24];
  const char* const end = std::to_chars(digits, digits + sizeof digits, m).ptr;
  const auto n = static_cast<int>(end - digits);
  if (n > d) {
    p = std::copy(static_cast<const char*>(digits), end - d, p);
    if (d > 0) {
      *p++ = '.';
      p = std::copy(end - d, end, p);
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, d - n, '0');
    p = std::copy(static_cast<const char*>(digits), end, p);
  }
  return p;
}

}  // namespace

void Sink::AppendSplit(const char* data, std::size_t n) {
  // Only short pieces need contiguous room: a long run fills each window and moves on.
  for (;;) {
    const auto room = static_cast<std::size_t>(end_ - next_);
    if (n <= room) break;
    std::memcpy(next_, data, room);
    next_ += room;
    data += room;
    n -= room;
    Refill(n < kMaxPiece ? n : kMaxPiece);
  }
  std::memcpy(next_, data, n);
  next_ += n;
}

template <typename Out>
void AppendString(Out& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  // Bytes that need no escape are copied in runs; `run` is where the pending run begins.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (kPlainByte[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const std::size_t len = utf8::SequenceLength(p + i, n - i);
      // U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript, so they are escaped.
      const bool line_separator =
          len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      if (len != 0 && !line_separator) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      if (line_separator) {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        // One replacement per offending byte; the next byte is examined afresh.
        out.append("\\ufffd");
        ++i;
      }
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    AppendAsciiEscape(out, b);
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

template <typename Out>
void AppendInteger(Out& out, std::int64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

template <typename Out>
bool AppendReal(Out& out, double value) {
  if (!std::isfinite(value)) return false;
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return true;
  }
  const double magnitude = std::fabs(value);
  // Below 2^53 a double's shortest digits in plain notation are what to_chars writes in fixed
  // notation: fewest characters means fewest fraction digits, and where the digits end before
  // the point the value is a whole number, whose exact digits that padding gives. Above it the
  // two differ ("...677824" against "...680000"), so the long way below lays the digits out.
  if (magnitude >= 1e-6 && magnitude < 0x1p53) {
    // At most a sign, "0.", five zeros and 17 digits, or 16 digits, a point and one.
    char text[48];
    char* p = text;
    if (value < 0) *p++ = '-';
    char* end = WritePlainByScaling(p, magnitude);
    if (end == nullptr) {
      end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
    }
    out.append(text, static_cast<std::size_t>(end - text));
    return true;
  }
  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)dd, then laid out anew below.
  char sci[32];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(sci), sci_end, 'e');
  char digits[20];
  int digit_count = 0;
  for (const char* c = sci; c != e; ++c) {
    if (*c >= '0' && *c <= '9') digits[digit_count++] = *c;
  }
  const char* exp_begin = e + 1;
  if (*exp_begin == '+') ++exp_begin;  // from_chars takes no plus sign
  int exponent = 0;
  std::from_chars(exp_begin, sci_end, exponent);

  // Laid out in a local buffer and appended once. The longest forms: 17 digits, a sign, a point
  // and "e-324"; or 21 integer digits; or "0." and five zeros before 17 digits.
  char text[48];
  char* p = text;
  if (value < 0) *p++ = '-';
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    *p++ = digits[0];
    if (digit_count > 1) {
      *p++ = '.';
      p = std::copy(digits + 1, digits + digit_count, p);
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    p = std::to_chars(p, text + sizeof text, std::abs(exponent)).ptr;
  } else if (exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -exponent - 1, '0');
    p = std::copy(digits, digits + digit_count, p);
  } else {
    const int integer_digits = exponent + 1;
    if (digit_count <= integer_digits) {
      p = std::copy(digits, digits + digit_count, p);
      p = std::fill_n(p, integer_digits - digit_count, '0');
    } else {
      p = std::copy(digits, digits + integer_digits, p);
      *p++ = '.';
      p = std::copy(digits + integer_digits, digits + digit_count, p);
    }
  }
  out.append(text, static_cast<std::size_t>(p - text));
  return true;
}

template void AppendString(std::string&, std::string_view);
template void AppendString(Sink&, std::string_view);
template void AppendInteger(std::string&, std::int64_t);
template void AppendInteger(Sink&, std::int64_t);
template bool AppendReal(std::string&, double);
template bool AppendReal(Sink&, double);

ObjectLayout::ObjectLayout(std::span<const std::string> names) {
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares through char_traits<char>, which orders bytes as unsigned char; the
  // stable sort leaves equal names in column order, so the last of each run is the latest.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  columns_.reserve(order.size());
  key_begin_.reserve(order.size() + 1);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && names[order[k]] == names[order[k + 1]]) continue;
    key_begin_.push_back(keys_.size());
    if (!columns_.empty()) keys_.push_back(',');
    AppendString(keys_, names[order[k]]);
    keys_.push_back(':');
    columns_.push_back(order[k]);
  }
  key_begin_.push_back(keys_.size());
}

}  // namespace telemetry::json
