// The request parser of a connection: Beast reads the header, and body bytes go to a sink or
// are counted and thrown away. Internal to the server.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/system/errc.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/spool/spool.hpp"
#include "http/response_writer.hpp"

namespace telemetry::http {

// The parser of one request. The header's members are read by the connection once the header
// is done; the body's are set and read by the connection around each put().
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Why the body callbacks stopped the parser; put() then fails with an error of no other
  // meaning.
  enum class Stop { kNone, kNotKept, kOverDrainLimit };

  // The header.
  std::string method;
  std::string target;
  unsigned version = 11;
  std::string expect;
  bool unsupported_transfer_coding = false;
  HeaderMap fields;

  // The body.
  spool::Buffer* sink = nullptr;  // nullptr: body bytes are thrown away
  std::uint64_t drain_limit = 0;  // body bytes that may be thrown away
  std::uint64_t discarded = 0;
  Stop stop = Stop::kNone;
  spool::Status sink_status = spool::Status::kOk;  // of the append that was refused

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_text,
                       boost::beast::string_view target_text, int v,
                       boost::beast::error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    const std::string_view v(value.data(), value.size());
    fields.Add(std::string_view(name_text.data(), name_text.size()), v);
    if (name == boost::beast::http::field::expect) {
      if (!expect.empty()) expect += ", ";
      expect.append(v);
    } else if (name == boost::beast::http::field::transfer_encoding &&
               !EqualsIgnoreCase(v, "chunked")) {
      // Beast gives the value without the blanks around it. It would frame any other coding
      // as a body-less request and read its body as the next request; refuse it instead.
      unsupported_transfer_coding = true;
      ec = boost::beast::http::error::bad_transfer_encoding;
    }
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  // Keeps or throws away one piece of body; stops the parser when the sink refuses it or when
  // throwing it away would pass the drain limit, so that not one byte past it is thrown away.
  std::size_t Take(boost::beast::string_view body, boost::beast::error_code& ec) {
    if (sink != nullptr) {
      sink_status = sink->Append(std::string_view(body.data(), body.size()));
      if (sink_status == spool::Status::kOk) return body.size();
      stop = Stop::kNotKept;
    } else {
      if (body.size() <= drain_limit - discarded) {
        discarded += body.size();
        return body.size();
      }
      stop = Stop::kOverDrainLimit;
    }
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    return 0;
  }
};

}  // namespace telemetry::http
