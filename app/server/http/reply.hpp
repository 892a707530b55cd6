// Framing a reply on a connection's socket: the response writer that the handler writes
// through, and the sends that the connection's own replies use. Internal to the server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"
#include "platform/socket.hpp"

namespace telemetry::http {

// Sends every byte of `text` on the socket `fd`. False when the peer is gone or made no progress
// within the socket's send time-out.
bool SendText(platform::NativeSocket fd, std::string_view text);

// The Date header's value, formatted once per second and thread.
const std::string& CurrentHttpDate();

// The response writer of one request: buffers a small body so that it can go with
// Content-Length, and streams a longer one. Used only by its connection's thread.
class Reply final : public ResponseWriter {
 public:
  // Called once, when the reply starts and before its header is formed, to throw away the
  // request body that the handler left unread. Sets `*close` when the connection cannot carry
  // another request after the reply, and `*too_big` when the unread body was too long. With
  // `refuse` (the handler's reply says "Connection: close") none of the body is read.
  using DrainBody = std::function<void(bool refuse, bool* close, bool* too_big)>;

  // A reply on the socket `fd` to a request of HTTP `version` (10 or 11); `head` for a HEAD
  // request, `keep_alive` when the request allows another one after it. `peer` names the
  // client in log lines and must outlive the reply.
  Reply(platform::NativeSocket fd, const std::string& peer, DrainBody drain_body, bool head,
        unsigned version, bool keep_alive);

  HeaderMap& header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  // A buffer on disk goes from its file, framed as Write() would frame the same bytes.
  void WriteBuffer(spool::Buffer& body) override;

  // Ends the reply after the handler returned; true when the connection can carry another
  // request.
  bool Finish();

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  struct BodyPart;
  struct SendList;

  // Counts `size` more body bytes; false when they are not to be sent.
  bool Accept(std::uint64_t size);
  // Keeps or sends body bytes that Accept() took.
  void WriteBody(const BodyPart& data);
  void Start(bool handler_done, const BodyPart& more);
  void SendBody(const BodyPart& data);
  // Sends the gathered bytes and `more` (one chunk when chunked), then the last chunk when
  // `last`.
  void Flush(const BodyPart& more, bool last);

  const platform::NativeSocket fd_;
  const std::string& peer_;
  const DrainBody drain_body_;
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

}  // namespace telemetry::http
