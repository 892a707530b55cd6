// The telemetry table catalogue: the six per-packet tables that every CSV data row is stored in,
// each with its column names in the schema's order.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace telemetry {

// One per-packet table: its name and its column names, `PacketID` first.
struct TelemetrySchema {
  std::string_view table;
  std::span<const std::string_view> columns;
};

// Derived from the schema's per-packet tables at compile time, so the two cannot drift; constant
// for the life of the process and safe to read from any thread. Appends walk it in this order.
extern const std::array<TelemetrySchema, 6> telemetrySchemas;

}  // namespace telemetry
