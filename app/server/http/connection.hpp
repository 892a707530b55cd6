// Serving one accepted connection: reading requests one after another, running the handler for
// each and framing its reply. Internal to the server.
#pragma once

#include <string>

#include "http/server.hpp"

namespace telemetry::http {

// Serves requests on the connected socket `fd` until the client closes, a reply ends the
// connection, a time-out runs out or `stop` turns readable (kNoSocket: never). `peer` names the
// client in log lines. Exceptions from the handler pass through. The caller owns both sockets.
void ServeConnection(platform::NativeSocket fd, platform::NativeSocket stop,
                     const std::string& peer, const Handler& handler);

}  // namespace telemetry::http
