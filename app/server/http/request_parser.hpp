// The request parser of a connection: Beast reads the header, and body bytes go to a sink or
// are counted and thrown away. Internal to the server.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace telemetry::http {

// The parser of one request. Public members are read by the connection once the header is done;
// `sink` and `discarded` belong to the body.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  std::string expect;
  bool unsupported_transfer_coding = false;
  std::string* sink = nullptr;  // nullptr: body bytes are thrown away
  std::uint64_t discarded = 0;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_text,
                       boost::beast::string_view target_text, int v,
                       boost::beast::error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    const std::string_view v(value.data(), value.size());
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
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    Take(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    Take(body);
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  void Take(boost::beast::string_view body) {
    if (sink != nullptr) {
      sink->append(body.data(), body.size());
    } else {
      discarded += body.size();
    }
  }
};

}  // namespace telemetry::http
