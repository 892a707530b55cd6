// A minimal HTTP/1.1 client for the benchmark, talking to 127.0.0.1 only.
//
//   bench_client post PORT TARGET CSV_FILE BODY_OUT
//     POSTs the file as the body; prints "status=S seconds=T" with the wall time from connect
//     to the last byte of the reply. The file is read before the clock starts.
//   bench_client get PORT TARGET REPS BODY_OUT
//     GETs the target once to warm up, then REPS times on one keep-alive connection; prints
//     "status=S reps=R median_us=M bytes=B". Any status but 200 fails the run.
// Both write the last reply's body to BODY_OUT.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Response = http::response<http::string_body>;

class Connection {
 public:
  explicit Connection(unsigned short port) : port_(port) {}

  // Sends `req` and reads the whole reply, reconnecting first when the last reply closed.
  Response RoundTrip(http::request<http::string_body>& req) {
    if (!socket_) {
      socket_.emplace(io_);
      socket_->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      socket_->set_option(tcp::no_delay(true));
    }
    http::write(*socket_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // replies of a wide range run to megabytes
    http::read(*socket_, buffer_, parser);
    Response res = parser.release();
    if (!res.keep_alive()) {
      beast::error_code ignored;
      socket_->shutdown(tcp::socket::shutdown_both, ignored);
      socket_.reset();
      buffer_.clear();
    }
    return res;
  }

 private:
  unsigned short port_;
  asio::io_context io_;
  std::optional<tcp::socket> socket_;
  beast::flat_buffer buffer_;
};

bool WriteFile(const char* path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

int Post(unsigned short port, const char* target, const char* file, const char* body_out) {
  std::string body;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "bench_client: cannot read %s\n", file);
      return 1;
    }
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "text/csv");
  req.body() = std::move(body);
  req.prepare_payload();
  const auto t0 = std::chrono::steady_clock::now();
  Connection conn(port);
  Response res = conn.RoundTrip(req);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WriteFile(body_out, res.body())) return 1;
  std::printf("status=%u seconds=%.6f\n", res.result_int(), seconds);
  return res.result_int() == 200 ? 0 : 1;
}

int Get(unsigned short port, const char* target, int reps, const char* body_out) {
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  Connection conn(port);
  Response res = conn.RoundTrip(req);  // warm-up: connection, page cache, server caches
  std::vector<double> micros;
  for (int i = 0; i < reps && res.result_int() == 200; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    res = conn.RoundTrip(req);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!WriteFile(body_out, res.body())) return 1;
  if (res.result_int() != 200) {
    std::fprintf(stderr, "bench_client: GET %s answered %u\n", target, res.result_int());
    return 1;
  }
  std::sort(micros.begin(), micros.end());
  std::printf("status=%u reps=%d median_us=%.1f bytes=%zu\n", res.result_int(), reps,
              micros.empty() ? 0.0 : micros[micros.size() / 2], res.body().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "post" && argc == 6)
      return Post(static_cast<unsigned short>(std::atoi(argv[2])), argv[3], argv[4], argv[5]);
    if (mode == "get" && argc == 6)
      return Get(static_cast<unsigned short>(std::atoi(argv[2])), argv[3],
                 std::max(1, std::atoi(argv[4])), argv[5]);
    std::fprintf(stderr,
                 "usage: %s post PORT TARGET CSV_FILE BODY_OUT\n"
                 "       %s get PORT TARGET REPS BODY_OUT\n",
                 argv[0], argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_client: %s\n", e.what());
    return 1;
  }
}
