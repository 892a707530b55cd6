#include "helpers/database/schema.hpp"

#include <string>

namespace telemetry {
namespace {

// The layout (tabs, line feeds, the trailing line feed and tab) reaches the kept text of every
// table in the file, so it must not drift.
std::string BuildScript() {
  std::string script = "\n";
  const std::span<const TableDef> tables = SchemaTables();
  for (std::size_t t = 0; t < tables.size(); ++t) {
    script += "\t\tCREATE TABLE IF NOT EXISTS ";
    script += tables[t].name;
    script += " (\n";
    const std::span<const ColumnDef> columns = tables[t].columns;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      script += "\t\t\t";
      script += columns[c].name;
      script += ' ';
      script += columns[c].decl;
      if (c + 1 < columns.size()) script += ',';
      script += '\n';
    }
    script += "\t\t);";
    script += t + 1 < tables.size() ? "\n\n" : "\n\t";
  }
  return script;
}

}  // namespace

std::string_view SchemaScript() {
  static const std::string script = BuildScript();
  return script;
}

DbError SetupDatabaseSchema(Database& db) { return db.Exec(SchemaScript()); }

}  // namespace telemetry
