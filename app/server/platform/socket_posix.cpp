/*
 * Implements the socket interface over POSIX sockets with Linux calls (accept4, pipe2, sendfile,
 * MSG_MORE). Each function turns errno into a SysError, or into the kRetry and -1 results that
 * callers share. Socket owns every descriptor it is given, so an early return closes it.
 * Wakeup::Open must succeed before its readable() end goes to WaitReadable. After that, Signal
 * makes that end readable for good.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/socket.hpp"
#include "platform/socket_address.hpp"

namespace telemetry::platform {
namespace {

// NativeSocket is intptr_t, which on POSIX holds an int descriptor, so narrowing it back loses
// nothing.
int Fd(NativeSocket s) { return static_cast<int>(s); }

// Keeps SIGPIPE from this thread while in scope: sendfile(2) has no MSG_NOSIGNAL, and a client
// that went away must cost only its connection. A SIGPIPE raised meanwhile is taken before the
// thread's mask is restored.
class SigpipeBlock {
 public:
  // Records whether SIGPIPE was already pending before blocking it, so that the destructor
  // consumes only a SIGPIPE raised inside the scope.
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{};
      // A zero timeout makes sigtimedwait remove the pending SIGPIPE without waiting. Otherwise
      // restoring the old mask would deliver it, and its default action ends the process.
      sigtimedwait(&pipe_, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::string ErrorText(const SysError& err) {
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in `buf`.
  std::string text = strerror_r(err.code, buf, sizeof buf);
  // The system's texts start with a capital; ours are read inside a longer line.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    // Only a capital followed by a lower-case letter, or by nothing, is lowered: "Connection
    // refused" becomes "connection refused", while a text opening with two capitals stays as it
    // is.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return std::string(err.call) + ": " + text;
}

void Socket::reset(NativeSocket s) noexcept {
  if (s_ != kNoSocket) ::close(Fd(s_));
  s_ = s;
}

SysError Listen(int port, Socket* out, int* bound_port) {
  bool dual_stack = true;
  // SOCK_NONBLOCK lets accept4 on the listener fail with EAGAIN (kRetry) instead of blocking when
  // a client left between the wait and the accept. On Linux the accepted socket does not inherit
  // the flag.
  Socket fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Falls back to IPv4 only when the kernel has no IPv6; any other failure is reported.
  if (!fd && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    dual_stack = false;
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  }
  // On this and every later early return, `fd`'s destructor closes the socket.
  if (!fd) return {"socket", errno};
  const int on = 1;
  const int off = 0;
  // A restart right after a stop binds at once, despite connections in TIME_WAIT. Unlike
  // Windows, POSIX never lets a second listener take a port that way.
  if (::setsockopt(Fd(fd.get()), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return {"setsockopt", errno};
  }
  // With IPV6_V6ONLY off, IPv4 clients arrive as v4-mapped addresses, which PeerText shows as
  // IPv4.
  if (dual_stack &&
      ::setsockopt(Fd(fd.get()), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return {"setsockopt", errno};
  }
  sockaddr_storage addr{};
  const int size = LocalAddress(dual_stack, false, port, &addr);
  if (::bind(Fd(fd.get()), reinterpret_cast<const sockaddr*>(&addr),
             static_cast<socklen_t>(size)) != 0) {
    return {"bind", errno};
  }
  if (::listen(Fd(fd.get()), SOMAXCONN) != 0) return {"listen", errno};

  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // With port 0 the kernel picks the port at bind; getsockname reads the chosen one back.
  if (::getsockname(Fd(fd.get()), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return {"getsockname", errno};
  }
  *bound_port = PortOf(local);
  *out = std::move(fd);
  return {};
}

AcceptStatus Accept(NativeSocket listener, Socket* out, std::string* peer, SysError* err) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  Socket conn(::accept4(Fd(listener), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC));
  if (conn) {
    *peer = PeerText(addr);
    *out = std::move(conn);
    return AcceptStatus::kAccepted;
  }
  *err = {"accept4", errno};
  switch (err->code) {
    case EINTR:
    case EAGAIN:
      return AcceptStatus::kRetry;
    // Linux reports pending network errors of the new connection through accept, so these end only
    // that attempt and not the listener.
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
      return AcceptStatus::kTemporary;
    default:
      return AcceptStatus::kFailed;
  }
}

void TuneConnection(NativeSocket s, std::chrono::seconds send_timeout) {
  const int on = 1;
  ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // SO_SNDTIMEO makes a blocking send or sendfile fail with EAGAIN after this long without
  // progress. SendSome then returns -1 and SendFile returns false.
  const timeval timeout{static_cast<time_t>(send_timeout.count()), 0};
  ::setsockopt(Fd(s), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

int WaitReadable(WaitEntry* entries, std::size_t count, int timeout_ms, SysError* err) {
  std::array<pollfd, 4> fds{};
  // Entries past the fourth are neither polled nor given a `ready` value.
  count = std::min(count, fds.size());
  for (std::size_t i = 0; i < count; ++i) fds[i] = pollfd{Fd(entries[i].socket), POLLIN, 0};
  const int r = ::poll(fds.data(), count, timeout_ms);
  if (r < 0) {
    if (errno == EINTR) return kRetry;
    *err = {"poll", errno};
    return -1;
  }
  // revents also carries POLLHUP, POLLERR and POLLNVAL, so a closed or failed socket counts as
  // ready, and the Receive that follows reports the end of the stream or the error.
  for (std::size_t i = 0; i < count; ++i) entries[i].ready = fds[i].revents != 0;
  return r;
}

std::ptrdiff_t Receive(NativeSocket s, char* buf, std::size_t size) {
  const ssize_t n = ::recv(Fd(s), buf, size, 0);
  if (n >= 0) return n;
  return errno == EINTR || errno == EAGAIN ? kRetry : -1;
}

std::ptrdiff_t SendSome(NativeSocket s, const ConstBytes* pieces, std::size_t count, bool more) {
  std::array<iovec, 8> iov{};
  // At most eight pieces go in one call; the caller learns the count sent and calls again for the
  // rest.
  count = std::min(count, iov.size());
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = iovec{const_cast<char*>(pieces[i].data), pieces[i].size};
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  // MSG_NOSIGNAL turns a send to a gone peer into EPIPE instead of SIGPIPE. MSG_MORE holds back a
  // short last segment until the next send.
  const ssize_t n = ::sendmsg(Fd(s), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  if (n >= 0) return n;
  return errno == EINTR ? kRetry : -1;
}

bool SendFile(NativeSocket s, NativeFile file, std::uint64_t size) {
  const SigpipeBlock no_sigpipe;
  off_t offset = 0;
  // sendfile advances `offset` itself. For a 3 GiB file, the first call moves about 2 GiB and the
  // next call sends the remainder from there.
  while (static_cast<std::uint64_t>(offset) < size) {
    // The kernel moves at most about 2 GiB per call, whatever is asked.
    const auto left = static_cast<std::size_t>(size - static_cast<std::uint64_t>(offset));
    const ssize_t n = ::sendfile(Fd(s), static_cast<int>(file), &offset, left);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: no progress within the socket's send time-out (SO_SNDTIMEO); 0: the file is
    // shorter than its buffer says.
    return false;
  }
  return true;
}

// SHUT_WR sends the end of the stream but still lets bytes be received; SHUT_RDWR ends receiving
// as well.
void Shutdown(NativeSocket s, bool both) { ::shutdown(Fd(s), both ? SHUT_RDWR : SHUT_WR); }

SysError Wakeup::Open() {
  int fds[2];
  // With O_NONBLOCK, a Signal on a full pipe fails at once instead of blocking, and the pipe is
  // already readable then.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {"pipe", errno};
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  return {};
}

void Wakeup::Signal() noexcept {
  if (!write_) return;
  const char byte = 1;
  // Nothing here reads the pipe, so after one byte its read end stays readable; a failed write
  // leaves that unchanged.
  [[maybe_unused]] const ssize_t ignored = ::write(Fd(write_.get()), &byte, 1);
}

SysError ConnectLoopback(int port, bool ipv6, Socket* out) {
  // Without SOCK_NONBLOCK, connect blocks until the connection is made or refused.
  Socket fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {"socket", errno};
  sockaddr_storage addr{};
  const int size = LocalAddress(ipv6, true, port, &addr);
  if (::connect(Fd(fd.get()), reinterpret_cast<const sockaddr*>(&addr),
                static_cast<socklen_t>(size)) != 0) {
    return {"connect", errno};
  }
  *out = std::move(fd);
  return {};
}

}  // namespace telemetry::platform
