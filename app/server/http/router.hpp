// The request router: exact path and method routes, the canonical-path redirect, and the 405
// and 404 replies for requests that no route takes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace telemetry::http {

// Built once before serving, then only read, so it may serve many threads at once.
class Router {
 public:
  using Handler = std::function<void(ResponseWriter&, Request&)>;

  // Adds a route taking requests whose decoded path and method equal `path` and `method` byte
  // for byte. Routes are tried in the order they were added.
  void Handle(std::string path, std::string method, Handler handler);

  // Answers one request: 301 to the canonical path when the decoded path is not canonical,
  // else the first route matching path and method, else 405 (empty body) when some route has
  // the path, else 404 "404 page not found" through the error reply.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string path;
    std::string method;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace telemetry::http
