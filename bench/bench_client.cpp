// A minimal HTTP/1.1 client for the benchmark, talking to 127.0.0.1 only.
//
//   bench_client post PORT TARGET CSV_FILE BODY_OUT
//     POSTs the file as the body; prints "status=S seconds=T" with the wall time from connect
//     to the last byte of the reply. The file is read before the clock starts.
//   bench_client get PORT TARGET REPS BODY_OUT
//     GETs the target once to warm up, then REPS times on one keep-alive connection, timing
//     from the request's send to the reply's last byte; prints
//     "status=S reps=R median_us=M bytes=B". Any status but 200 fails the run.
// Both write the last reply's body to BODY_OUT.
//   bench_client load PORT TARGET CONNECTIONS REPS EXPECTED
//     Opens CONNECTIONS keep-alive connections, GETs the target once on each to warm up, then
//     REPS times on each, all at once (one thread per connection), timing from the first
//     request to the last reply; prints "connections=C requests=N seconds=T req_per_s=R". Every
//     reply must be 200 with exactly the bytes of the file EXPECTED (a lone GET's body).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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

// The GET side: a plain socket and a small reply reader of its own, so that the client's cost
// stays well below the server's (a general parser that copies the body through its own buffers
// took longer to read a 2 MB reply than the server took to send it). Buffers are kept across
// requests, as a client reading many replies would.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    buf_.resize(kReadBytes);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends `request` and reads one reply into `body`; gives the status.
  int RoundTrip(const std::string& request, std::string& body) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send failed");
    }
    const std::size_t head_end = Until("\r\n\r\n") + 4;
    const std::string_view head(buf_.data() + begin_, head_end - begin_);
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    begin_ = head_end;
    body.clear();
    if (const std::size_t cl = Find(head, "content-length:"); cl != std::string_view::npos) {
      Take(std::strtoull(head.data() + cl + 15, nullptr, 10), body);
      return status;
    }
    if (Find(head, "transfer-encoding: chunked") == std::string_view::npos) {
      throw std::runtime_error("reply without length");
    }
    for (;;) {
      const std::size_t line_end = Until("\r\n");
      const std::size_t size = std::strtoull(buf_.data() + begin_, nullptr, 16);
      begin_ = line_end + 2;
      if (size == 0) {
        begin_ = Until("\r\n") + 2;  // no trailers: the empty line
        return status;
      }
      Take(size, body);
      begin_ = Until("\r\n") + 2;
    }
  }

 private:
  static constexpr std::size_t kReadBytes = std::size_t{1} << 20;

  static std::size_t Find(std::string_view head, std::string_view lower) {
    for (std::size_t i = 0; i + lower.size() <= head.size(); ++i) {
      std::size_t k = 0;
      while (k < lower.size() &&
             std::tolower(static_cast<unsigned char>(head[i + k])) == lower[k]) {
        ++k;
      }
      if (k == lower.size()) return i;
    }
    return std::string_view::npos;
  }
  // Reads until `text` stands in the buffer from begin_ on; gives its position.
  std::size_t Until(std::string_view text) {
    for (;;) {
      const std::string_view have(buf_.data() + begin_, end_ - begin_);
      if (const std::size_t at = have.find(text); at != std::string_view::npos) {
        return begin_ + at;
      }
      Fill();
    }
  }
  // Moves `n` body bytes to `body`, reading straight into it once the buffer is used up.
  void Take(std::size_t n, std::string& body) {
    const std::size_t buffered = std::min(n, end_ - begin_);
    body.append(buf_.data() + begin_, buffered);
    begin_ += buffered;
    n -= buffered;
    while (n > 0) {
      const std::size_t old = body.size();
      body.resize(old + n);
      const ssize_t got = ::recv(fd_, body.data() + old, n, 0);
      if (got <= 0) throw std::runtime_error("connection closed mid-body");
      body.resize(old + static_cast<std::size_t>(got));
      n -= static_cast<std::size_t>(got);
    }
  }
  void Fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const ssize_t got = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (got <= 0) throw std::runtime_error("connection closed");
    end_ += static_cast<std::size_t>(got);
  }

  int fd_ = -1;
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

bool WriteFile(const char* path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// The whole file at `path`; false, with a message, when it cannot be read.
bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bench_client: cannot read %s\n", path);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Post(unsigned short port, const char* target, const char* file, const char* body_out) {
  std::string body;
  if (!ReadFile(file, &body)) return 1;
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
  const std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  RawConnection conn(port);
  std::string body;
  int status = conn.RoundTrip(request, body);  // warm-up: connection, page cache, server caches
  std::vector<double> micros;
  for (int i = 0; i < reps && status == 200; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    status = conn.RoundTrip(request, body);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!WriteFile(body_out, body)) return 1;
  if (status != 200) {
    std::fprintf(stderr, "bench_client: GET %s answered %d\n", target, status);
    return 1;
  }
  std::sort(micros.begin(), micros.end());
  std::printf("status=%d reps=%d median_us=%.1f bytes=%zu\n", status, reps,
              micros.empty() ? 0.0 : micros[micros.size() / 2], body.size());
  return 0;
}

int Load(unsigned short port, const char* target, int connections, int reps,
         const char* expected_file) {
  std::string expected;
  if (!ReadFile(expected_file, &expected)) return 1;
  const std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int c = 0; c < connections; ++c) conns.push_back(std::make_unique<RawConnection>(port));

  std::atomic<int> wrong{0};
  // The clock starts once every connection has had its warm-up reply, and stops at the last
  // reply of all.
  std::barrier warm(connections + 1);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      std::string body;
      bool arrived = false;
      try {
        if (conns[c]->RoundTrip(request, body) != 200 || body != expected) ++wrong;
        arrived = true;
        warm.arrive_and_wait();
        for (int i = 0; i < reps; ++i) {
          if (conns[c]->RoundTrip(request, body) != 200 || body != expected) ++wrong;
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_client: %s\n", e.what());
        ++wrong;
        if (!arrived) warm.arrive_and_drop();  // the others must not wait for this one
      }
    });
  }
  warm.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (wrong > 0) {
    std::fprintf(stderr,
                 "bench_client: %d replies to GET %s were not 200 with the expected bytes\n",
                 wrong.load(), target);
    return 1;
  }
  const int requests = connections * reps;
  std::printf("connections=%d requests=%d seconds=%.6f req_per_s=%.2f\n", connections, requests,
              seconds, requests / seconds);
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
    if (mode == "load" && argc == 7)
      return Load(static_cast<unsigned short>(std::atoi(argv[2])), argv[3],
                  std::max(1, std::atoi(argv[4])), std::max(1, std::atoi(argv[5])), argv[6]);
    std::fprintf(stderr,
                 "usage: %s post PORT TARGET CSV_FILE BODY_OUT\n"
                 "       %s get PORT TARGET REPS BODY_OUT\n"
                 "       %s load PORT TARGET CONNECTIONS REPS EXPECTED\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_client: %s\n", e.what());
    return 1;
  }
}
