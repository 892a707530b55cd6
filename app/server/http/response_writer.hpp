// What a handler writes its reply through: a header map, one status and body writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/spool/spool.hpp"

namespace telemetry::http {

// Whether two texts are equal with ASCII letter case ignored, as header names compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Header fields of a request or a reply; names compare without regard to ASCII letter case.
class HeaderMap {
 public:
  // Replaces every field of that name with one of the given value.
  void Set(std::string_view name, std::string_view value);
  // Adds a field after the others, keeping any of the same name.
  void Add(std::string_view name, std::string_view value);
  std::optional<std::string_view> Get(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const noexcept {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's headers; changes after the status went out are not sent.
  virtual HeaderMap& header() = 0;
  // Sends the status line and headers. A second call is logged and not sent.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was set.
  virtual void Write(std::string_view data) = 0;
  // Writes every byte of `body` as Write() would. The server sends a buffer that is on disk
  // straight from its file; this default maps it and writes the mapping.
  virtual void WriteBuffer(spool::Buffer& body);
};

// The error reply: plain-text "Content-Type", "X-Content-Type-Options: nosniff", the status,
// then `message` and a line feed as the body.
void ReplyError(ResponseWriter& w, std::string_view message, int status);

// A writer that records the reply instead of sending it, for handler tests.
class RecordingResponseWriter final : public ResponseWriter {
 public:
  HeaderMap& header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  int status() const noexcept { return status_ == 0 ? 200 : status_; }
  const std::string& body() const noexcept { return body_; }
  int status_writes() const noexcept { return status_writes_; }
  int body_writes() const noexcept { return body_writes_; }

 private:
  HeaderMap header_;
  int status_ = 0;
  int status_writes_ = 0;
  int body_writes_ = 0;
  std::string body_;
};

}  // namespace telemetry::http
