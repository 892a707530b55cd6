/*
 * Provides fixtures for the telemetry tests: a uniquely named temporary directory, the HTTP server
 * run on a thread of its own, a raw-socket client that parses HTTP/1.x replies, and a fake
 * disk-space report. The client keeps unread bytes in in_. Fill appends one receive at a time, and
 * ReadLine, ReadExactly, ReadSome and ReadToEnd take bytes from the front, so Read can parse a
 * reply however its bytes are split across receives. SetFakeDisk and ReadFakeDisk share two
 * atomics between the test thread and the server's thread.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace telemetry::testing {

TempDir::TempDir() {
  // Both are static, so every TempDir in the process draws from one seeded stream; the lock
  // serializes draws made from several threads.
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex mutex;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // Up to 100 random names are tried before giving up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t n;
    {
      const std::lock_guard lock(mutex);
      n = random();
    }
    const std::filesystem::path candidate = base / ("telemetry-test-" + std::to_string(n));
    // create_directory() is false when the name is taken; nothing is shared then.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory in " + base.string());
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ServerGuard::ServerGuard(http::Handler handler) : server_(std::move(handler)) {
  // Port 0 lets the system choose a free port, which port() reports. A listen error throws before
  // the thread is started.
  if (std::string err = server_.Listen(0); !err.empty()) throw std::runtime_error(err);
  thread_ = std::thread([this] {
    // An error cannot propagate out of the thread, so it is recorded as a non-fatal gtest failure.
    if (std::string err = server_.Serve(); !err.empty()) ADD_FAILURE() << "serve failed: " << err;
  });
}

ServerGuard::~ServerGuard() {
  // Stop comes before join so that the serving thread can finish.
  server_.Stop();
  thread_.join();
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (http::EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(int port, std::chrono::milliseconds timeout, bool ipv6) : timeout_(timeout) {
  if (const platform::SysError err = platform::ConnectLoopback(port, ipv6, &fd_)) {
    throw std::runtime_error(platform::ErrorText(err));
  }
}

bool HttpClient::TrySend(std::string_view bytes) {
  while (!bytes.empty()) {
    const platform::ConstBytes piece{bytes.data(), bytes.size()};
    const std::ptrdiff_t n = platform::SendSome(fd_.get(), &piece, 1, false);
    if (n == platform::kRetry) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpClient::Send(std::string_view bytes) {
  if (!TrySend(bytes)) throw std::runtime_error("send: the server closed the connection");
}

void HttpClient::CloseWrite() { platform::Shutdown(fd_.get(), false); }

void HttpClient::Shutdown() { platform::Shutdown(fd_.get(), true); }

// The remaining time is recomputed on each pass, so retries never extend the total wait beyond
// `wait`. A negative remainder is clamped to 0. A time-out throws instead of returning false,
// which keeps silence distinct from a close.
bool HttpClient::Fill(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    platform::WaitEntry entry{fd_.get()};
    platform::SysError err;
    const int r = platform::WaitReadable(
        &entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)), &err);
    if (r == 0) throw std::runtime_error("timed out waiting for the server");
    if (r == platform::kRetry) continue;
    if (r < 0) throw std::runtime_error(platform::ErrorText(err));
    char buf[65536];
    const std::ptrdiff_t n = platform::Receive(fd_.get(), buf, sizeof buf);
    if (n == platform::kRetry) continue;
    // A reset ends the stream as a close does.
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::string HttpClient::ReadSome() {
  // Fill's result is ignored: at end of stream in_ stays empty and "" is returned.
  if (in_.empty()) Fill(timeout_);
  return std::exchange(in_, std::string());
}

std::string HttpClient::ReadToEnd() {
  while (Fill(timeout_)) {
  }
  return std::exchange(in_, std::string());
}

std::string HttpClient::ReadLine() {
  std::size_t eol;
  while ((eol = in_.find("\r\n")) == std::string::npos) {
    if (!Fill(timeout_)) throw std::runtime_error("connection closed inside a line: " + in_);
  }
  std::string line = in_.substr(0, eol);
  in_.erase(0, eol + 2);
  return line;
}

std::string HttpClient::ReadExactly(std::size_t n) {
  while (in_.size() < n) {
    if (!Fill(timeout_)) throw std::runtime_error("connection closed inside a body");
  }
  std::string out = in_.substr(0, n);
  in_.erase(0, n);
  return out;
}

HttpReply HttpClient::Read(bool head) {
  HttpReply reply;
  reply.status_line = ReadLine();
  // "HTTP/1.1 200" is exactly 12 characters, with the code at offsets 9 to 11.
  if (reply.status_line.size() < 12 || reply.status_line.compare(0, 7, "HTTP/1.") != 0) {
    throw std::runtime_error("bad status line: " + reply.status_line);
  }
  reply.status = std::stoi(reply.status_line.substr(9, 3));
  for (std::string line; !(line = ReadLine()).empty();) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    std::string value = line.substr(colon + 1);
    // A value of only spaces gives npos here, and erase(0, npos) leaves it empty.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(line.substr(0, colon), std::move(value));
  }
  // Replies to HEAD, 1xx, 204 and 304 carry no body, so parsing stops after the headers.
  const bool no_body =
      head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  if (no_body) return reply;
  // Transfer-Encoding is checked first, so it wins over any Content-Length.
  if (const auto te = reply.header("Transfer-Encoding")) {
    if (*te != "chunked") throw std::runtime_error("unexpected Transfer-Encoding " + *te);
    reply.chunked = true;
    for (;;) {
      // The size is hexadecimal, so "1a" reads 26 bytes. stoul stops at the first non-hex
      // character, so a ";ext" suffix is skipped.
      const std::size_t size = std::stoul(ReadLine(), nullptr, 16);
      if (size == 0) break;
      reply.body += ReadExactly(size);
      if (!ReadLine().empty()) throw std::runtime_error("chunk not followed by CRLF");
    }
    // Trailer lines after the last chunk are read and dropped, up to the empty line.
    while (!ReadLine().empty()) {
    }
  } else if (const auto cl = reply.header("Content-Length")) {
    reply.body = ReadExactly(std::stoul(*cl));
  } else {
    reply.body = ReadToEnd();
  }
  return reply;
}

bool HttpClient::ServerClosed(std::chrono::milliseconds wait) {
  // Bytes already buffered mean the server sent more, so it does not count as closed.
  if (!in_.empty()) return false;
  try {
    // Both a time-out and a wait error throw runtime_error, and either one yields false.
    return !Fill(wait) && in_.empty();
  } catch (const std::runtime_error&) {
    return false;  // still open after `wait`
  }
}

HttpReply Exchange(int port, std::string_view request, bool head) {
  HttpClient client(port);
  client.Send(request);
  return client.Read(head);
}

namespace {
// Set by the test's thread, read by the server's.
std::atomic<std::uint64_t> fake_disk_size{0};
std::atomic<std::uint64_t> fake_disk_free{0};
}  // namespace

void SetFakeDisk(std::uint64_t size, std::uint64_t free) {
  fake_disk_size = size;
  fake_disk_free = free;
}

// The directory is ignored and the call always succeeds.
bool ReadFakeDisk(const std::string&, spool::DiskSpace* out) {
  out->size = fake_disk_size;
  out->free = fake_disk_free;
  return true;
}

}  // namespace telemetry::testing
