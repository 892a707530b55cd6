#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "platform/error_text_windows.hpp"
#include "platform/socket.hpp"
#include "platform/socket_address.hpp"

namespace telemetry::platform {
namespace {

// A file goes out through a buffer of this size: read, then sent.
constexpr DWORD kSendFileChunk = DWORD{256} << 10;
// The most one WSABUF carries (its length is a ULONG), kept well inside it.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

SOCKET Sock(NativeSocket s) { return static_cast<SOCKET>(s); }
NativeSocket Native(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(s);
}

// Winsock is started once, before the first socket, and stays up until the process ends.
void StartWinsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  static_cast<void>(started);
}

SysError LastError(const char* call) { return {call, WSAGetLastError()}; }

// A socket that child processes do not inherit.
SOCKET OpenSocket(int family, int type, int protocol) {
  StartWinsock();
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 do not know the flag.
    s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
  }
  return s;
}

bool SetBlocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

}  // namespace

std::string ErrorText(const SysError& err) {
  return std::string(err.call) + ": " + WindowsErrorText(static_cast<unsigned long>(err.code));
}

void Socket::reset(NativeSocket s) noexcept {
  if (s_ != kNoSocket) closesocket(Sock(s_));
  s_ = s;
}

SysError Listen(int port, Socket* out, int* bound_port) {
  bool dual_stack = true;
  Socket s(Native(OpenSocket(AF_INET6, SOCK_STREAM, IPPROTO_TCP)));
  if (!s && (WSAGetLastError() == WSAEAFNOSUPPORT || WSAGetLastError() == WSAEPROTONOSUPPORT)) {
    dual_stack = false;
    s.reset(Native(OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  }
  if (!s) return LastError("socket");
  // With SO_REUSEADDR a second process could bind the same port and take connections from the
  // first; exclusive use makes its bind fail instead.
  const BOOL on = TRUE;
  if (setsockopt(Sock(s.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    return LastError("setsockopt");
  }
  if (dual_stack) {
    // Windows makes IPv6 sockets IPv6-only unless told otherwise.
    const DWORD off = 0;
    if (setsockopt(Sock(s.get()), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                   sizeof off) != 0) {
      return LastError("setsockopt");
    }
  }
  sockaddr_storage addr{};
  const int size = LocalAddress(dual_stack, false, port, &addr);
  if (bind(Sock(s.get()), reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
    return LastError("bind");
  }
  if (listen(Sock(s.get()), SOMAXCONN) != 0) return LastError("listen");
  // Non-blocking, so that an accept whose client left after the wait does not hang.
  if (!SetBlocking(Sock(s.get()), false)) return LastError("ioctlsocket");

  sockaddr_storage local{};
  int len = sizeof local;
  if (getsockname(Sock(s.get()), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return LastError("getsockname");
  }
  *bound_port = PortOf(local);
  *out = std::move(s);
  return {};
}

AcceptStatus Accept(NativeSocket listener, Socket* out, std::string* peer, SysError* err) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  Socket conn(Native(accept(Sock(listener), reinterpret_cast<sockaddr*>(&addr), &len)));
  if (conn) {
    SetHandleInformation(reinterpret_cast<HANDLE>(Sock(conn.get())), HANDLE_FLAG_INHERIT, 0);
    // An accepted socket inherits the listener's non-blocking mode; connections block, with
    // waits and time-outs of their own.
    if (!SetBlocking(Sock(conn.get()), true)) {
      *err = LastError("ioctlsocket");
      return AcceptStatus::kTemporary;
    }
    *peer = PeerText(addr);
    *out = std::move(conn);
    return AcceptStatus::kAccepted;
  }
  *err = LastError("accept");
  switch (err->code) {
    case WSAEINTR:
    case WSAEWOULDBLOCK:
      return AcceptStatus::kRetry;
    case WSAECONNRESET:  // the client reset the connection before it was accepted
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAETIMEDOUT:
      return AcceptStatus::kTemporary;
    default:
      return AcceptStatus::kFailed;
  }
}

void TuneConnection(NativeSocket s, std::chrono::seconds send_timeout) {
  const BOOL on = TRUE;
  setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  const DWORD timeout_ms = static_cast<DWORD>(send_timeout.count() * 1000);
  setsockopt(Sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof timeout_ms);
}

int WaitReadable(WaitEntry* entries, std::size_t count, int timeout_ms, SysError* err) {
  std::array<WSAPOLLFD, 4> fds{};
  count = std::min(count, fds.size());
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = Sock(entries[i].socket);
    fds[i].events = POLLRDNORM;
  }
  const int r = WSAPoll(fds.data(), static_cast<ULONG>(count), timeout_ms);
  if (r == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEINTR) return kRetry;
    *err = LastError("WSAPoll");
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) entries[i].ready = fds[i].revents != 0;
  return r;
}

std::ptrdiff_t Receive(NativeSocket s, char* buf, std::size_t size) {
  const int n = recv(Sock(s), buf, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (n >= 0) return n;
  const int code = WSAGetLastError();
  return code == WSAEINTR || code == WSAEWOULDBLOCK ? kRetry : -1;
}

std::ptrdiff_t SendSome(NativeSocket s, const ConstBytes* pieces, std::size_t count, bool) {
  // No MSG_MORE here: what goes before a file leaves as a segment of its own.
  std::array<WSABUF, 8> bufs{};
  DWORD n = 0;
  for (std::size_t i = 0; i < count && n < bufs.size(); ++i) {
    const std::size_t size = std::min(pieces[i].size, kMaxPiece);
    bufs[n].buf = const_cast<char*>(pieces[i].data);
    bufs[n].len = static_cast<ULONG>(size);
    ++n;
    if (size < pieces[i].size) break;  // the rest of this piece goes in a later call
  }
  DWORD sent = 0;
  if (WSASend(Sock(s), bufs.data(), n, &sent, 0, nullptr, nullptr) == 0) {
    return static_cast<std::ptrdiff_t>(sent);
  }
  return WSAGetLastError() == WSAEINTR ? kRetry : -1;
}

// Read into a buffer and sent, rather than TransmitFile: client editions of Windows run at most
// two TransmitFile calls at once and queue the rest, and a blocking TransmitFile does not keep
// the socket's send time-out, so one stalled client could hold every other reply from a file.
bool SendFile(NativeSocket s, NativeFile file, std::uint64_t size) {
  const auto buffer = std::make_unique<char[]>(kSendFileChunk);
  std::uint64_t offset = 0;
  while (offset < size) {
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(size - offset, kSendFileChunk));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer.get(), want, &got, &at) || got == 0) {
      return false;  // unreadable, or shorter than its buffer says
    }
    ConstBytes piece{buffer.get(), got};
    while (piece.size > 0) {
      const std::ptrdiff_t n = SendSome(s, &piece, 1, false);
      if (n == kRetry) continue;
      if (n <= 0) return false;
      piece.data += n;
      piece.size -= static_cast<std::size_t>(n);
    }
    offset += got;
  }
  return true;
}

void Shutdown(NativeSocket s, bool both) { shutdown(Sock(s), both ? SD_BOTH : SD_SEND); }

SysError Wakeup::Open() {
  // A datagram socket bound to the loopback address and sent to itself: once the datagram is
  // there, it stays readable.
  Socket s(Native(OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
  if (!s) return LastError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(Sock(s.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return LastError("bind");
  }
  int len = sizeof addr;
  if (getsockname(Sock(s.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return LastError("getsockname");
  }
  // Connected to itself, so that Signal() needs no address.
  if (connect(Sock(s.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return LastError("connect");
  }
  if (!SetBlocking(Sock(s.get()), false)) return LastError("ioctlsocket");
  read_ = std::move(s);
  return {};
}

void Wakeup::Signal() noexcept {
  if (!read_) return;
  const char byte = 1;
  send(Sock(read_.get()), &byte, 1, 0);
}

SysError ConnectLoopback(int port, bool ipv6, Socket* out) {
  Socket s(Native(OpenSocket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!s) return LastError("socket");
  sockaddr_storage addr{};
  const int size = LocalAddress(ipv6, true, port, &addr);
  if (connect(Sock(s.get()), reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
    return LastError("connect");
  }
  *out = std::move(s);
  return {};
}

}  // namespace telemetry::platform
