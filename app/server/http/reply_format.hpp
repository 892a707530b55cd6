// Pieces of a reply that do not depend on the connection: the status line's reason phrase, the
// Date header's value and content sniffing.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace telemetry::http {

// The standard reason phrase of `status`, or empty when it has none.
std::string_view StatusText(int status);

// "HTTP/1.x <code> <reason>" without the line end: "HTTP/1.0" when `version` is 10, else
// "HTTP/1.1". A code without a standard reason phrase gives "<code> status code <code>".
std::string StatusLine(unsigned version, int status);

// An HTTP date in GMT, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t t);

// The media type of a body from its first 512 bytes, after the WHATWG sniffing rules: HTML,
// XML, PDF, PostScript, byte-order marks, common image and archive signatures, then
// "text/plain; charset=utf-8" for data without binary bytes and "application/octet-stream"
// for the rest.
std::string_view DetectContentType(std::string_view data);

}  // namespace telemetry::http
