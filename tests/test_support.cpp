#include "test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

namespace telemetry::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "telemetry-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ServerGuard::ServerGuard(http::Handler handler) : server_(std::move(handler)) {
  if (std::string err = server_.Listen(0); !err.empty()) throw std::runtime_error(err);
  thread_ = std::thread([this] {
    if (std::string err = server_.Serve(); !err.empty()) ADD_FAILURE() << "serve failed: " << err;
  });
}

ServerGuard::~ServerGuard() {
  server_.Stop();
  thread_.join();
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (http::EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(int port, std::chrono::milliseconds timeout)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), timeout_(timeout) {
  if (!fd_) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
}

void HttpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HttpClient::CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

bool HttpClient::Fill(std::chrono::milliseconds wait) {
  pollfd p{fd_.get(), POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r == 0) throw std::runtime_error("timed out waiting for the server");
  char buf[65536];
  const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == ECONNRESET) return false;
    throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return n > 0;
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
  if (reply.status_line.size() < 12 || reply.status_line.compare(0, 7, "HTTP/1.") != 0) {
    throw std::runtime_error("bad status line: " + reply.status_line);
  }
  reply.status = std::stoi(reply.status_line.substr(9, 3));
  for (std::string line; !(line = ReadLine()).empty();) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(line.substr(0, colon), std::move(value));
  }
  const bool no_body =
      head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  if (no_body) return reply;
  if (const auto te = reply.header("Transfer-Encoding")) {
    if (*te != "chunked") throw std::runtime_error("unexpected Transfer-Encoding " + *te);
    reply.chunked = true;
    for (;;) {
      const std::size_t size = std::stoul(ReadLine(), nullptr, 16);
      if (size == 0) break;
      reply.body += ReadExactly(size);
      if (!ReadLine().empty()) throw std::runtime_error("chunk not followed by CRLF");
    }
    while (!ReadLine().empty()) {
    }
  } else if (const auto cl = reply.header("Content-Length")) {
    reply.body = ReadExactly(std::stoul(*cl));
  } else {
    while (Fill(timeout_)) {
    }
    reply.body = std::move(in_);
    in_.clear();
  }
  return reply;
}

bool HttpClient::ServerClosed(std::chrono::milliseconds wait) {
  if (!in_.empty()) return false;
  try {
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

bool ReadFakeDisk(const std::string&, spool::DiskSpace* out) {
  out->size = fake_disk_size;
  out->free = fake_disk_free;
  return true;
}

}  // namespace telemetry::testing
