// Socket addresses, the same on every system: one formatter and one builder for both socket
// implementations.
#pragma once

#include <string>

struct sockaddr_storage;

namespace telemetry::platform {

// "host:port" for IPv4 (an IPv4 client of the dual-stack socket included), "[host]:port" for
// IPv6, "?:0" for an address of another family.
std::string PeerText(const sockaddr_storage& addr);

// Sets `*out` to the IPv6 (`ipv6`) or IPv4 address of every interface, or of the loopback with
// `loopback`, at `port`, and returns its size for bind() or connect().
int LocalAddress(bool ipv6, bool loopback, int port, sockaddr_storage* out);

// The port of an IPv6 or IPv4 address.
int PortOf(const sockaddr_storage& addr);

}  // namespace telemetry::platform
