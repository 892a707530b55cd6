/*
 * Converts between sockaddr_storage and the forms the socket code needs: a printable peer name, a
 * wildcard or loopback address to bind or connect to, and the port read back out. Each function
 * picks the IPv6 or IPv4 layout from ss_family alone. Ports cross between host and network byte
 * order through htons and ntohs.
 */
#include "platform/socket_address.hpp"

#include <cstdint>
#include <cstring>

// The address types are the same on both systems; only their headers differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace telemetry::platform {

std::string PeerText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    port = ntohs(a6.sin6_port);
    // A v4-mapped address carries the IPv4 address in its last four bytes (::ffff:a.b.c.d), so
    // formatting bytes 12 to 15 as AF_INET gives "a.b.c.d:port" with no brackets.
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      // An IPv4 client of the dual-stack socket is shown as the IPv4 address it is.
      inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(port);
    }
  } else if (addr.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
    port = ntohs(a4.sin_port);
    inet_ntop(AF_INET, &a4.sin_addr, host, sizeof host);
  }
  return std::string(host) + ":" + std::to_string(port);
}

int LocalAddress(bool ipv6, bool loopback, int port, sockaddr_storage* out) {
  // Zeroing also clears sin6_flowinfo, sin6_scope_id and the padding, which bind and connect read
  // too.
  std::memset(out, 0, sizeof *out);
  // The cast keeps the low 16 bits of `port`, and htons stores them high byte first: 8080 (0x1F90)
  // becomes the bytes 0x1F, 0x90.
  const auto net_port = htons(static_cast<std::uint16_t>(port));
  if (ipv6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(*out);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    a6.sin6_port = net_port;
    return static_cast<int>(sizeof a6);
  }
  auto& a4 = reinterpret_cast<sockaddr_in&>(*out);
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
  a4.sin_port = net_port;
  return static_cast<int>(sizeof a4);
}

int PortOf(const sockaddr_storage& addr) {
  // Any family other than AF_INET6 is read as sockaddr_in.
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

}  // namespace telemetry::platform
