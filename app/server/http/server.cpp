#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "helpers/log/log.hpp"
#include "http/connection.hpp"

namespace telemetry::http {
namespace {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in `buf`.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The system's texts start with a capital; ours are read inside a longer line.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string PeerText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    port = ntohs(a6.sin6_port);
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

}  // namespace

Server::Server(Handler handler) : handler_(std::move(handler)) {}

Server::~Server() { Stop(); }

std::string Server::Listen(int port) {
  const auto failed = [port](const char* step, int err) {
    return "listen tcp :" + std::to_string(port) + ": " + step + ": " + ErrnoText(err);
  };
  bool dual_stack = true;
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    dual_stack = false;
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  }
  if (!fd) return failed("socket", errno);
  const int on = 1;
  const int off = 0;
  // A restart right after a stop binds at once, despite connections in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return failed("setsockopt", errno);
  }
  int bound = -1;
  if (dual_stack) {
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return failed("setsockopt", errno);
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0) return failed("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed("listen", errno);

  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return failed("getsockname", errno);
  }
  port_ = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return failed("pipe", errno);
  wake_read_fd_.reset(wake[0]);
  wake_write_fd_.reset(wake[1]);
  listen_fd_ = std::move(fd);
  return {};
}

bool Server::WaitForSlot() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || active_ < kMaxConnections; });
  return !stopping_;
}

std::string Server::Serve() {
  const std::string address = "[::]:" + std::to_string(port_);
  std::chrono::milliseconds delay{0};
  // Waits out the back-off; false when Stop() came first.
  const auto back_off = [&](const std::string& what) {
    delay = delay.count() == 0 ? kAcceptRetryFirst : std::min(delay * 2, kAcceptRetryMax);
    LogLine("http: " + what + "; retrying in " + DurationText(delay));
    pollfd p{wake_read_fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(delay.count())) == 0;
  };

  for (;;) {
    if (!WaitForSlot()) return {};
    std::array<pollfd, 2> fds = {pollfd{listen_fd_.get(), POLLIN, 0},
                                 pollfd{wake_read_fd_.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return "accept tcp " + address + ": poll: " + ErrnoText(errno);
    }
    if (fds[1].revents != 0) return {};
    if (fds[0].revents == 0) continue;

    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    UniqueFd conn(
        ::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC));
    if (!conn) {
      const int err = errno;
      switch (err) {
        case EINTR:
        case EAGAIN:
          continue;  // a signal, or a client that left before we came to it
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
          if (!back_off("Accept error: accept tcp " + address + ": accept4: " + ErrnoText(err))) {
            return {};
          }
          continue;
        default:
          return "accept tcp " + address + ": accept4: " + ErrnoText(err);
      }
    }

    const int on = 1;
    // Replies go out in one send each; waiting for an ACK before the next would only add
    // latency.
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval send_timeout{static_cast<time_t>(kWriteStallTimeout.count()), 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    std::string peer = PeerText(addr);

    const int raw = conn.get();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return {};
      open_fds_.insert(raw);
      ++active_;
    }
    try {
      std::thread([this, raw, peer]() mutable {
        RunConnection(UniqueFd(raw), std::move(peer));
      }).detach();
      conn.release();
      delay = std::chrono::milliseconds{0};
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(mutex_);
        open_fds_.erase(raw);
        --active_;
        conn.reset();
      }
      if (!back_off("cannot serve " + peer + ": " + e.what())) return {};
    }
  }
}

void Server::RunConnection(UniqueFd fd, std::string peer) {
  try {
    ServeConnection(fd.get(), peer, handler_);
  } catch (const std::exception& e) {
    LogLine("http: exception serving " + peer + ": " + e.what());
  } catch (...) {
    LogLine("http: exception serving " + peer + ": unknown exception");
  }
  {
    // Closed under the lock, so that Stop() never shuts down a number reused meanwhile.
    // Notified under the lock too: once it is released, Stop() may return and the server go.
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd.get());
    fd.reset();
    --active_;
    changed_.notify_all();
  }
}

void Server::Stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  if (wake_write_fd_) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_write_fd_.get(), &byte, 1);
  }
  changed_.notify_all();
  changed_.wait(lock, [this] { return active_ == 0; });
}

std::string ListenAndServe(int port, Handler handler) {
  Server server(std::move(handler));
  if (std::string err = server.Listen(port); !err.empty()) return err;
  return server.Serve();
}

}  // namespace telemetry::http
