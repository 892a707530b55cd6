// Writes a deterministic telemetry CSV to standard output: the header of all catalogue columns,
// then ROWS data rows with plausible values (reals of six significant digits, small integers for
// gears and counters, a UTC datetime text). The same ROWS and SEED always give the same bytes.
//
// Usage: csv_gen ROWS [SEED]
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/database/schema.hpp"

namespace {

// splitmix64: tiny, fast and the same on every platform, unlike the std distributions.
struct Rng {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint64_t>(n)); }
};

enum class Kind { kPacketID, kLapID, kDatetime, kSmallInt, kReal };

struct Column {
  Kind kind = Kind::kReal;
  int int_limit = 0;  // kSmallInt: values 0 .. int_limit-1
  double lo = -1, hi = 1;
};

bool Contains(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

// Ranges by what the name measures, so that the digits look like a real car's.
Column Describe(std::string_view name) {
  if (name == "PacketID") return {Kind::kPacketID};
  if (name == "LapID") return {Kind::kLapID};
  if (name == "PacketDatetime") return {Kind::kDatetime};
  if (name == "Gear" || name == "EngagedGear") return {Kind::kSmallInt, 7};
  if (name == "ResetCount") return {Kind::kSmallInt, 4};
  if (name == "CollidedWith") return {Kind::kSmallInt, 3};
  if (name == "HeadlightsActive") return {Kind::kSmallInt, 2};
  struct Range {
    std::string_view part;
    double lo, hi;
  };
  static constexpr Range ranges[] = {
      {"Multiplier", 0.8, 1.2},  {"Temperature", 60, 110},  {"Pressure", 20, 32},
      {"MPH", 0, 190},           {"RPM", 900, 8500},        {"Fuel", 0, 65},
      {"Weight", 1150, 1450},    {"Position", -2500, 2500}, {"Load", 1500, 6500},
      {"Radius", 0.25, 0.36},    {"Width", 0.2, 0.33},      {"Wear", 0.5, 1},
      {"Ping", 5, 80},           {"Torque", -40, 40},       {"Velocity", -60, 60},
      {"Acceleration", -30, 30}, {"Camber", -0.06, 0.01},   {"ToeIn", -0.01, 0.01},
      {"Coef", 0.2, 1.6},        {"Boost", 0, 1.8},         {"Slip", -0.5, 0.5},
  };
  // First match wins: "TemperatureMultiplier" is a factor, not a temperature.
  for (const Range& r : ranges)
    if (Contains(name, r.part)) return {Kind::kReal, 0, r.lo, r.hi};
  return {Kind::kReal, 0, -1, 1};  // controls, unit vectors, dirt level
}

void AppendDatetime(std::string& out, std::int64_t row) {
  // One packet every 1/60 s from 2024-06-01 12:00:00 UTC.
  const std::int64_t ms = row * 1000 / 60;
  const std::time_t t = 1717243200 + static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<int>(ms % 1000));
  out.append(buf, static_cast<std::size_t>(n));
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// PacketID once, then every other column of the per-packet tables, in schema order.
std::vector<std::string_view> CsvHeader() {
  std::vector<std::string_view> header{"PacketID"};
  for (const telemetry::TableDef& t : telemetry::SchemaTables())
    if (t.per_packet)
      for (const telemetry::ColumnDef& c : t.columns)
        if (c.name != "PacketID") header.push_back(c.name);
  return header;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s ROWS [SEED]\n", argv[0]);
    return 2;
  }
  const long long rows = std::strtoll(argv[1], nullptr, 10);
  Rng rng{argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 20240601};
  if (rows < 0) return 2;

  const std::vector<std::string_view> header = CsvHeader();
  std::vector<Column> columns;
  std::string out;
  for (std::string_view name : header) {
    columns.push_back(Describe(name));
    out += out.empty() ? "" : ",";
    out += name;
  }
  out += '\n';

  constexpr std::size_t kFlushAt = 1 << 20;
  for (long long row = 0; row < rows; ++row) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c != 0) out += ',';
      const Column& col = columns[c];
      switch (col.kind) {
        case Kind::kPacketID:
          AppendInt(out, row + 1);
          break;
        case Kind::kLapID:
          AppendInt(out, 1 + row / 1200);
          break;
        case Kind::kDatetime:
          AppendDatetime(out, row);
          break;
        case Kind::kSmallInt:
          AppendInt(out, rng.Below(col.int_limit));
          break;
        case Kind::kReal: {
          const double v = col.lo + (col.hi - col.lo) * rng.Unit();
          char buf[32];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
          out.append(buf, end);
          break;
        }
      }
    }
    out += '\n';
    if (out.size() >= kFlushAt) {
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
      out.clear();
    }
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return 1;
  return 0;
}
