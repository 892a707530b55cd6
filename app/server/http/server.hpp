// The HTTP/1.x server: a listening socket, one thread per connection, Beast for parsing the
// request header and body, and our own reply framing around the handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "platform/socket.hpp"

namespace telemetry::http {

// Limits of the server, all in one place.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;  // larger: 431
// Whole time allowed to receive a request's header; a per-read time-out would not stop a client
// that trickles one byte at a time.
inline constexpr std::chrono::seconds kHeaderDeadline{60};
// Time allowed without any progress while reading a body or sending a reply.
inline constexpr std::chrono::seconds kBodyStallTimeout{60};
inline constexpr std::chrono::seconds kWriteStallTimeout{60};
// Time a kept-alive connection may wait for the first byte of its next request.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// Connections served at once; further ones wait in the listen backlog.
inline constexpr std::size_t kMaxConnections = 1024;
// A reply body up to this size, written before the handler returns, goes with Content-Length.
inline constexpr std::size_t kMaxBufferedBody = 2048;
// Unread request body thrown away after the handler so that the connection can be kept.
inline constexpr std::size_t kMaxDrainBytes = std::size_t{256} << 10;
// Back-off after a temporary accept failure: doubles from the first value up to the second.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// One server on one port. Listen() and Serve() are called from one thread; Stop() may be called
// from any thread. Connection threads only read the handler, which must be safe to call from
// many threads at once.
class Server {
 public:
  explicit Server(Handler handler);
  // Stops serving and waits until every connection thread has ended.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on every local interface (IPv4 and IPv6 where the system offers a
  // dual-stack socket). `port` 0 picks a free port. Returns "" on success, otherwise a text like
  // "listen tcp :8091: bind: address already in use".
  std::string Listen(int port);
  // The bound port, after a successful Listen().
  int port() const noexcept { return port_; }
  // Accepts and serves connections until Stop() (then returns "") or a lasting accept failure
  // (then returns its text).
  std::string Serve();
  // Makes Serve() return, cuts every open connection and waits for their threads to end.
  void Stop();

 private:
  // Waits until fewer than kMaxConnections are served; false when stopping.
  bool WaitForSlot();
  void RunConnection(platform::Socket socket, std::string peer);

  // Constant after Listen().
  const Handler handler_;
  platform::Socket listen_fd_;
  platform::Wakeup wake_;  // readable once Stop() was called
  int port_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool stopping_ = false;
  std::set<platform::NativeSocket> open_fds_;  // sockets of connections being served
  std::size_t active_ = 0;                     // connection threads still running
};

// Listens on `port` and serves every request with `handler` until serving fails; returns the
// failure's text.
std::string ListenAndServe(int port, Handler handler);

}  // namespace telemetry::http
