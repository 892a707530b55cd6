/*
 * Holds a parsed request and hands out its body once, through the reader the server installs with
 * Set() or one the test constructor wraps around a string.
 */
#include "http/request.hpp"

#include <utility>

#include "http/path.hpp"

namespace telemetry::http {

Request::Request(std::string method, std::string target, std::string body)
    : method_(std::move(method)), target_(std::move(target)) {
  TargetParts parts;
  // If SplitTarget fails, path_ stays empty; if only decoding fails, the raw path is used
  // undecoded.
  if (SplitTarget(target_, &parts) && !PercentDecode(parts.raw_path, &path_)) {
    path_.assign(parts.raw_path);
  }
  body_reader_ = [body = std::move(body)](spool::Buffer& out) {
    switch (out.Append(body)) {
      case spool::Status::kOk:
        return BodyStatus::kOk;
      case spool::Status::kBusy:
        return BodyStatus::kBusy;
      case spool::Status::kNoSpace:
        return BodyStatus::kNoSpace;
      case spool::Status::kFailed:
        break;
    }
    return BodyStatus::kFailed;
  };
}

std::string_view Request::raw_query() const noexcept {
  const auto q = target_.find('?');
  if (q == std::string::npos) return {};
  return std::string_view(target_).substr(q + 1);
}

BodyStatus Request::ReadBody(spool::Buffer& out) {
  if (!body_reader_) return BodyStatus::kOk;
  // The reader is used once: a second call sees an exhausted body.
  BodyReader reader = std::move(body_reader_);
  // A moved-from std::function has an unspecified state, so it is cleared explicitly, making the
  // second call take the early return.
  body_reader_ = nullptr;
  return reader(out);
}

void Request::Set(std::string method, std::string target, std::string path, unsigned version,
                  BodyReader reader) {
  method_ = std::move(method);
  target_ = std::move(target);
  path_ = std::move(path);
  version_ = version;
  body_reader_ = std::move(reader);
}

}  // namespace telemetry::http
