// Sockets and waiting on them: the server's TCP listener and connections over the system's
// socket interface (POSIX sockets, Winsock), and sending a file over one. Every function may be
// called from any thread; a socket that another thread waits on or reads from is only shut down
// (Shutdown()), never closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/file.hpp"

namespace telemetry::platform {

// A socket as the system names it: a descriptor on POSIX, a SOCKET on Windows.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kNoSocket = -1;

// A failed system call: its name, as the server's texts give it, and the system's error code.
struct SysError {
  const char* call = nullptr;
  int code = 0;
  explicit operator bool() const noexcept { return call != nullptr; }
};

// "call: text", with the system's own text for the code, made to read inside a longer line
// (a lower-case start, no final period): "bind: address already in use".
std::string ErrorText(const SysError& err);

// Owns one socket (on POSIX also the pipe of a Wakeup) and closes it on destruction; move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket s) noexcept : s_(s) {}
  Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(std::exchange(other.s_, kNoSocket));
    return *this;
  }
  ~Socket() { reset(); }

  NativeSocket get() const noexcept { return s_; }
  explicit operator bool() const noexcept { return s_ != kNoSocket; }
  // Gives up ownership without closing.
  NativeSocket release() noexcept { return std::exchange(s_, kNoSocket); }
  void reset(NativeSocket s = kNoSocket) noexcept;

 private:
  NativeSocket s_ = kNoSocket;
};

// Opens a TCP socket listening on `port` (0: a free one) on every local interface: IPv6 with
// IPv4 clients on the same socket (IPV6_V6ONLY off) where the system offers it, IPv4 otherwise.
// While it listens no other process can take the port (SO_EXCLUSIVEADDRUSE on Windows); on
// POSIX a restart right after a stop binds at once (SO_REUSEADDR). Sets `*out` and
// `*bound_port`; returns the failed call otherwise.
SysError Listen(int port, Socket* out, int* bound_port);

enum class AcceptStatus {
  kAccepted,
  kRetry,      // interrupted, or the client left before we came to it: wait and try again
  kTemporary,  // out of descriptors, memory or the like, or the network is down for now
  kFailed,     // anything else: the listener is of no further use
};

// Accepts one connection on the listening socket, which waited until readable. On kAccepted
// `*out` is the connection, in blocking mode, and `*peer` names the client as "host:port" (an
// IPv4 client of the dual-stack socket as the IPv4 address it is, IPv6 as "[host]:port").
// `*err` is set on kTemporary and kFailed.
AcceptStatus Accept(NativeSocket listener, Socket* out, std::string* peer, SysError* err);

// Sends each segment as soon as it is written (no Nagle delay), and fails a send that makes no
// progress for `send_timeout`.
void TuneConnection(NativeSocket s, std::chrono::seconds send_timeout);

// A socket to wait on and whether it was found readable.
struct WaitEntry {
  NativeSocket socket = kNoSocket;
  bool ready = false;
};

// WaitReadable()'s and Receive()'s result when a signal cut the call short, or (Receive) no
// byte was there after all: wait and try again.
inline constexpr int kRetry = -2;

// Waits until a read on any of `entries` (at most four) would not block (bytes, the end of the
// stream or an error are there), at most `timeout_ms` milliseconds (-1: without end). The number
// found ready, their `ready` set; 0 on time-out; kRetry; -1 on failure with `*err` set.
int WaitReadable(WaitEntry* entries, std::size_t count, int timeout_ms, SysError* err);

// Receives up to `size` bytes: their count, 0 at the end of the stream, kRetry, or -1 on an
// error (a reset, say).
std::ptrdiff_t Receive(NativeSocket s, char* buf, std::size_t size);

// Bytes in memory to send, one piece of a gathered send.
struct ConstBytes {
  const char* data = nullptr;
  std::size_t size = 0;
};

// Sends from `pieces`, in order, as much as the system takes in one call; `more`: further bytes
// follow at once, so that a short last segment may wait for them. The count sent, kRetry, or -1
// when the peer is gone or nothing went within the send time-out. Never raises SIGPIPE.
std::ptrdiff_t SendSome(NativeSocket s, const ConstBytes* pieces, std::size_t count, bool more);

// Sends the first `size` bytes of `file` on `s`. False when the peer is gone, nothing went within
// the send time-out, or the file cannot be read or is shorter. Never raises SIGPIPE.
bool SendFile(NativeSocket s, NativeFile file, std::uint64_t size);

// Ends sending (`both`: and receiving) on the socket; the peer sees the end of the stream. The
// socket stays open. Whether a WaitReadable() on it in another thread returns is the system's
// affair (Linux: it does; Wine: it does not), so a wait that must end with it also waits on a
// Wakeup.
void Shutdown(NativeSocket s, bool both);

// Makes a WaitReadable() on another thread return: its socket turns readable for good once
// Signal() is called. A pipe on POSIX; a loopback datagram socket on Windows, whose WSAPoll
// waits on sockets only.
class Wakeup {
 public:
  SysError Open();
  NativeSocket readable() const noexcept { return read_.get(); }
  void Signal() noexcept;

 private:
  Socket read_;
  Socket write_;
};

// A blocking TCP connection to `port` on the loopback address (IPv6's when `ipv6`), for tests.
SysError ConnectLoopback(int port, bool ipv6, Socket* out);

}  // namespace telemetry::platform
