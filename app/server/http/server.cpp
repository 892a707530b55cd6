/*
 * Accepts connections and serves each on its own detached thread, at most kMaxConnections at once.
 * Serve() registers each accepted socket in open_fds_ and active_ under mutex_ before starting its
 * thread, and RunConnection() unregisters it when done. Stop() sets stopping_, shuts down every
 * registered socket, signals wake_ and waits on changed_ until active_ is zero; changed_ also
 * wakes WaitForSlot().
 */
#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <thread>
#include <utility>

#include "helpers/log/log.hpp"
#include "http/connection.hpp"

namespace telemetry::http {
namespace {

// Whole seconds print as seconds, anything else as milliseconds: 1000 gives "1s", 640 gives
// "640ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Server::Server(Handler handler) : handler_(std::move(handler)) {}

Server::~Server() { Stop(); }

std::string Server::Listen(int port) {
  const auto failed = [port](const platform::SysError& err) {
    return "listen tcp :" + std::to_string(port) + ": " + platform::ErrorText(err);
  };
  platform::Socket fd;
  int bound_port = 0;
  if (const platform::SysError err = platform::Listen(port, &fd, &bound_port)) return failed(err);
  if (const platform::SysError err = wake_.Open()) return failed(err);
  port_ = bound_port;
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
    // Doubles from 5 ms up to the 1 s cap: 5, 10, 20, and so on to 640, then 1280 is cut to 1000.
    // A connection thread that starts resets it to zero.
    delay = delay.count() == 0 ? kAcceptRetryFirst : std::min(delay * 2, kAcceptRetryMax);
    LogLine("http: " + what + "; retrying in " + DurationText(delay));
    platform::WaitEntry wake{wake_.readable()};
    platform::SysError ignored;
    // Only zero ready entries, the delay running out without the wake-up, lets serving go on.
    return platform::WaitReadable(&wake, 1, static_cast<int>(delay.count()), &ignored) == 0;
  };

  for (;;) {
    // Waiting for a slot before polling leaves further clients in the listen backlog while
    // kMaxConnections are served.
    if (!WaitForSlot()) return {};
    std::array<platform::WaitEntry, 2> fds = {platform::WaitEntry{listen_fd_.get()},
                                              platform::WaitEntry{wake_.readable()}};
    platform::SysError err;
    const int ready = platform::WaitReadable(fds.data(), fds.size(), -1, &err);
    if (ready == platform::kRetry) continue;
    if (ready < 0) return "accept tcp " + address + ": " + platform::ErrorText(err);
    // The wake-up is checked first, so Stop() wins over a pending connection.
    if (fds[1].ready) return {};
    if (!fds[0].ready) continue;

    platform::Socket conn;
    std::string peer;
    switch (platform::Accept(listen_fd_.get(), &conn, &peer, &err)) {
      case platform::AcceptStatus::kAccepted:
        break;
      case platform::AcceptStatus::kRetry:
        continue;  // a signal, or a client that left before we came to it
      case platform::AcceptStatus::kTemporary:
        if (!back_off("Accept error: accept tcp " + address + ": " + platform::ErrorText(err))) {
          return {};
        }
        continue;
      case platform::AcceptStatus::kFailed:
        return "accept tcp " + address + ": " + platform::ErrorText(err);
    }

    // Replies go out in one send each; waiting for an ACK before the next would only add
    // latency.
    platform::TuneConnection(conn.get(), kWriteStallTimeout);

    const platform::NativeSocket raw = conn.get();
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock Stop() holds while cutting sockets, so no socket is registered
      // after that cut; returning here closes conn.
      if (stopping_) return {};
      open_fds_.insert(raw);
      ++active_;
    }
    try {
      // conn keeps ownership until the thread has started, so if std::thread throws, the catch
      // below still closes the socket; after release() only the thread's own Socket owns it.
      std::thread([this, raw, peer]() mutable {
        RunConnection(platform::Socket(raw), std::move(peer));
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

void Server::RunConnection(platform::Socket socket, std::string peer) {
  try {
    ServeConnection(socket.get(), wake_.readable(), peer, handler_);
  } catch (const std::exception& e) {
    LogLine("http: exception serving " + peer + ": " + e.what());
  } catch (...) {
    LogLine("http: exception serving " + peer + ": unknown exception");
  }
  {
    // Closed under the lock, so that Stop() never shuts down a number reused meanwhile.
    // Notified under the lock too: once it is released, Stop() may return and the server go.
    std::lock_guard lock(mutex_);
    // Erased before the reset, so the set never holds a closed number.
    open_fds_.erase(socket.get());
    socket.reset();
    --active_;
    changed_.notify_all();
  }
}

void Server::Stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  // Shutdown only cuts the connections; each thread still closes its own socket and decrements
  // active_.
  for (const platform::NativeSocket s : open_fds_) platform::Shutdown(s, true);
  wake_.Signal();
  changed_.notify_all();
  // The wait releases mutex_ so connection threads can finish; the destructor's call makes sure
  // none outlives the server.
  changed_.wait(lock, [this] { return active_ == 0; });
}

std::string ListenAndServe(int port, Handler handler) {
  Server server(std::move(handler));
  if (std::string err = server.Listen(port); !err.empty()) return err;
  return server.Serve();
}

}  // namespace telemetry::http
