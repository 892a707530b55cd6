/*
 * Implements the case-insensitive header list, the buffer-sending and error-reply defaults every
 * ResponseWriter gets, and a writer that records what a handler sent instead of sending it.
 */
#include "http/response_writer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace telemetry::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // ASCII-only case folding; the four-iterator std::equal gives false when the lengths differ.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  // The first field of that name keeps its place; the others go.
  bool replaced = false;
  // remove_if applies the predicate once per field in order, so the first match is updated and
  // later ones are removed: [A:1, b:2, a:3] with Set("a", "x") gives [A:x, b:2], keeping the first
  // name's spelling.
  std::erase_if(fields_, [&](std::pair<std::string, std::string>& field) {
    if (!EqualsIgnoreCase(field.first, name)) return false;
    if (replaced) return true;
    field.second.assign(value);
    replaced = true;
    return false;
  });
  if (!replaced) fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> HeaderMap::Get(std::string_view name) const {
  for (const auto& [field_name, value] : fields_) {
    if (EqualsIgnoreCase(field_name, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualsIgnoreCase(field.first, name); });
}

void ResponseWriter::WriteBuffer(spool::Buffer& body) {
  std::string_view bytes;
  // The whole buffer is viewed in memory and sent as one Write; a failed view throws with the
  // buffer's error before any body is written.
  if (body.View(&bytes) != spool::Status::kOk) {
    throw std::runtime_error("cannot read a reply buffer: " + body.error());
  }
  Write(bytes);
}

void ReplyError(ResponseWriter& w, std::string_view message, int status) {
  HeaderMap& h = w.header();
  // A length set earlier would not match the message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  w.Write(body);
}

void RecordingResponseWriter::WriteHeader(int status) {
  ++status_writes_;
  // Only the first status is kept; later calls still raise the count.
  if (status_ == 0) status_ = status;
}

void RecordingResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  ++body_writes_;
  body_.append(data);
}

}  // namespace telemetry::http
