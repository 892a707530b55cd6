// Two oracles for the CSV reader:
//  - a slow reference reader written straight from the dialect's rules, line by line with
//    copies, must agree with the fast one on every input (records or failure);
//  - records that were read, written back with every field quoted, must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/requests/csv_reader.hpp"

namespace {

using Table = std::vector<std::vector<std::string>>;

// Every record the cursor reads from `body`, or nothing when it stops broken; the checking
// pass must agree on the count or the failure.
std::optional<Table> Read(std::string_view body) {
  telemetry::CsvCursor cursor(body);
  Table out;
  telemetry::CsvCursor::Step step;
  while ((step = cursor.Next()) == telemetry::CsvCursor::Step::kRecord) {
    auto& row = out.emplace_back();
    for (std::string_view f : cursor.fields()) row.emplace_back(f);
  }
  const std::optional<std::size_t> count = telemetry::CountCsvRecords(body);
  if (step == telemetry::CsvCursor::Step::kBroken) {
    if (count) std::abort();
    return std::nullopt;
  }
  if (count != out.size()) std::abort();
  return out;
}

bool IsSpaceAt(std::string_view s, std::size_t i, std::size_t* len) {
  static const char* const kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    *len = 1;
    return true;
  }
  for (const char* ws : kMultiByte) {
    if (s.substr(i).starts_with(ws)) {
      *len = std::string_view(ws).size();
      return true;
    }
  }
  return false;
}

// Lines keep their LF (a CR LF becomes LF; a last line without LF loses a final CR).
std::vector<std::string> Lines(std::string_view body) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t lf = body.find('\n', start);
    std::string line(body.substr(start, lf == std::string_view::npos ? lf : lf - start + 1));
    start = lf == std::string_view::npos ? body.size() : lf + 1;
    if (line.back() != '\n' && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
      line.erase(line.size() - 2, 1);
    }
    lines.push_back(line);
  }
  return lines;
}

std::optional<Table> Reference(std::string_view body) {
  const std::vector<std::string> lines = Lines(body);
  Table out;
  std::size_t li = 0;
  while (li < lines.size()) {
    std::string line = lines[li++];
    if (line.empty() || line == "\n") continue;
    std::vector<std::string> record;
    std::size_t i = 0;
    for (;;) {
      std::size_t len = 0;
      while (i < line.size() && IsSpaceAt(line, i, &len)) i += len;
      if (i >= line.size() || line[i] != '"') {
        std::size_t end = i;
        while (end < line.size() && line[end] != ',' && line[end] != '\n') ++end;
        std::string field = line.substr(i, end - i);
        if (field.find('"') != std::string::npos) return std::nullopt;
        record.push_back(field);
        if (end < line.size() && line[end] == ',') {
          i = end + 1;
          continue;
        }
        break;
      }
      std::string field;
      ++i;
      bool next_field = false;
      for (;;) {
        if (i >= line.size()) {
          if (li >= lines.size()) return std::nullopt;
          line = lines[li++];
          i = 0;
          continue;
        }
        const char c = line[i++];
        if (c != '"') {
          field.push_back(c);
          continue;
        }
        if (i < line.size() && line[i] == '"') {
          field.push_back('"');
          ++i;
          continue;
        }
        if (i == line.size() || line.substr(i) == "\n") break;
        if (line[i] != ',') return std::nullopt;
        ++i;
        next_field = true;
        break;
      }
      record.push_back(field);
      if (!next_field) break;
    }
    out.push_back(record);
  }
  return out;
}

// Quotes every field, so that neither leading white space nor an empty record changes on the
// way back; a CR right before an LF of the value gets a second CR, since a line end eats one.
std::string Write(const Table& table) {
  std::string out;
  for (const auto& record : table) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('"');
      const std::string& f = record[i];
      for (std::size_t j = 0; j < f.size(); ++j) {
        if (f[j] == '"') out.push_back('"');
        if (f[j] == '\n' && j > 0 && f[j - 1] == '\r') out.push_back('\r');
        out.push_back(f[j]);
      }
      out.push_back('"');
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::optional<Table> got = Read(body);
  const std::optional<Table> want = Reference(body);
  if (got.has_value() != want.has_value()) std::abort();
  if (!got) return 0;
  if (*got != *want) std::abort();

  const std::string written = Write(*got);
  const std::optional<Table> again = Read(written);
  if (!again || *again != *got) std::abort();
  return 0;
}
