#include "http/router.hpp"

#include <utility>

#include "http/path.hpp"

namespace telemetry::http {

void Router::Handle(std::string path, std::string method, Handler handler) {
  routes_.push_back(Route{std::move(path), std::move(method), std::move(handler)});
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& path = r.path();
  const std::string canonical = CleanPath(path);
  if (canonical != path) {
    // The redirect keeps everything of the target but the path: scheme and host of an
    // absolute-form target, and the query, even an empty one after a bare "?".
    TargetParts parts;
    SplitTarget(r.target(), &parts);
    std::string location(parts.prefix);
    location += EscapePath(canonical);
    if (r.has_query()) {
      location += '?';
      location += r.raw_query();
    }
    w.header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }

  bool path_known = false;
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    if (route.method == r.method()) {
      route.handler(w, r);
      return;
    }
    path_known = true;
  }
  if (path_known) {
    w.WriteHeader(405);
    return;
  }
  ReplyError(w, "404 page not found", 404);
}

}  // namespace telemetry::http
