#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "helpers/log/log.hpp"
#include "http/path.hpp"
#include "http/reply_format.hpp"

namespace telemetry::http {
namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::beast::error_code;

// Initial size of a connection's read buffer; it grows only for a header that needs it.
constexpr std::size_t kReadBufferBytes = std::size_t{64} << 10;
// The body buffer is reserved from Content-Length up to this much; beyond that it grows as data
// arrives, so that a client cannot make the server reserve memory it never sends.
constexpr std::size_t kMaxBodyReserve = std::size_t{8} << 20;
// Small body writes after the header went out are gathered up to this size per send.
constexpr std::size_t kStreamBufferBytes = 4096;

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

// Whether a request line that the parser refused for its version is well formed, only with a
// version other than 1.0 and 1.1: "METHOD SP target SP HTTP/d.d". Anything else is malformed.
bool IsUnsupportedVersion(std::string_view data) {
  const std::string_view line = data.substr(0, data.find("\r\n"));
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last || line.find(' ', first + 1) != last) {
    return false;
  }
  const std::string_view version = line.substr(last + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) &&
         version[6] == '.' && digit(version[7]);
}

// Statuses whose replies carry no body.
bool BodyAllowed(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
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

// The Date header's value, formatted once per second and thread.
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

// The request parser: Beast reads the header; body bytes go to a sink or are counted and
// thrown away.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  std::string expect;
  bool unsupported_transfer_coding = false;
  std::string* sink = nullptr;  // nullptr: body bytes are thrown away
  std::uint64_t discarded = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method_text,
                       boost::beast::string_view target_text, int v, error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, boost::beast::string_view, boost::beast::string_view value,
                     error_code& ec) override {
    const std::string_view v(value.data(), value.size());
    if (name == bhttp::field::expect) {
      if (!expect.empty()) expect += ", ";
      expect.append(v);
    } else if (name == bhttp::field::transfer_encoding && !EqualsIgnoreCase(Trim(v), "chunked")) {
      // Beast would frame any other coding as a body-less request and read its body as the
      // next request; refuse it instead.
      unsupported_transfer_coding = true;
      ec = bhttp::error::bad_transfer_encoding;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    Take(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    Take(body);
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  void Take(boost::beast::string_view body) {
    if (sink != nullptr) {
      sink->append(body.data(), body.size());
    } else {
      discarded += body.size();
    }
  }
};

}  // namespace

// One connection: reads requests one after another, runs the handler for each and frames its
// reply. Used only by its own thread.
class Server::Connection {
 public:
  Connection(int fd, std::string peer, const Handler& handler)
      : fd_(fd), peer_(std::move(peer)), handler_(handler) {}

  // Serves requests until the client closes, a reply ends the connection or a time-out runs out.
  // Exceptions from the handler pass through.
  void Serve();

 private:
  class Reply;
  friend class Reply;

  // kDrained: thrown away when the reply started, so the handler can no longer read it.
  enum class BodyState { kDone, kPending, kDrained, kBroken };
  enum class ParseResult { kDone, kTooLarge, kBroken, kOverDrainLimit };

  // Reads more bytes into the buffer, waiting until `deadline` at most. False on end of stream,
  // time-out or error.
  bool Fill(Clock::time_point deadline);
  // Waits until a byte can be read, at most until `deadline`.
  bool WaitReadable(Clock::time_point deadline);
  // Feeds buffered and newly read body bytes to the parser until the message is complete.
  ParseResult ParseBody(std::size_t drain_limit);
  BodyStatus ReadBody(std::string& out);
  // Called when the reply starts: throws away an unread body so that the connection can carry
  // the next request. Sets `close` when it cannot, and `too_big` when the body was too long.
  void DrainBody(bool* close, bool* too_big);
  bool SendText(std::string_view text);
  void ServeRequests();
  // Ends our side and reads what the client still sends for a short while: closing with unread
  // bytes would make the kernel reset the connection, and the client could lose the reply.
  void LingerBeforeClose();
  // A reply of the server's own to a request it could not take; the connection closes after it.
  void ReplyAndClose(int status, std::string_view message, unsigned version);

  const int fd_;
  const std::string peer_;
  const Handler& handler_;

  std::unique_ptr<char[]> buf_ = std::make_unique<char[]>(kReadBufferBytes);
  std::size_t cap_ = kReadBufferBytes;
  std::size_t begin_ = 0;  // first unparsed byte
  std::size_t end_ = 0;    // end of received bytes

  // State of the current request.
  std::optional<RequestParser> parser_;
  BodyState body_state_ = BodyState::kDone;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool linger_ = false;  // the connection ends with request bytes possibly unread
};

// The response writer of one request: buffers a small body so that it can go with
// Content-Length, and streams a longer one.
class Server::Connection::Reply final : public ResponseWriter {
 public:
  Reply(Connection& conn, bool head, unsigned version, bool keep_alive)
      : conn_(conn), head_(head), version_(version), close_after_(!keep_alive) {}

  HeaderMap& header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  // Ends the reply after the handler returned; true when the connection can carry another
  // request.
  bool Finish();

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  void Start(bool handler_done, std::string_view more);
  void SendBody(std::string_view data);
  // Sends the gathered bytes and `more` (one chunk when chunked), then the last chunk when
  // `last`.
  void Flush(std::string_view more, bool last);

  Connection& conn_;
  const bool head_;
  const unsigned version_;
  HeaderMap header_;  // the handler's
  HeaderMap sent_;    // as it was at the status
  int status_ = 0;
  std::optional<std::uint64_t> declared_length_;  // a Content-Length that the handler set
  std::uint64_t written_ = 0;
  std::string pending_;  // body before the header went out
  std::string stream_;   // body gathered after it
  bool started_ = false;
  bool failed_ = false;
  bool close_after_;
  Framing framing_ = Framing::kNone;
};

void Server::Connection::Reply::WriteHeader(int status) {
  if (status_ != 0) {
    LogLine("http: superfluous WriteHeader call with status " + std::to_string(status) + " for " +
            conn_.peer_ + " (status " + std::to_string(status_) + " already set)");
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

void Server::Connection::Reply::Write(std::string_view data) {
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

void Server::Connection::Reply::Start(bool handler_done, std::string_view more) {
  started_ = true;
  bool too_big = false;
  conn_.DrainBody(&close_after_, &too_big);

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
  if (!SendAll(conn_.fd_, send.iov.data(), send.n)) failed_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
}

void Server::Connection::Reply::SendBody(std::string_view data) {
  if (framing_ == Framing::kNone) return;
  if (stream_.size() + data.size() <= kStreamBufferBytes) {
    stream_.append(data);
    return;
  }
  Flush(data, false);
}

void Server::Connection::Reply::Flush(std::string_view more, bool last) {
  if (failed_ || framing_ == Framing::kNone) return;
  const bool chunked = framing_ == Framing::kChunked;
  SendList send;
  send.AddBody(stream_, more, chunked);
  if (chunked && last) send.Add("0\r\n\r\n");
  if (!SendAll(conn_.fd_, send.iov.data(), send.n)) failed_ = true;
  stream_.clear();
}

bool Server::Connection::Reply::Finish() {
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

bool Server::Connection::WaitReadable(Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool Server::Connection::Fill(Clock::time_point deadline) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == cap_) {
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      // Only a header is kept whole in the buffer; the parser refuses it beyond its limit.
      if (cap_ > kMaxHeaderBytes) return false;
      auto bigger = std::make_unique<char[]>(cap_ * 2);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ *= 2;
    }
  }
  for (;;) {
    if (!WaitReadable(deadline)) return false;
    const ssize_t n = ::recv(fd_, buf_.get() + end_, cap_ - end_, 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

Server::Connection::ParseResult Server::Connection::ParseBody(std::size_t drain_limit) {
  RequestParser& parser = *parser_;
  parser.eager(true);
  while (!parser.is_done()) {
    if (begin_ < end_) {
      error_code ec;
      const std::size_t used =
          parser.put(boost::asio::const_buffer(buf_.get() + begin_, end_ - begin_), ec);
      begin_ += used;
      if (ec == bhttp::error::body_limit) return ParseResult::kTooLarge;
      if (ec && ec != bhttp::error::need_more) return ParseResult::kBroken;
      if (!ec && used > 0) continue;
    }
    if (parser.sink == nullptr && parser.discarded > drain_limit) {
      return ParseResult::kOverDrainLimit;
    }
    if (!Fill(Clock::now() + kBodyStallTimeout)) return ParseResult::kBroken;
  }
  return ParseResult::kDone;
}

BodyStatus Server::Connection::ReadBody(std::string& out) {
  out.clear();
  if (body_state_ == BodyState::kDone) return BodyStatus::kOk;
  if (body_state_ != BodyState::kPending) return BodyStatus::kBroken;
  RequestParser& parser = *parser_;
  const auto length = parser.content_length();
  if (length && *length > kMaxBodyBytes) {
    // Refused before a byte of it is read; what is left on the wire ends the connection.
    body_state_ = BodyState::kBroken;
    return BodyStatus::kTooLarge;
  }
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (!SendText("HTTP/1.1 100 Continue\r\n\r\n")) {
      body_state_ = BodyState::kBroken;
      return BodyStatus::kBroken;
    }
  }
  if (length) out.reserve(std::min<std::uint64_t>(*length, kMaxBodyReserve));
  parser.body_limit(kMaxBodyBytes);
  parser.sink = &out;
  const ParseResult result = ParseBody(0);
  parser.sink = nullptr;
  switch (result) {
    case ParseResult::kDone:
      body_state_ = BodyState::kDone;
      return BodyStatus::kOk;
    case ParseResult::kTooLarge:
      body_state_ = BodyState::kBroken;
      out.clear();
      return BodyStatus::kTooLarge;
    default:
      body_state_ = BodyState::kBroken;
      out.clear();
      return BodyStatus::kBroken;
  }
}

void Server::Connection::DrainBody(bool* close, bool* too_big) {
  if (body_state_ == BodyState::kBroken) {
    *close = true;
    return;
  }
  if (body_state_ != BodyState::kPending) return;
  body_state_ = BodyState::kBroken;
  if (expect_continue_ && !continue_sent_) {
    // The client waits for a "100 Continue" before it sends the body, so there is nothing
    // to drain, and its body must not be read as the next request.
    *close = true;
    return;
  }
  const auto remaining = parser_->content_length_remaining();
  if (remaining && *remaining > kMaxDrainBytes) {
    *close = *too_big = true;
    return;
  }
  parser_->body_limit(boost::none);
  switch (ParseBody(kMaxDrainBytes)) {
    case ParseResult::kDone:
      body_state_ = BodyState::kDrained;
      return;
    case ParseResult::kOverDrainLimit:
      *close = *too_big = true;
      return;
    default:
      *close = true;
      return;
  }
}

bool Server::Connection::SendText(std::string_view text) {
  iovec iov = Iov(text);
  return SendAll(fd_, &iov, 1);
}

void Server::Connection::ReplyAndClose(int status, std::string_view message, unsigned version) {
  std::string body = std::to_string(status);
  body += ' ';
  body += message;
  std::string reply = StatusLine(version, status);
  reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ";
  reply += CurrentHttpDate();
  reply += "\r\nContent-Length: " + std::to_string(body.size());
  reply += "\r\nConnection: close\r\n\r\n";
  reply += body;
  SendText(reply);
}

void Server::Connection::Serve() {
  ServeRequests();
  if (linger_) LingerBeforeClose();
}

void Server::Connection::LingerBeforeClose() {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = Clock::now() + kLinger;
  for (;;) {
    begin_ = end_ = 0;
    if (!Fill(deadline)) return;
  }
}

void Server::Connection::ServeRequests() {
  bool first = true;
  Clock::time_point header_deadline = Clock::now() + kHeaderDeadline;
  for (;;) {
    if (!first) {
      // Between requests the connection may idle longer than a header may take.
      if (begin_ == end_ && !WaitReadable(Clock::now() + kIdleTimeout)) return;
      header_deadline = Clock::now() + kHeaderDeadline;
    }
    first = false;

    parser_.emplace();
    RequestParser& parser = *parser_;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // The body's limit is set when the handler reads it, so that a long body reaches the
    // handler as kTooLarge rather than failing the header.
    parser.body_limit(boost::none);
    parser.eager(false);
    expect_continue_ = continue_sent_ = false;
    body_state_ = BodyState::kDone;

    error_code ec;
    while (!parser.is_header_done()) {
      if (begin_ < end_) {
        const std::size_t used =
            parser.put(boost::asio::const_buffer(buf_.get() + begin_, end_ - begin_), ec);
        begin_ += used;
        if (!ec && used > 0) continue;
        if (ec && ec != bhttp::error::need_more) break;
        ec = {};
      }
      // End of stream, a time-out or a reset before a whole header: nothing to answer.
      if (!Fill(header_deadline)) return;
    }
    if (ec) {
      linger_ = true;
      if (ec == bhttp::error::header_limit) {
        ReplyAndClose(431, "Request Header Fields Too Large", 11);
      } else if (ec == bhttp::error::bad_version &&
                 IsUnsupportedVersion(std::string_view(buf_.get() + begin_, end_ - begin_))) {
        ReplyAndClose(505, "HTTP Version Not Supported", 11);
      } else if (parser.unsupported_transfer_coding) {
        ReplyAndClose(501, "Unsupported transfer encoding", parser.version);
      } else {
        ReplyAndClose(400, "Bad Request", 11);
      }
      return;
    }

    TargetParts parts;
    std::string path;
    if (!SplitTarget(parser.target, &parts) || !PercentDecode(parts.raw_path, &path)) {
      linger_ = true;
      ReplyAndClose(400, "Bad Request", parser.version);
      return;
    }
    if (!parser.expect.empty()) {
      if (parser.version < 11 || !EqualsIgnoreCase(parser.expect, "100-continue")) {
        linger_ = true;
        ReplyAndClose(417, "Expectation Failed", parser.version);
        return;
      }
      expect_continue_ = true;
    }
    if (!parser.is_done()) body_state_ = BodyState::kPending;

    const bool head = parser.method == "HEAD";
    Reply reply(*this, head, parser.version, parser.keep_alive());
    Request request;
    request.Set(parser.method, std::move(parser.target), std::move(path), parser.version,
                [this](spool::Buffer& out) {
                  std::string body;
                  const BodyStatus status = ReadBody(body);
                  if (status != BodyStatus::kOk) return status;
                  return out.Append(body) == spool::Status::kOk ? status : BodyStatus::kFailed;
                });
    if (request.method() == "OPTIONS" && request.target() == "*") {
      reply.header().Set("Content-Length", "0");
      reply.WriteHeader(200);
    } else {
      handler_(reply, request);
    }
    const bool reuse = reply.Finish();
    if (body_state_ != BodyState::kDone && body_state_ != BodyState::kDrained) {
      linger_ = true;
      return;
    }
    if (!reuse) return;
  }
}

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
    Connection(fd.get(), peer, handler_).Serve();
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
