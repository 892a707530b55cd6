// The text of a peer's address, the same on every system: one formatter for both socket
// implementations.
#pragma once

#include <string>

struct sockaddr_storage;

namespace telemetry::platform {

// "host:port" for IPv4 (an IPv4 client of the dual-stack socket included), "[host]:port" for
// IPv6, "?:0" for an address of another family.
std::string PeerText(const sockaddr_storage& addr);

}  // namespace telemetry::platform
