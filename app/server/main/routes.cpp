#include "main/routes.hpp"

#include <string_view>
#include <utility>

#include "handlers/requests/handlers.hpp"
#include "http/server.hpp"

namespace telemetry {
namespace {

// Whether a request was sent by a web page. Browsers send Origin with every POST, same-origin
// or not, and Sec-Fetch-Site with a value other than "none" for whatever a page asks for; the
// programs this server is for (the simulator's app, curl, Python's http.client) send neither.
bool FromWebPage(const http::Request& r) {
  for (const auto& [name, value] : r.header().fields()) {
    if (http::EqualsIgnoreCase(name, "Origin")) return true;
    if (http::EqualsIgnoreCase(name, "Sec-Fetch-Site") && value != "none") return true;
  }
  return false;
}

// `handler` for requests from programs; 403 for those from web pages. The server serves no
// pages, so no page of its own can be the sender, and a "simple" cross-origin POST reaches it
// without a preflight. The refusal ends the connection without reading a byte of the body, and
// a client waiting for "100 Continue" is never told to send it.
http::Router::Handler RefuseWebPages(http::Router::Handler handler) {
  return [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    if (!FromWebPage(r)) {
      handler(w, r);
      return;
    }
    w.header().Set("Connection", "close");
    http::ReplyError(w, "Requests from web pages are not accepted", 403);
  };
}

}  // namespace

http::Router MakeRouter(Database& db) {
  http::Router router;
  router.Handle("/sqliteQuery", "GET",
                [&db](http::ResponseWriter& w, http::Request& r) { SqliteQuery(w, r, db); });
  // Every route that writes is closed to web pages; reads change nothing, and a page on
  // another origin cannot read their replies.
  router.Handle("/appendTelemetryCSV", "POST",
                RefuseWebPages([&db](http::ResponseWriter& w, http::Request& r) {
                  AppendTelemetryCSV(w, r, db);
                }));
  return router;
}

std::string Serve(int port, Database& db) {
  const http::Router router = MakeRouter(db);
  return http::ListenAndServe(
      port, [&router](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); });
}

}  // namespace telemetry
