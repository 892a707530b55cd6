// Shared fixtures for the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/spool/spool.hpp"
#include "http/server.hpp"
#include "platform/socket.hpp"

namespace telemetry::testing {

// A fresh directory under the system's temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  // path()/name as a string.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The HTTP server in-process on an ephemeral port, serving on a thread of its own. Destruction
// stops it, cuts its connections and joins the thread. Throws when it cannot listen.
class ServerGuard {
 public:
  explicit ServerGuard(http::Handler handler);
  ~ServerGuard();
  ServerGuard(const ServerGuard&) = delete;
  ServerGuard& operator=(const ServerGuard&) = delete;
  int port() const noexcept { return server_.port(); }

 private:
  http::Server server_;
  std::thread thread_;
};

// One reply as read from the wire; a chunked body is already decoded.
struct HttpReply {
  std::string status_line;  // without the line end
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  bool chunked = false;

  // The first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// A raw-socket HTTP client on 127.0.0.1 (::1 when `ipv6`) for testing framing byte by byte.
// Every read waits at most `timeout` and throws std::runtime_error on time-out or a malformed
// reply; a failed connect throws too.
class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      bool ipv6 = false);

  void Send(std::string_view bytes);
  // Sends as much of `bytes` as the server takes; false once the server has closed or reset the
  // connection. For a sender on another thread than the reader.
  bool TrySend(std::string_view bytes);
  // Reads one reply. `head`: a reply to HEAD, which has no body whatever its header says. A
  // reply with neither Content-Length nor chunked coding is read until the server closes.
  HttpReply Read(bool head = false);
  // True when the server closes the connection within `wait` with no further bytes.
  bool ServerClosed(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // The bytes that come next, as soon as any come; "" at the end of the stream.
  std::string ReadSome();
  // Every byte until the server closes the connection.
  std::string ReadToEnd();
  // Ends our side of the stream (the server sees end of file).
  void CloseWrite();
  // Ends both directions; a TrySend() on another thread returns.
  void Shutdown();

 private:
  // Reads more bytes; false at end of stream.
  bool Fill(std::chrono::milliseconds wait);
  std::string ReadLine();
  std::string ReadExactly(std::size_t n);

  platform::Socket fd_;
  std::chrono::milliseconds timeout_;
  std::string in_;
};

// Sends `request` on a new connection and reads one reply.
HttpReply Exchange(int port, std::string_view request, bool head = false);

// A disk of the test's making, for spool::Limits::disk_space: ReadFakeDisk reports the size
// and free space last given to SetFakeDisk, whatever is written.
void SetFakeDisk(std::uint64_t size, std::uint64_t free);
bool ReadFakeDisk(const std::string& directory, spool::DiskSpace* out);

}  // namespace telemetry::testing
