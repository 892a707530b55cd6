// Fuzzes the JSON writer: every output must be compact, valid JSON and valid UTF-8, and must read
// back to what was written (texts with each ill-formed byte replaced by U+FFFD, numbers to the
// same bits). The reader below is written independently of the writer, so it serves as oracle.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/requests/json_writer.hpp"

namespace {

// Prints what failed and the output, with bytes outside 0x20 to 0x7E written as lowercase "\xhh",
// then aborts so that the fuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* what, std::string_view text) {
  fprintf(stderr, "FAIL: %s\noutput (%zu bytes): ", what, text.size());
  for (unsigned char c : text) fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  fprintf(stderr, "\n");
  abort();
}

void Check(bool ok, const char* what, std::string_view text) {
  if (!ok) Fail(what, text);
}

// Decodes one UTF-8 sequence by its bit pattern; 0 when the bytes at p do not form one that is
// complete, shortest, not a surrogate and at most U+10FFFF.
std::size_t DecodeUtf8(const unsigned char* p, std::size_t n, std::uint32_t* cp) {
  // The lead byte picks the length and its payload bits, and each continuation byte adds six more.
  // The checks that follow reject overlong forms, surrogates and values above U+10FFFF. For
  // example, ED A0 80 decodes to 0xD800 and gives 0, and C0 80 decodes to 0 with length 2, which
  // is below 0x80 and also gives 0.
  std::size_t len;
  std::uint32_t value;
  if (p[0] < 0x80) {
    *cp = p[0];
    return 1;
  } else if ((p[0] & 0xE0) == 0xC0) {
    len = 2, value = p[0] & 0x1F;
  } else if ((p[0] & 0xF0) == 0xE0) {
    len = 3, value = p[0] & 0x0F;
  } else if ((p[0] & 0xF8) == 0xF0) {
    len = 4, value = p[0] & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[k] & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes.
  static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMin[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

// Expects a scalar value no greater than U+10FFFF. For U+00E9, 0xC0|(0xE9>>6) gives C3 and
// 0x80|(0xE9&0x3F) gives A9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The text that a JSON string of `input` must decode to.
std::string Sanitized(std::string_view input) {
  // Each byte that does not begin a valid sequence becomes one U+FFFD and the scan moves on by a
  // single byte. So a truncated E2 82 gives two replacement characters, not one.
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  std::string out;
  for (std::size_t i = 0; i < input.size();) {
    std::uint32_t cp;
    const std::size_t len = DecodeUtf8(p + i, input.size() - i, &cp);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(input.substr(i, len));
      i += len;
    }
  }
  return out;
}

// A strict reader of RFC 8259 JSON that also refuses any white space between tokens.
struct Value {
  // The member vectors stay empty for null, bool and number; text stays empty for arrays and
  // objects.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;                // the number's source text or the decoded string
  std::vector<Value> items;        // array items, or object member values
  std::vector<std::string> names;  // object member names, parallel to items
};

// A recursive descent parser over s_ with a single cursor pos_. Nothing skips white space, so a
// space or newline between tokens fails the parse.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The whole text must be consumed, so any trailing byte, even a newline, makes the document
  // invalid.
  bool ReadDocument(Value* v) { return ReadValue(v, 0) && pos_ == s_.size(); }

 private:
  bool Eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool Digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  bool ReadValue(Value* v, int depth) {
    // Nesting deeper than nine levels is refused. The documents checked here nest at most one
    // level.
    if (depth > 8 || pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case 'n':
        v->kind = Value::kNull;
        // The kind is set before matching; a misspelt word such as "nul" still fails.
        return Literal("null");
      case 't':
        v->kind = Value::kBool;
        return Literal("true");
      case 'f':
        v->kind = Value::kBool;
        return Literal("false");
      case '"':
        v->kind = Value::kString;
        return ReadString(&v->text);
      case '[':
        v->kind = Value::kArray;
        ++pos_;
        // An empty array is accepted here; "[,]" or "[1,]" fails on the next value.
        if (Eat(']')) return true;
        do {
          v->items.emplace_back();
          if (!ReadValue(&v->items.back(), depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      case '{':
        v->kind = Value::kObject;
        ++pos_;
        if (Eat('}')) return true;
        do {
          v->names.emplace_back();
          v->items.emplace_back();
          // A name and a value slot are pushed together, so names[i] always belongs to items[i].
          if (!ReadString(&v->names.back()) || !Eat(':') ||
              !ReadValue(&v->items.back(), depth + 1)) {
            return false;
          }
        } while (Eat(','));
        return Eat('}');
      default:
        v->kind = Value::kNumber;
        // Any other first byte is tried as a number, and ReadNumber refuses whatever cannot start
        // one.
        return ReadNumber(&v->text);
    }
  }

  // Follows the RFC number grammar: an optional minus, then either a lone 0 or digits not led by
  // 0, then an optional fraction and exponent that each need a digit. So "+1", "1." and ".5" fail.
  // "01" reads only "0" and leaves "1", which the caller then rejects.
  bool ReadNumber(std::string* text) {
    const std::size_t begin = pos_;
    Eat('-');
    // The empty branch is deliberate: after a leading 0 no further integer digits are taken.
    if (Eat('0')) {
    } else if (Digit() && s_[pos_] != '0') {
      while (Digit()) ++pos_;
    } else {
      return false;
    }
    if (Eat('.')) {
      if (!Digit()) return false;
      while (Digit()) ++pos_;
    }
    if (Eat('e') || Eat('E')) {
      // The exponent sign is optional and may be either '+' or '-'.
      if (!Eat('+')) Eat('-');
      if (!Digit()) return false;
      while (Digit()) ++pos_;
    }
    *text = std::string(s_.substr(begin, pos_ - begin));
    return true;
  }

  bool Hex4(std::uint32_t* out) {
    // pos_ never exceeds the size, so the subtraction cannot wrap. "00e9" yields 0xE9.
    if (s_.size() - pos_ < 4) return false;
    *out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      *out = *out * 16 + d;
    }
    return true;
  }

  // Raw bytes must be valid UTF-8 and not control characters; escapes are decoded into UTF-8.
  bool ReadString(std::string* out) {
    if (!Eat('"')) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    while (pos_ < s_.size()) {
      const unsigned char c = p[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // The RFC requires bytes below 0x20 to be escaped.
      if (c < 0x20) return false;
      if (c != '\\') {
        std::uint32_t cp;
        const std::size_t len = DecodeUtf8(p + pos_, s_.size() - pos_, &cp);
        if (len == 0) return false;  // raw output must be valid UTF-8
        out->append(s_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (!Eat('\\') || !Eat('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(*out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // Text that ends before the closing quote is not a string.
    return false;
  }

  // A view only: the text must outlive the Reader.
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Aborts on anything that is not one complete compact JSON value.
Value ReadAll(std::string_view json) {
  Value v;
  Check(Reader(json).ReadDocument(&v), "not valid compact JSON / UTF-8", json);
  return v;
}

// Requires one JSON string that decodes exactly to Sanitized(input), so the writer must replace
// ill-formed bytes one for one, as Sanitized does.
void CheckString(std::string_view input) {
  std::string out;
  telemetry::json::AppendString(out, input);
  const Value v = ReadAll(out);
  Check(v.kind == Value::kString, "string did not give a JSON string", out);
  Check(v.text == Sanitized(input), "string does not read back to the input", out);
  // Escaped for HTML and JavaScript: none of these may stand raw in the output.
  Check(out.find_first_of("<>&") == std::string::npos, "raw <, > or &", out);
  Check(out.find("\xE2\x80\xA8") == std::string::npos &&
            out.find("\xE2\x80\xA9") == std::string::npos,
        "raw U+2028 or U+2029", out);
}

// Requires no fraction or exponent. strtoll with errno cleared also catches a value that parses
// only out of range; INT64_MIN must read back without ERANGE.
void CheckInteger(std::int64_t value) {
  std::string out;
  telemetry::json::AppendInteger(out, value);
  const Value v = ReadAll(out);
  Check(v.kind == Value::kNumber && v.text.find_first_of(".eE") == std::string::npos,
        "integer not written as a plain JSON integer", out);
  errno = 0;
  Check(std::strtoll(out.c_str(), nullptr, 10) == value && errno == 0, "integer mismatch", out);
}

void CheckReal(double value) {
  // The "?" sentinel checks that a refused value leaves the buffer untouched.
  std::string out = "?";
  const bool ok = telemetry::json::AppendReal(out, value);
  if (!std::isfinite(value)) {
    Check(!ok && out == "?", "infinity or NaN was written", out);
    return;
  }
  Check(ok, "finite real refused", out);
  out.erase(0, 1);
  const Value v = ReadAll(out);
  Check(v.kind == Value::kNumber, "real did not give a JSON number", out);
  const double back = std::strtod(out.c_str(), nullptr);
  // Compares bits, not values, so -0.0 must not come back as 0.0.
  Check(std::memcmp(&back, &value, sizeof value) == 0, "real does not read back to its bits", out);
  const double magnitude = std::fabs(value);
  const bool exponent = out.find('e') != std::string::npos;
  // Exponent form is required exactly for nonzero magnitudes below 1e-6 or at least 1e21, and only
  // a lowercase 'e' counts. So 123.0 must be plain and 1e21 must not be.
  Check(exponent == (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)),
        "wrong notation for the magnitude", out);
  if (exponent) {
    const std::size_t e = out.find('e');
    // "1e+21" passes, while "1e21" and "1e+021" fail.
    Check(out[e + 1] == '+' || out[e + 1] == '-', "exponent sign missing", out);
    Check(out[e + 2] != '0', "exponent with a leading zero", out);
  }
  // Shortest: one digit fewer must not read back to the same value.
  std::string digits;
  // Significant digits are counted from the first nonzero digit to the last in the mantissa.
  // "0.0012" gives digits "00012" and a count of 2, and "1200" gives 2 as well.
  for (char c : out.substr(0, out.find('e'))) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const std::size_t significant =
      digits.find_first_not_of('0') == std::string::npos
          ? 0
          : digits.find_last_not_of('0') + 1 - digits.find_first_not_of('0');
  // One digit can't be shortened. Otherwise "%.*e" with precision significant-2 prints one digit
  // fewer: for 1200 that is "1e+03", which reads as 1000, not 1200, so the check passes.
  if (significant > 1) {
    char shorter[64];
    snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(significant) - 2, value);
    const double again = std::strtod(shorter, nullptr);
    Check(again != value, "digits are not the shortest", out);
  }
}

// Objects from columns named by the input's pieces between 0x00 bytes, each column's value being
// its own index: members must come in strictly ascending unsigned byte order, each name once,
// holding the last column of that name.
void CheckLayout(std::string_view input) {
  // Splits on NUL into at most 64 names; an empty input gives one empty name.
  std::vector<std::string> names;
  for (std::size_t begin = 0;;) {
    const std::size_t end = input.find('\0', begin);
    names.emplace_back(input.substr(begin, end - begin));
    if (end == std::string_view::npos || names.size() == 64) break;
    begin = end + 1;
  }
  const telemetry::json::ObjectLayout layout(names);
  // Keys supply everything between the values, so the reader accepts the result only if they carry
  // the quoted name, the colon and any separating comma.
  std::string out = "{";
  for (std::size_t k = 0; k < layout.size(); ++k) {
    out.append(layout.key(k));
    telemetry::json::AppendInteger(out, static_cast<std::int64_t>(layout.column(k)));
  }
  out.push_back('}');
  const Value v = ReadAll(out);
  Check(v.kind == Value::kObject, "not an object", out);
  std::vector<std::string> sanitized;
  for (const std::string& name : names) sanitized.push_back(Sanitized(name));
  for (std::size_t m = 0; m < v.names.size(); ++m) {
    // Each member's value is its column index, which is how the member is traced back to its name.
    const std::size_t column = std::strtoull(v.items[m].text.c_str(), nullptr, 10);
    Check(column < names.size() && v.names[m] == sanitized[column],
          "member name does not match its column", out);
    // With input "a\0b\0a", the member for "a" must hold column 2, not column 0.
    for (std::size_t later = column + 1; later < names.size(); ++later) {
      Check(names[later] != names[column], "an earlier duplicate was kept", out);
    }
    if (m > 0) {
      // Names are compared raw; the sanitized forms of two distinct raw names may coincide.
      const std::size_t prev = std::strtoull(v.items[m - 1].text.c_str(), nullptr, 10);
      // std::string's operator< compares bytes as unsigned char, and strictness also rules out a
      // repeated name.
      Check(names[prev] < names[column], "members out of order or repeated", out);
    }
  }
  // The count of distinct raw names must match the count of members, so no name is dropped.
  std::vector<std::string> distinct(names);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  Check(v.names.size() == distinct.size(), "a name is missing", out);
}

}  // namespace

// The whole input is used both as text and as names for the layout check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckString(input);
  CheckLayout(input);
  // Takes up to nine 8-byte words, at offsets 0 through 64. Each one is read as both an integer
  // and a double, so NaNs, infinities, subnormals and negative zero reach the writer. memcpy is
  // used because the fuzzer's buffer has no alignment guarantee.
  for (std::size_t at = 0; at + 8 <= size && at <= 64; at += 8) {
    std::int64_t i;
    double d;
    std::memcpy(&i, data + at, 8);
    std::memcpy(&d, data + at, 8);
    CheckInteger(i);
    CheckReal(d);
  }
  return 0;
}
