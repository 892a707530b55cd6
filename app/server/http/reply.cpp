#include "http/reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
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
// A buffer on disk is sent from its file only when Write() would send its bytes at once rather
// than gather them.
static_assert(kStreamBufferBytes >= kMaxBufferedBody);
// The leading body bytes that the content type is sniffed from.
constexpr std::size_t kSniffBytes = 512;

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

// Sends every byte of `iov` (entries are consumed as they go); `more` as platform::SendSome().
// False when the peer is gone or made no progress within the socket's send time-out.
bool SendAll(platform::NativeSocket fd, platform::ConstBytes* iov, std::size_t count,
             bool more = false) {
  while (count > 0) {
    if (iov->size == 0) {
      ++iov;
      --count;
      continue;
    }
    const std::ptrdiff_t n = platform::SendSome(fd, iov, count, more);
    if (n < 0) {
      if (n == platform::kRetry) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->size) {
      left -= iov->size;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->data += left;
      iov->size -= left;
    }
  }
  return true;
}

platform::ConstBytes Iov(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// Body bytes for a send: a view in memory, or the first `size` bytes of a file.
struct Reply::BodyPart {
  BodyPart() = default;
  // Implicit, so that bytes in memory pass as they are.
  BodyPart(std::string_view data) : bytes(data), size(data.size()) {}
  BodyPart(platform::NativeFile file_fd, std::uint64_t file_size) : fd(file_fd), size(file_size) {}

  // Appends the first `n` bytes (fewer when the part is shorter) to `out`. False when the file
  // cannot be read.
  bool AppendFront(std::uint64_t n, std::string* out) const {
    const auto count = static_cast<std::size_t>(std::min(n, size));
    if (fd < 0) {
      out->append(bytes.substr(0, count));
      return true;
    }
    const std::size_t at = out->size();
    out->resize(at + count);
    std::string ignored;
    return platform::ReadAt(fd, 0, out->data() + at, count, &ignored);
  }

  std::string_view bytes;
  platform::NativeFile fd = platform::kNoFile;
  std::uint64_t size = 0;
};

// Room for the pieces of one send: the header, a chunk's size line, two body parts, the chunk's
// end and the last chunk. A body part in a file goes between the pieces before and after it.
struct Reply::SendList {
  std::array<platform::ConstBytes, 6> iov{};
  std::size_t n = 0;
  char size_line[32];
  platform::NativeFile file = platform::kNoFile;
  std::uint64_t file_size = 0;
  std::size_t file_at = 0;  // pieces before the file

  void Add(std::string_view s) { iov[n++] = Iov(s); }
  // Adds `a` and `b` as body bytes: as they stand, or as one chunk when `chunked`.
  void AddBody(std::string_view a, const BodyPart& b, bool chunked) {
    const std::uint64_t size = a.size() + b.size;
    if (chunked && size > 0) {
      const int len = std::snprintf(size_line, sizeof size_line, "%" PRIx64 "\r\n", size);
      iov[n++] = platform::ConstBytes{size_line, static_cast<std::size_t>(len)};
    }
    Add(a);
    if (b.fd >= 0) {
      file = b.fd;
      file_size = b.size;
      file_at = n;
    } else {
      Add(b.bytes);
    }
    if (chunked && size > 0) Add("\r\n");
  }
  // False as SendAll().
  bool Send(platform::NativeSocket fd) {
    if (file < 0) return SendAll(fd, iov.data(), n);
    // `more`: the pieces before the file leave in full segments with its first bytes.
    return SendAll(fd, iov.data(), file_at, true) && platform::SendFile(fd, file, file_size) &&
           SendAll(fd, iov.data() + file_at, n - file_at);
  }
};

bool SendText(platform::NativeSocket fd, std::string_view text) {
  platform::ConstBytes iov = Iov(text);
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

Reply::Reply(platform::NativeSocket fd, const std::string& peer, DrainBody drain_body, bool head,
             unsigned version, bool keep_alive)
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
  if (Accept(data.size())) WriteBody(data);
}

void Reply::WriteBuffer(spool::Buffer& body) {
  if (!body.on_disk()) {
    Write(body.memory());
    return;
  }
  const BodyPart file(body.fd(), body.size());
  if (file.size > kStreamBufferBytes) {
    if (Accept(file.size)) WriteBody(file);
    return;
  }
  // Write() would gather so few bytes with others rather than send them on their own.
  std::string bytes;
  if (!file.AppendFront(file.size, &bytes)) {
    failed_ = true;
    return;
  }
  Write(bytes);
}

bool Reply::Accept(std::uint64_t size) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_) || size == 0 || failed_) return false;
  if (declared_length_ && written_ + size > *declared_length_) {
    // More than the handler announced: the bytes cannot be framed, and the client would read
    // them as the next reply.
    close_after_ = true;
    return false;
  }
  written_ += size;
  return true;
}

void Reply::WriteBody(const BodyPart& data) {
  if (!started_) {
    if (data.fd < 0 && pending_.size() + data.size <= kMaxBufferedBody) {
      pending_.append(data.bytes);
      return;
    }
    Start(false, data);
    return;
  }
  SendBody(data);
}

void Reply::Start(bool handler_done, const BodyPart& more) {
  started_ = true;
  bool too_big = false;
  // A handler that ends the connection refuses what is left of the request: reading it could
  // only cost time, and a client waiting for "100 Continue" is not told to send it.
  const auto connection = sent_.Get("Connection");
  drain_body_(connection && HasToken(*connection, "close"), &close_after_, &too_big);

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
  const std::uint64_t total = pending_.size() + more.size;
  if (!has_type && body_allowed && total > 0) {
    std::string first = pending_.substr(0, kSniffBytes);
    if (!more.AppendFront(kSniffBytes - first.size(), &first)) failed_ = true;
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
  // Nothing goes out after a failure: a reply without all of its body would be taken as whole.
  if (failed_ || !send.Send(fd_)) failed_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
}

void Reply::SendBody(const BodyPart& data) {
  if (framing_ == Framing::kNone) return;
  if (data.fd < 0 && stream_.size() + data.size <= kStreamBufferBytes) {
    stream_.append(data.bytes);
    return;
  }
  Flush(data, false);
}

void Reply::Flush(const BodyPart& more, bool last) {
  if (failed_ || framing_ == Framing::kNone) return;
  const bool chunked = framing_ == Framing::kChunked;
  SendList send;
  send.AddBody(stream_, more, chunked);
  if (chunked && last) send.Add("0\r\n\r\n");
  if (!send.Send(fd_)) failed_ = true;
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
