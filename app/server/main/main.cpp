// The telemetry server: "./database.db" in the working directory, HTTP on port 8091.
#include <cstddef>
#include <memory>
#include <string>

#include "helpers/database/database.hpp"
#include "helpers/database/schema.hpp"
#include "helpers/log/log.hpp"
#include "helpers/spool/spool.hpp"
#include "main/routes.hpp"
#include "platform/process.hpp"

namespace {

constexpr int kPort = 8091;
// Connections kept open while unused. Each request needs one of its own; a burst of concurrent
// requests that found none idle would open (and compile the schema and statements on) fresh
// ones, which costs far more than the request itself.
constexpr std::size_t kMaxIdleConnections = 64;

}  // namespace

int main() {
  telemetry::InstallTerminateHandler();
  telemetry::platform::SetUpProcess();

  std::unique_ptr<telemetry::Database> db;
  if (telemetry::DbError err =
          telemetry::Database::Open("sqlite3", "./database.db", &db, kMaxIdleConnections);
      !err.ok()) {
    telemetry::Fatal(err.text());
  }
  // The handle is never closed: every way out of serving ends the process at once.
  if (telemetry::DbError err = telemetry::SetupDatabaseSchema(*db); !err.ok()) {
    telemetry::Fatal(err.text());
  }
  telemetry::Fatal(telemetry::Serve(kPort, *db));
}
