// The server's route table and serving on a port.
#pragma once

#include <string>

#include "helpers/database/database.hpp"
#include "http/router.hpp"

namespace telemetry {

// GET "/sqliteQuery" -> SqliteQuery and POST "/appendTelemetryCSV" -> AppendTelemetryCSV, each
// bound to `db`, which must outlive the router. A POST that carries Origin, or Sec-Fetch-Site
// other than "none", comes from a web page and gets 403 before its body is read.
http::Router MakeRouter(Database& db);

// Serves HTTP on every local interface at `port` with MakeRouter(db). Returns only when serving
// fails, with the failure's text.
std::string Serve(int port, Database& db);

}  // namespace telemetry
