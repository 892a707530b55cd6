// An HTTP request as the handlers see it: method, target, decoded path, raw query, header fields
// and a body that is read on demand.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "helpers/spool/spool.hpp"
#include "http/response_writer.hpp"

namespace telemetry::http {

// The largest request body the server accepts; larger ones are refused with 413.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{512} << 20;

enum class BodyStatus {
  kOk,
  kTooLarge,  // longer than kMaxBodyBytes
  kBroken,    // cut off or malformed
  kBusy,      // other uploads hold the disk budget; nothing of it was kept
  kNoSpace,   // the disk cannot hold it, whatever else it held; nothing of it was kept
  kFailed,    // the server could not keep it (a temporary file could not be written)
};

class Request {
 public:
  // Reads the rest of the body into `out`. The server's reader fills it from the connection;
  // a request built for a test carries its body as a string.
  using BodyReader = std::function<BodyStatus(spool::Buffer& out)>;

  Request() = default;
  // A request with a complete body, as tests build them. `target` is the raw request target.
  Request(std::string method, std::string target, std::string body = {});

  const std::string& method() const noexcept { return method_; }
  // The request target as sent, e.g. "/sqliteQuery?start=1&end=2&table=CarState".
  const std::string& target() const noexcept { return target_; }
  // The target's path with percent escapes resolved.
  const std::string& path() const noexcept { return path_; }
  // The text after the first "?" of the target, empty when there is none.
  std::string_view raw_query() const noexcept;
  bool has_query() const noexcept { return target_.find('?') != std::string::npos; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const noexcept { return version_; }
  // The header fields as received, in their order; the server fills them, a test may add some.
  const HeaderMap& header() const noexcept { return header_; }
  HeaderMap& header() noexcept { return header_; }

  // Reads the whole body into `out`, an empty buffer (at most once; later calls give an empty
  // body). A long body is kept on disk by the buffer.
  BodyStatus ReadBody(spool::Buffer& out);

  // For the server: sets what it parsed.
  void Set(std::string method, std::string target, std::string path, unsigned version,
           BodyReader reader);

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  unsigned version_ = 11;
  HeaderMap header_;
  BodyReader body_reader_;
};

}  // namespace telemetry::http
