#include "main/routes.hpp"

#include "handlers/requests/handlers.hpp"
#include "http/server.hpp"

namespace telemetry {

http::Router MakeRouter(Database& db) {
  http::Router router;
  router.Handle("/sqliteQuery", "GET",
                [&db](http::ResponseWriter& w, http::Request& r) { SqliteQuery(w, r, db); });
  router.Handle("/appendTelemetryCSV", "POST",
                [&db](http::ResponseWriter& w, http::Request& r) { AppendTelemetryCSV(w, r, db); });
  return router;
}

std::string Serve(int port, Database& db) {
  const http::Router router = MakeRouter(db);
  return http::ListenAndServe(
      port, [&router](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); });
}

}  // namespace telemetry
