#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "http/path.hpp"
#include "http/reply.hpp"
#include "http/reply_format.hpp"
#include "http/request_parser.hpp"

namespace telemetry::http {
namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::beast::error_code;

// Initial size of a connection's read buffer; it grows only for a header that needs it.
constexpr std::size_t kReadBufferBytes = std::size_t{64} << 10;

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

// One connection: reads requests one after another, runs the handler for each and frames its
// reply. Used only by its own thread.
class Connection {
 public:
  Connection(platform::NativeSocket fd, platform::NativeSocket stop, std::string peer,
             const Handler& handler)
      : fd_(fd), stop_(stop), peer_(std::move(peer)), handler_(handler) {}

  // Serves requests until the client closes, a reply ends the connection or a time-out runs out.
  // Exceptions from the handler pass through.
  void Serve();

 private:
  // kDrained: thrown away when the reply started, so the handler can no longer read it.
  enum class BodyState { kDone, kPending, kDrained, kBroken };
  enum class ParseResult { kDone, kTooLarge, kBroken, kNotKept, kOverDrainLimit };

  // Reads more bytes into the buffer, waiting until `deadline` at most. False on end of stream,
  // time-out or error.
  bool Fill(Clock::time_point deadline);
  // Waits until a byte can be read, at most until `deadline`; false also once the server stops.
  bool WaitReadable(Clock::time_point deadline);
  // Feeds buffered and newly read body bytes to the parser until the message is complete.
  ParseResult ParseBody();
  BodyStatus ReadBody(spool::Buffer& out);
  // Called when the reply starts: throws away an unread body so that the connection can carry
  // the next request. Sets `close` when it cannot, and `too_big` when the body was too long;
  // with `refuse` it reads none of it and sets `close`.
  void DrainBody(bool refuse, bool* close, bool* too_big);
  void ServeRequests();
  // Ends our side and reads what the client still sends for a short while: closing with unread
  // bytes would make the kernel reset the connection, and the client could lose the reply.
  void LingerBeforeClose();
  // A reply of the server's own to a request it could not take; the connection closes after it.
  void ReplyAndClose(int status, std::string_view message, unsigned version);

  const platform::NativeSocket fd_;
  const platform::NativeSocket stop_;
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

bool Connection::WaitReadable(Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The server's stop is waited for too: a shutdown of the socket from another thread does
    // not end a wait on every system (Wine's WSAPoll goes on).
    std::array<platform::WaitEntry, 2> entries = {platform::WaitEntry{fd_},
                                                  platform::WaitEntry{stop_}};
    platform::SysError ignored;
    const int r = platform::WaitReadable(
        entries.data(), stop_ == platform::kNoSocket ? 1 : 2,
        static_cast<int>(std::min<long long>(left.count(), 1 << 30)), &ignored);
    if (entries[1].ready) return false;
    if (r > 0) return true;
    if (r < 0 && r != platform::kRetry) return false;
  }
}

bool Connection::Fill(Clock::time_point deadline) {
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
    const std::ptrdiff_t n = platform::Receive(fd_, buf_.get() + end_, cap_ - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n != platform::kRetry) return false;
  }
}

Connection::ParseResult Connection::ParseBody() {
  RequestParser& parser = *parser_;
  parser.eager(true);
  while (!parser.is_done()) {
    if (begin_ < end_) {
      error_code ec;
      const std::size_t used =
          parser.put(boost::asio::const_buffer(buf_.get() + begin_, end_ - begin_), ec);
      begin_ += used;
      if (parser.stop == RequestParser::Stop::kNotKept) return ParseResult::kNotKept;
      if (parser.stop == RequestParser::Stop::kOverDrainLimit) {
        return ParseResult::kOverDrainLimit;
      }
      if (ec == bhttp::error::body_limit) return ParseResult::kTooLarge;
      if (ec && ec != bhttp::error::need_more) return ParseResult::kBroken;
      if (!ec && used > 0) continue;
    }
    if (!Fill(Clock::now() + kBodyStallTimeout)) return ParseResult::kBroken;
  }
  return ParseResult::kDone;
}

BodyStatus Connection::ReadBody(spool::Buffer& out) {
  if (body_state_ == BodyState::kDone) return BodyStatus::kOk;
  if (body_state_ != BodyState::kPending) return BodyStatus::kBroken;
  // Every way out but a whole body leaves some of it on the wire, which ends the connection.
  body_state_ = BodyState::kBroken;
  RequestParser& parser = *parser_;
  const auto length = parser.content_length();
  // These refusals come before a byte of the body is read, and before a client that waits for
  // it is told to send.
  if (length && *length > kMaxBodyBytes) return BodyStatus::kTooLarge;
  if (length) {
    const spool::Status kept = out.Expect(*length);
    if (kept == spool::Status::kBusy) return BodyStatus::kBusy;
    if (kept == spool::Status::kNoSpace) return BodyStatus::kNoSpace;
    if (kept == spool::Status::kFailed) return BodyStatus::kFailed;
  }
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (!SendText(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return BodyStatus::kBroken;
  }
  parser.body_limit(kMaxBodyBytes);
  parser.sink = &out;
  const ParseResult result = ParseBody();
  parser.sink = nullptr;
  if (result == ParseResult::kDone) {
    body_state_ = BodyState::kDone;
    return BodyStatus::kOk;
  }
  if (result == ParseResult::kNotKept && parser.sink_status == spool::Status::kFailed) {
    return BodyStatus::kFailed;  // the buffer keeps its error() for the handler
  }
  // A part of a body is of no use to the handler; what it holds goes back to the budgets now.
  out = spool::Buffer();
  if (result == ParseResult::kNotKept) {
    return parser.sink_status == spool::Status::kNoSpace ? BodyStatus::kNoSpace : BodyStatus::kBusy;
  }
  return result == ParseResult::kTooLarge ? BodyStatus::kTooLarge : BodyStatus::kBroken;
}

void Connection::DrainBody(bool refuse, bool* close, bool* too_big) {
  if (body_state_ == BodyState::kBroken) {
    *close = true;
    return;
  }
  if (body_state_ != BodyState::kPending) return;
  body_state_ = BodyState::kBroken;
  if (refuse || (expect_continue_ && !continue_sent_)) {
    // A client that waits for a "100 Continue" has sent nothing to drain, and its body must
    // not be read as the next request.
    *close = true;
    return;
  }
  const auto remaining = parser_->content_length_remaining();
  if (remaining && *remaining > kMaxDrainBytes) {
    *close = *too_big = true;
    return;
  }
  parser_->body_limit(boost::none);
  parser_->drain_limit = kMaxDrainBytes;
  switch (ParseBody()) {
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

void Connection::ReplyAndClose(int status, std::string_view message, unsigned version) {
  std::string body = std::to_string(status);
  body += ' ';
  body += message;
  std::string reply = StatusLine(version, status);
  reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ";
  reply += CurrentHttpDate();
  reply += "\r\nContent-Length: " + std::to_string(body.size());
  reply += "\r\nConnection: close\r\n\r\n";
  reply += body;
  SendText(fd_, reply);
}

void Connection::Serve() {
  ServeRequests();
  if (linger_) LingerBeforeClose();
}

void Connection::LingerBeforeClose() {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  platform::Shutdown(fd_, false);
  const auto deadline = Clock::now() + kLinger;
  for (;;) {
    begin_ = end_ = 0;
    if (!Fill(deadline)) return;
  }
}

void Connection::ServeRequests() {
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
    Reply reply(
        fd_, peer_,
        [this](bool refuse, bool* close, bool* too_big) { DrainBody(refuse, close, too_big); },
        head, parser.version, parser.keep_alive());
    Request request;
    request.Set(parser.method, std::move(parser.target), std::move(path), parser.version,
                [this](spool::Buffer& out) { return ReadBody(out); });
    request.header() = std::move(parser.fields);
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

}  // namespace

void ServeConnection(platform::NativeSocket fd, platform::NativeSocket stop,
                     const std::string& peer, const Handler& handler) {
  Connection(fd, stop, peer, handler).Serve();
}

}  // namespace telemetry::http
