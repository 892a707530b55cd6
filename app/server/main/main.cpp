// The telemetry server: "./database.db" in the working directory, HTTP on port 8091.
#include <malloc.h>
#include <signal.h>

#include <cstddef>
#include <memory>
#include <string>

#include "helpers/database/database.hpp"
#include "helpers/database/schema.hpp"
#include "helpers/log/log.hpp"
#include "helpers/spool/spool.hpp"
#include "main/routes.hpp"

namespace {

constexpr int kPort = 8091;
// Connections kept open while unused. Each request needs one of its own; a burst of concurrent
// requests that found none idle would open (and compile the schema and statements on) fresh
// ones, which costs far more than the request itself.
constexpr std::size_t kMaxIdleConnections = 64;
// The allocator's thresholds, fixed. Left to itself, glibc raises them to the largest block freed
// so far (up to 32 and 64 MiB), and malloc_trim cannot shrink a thread's arena from its top, so
// every thread that once served a large request could keep that much after it: with a burst of
// large GETs, over 80 MiB stayed after the burst. Blocks of 1 MiB and more (the larger reply and
// body buffers) get mappings of their own, which go back at free; an arena keeps at most
// kTrimThreshold free at its top. The spool pools the reply and body buffers' blocks while
// requests keep coming, so a 1,000-row read (2.3 MB) does not fault fresh pages in each time.
constexpr std::size_t kMmapThreshold = std::size_t{1} << 20;
constexpr std::size_t kTrimThreshold = std::size_t{4} << 20;

}  // namespace

int main() {
  telemetry::InstallTerminateHandler();
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
  // A client that goes away mid-reply must cost only its connection.
  signal(SIGPIPE, SIG_IGN);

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
