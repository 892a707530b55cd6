#include "handlers/requests/catalogue.hpp"

#include <cstddef>
#include <tuple>
#include <utility>

#include "helpers/database/schema.hpp"

namespace telemetry {
namespace {

constexpr std::size_t PerPacketCount() {
  std::size_t count = 0;
  for (const TableDef& t : SchemaTables()) count += t.per_packet ? 1 : 0;
  return count;
}
static_assert(PerPacketCount() == std::tuple_size_v<decltype(telemetrySchemas)>);

// The schema entry of the k-th per-packet table.
constexpr const TableDef& PerPacketTable(std::size_t k) {
  for (const TableDef& t : SchemaTables()) {
    if (t.per_packet && k-- == 0) return t;
  }
  throw "no such per-packet table";  // unreachable in constant evaluation, see the assert above
}

// The names of a table's columns, in static storage so the catalogue can point at them.
template <std::size_t K>
constexpr auto kColumnNames = [] {
  constexpr std::span<const ColumnDef> columns = PerPacketTable(K).columns;
  std::array<std::string_view, columns.size()> names{};
  for (std::size_t i = 0; i < columns.size(); ++i) names[i] = columns[i].name;
  return names;
}();

template <std::size_t... K>
constexpr std::array<TelemetrySchema, sizeof...(K)> BuildCatalogue(std::index_sequence<K...>) {
  return {TelemetrySchema{PerPacketTable(K).name, kColumnNames<K>}...};
}

}  // namespace

constinit const std::array<TelemetrySchema, 6> telemetrySchemas =
    BuildCatalogue(std::make_index_sequence<6>());

}  // namespace telemetry
