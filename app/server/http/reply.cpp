#include "http/reply.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "helpers/log/log.hpp"
#include "http/reply_format.hpp"
#include "http/server.hpp"

namespace telemetry::http {
namespace {

// Small body writes after the header went out are gathered up to this size per send.
constexpr std::size_t kStreamBufferBytes = 4096;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds `token` (letter case ignored).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (EqualsIgnoreCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// Statuses whose replies carry no body.
bool BodyAllowed(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

// Sends every byte of `iov` (entries are consumed as they go). False when the peer is gone or
// made no progress within the socket's send time-out.
bool SendAll(int fd, iovec* iov, std::size_t count) {
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

iovec Iov(std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

// Room for the pieces of one send: the header, a chunk's size line, two body parts, the chunk's
// end and the last chunk.
struct SendList {
  std::array<iovec, 6> iov{};
  std::size_t n = 0;
  char size_line[32];

  void Add(std::string_view s) { iov[n++] = Iov(s); }
  // Adds `a` and `b` as body bytes: as they stand, or as one chunk when `chunked`.
  void AddBody(std::string_view a, std::string_view b, bool chunked) {
    const std::size_t size = a.size() + b.size();
    if (chunked && size > 0) {
      const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
      iov[n++] = iovec{size_line, static_cast<std::size_t>(len)};
    }
    Add(a);
    Add(b);
    if (chunked && size > 0) Add("\r\n");
  }
};

}  // namespace

bool SendText(int fd, std::string_view text) {
  iovec iov = Iov(text);
  return SendAll(fd, &iov, 1);
}

const std::string& CurrentHttpDate() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = HttpDate(now);
    cached_at = now;
  }
  return cached;
}

Reply::Reply(int fd, const std::string& peer, DrainBody drain_body, bool head, unsigned version,
             bool keep_alive)
    : fd_(fd),
      peer_(peer),
      drain_body_(std::move(drain_body)),
      head_(head),
      version_(version),
      close_after_(!keep_alive) {}

void Reply::WriteHeader(int status) {
  if (status_ != 0) {
    LogLine("http: superfluous WriteHeader call with status " + std::to_string(status) + " for " +
            peer_ + " (status " + std::to_string(status_) + " already set)");
    return;
  }
  // The status line has room for three digits only.
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  status_ = status;
  sent_ = header_;
  if (const auto cl = sent_.Get("Content-Length")) {
    std::uint64_t n = 0;
    const std::string_view v = Trim(*cl);
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) {
      declared_length_ = n;
    } else {
      LogLine("http: invalid Content-Length of \"" + std::string(*cl) + "\"");
      sent_.Del("Content-Length");
    }
  }
}

void Reply::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_) || data.empty() || failed_) return;
  if (declared_length_ && written_ + data.size() > *declared_length_) {
    // More than the handler announced: the bytes cannot be framed, and the client would read
    // them as the next reply.
    close_after_ = true;
    return;
  }
  written_ += data.size();
  if (!started_) {
    if (pending_.size() + data.size() <= kMaxBufferedBody) {
      pending_.append(data);
      return;
    }
    Start(false, data);
    return;
  }
  SendBody(data);
}

void Reply::Start(bool handler_done, std::string_view more) {
  started_ = true;
  bool too_big = false;
  drain_body_(&close_after_, &too_big);

  std::string head = StatusLine(version_, status_);
  head.reserve(256);
  head += "\r\n";
  bool has_type = false;
  bool has_date = false;
  for (const auto& [name, value] : sent_.fields()) {
    // Framing and connection fields are the server's to write.
    if (!ValidFieldName(name) || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Connection")) {
      if (HasToken(value, "close")) close_after_ = true;
      continue;
    }
    has_type = has_type || EqualsIgnoreCase(name, "Content-Type");
    has_date = has_date || EqualsIgnoreCase(name, "Date");
    head += name;
    head += ": ";
    // A line break in a value would end the header early.
    for (const char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
    head += "\r\n";
  }

  const bool body_allowed = BodyAllowed(status_);
  const std::uint64_t total = pending_.size() + more.size();
  if (!has_type && body_allowed && total > 0) {
    std::string first = pending_.substr(0, 512);
    first.append(more.substr(0, 512 - first.size()));
    head += "Content-Type: ";
    head += DetectContentType(first);
    head += "\r\n";
  }
  if (!has_date) {
    head += "Date: ";
    head += CurrentHttpDate();
    head += "\r\n";
  }

  std::optional<std::uint64_t> length;
  if (declared_length_ && body_allowed) {
    length = declared_length_;
  } else if (handler_done && body_allowed && (!head_ || total > 0)) {
    // A HEAD handler that wrote nothing may just have skipped the body, so its length is
    // unknown.
    length = total;
  }
  if (length) {
    head += "Content-Length: " + std::to_string(*length) + "\r\n";
  }
  if (head_ || !body_allowed) {
    framing_ = Framing::kNone;
  } else if (length) {
    framing_ = Framing::kLength;
  } else if (version_ >= 11) {
    framing_ = Framing::kChunked;
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    framing_ = Framing::kUntilClose;
    close_after_ = true;
  }

  if (too_big) {
    head += "Connection: close\r\n";
  } else if (close_after_) {
    if (version_ >= 11) head += "Connection: close\r\n";
  } else if (version_ == 10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";

  // Header and body so far go out in one send.
  SendList send;
  send.Add(head);
  if (framing_ != Framing::kNone) send.AddBody(pending_, more, framing_ == Framing::kChunked);
  if (!SendAll(fd_, send.iov.data(), send.n)) failed_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
}

void Reply::SendBody(std::string_view data) {
  if (framing_ == Framing::kNone) return;
  if (stream_.size() + data.size() <= kStreamBufferBytes) {
    stream_.append(data);
    return;
  }
  Flush(data, false);
}

void Reply::Flush(std::string_view more, bool last) {
  if (failed_ || framing_ == Framing::kNone) return;
  const bool chunked = framing_ == Framing::kChunked;
  SendList send;
  send.AddBody(stream_, more, chunked);
  if (chunked && last) send.Add("0\r\n\r\n");
  if (!SendAll(fd_, send.iov.data(), send.n)) failed_ = true;
  stream_.clear();
}

bool Reply::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (!started_) {
    Start(true, {});
  } else {
    Flush({}, true);
  }
  if (declared_length_ && framing_ == Framing::kLength && written_ != *declared_length_) {
    close_after_ = true;
  }
  return !close_after_ && !failed_;
}

}  // namespace telemetry::http
