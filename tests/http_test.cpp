// The server, its reply framing and the router, through real sockets against an in-process
// server with test handlers.
#include <gtest/gtest.h>

#ifndef _WIN32
// The descriptor-shortage test only: a limit on descriptors is POSIX's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helpers/database/database.hpp"
#include "helpers/database/schema.hpp"
#include "helpers/spool/spool.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "main/routes.hpp"
#include "test_support.hpp"

namespace telemetry::http {
namespace {

using telemetry::testing::Exchange;
using telemetry::testing::HttpClient;
using telemetry::testing::HttpReply;
using telemetry::testing::ServerGuard;

// Counts calls of the handlers that must not be reached by redirected requests.
std::atomic<int> g_echo_calls{0};

Router MakeTestRouter() {
  Router router;
  router.Handle("/hello", "GET", [](ResponseWriter& w, Request&) { w.Write("hello\n"); });
  // Stands in for the query route: shows which raw query reached it.
  router.Handle("/sqliteQuery", "GET", [](ResponseWriter& w, Request& r) {
    w.Write("query:" + std::string(r.raw_query()));
  });
  router.Handle("/appendTelemetryCSV", "POST", [](ResponseWriter& w, Request&) {
    ++g_echo_calls;
    w.Write("appended");
  });
  // "/status?512": the error reply with that status.
  router.Handle("/status", "GET", [](ResponseWriter& w, Request& r) {
    ReplyError(w, "custom", std::stoi(std::string(r.raw_query())));
  });
  // "/size?N": N bytes of "a", written in writes of at most 1000 bytes.
  router.Handle("/size", "GET", [](ResponseWriter& w, Request& r) {
    std::size_t n = std::stoul(std::string(r.raw_query()));
    w.header().Set("Content-Type", "text/plain");
    while (n > 0) {
      const std::size_t piece = std::min<std::size_t>(n, 1000);
      w.Write(std::string(piece, 'a'));
      n -= piece;
    }
  });
  router.Handle("/size", "HEAD", [](ResponseWriter& w, Request& r) {
    w.Write(std::string(std::stoul(std::string(r.raw_query())), 'a'));
  });
  router.Handle("/type", "GET", [](ResponseWriter& w, Request& r) {
    const std::string_view kind = r.raw_query();
    if (kind == "json") w.Write("[{\"PacketID\":1,\"SpeedMPH\":12.5}]\n");
    if (kind == "html") w.Write("  <html><body>x</body></html>");
    if (kind == "binary") w.Write(std::string_view("\x00\x01\x02\x03", 4));
  });
  router.Handle("/throw", "GET",
                [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
  router.Handle("/twice", "GET", [](ResponseWriter& w, Request&) {
    w.WriteHeader(201);
    w.header().Set("X-Late", "1");
    w.WriteHeader(500);
    w.Write("ok");
  });
  router.Handle("/echo", "POST", [](ResponseWriter& w, Request& r) {
    ++g_echo_calls;
    spool::Buffer buffer;
    const BodyStatus status = r.ReadBody(buffer);
    std::string_view body;
    buffer.View(&body);
    switch (status) {
      case BodyStatus::kOk:
        w.Write("len=" + std::to_string(body.size()) + " head=" + std::string(body.substr(0, 8)));
        return;
      case BodyStatus::kTooLarge:
        ReplyError(w, "too large", 413);
        return;
      case BodyStatus::kBroken:
        ReplyError(w, "broken", 400);
        return;
      case BodyStatus::kBusy:
        ReplyError(w, "busy", 503);
        return;
      case BodyStatus::kNoSpace:
        ReplyError(w, "no space", 507);
        return;
      case BodyStatus::kFailed:
        ReplyError(w, "failed", 500);
        return;
    }
  });
  router.Handle("/ignore", "POST", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
  // Refuses a request from its header alone and ends the connection.
  router.Handle("/refuse", "POST", [](ResponseWriter& w, Request&) {
    w.header().Set("Connection", "close");
    ReplyError(w, "refused", 403);
  });
  // Each header field of the request as "name=value;".
  router.Handle("/fields", "GET", [](ResponseWriter& w, Request& r) {
    std::string out;
    for (const auto& [name, value] : r.header().fields()) out += name + "=" + value + ";";
    w.Write(out);
  });
  return router;
}

class HttpTest : public ::testing::Test {
 protected:
  HttpTest()
      : router_(MakeTestRouter()),
        server_([this](ResponseWriter& w, Request& r) { router_.ServeHTTP(w, r); }) {}

  int port() const { return server_.port(); }

  Router router_;
  ServerGuard server_;
};

std::string Get(std::string_view target, std::string_view version = "HTTP/1.1") {
  return std::string("GET ") + std::string(target) + " " + std::string(version) +
         "\r\nHost: x\r\n\r\n";
}

std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

void ExpectDate(const HttpReply& reply) {
  static const std::regex kDate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  const auto date = reply.header("Date");
  ASSERT_TRUE(date.has_value());
  EXPECT_TRUE(std::regex_match(*date, kDate)) << *date;
}

struct Case {
  std::string name;
  std::string request;
  std::string status_line;
  std::optional<std::string> body;  // nullopt: not checked
  // Header -> value; a nullopt value means the header must be absent.
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  bool head = false;
  bool closes = false;  // the server ends the connection after the reply
};

TEST_F(HttpTest, RepliesTable) {
  const std::string kPlain = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"root is 404",
       Get("/"),
       "HTTP/1.1 404 Not Found",
       "404 page not found\n",
       {{"Content-Type", kPlain}, {"X-Content-Type-Options", "nosniff"}, {"Content-Length", "19"}}},
      {"letter case counts", Get("/Hello"), "HTTP/1.1 404 Not Found", "404 page not found\n", {}},
      {"trailing slash is another path",
       Get("/hello/"),
       "HTTP/1.1 404 Not Found",
       "404 page not found\n",
       {}},
      {"escaped slash leaving a trailing slash",
       Get("/sqliteQuery%2F"),
       "HTTP/1.1 404 Not Found",
       "404 page not found\n",
       {}},
      {"escaped letter reaches the route",
       Get("/sqlit%65Query?start=1&end=2"),
       "HTTP/1.1 200 OK",
       "query:start=1&end=2",
       {{"Content-Length", "19"}}},
      {"dot-dot redirect",
       Get("//x/../y"),
       "HTTP/1.1 301 Moved Permanently",
       "",
       {{"Location", "/y"}, {"Content-Length", "0"}, {"Content-Type", std::nullopt}}},
      {"doubled slash keeps the query",
       Get("//sqliteQuery?start=1&end=2&table=CarState"),
       "HTTP/1.1 301 Moved Permanently",
       "",
       {{"Location", "/sqliteQuery?start=1&end=2&table=CarState"}}},
      {"bare question mark is kept",
       Get("/a/./b/?"),
       "HTTP/1.1 301 Moved Permanently",
       "",
       {{"Location", "/a/b/?"}}},
      {"redirect re-escapes the path",
       Get("/a%20b//c%3F"),
       "HTTP/1.1 301 Moved Permanently",
       "",
       {{"Location", "/a%20b/c%3F"}}},
      {"absolute form keeps scheme and host",
       Get("http://example.com//hello?x=1"),
       "HTTP/1.1 301 Moved Permanently",
       "",
       {{"Location", "http://example.com/hello?x=1"}}},
      {"redirect before the route, POST too",
       Post("/x/../appendTelemetryCSV", "PacketID\n1\n"),
       "HTTP/1.1 301 Moved Permanently",
       "",
       {{"Location", "/appendTelemetryCSV"}}},
      {"other method is 405",
       Post("/hello", ""),
       "HTTP/1.1 405 Method Not Allowed",
       "",
       {{"Allow", std::nullopt}, {"Content-Type", std::nullopt}, {"Content-Length", "0"}}},
      {"HEAD is its own method",
       "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed",
       "",
       {{"Allow", std::nullopt}},
       true},
      {"method letter case counts",
       "get /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed",
       "",
       {}},
      {"512 has no reason phrase",
       Get("/status?512"),
       "HTTP/1.1 512 status code 512",
       "custom\n",
       {{"Content-Type", kPlain}}},
      {"513 has no reason phrase",
       Get("/status?513"),
       "HTTP/1.1 513 status code 513",
       "custom\n",
       {}},
      {"body of 2048 bytes has a length",
       Get("/size?2048"),
       "HTTP/1.1 200 OK",
       std::string(2048, 'a'),
       {{"Content-Length", "2048"}, {"Transfer-Encoding", std::nullopt}}},
      {"body of 2049 bytes is chunked",
       Get("/size?2049"),
       "HTTP/1.1 200 OK",
       std::string(2049, 'a'),
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", std::nullopt}}},
      {"large body is chunked",
       Get("/size?300000"),
       "HTTP/1.1 200 OK",
       std::string(300000, 'a'),
       {{"Transfer-Encoding", "chunked"}}},
      {"HEAD gets the length of a short body",
       "HEAD /size?10 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK",
       "",
       {{"Content-Length", "10"}},
       true},
      {"HEAD of a long body has no framing",
       "HEAD /size?5000 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK",
       "",
       {{"Content-Length", std::nullopt}, {"Transfer-Encoding", std::nullopt}},
       true},
      {"JSON text sniffs as plain text",
       Get("/type?json"),
       "HTTP/1.1 200 OK",
       std::nullopt,
       {{"Content-Type", kPlain}}},
      {"HTML sniffs as HTML",
       Get("/type?html"),
       "HTTP/1.1 200 OK",
       std::nullopt,
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"binary sniffs as octet-stream",
       Get("/type?binary"),
       "HTTP/1.1 200 OK",
       std::nullopt,
       {{"Content-Type", "application/octet-stream"}}},
      {"empty body: length 0, no type",
       Get("/type?none"),
       "HTTP/1.1 200 OK",
       "",
       {{"Content-Length", "0"}, {"Content-Type", std::nullopt}}},
      {"OPTIONS * is the server's",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK",
       "",
       {{"Content-Length", "0"}}},
      {"HTTP/1.0 is echoed and closed",
       Get("/hello", "HTTP/1.0"),
       "HTTP/1.0 200 OK",
       "hello\n",
       {{"Content-Length", "6"}, {"Connection", std::nullopt}},
       false,
       true},
      {"Connection: close is honoured",
       "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK",
       "hello\n",
       {{"Connection", "close"}},
       false,
       true},
      {"malformed request line",
       "GARBAGE\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       std::nullopt,
       {{"Content-Type", kPlain}, {"Connection", "close"}},
       false,
       true},
      {"Content-Length with chunked",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request",
       std::nullopt,
       {},
       false,
       true},
      {"two different Content-Lengths",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request",
       std::nullopt,
       {},
       false,
       true},
      {"unknown transfer coding",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 501 Not Implemented",
       std::nullopt,
       {},
       false,
       true},
      {"bad escape in the path",
       Get("/%zz"),
       "HTTP/1.1 400 Bad Request",
       std::nullopt,
       {},
       false,
       true},
      {"relative target", Get("hello"), "HTTP/1.1 400 Bad Request", std::nullopt, {}, false, true},
      {"unsupported version",
       Get("/hello", "HTTP/2.0"),
       "HTTP/1.1 505 HTTP Version Not Supported",
       std::nullopt,
       {},
       false,
       true},
      {"request line with a fourth part",
       "GET /hello HTTP/1.1 extra\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       std::nullopt,
       {},
       false,
       true},
      {"blank inside the target",
       "GET /hel lo HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       std::nullopt,
       {},
       false,
       true},
      {"no version",
       "GET /hello\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       std::nullopt,
       {},
       false,
       true},
      {"chunk size not hex",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       "broken\n",
       {},
       false,
       true},
      {"chunk longer than its size",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       "broken\n",
       {},
       false,
       true},
      {"unknown expectation",
       "GET /hello HTTP/1.1\r\nExpect: magic\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed",
       std::nullopt,
       {},
       false,
       true},
      {"header over 1 MiB",
       "GET /hello HTTP/1.1\r\nX-Big: " + std::string(kMaxHeaderBytes, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large",
       std::nullopt,
       {},
       false,
       true},
      {"Content-Length over the body limit",
       "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large",
       "too large\n",
       {{"Connection", "close"}},
       false,
       true},
      {"chunk over the body limit",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\nabc",
       "HTTP/1.1 413 Request Entity Too Large",
       "too large\n",
       {},
       false,
       true},
      {"chunked request body",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nPack\r\n5\r\netID,\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK",
       "len=9 head=PacketID",
       {}},
      {"truncated body",
       "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request",
       "broken\n",
       {},
       false,
       true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port());
    client.Send(c.request);
    // The truncated body only ends when our side does.
    if (c.name == "truncated body") client.CloseWrite();
    HttpReply reply;
    try {
      reply = client.Read(c.head);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(reply.status_line, c.status_line);
    if (c.body) {
      EXPECT_EQ(reply.body, *c.body);
    }
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(reply.header(name), value) << name;
    }
    ExpectDate(reply);
    if (c.closes) {
      EXPECT_TRUE(client.ServerClosed());
    } else {
      // The connection still serves: a second request gets its reply.
      client.Send(Get("/hello"));
      EXPECT_EQ(client.Read().body, "hello\n");
    }
  }
}

TEST_F(HttpTest, RedirectDoesNotCallTheHandler) {
  g_echo_calls = 0;
  EXPECT_EQ(Exchange(port(), Post("/x/../appendTelemetryCSV", "PacketID\n1\n")).status, 301);
  EXPECT_EQ(Exchange(port(), Post("//echo", "abc")).status, 301);
  EXPECT_EQ(g_echo_calls, 0);
  EXPECT_EQ(Exchange(port(), Post("/appendTelemetryCSV", "PacketID\n1\n")).body, "appended");
  EXPECT_EQ(g_echo_calls, 1);
}

TEST_F(HttpTest, KeepAliveServesRequestsInOrder) {
  HttpClient client(port());
  // Pipelined: both requests in one send.
  client.Send(Get("/hello") + Post("/echo", "PacketID,SpeedMPH\n1,2\n") + Get("/size?3000"));
  EXPECT_EQ(client.Read().body, "hello\n");
  EXPECT_EQ(client.Read().body, "len=22 head=PacketID");
  const HttpReply third = client.Read();
  EXPECT_TRUE(third.chunked);
  EXPECT_EQ(third.body.size(), 3000u);
  client.Send(Get("/hello"));
  EXPECT_EQ(client.Read().body, "hello\n");
}

TEST_F(HttpTest, Http10KeepAliveAndCloseDelimitedBody) {
  HttpClient client(port());
  client.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const HttpReply kept = client.Read();
  EXPECT_EQ(kept.header("Connection"), "keep-alive");
  EXPECT_EQ(kept.body, "hello\n");

  // A long body cannot be chunked for HTTP/1.0: it ends with the connection.
  client.Send("GET /size?5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const HttpReply reply = client.Read();
  EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
  EXPECT_FALSE(reply.header("Content-Length").has_value());
  EXPECT_FALSE(reply.header("Transfer-Encoding").has_value());
  EXPECT_EQ(reply.body, std::string(5000, 'a'));
}

TEST_F(HttpTest, UnreadBodyIsDrainedUpTo256KiB) {
  struct DrainCase {
    std::string name;
    std::string request;
    bool kept;
  };
  // Each request goes in one send: a check made only when the read buffer runs empty would
  // miss a body whose end comes within the last read.
  const std::string chunked_head = "POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk_128k = "20000\r\n" + std::string(0x20000, 'x') + "\r\n";
  const std::vector<DrainCase> cases = {
      {"small body", Post("/ignore", std::string(1000, 'x')), true},
      {"exactly 256 KiB", Post("/ignore", std::string(kMaxDrainBytes, 'x')), true},
      {"256 KiB and one byte", Post("/ignore", std::string(kMaxDrainBytes + 1, 'x')), false},
      {"chunked, 2 x 128 KiB", chunked_head + chunk_128k + chunk_128k + "0\r\n\r\n", true},
      {"chunked, 2 x 128 KiB and one byte",
       chunked_head + chunk_128k + chunk_128k + "1\r\nx\r\n0\r\n\r\n", false},
      {"chunked, one chunk of 256 KiB and one byte",
       chunked_head + "40001\r\n" + std::string(kMaxDrainBytes + 1, 'x') + "\r\n0\r\n\r\n", false},
      {"chunked, 256 KiB and 60 KiB more",
       chunked_head + chunk_128k + chunk_128k + "f000\r\n" + std::string(0xf000, 'x') +
           "\r\n0\r\n\r\n",
       false},
      {"chunked, 3 x 128 KiB", chunked_head + chunk_128k + chunk_128k + chunk_128k + "0\r\n\r\n",
       false},
      // Not answered with a body of the 404's own making: the router never reads it.
      {"404 with a body", Post("/nowhere", std::string(100, 'x')), true},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port());
    client.Send(c.request);
    const HttpReply reply = client.Read();
    if (c.kept) {
      EXPECT_FALSE(reply.header("Connection").has_value());
      client.Send(Get("/hello"));
      EXPECT_EQ(client.Read().body, "hello\n");
    } else {
      EXPECT_EQ(reply.header("Connection"), "close");
      EXPECT_EQ(reply.body, "ignored");
      EXPECT_TRUE(client.ServerClosed());
    }
  }
}

TEST_F(HttpTest, ExpectContinueIsSentWhenTheBodyIsRead) {
  HttpClient client(port());
  client.Send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.Read().status_line, "HTTP/1.1 100 Continue");
  client.Send("hello");
  EXPECT_EQ(client.Read().body, "len=5 head=hello");

  // A handler that does not read: no 100, and the unsent body must not be taken for a request.
  client.Send("POST /ignore HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  const HttpReply reply = client.Read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed());
}

TEST_F(HttpTest, HandlerSeesTheHeaderFieldsAsSent) {
  const HttpReply reply = Exchange(
      port(), "GET /fields HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nx-a:  two words \r\nOrigin:\r\n\r\n");
  EXPECT_EQ(reply.body, "Host=x;X-A=1;x-a=two words;Origin=;");
}

// A handler that answers "Connection: close" without reading the body gets no byte of it read:
// the reply does not wait for a body that is never sent, and no "100 Continue" goes out.
TEST_F(HttpTest, HandlerClosingTheConnectionLeavesTheBodyUnread) {
  const std::string head = "POST /refuse HTTP/1.1\r\nHost: x\r\n";
  const struct {
    std::string name;
    std::string request;
  } cases[] = {
      {"declared, not sent", head + "Content-Length: 1000\r\n\r\n"},
      {"declared, partly sent", head + "Content-Length: 1000\r\n\r\n" + std::string(10, 'x')},
      {"waiting for 100 Continue", head + "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n"},
      {"chunked, no chunk sent", head + "Transfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Draining would wait for the missing bytes for a minute; the client gives up long before.
    HttpClient client(port(), std::chrono::seconds(5));
    client.Send(c.request);
    const HttpReply reply = client.Read();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(reply.body, "refused\n");
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(client.ServerClosed());
  }
}

TEST_F(HttpTest, HandlerExceptionEndsOnlyItsConnection) {
  ::testing::internal::CaptureStderr();
  HttpClient failing(port());
  HttpClient other(port());
  failing.Send(Get("/throw"));
  EXPECT_TRUE(failing.ServerClosed());  // no reply at all
  other.Send(Get("/hello"));
  EXPECT_EQ(other.Read().body, "hello\n");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*127\.0\.0\.1:\d+: boom\n)")))
      << log;
}

TEST_F(HttpTest, SecondStatusIsLoggedNotSent) {
  ::testing::internal::CaptureStderr();
  const HttpReply reply = Exchange(port(), Get("/twice"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(reply.body, "ok");
  EXPECT_FALSE(reply.header("X-Late").has_value());  // set after the status
  EXPECT_NE(log.find("superfluous WriteHeader"), std::string::npos) << log;
}

TEST_F(HttpTest, ConnectionsAreServedConcurrently) {
  // Each handler waits for the other; served one after another they would both time out.
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  Router router;
  router.Handle("/meet", "GET", [&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    const bool met = cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 2; });
    w.Write(met ? "met" : "alone");
  });
  ServerGuard server([&](ResponseWriter& w, Request& r) { router.ServeHTTP(w, r); });
  HttpClient a(server.port());
  HttpClient b(server.port());
  a.Send(Get("/meet"));
  b.Send(Get("/meet"));
  EXPECT_EQ(a.Read().body, "met");
  EXPECT_EQ(b.Read().body, "met");
}

TEST_F(HttpTest, ServesIPv6ClientsOnTheSameSocket) {
  std::optional<HttpClient> client;
  try {
    client.emplace(port(), std::chrono::seconds(10), true);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  client->Send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string reply = client->ReadToEnd();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nhello\n"), std::string::npos);
}

// What the digest route answers for a body.
std::string Digest(std::string_view body, bool on_disk) {
  return "len=" + std::to_string(body.size()) + " disk=" + (on_disk ? "1" : "0") +
         " hash=" + std::to_string(std::hash<std::string_view>()(body));
}

// `body` in chunks of `piece` bytes, and the last chunk.
std::string Chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Bodies and documents through spool buffers with small limits: 64 KiB in memory per buffer.
class HttpSpoolTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kThreshold = std::size_t{64} << 10;
  static constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // A Date of its own, so that replies compare byte for byte.
  static constexpr std::string_view kDate = "Sat, 12 Dec 2026 00:00:00 GMT";

  HttpSpoolTest()
      : router_(MakeRouter()),
        server_([this](ResponseWriter& w, Request& r) { router_.ServeHTTP(w, r); }) {
    Configure(64 << 20, 64 * kMiB);
  }
  ~HttpSpoolTest() override { spool::Configure(".", {}); }

  static Router MakeRouter() {
    Router router;
    // Digest() of the body; 503 "busy" when it is refused for want of budget, 507 "no space"
    // when the disk cannot hold it, 500 with the buffer's error when it cannot be kept.
    router.Handle("/digest", "POST", [](ResponseWriter& w, Request& r) {
      spool::Buffer body;
      switch (r.ReadBody(body)) {
        case BodyStatus::kOk:
          break;
        case BodyStatus::kBusy:
          ReplyError(w, "busy", 503);
          return;
        case BodyStatus::kNoSpace:
          ReplyError(w, "no space", 507);
          return;
        case BodyStatus::kFailed:
          ReplyError(w, "failed: " + body.error(), 500);
          return;
        default:
          ReplyError(w, "not read", 400);
          return;
      }
      std::string_view bytes;
      if (body.View(&bytes) != spool::Status::kOk) throw std::runtime_error(body.error());
      w.Write(Digest(bytes, body.on_disk()));
    });
    // "/doc?<how>,<size>,<flags>": Document(size) written by Write() ("write") or from a
    // buffer by WriteBuffer() ("buffer"). Flags: 't' sets a Content-Type, 'l' declares the
    // length, 'p' writes 100 bytes before it, 's' writes 5000 bytes before it.
    router.Handle("/doc", "GET", [](ResponseWriter& w, Request& r) { ServeDocument(w, r); });
    router.Handle("/doc", "HEAD", [](ResponseWriter& w, Request& r) { ServeDocument(w, r); });
    return router;
  }

  // Files go to `directory`, by default the test's own; with `disk_full`, to a disk of 1 GiB
  // with 1 MiB free, well within its headroom.
  void Configure(std::size_t memory_budget, std::uint64_t disk_budget,
                 const std::string& directory = {}, bool disk_full = false) {
    spool::Limits limits;
    limits.memory_threshold = kThreshold;
    limits.memory_budget = memory_budget;
    limits.disk_budget = disk_budget;
    if (disk_full) {
      limits.disk_space = telemetry::testing::ReadFakeDisk;
      telemetry::testing::SetFakeDisk(std::uint64_t{1} << 30, kMiB);
    } else {
      limits.disk_headroom = 0;
    }
    spool::Configure(directory.empty() ? dir_.path().string() : directory, limits);
  }

  // Bytes that differ from place to place, behind a start that sniffs as HTML.
  static std::string Document(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return std::string("<html>").substr(0, n) + s.substr(std::min<std::size_t>(n, 6));
  }

  static void ServeDocument(ResponseWriter& w, Request& r) {
    const std::string query(r.raw_query());
    const auto comma = query.find(',');
    const auto last_comma = query.rfind(',');
    const std::string how = query.substr(0, comma);
    const std::size_t size = std::stoul(query.substr(comma + 1, last_comma - comma - 1));
    const std::string flags = query.substr(last_comma + 1);
    const std::string document = Document(size);
    const std::string before = flags.find('p') != std::string::npos   ? std::string(100, 'p')
                               : flags.find('s') != std::string::npos ? std::string(5000, 's')
                                                                      : std::string();
    w.header().Set("Date", kDate);
    if (flags.find('t') != std::string::npos) w.header().Set("Content-Type", "text/csv");
    if (flags.find('l') != std::string::npos) {
      w.header().Set("Content-Length", std::to_string(before.size() + size));
    }
    if (!before.empty()) w.Write(before);
    if (how == "write") {
      w.Write(document);
      return;
    }
    spool::Buffer buffer;
    if (buffer.Append(document) != spool::Status::kOk) throw std::runtime_error(buffer.error());
    if (!buffer.on_disk()) throw std::logic_error("the document is not on disk");
    w.WriteBuffer(buffer);
  }

  // Sends `request` on a new connection and reads everything until the server closes it.
  std::string RawExchange(const std::string& request) {
    HttpClient client(port());
    client.Send(request);
    return client.ReadToEnd();
  }

  int port() const { return server_.port(); }

  telemetry::testing::TempDir dir_;
  Router router_;
  ServerGuard server_;
};

TEST_F(HttpSpoolTest, UploadsPastTheThresholdArriveWhole) {
  const std::string body = Document(kMiB + 12345);
  const std::string head = "POST /digest HTTP/1.1\r\nHost: x\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string header;
    std::string body;
    bool expect_continue;
  };
  const std::vector<Case> cases = {
      {"Content-Length", head + length + "\r\n", body, false},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n", Chunked(body, 10007), false},
      {"Expect: 100-continue", head + length + "Expect: 100-continue\r\n\r\n", body, true},
      {"chunked, Expect: 100-continue",
       head + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n", Chunked(body, 65536),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port());
    client.Send(c.header);
    if (c.expect_continue) {
      EXPECT_EQ(client.Read().status_line, "HTTP/1.1 100 Continue");
    }
    client.Send(c.body);
    const HttpReply reply = client.Read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, Digest(body, true));
    // The connection carries the next upload, a small one kept in memory.
    client.Send(Post("/digest", "PacketID\n1\n"));
    EXPECT_EQ(client.Read().body, Digest("PacketID\n1\n", false));
  }
}

// A body that cannot be kept: 503 for want of disk budget, 507 when the disk cannot hold it,
// 500 when no file can be made.
struct RefusalCase {
  std::string name;
  std::uint64_t disk_budget;
  bool unwritable;  // files go to a directory that does not exist
  bool disk_full;
  std::string status_line;
  std::string body_start;
};

const std::vector<RefusalCase> kRefusals = {
    {"disk budget", std::uint64_t{1} << 20, false, false, "HTTP/1.1 503 Service Unavailable",
     "busy\n"},
    {"disk full", std::uint64_t{64} << 20, false, true, "HTTP/1.1 507 Insufficient Storage",
     "no space\n"},
    {"unwritable", std::uint64_t{64} << 20, true, false, "HTTP/1.1 500 Internal Server Error",
     "failed: cannot create a temporary file in "},
};

TEST_F(HttpSpoolTest, DeclaredLengthThatCannotBeKeptIsRefusedBeforeTheBody) {
  for (const RefusalCase& c : kRefusals) {
    Configure(64 << 20, c.disk_budget, c.unwritable ? dir_.file("missing") : "", c.disk_full);
    for (const bool expect_continue : {true, false}) {
      SCOPED_TRACE(c.name + (expect_continue ? ", Expect: 100-continue" : ""));
      HttpClient client(port());
      // Only the header: the reply must come without the body, and before a "100 Continue".
      client.Send(
          "POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * kMiB) +
          "\r\n" + (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n");
      const HttpReply reply = client.Read();
      EXPECT_EQ(reply.status_line, c.status_line);
      EXPECT_EQ(reply.body.rfind(c.body_start, 0), 0u) << reply.body;
      EXPECT_EQ(reply.header("Connection"), "close");
      EXPECT_TRUE(client.ServerClosed());
    }
  }
  // A body within the budget still goes to disk.
  Configure(64 << 20, kMiB);
  const std::string body = Document(kMiB);
  EXPECT_EQ(Exchange(port(), Post("/digest", body)).body, Digest(body, true));
}

TEST_F(HttpSpoolTest, ChunkedBodyThatCannotBeKeptIsRefusedMidway) {
  const std::string rest = Chunked(Document(4 * kMiB), 65536);
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    Configure(64 << 20, c.disk_budget, c.unwritable ? dir_.file("missing") : "", c.disk_full);
    HttpClient client(port());
    client.Send("POST /digest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The body goes from another thread: the server stops reading it where it is refused.
    std::thread sender([&] { client.TrySend(rest); });
    const HttpReply reply = client.Read();
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_EQ(reply.body.rfind(c.body_start, 0), 0u) << reply.body;
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(client.ServerClosed());
    client.Shutdown();
    sender.join();
  }
  // What the refused bodies held is free again.
  Configure(64 << 20, kMiB);
  const std::string body = Document(kMiB);
  EXPECT_EQ(Exchange(port(), Post("/digest", body)).body, Digest(body, true));
}

// Through the append route: an upload that the disk cannot hold is 507, saying so, with no
// Retry-After and before "100 Continue"; one that only the budget stands in the way of keeps
// its 503 with Retry-After. Neither stores a row of a body that is stored whole once it fits.
TEST_F(HttpSpoolTest, AppendRouteTellsAFullDiskFromABusyOne) {
  Database db(dir_.file("database.db"));
  ASSERT_TRUE(SetupDatabaseSchema(db).ok());
  const Router routes = ::telemetry::MakeRouter(db);
  ServerGuard server([&routes](ResponseWriter& w, Request& r) { routes.ServeHTTP(w, r); });
  // 1,300 rows, about 260 KiB: past the 64 KiB kept in memory.
  std::string body = "PacketID,PacketDatetime\n";
  for (int i = 0; i < 1300; ++i) body += "," + std::string(200, 'a' + i % 26) + "\n";
  const std::string head = "POST /appendTelemetryCSV HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
  const auto stored_rows = [&db] {
    std::int64_t rows = -1;
    EXPECT_TRUE(db.QueryInt64("SELECT count(*) FROM PacketInfo", &rows).ok());
    return rows;
  };
  struct Case {
    std::string name;
    bool disk_full;
    std::uint64_t disk_budget;
    std::string status_line;
    std::string body;
    std::optional<std::string> retry_after;
  };
  const Case cases[] = {
      {"disk full", true, 64 * kMiB, "HTTP/1.1 507 Insufficient Storage",
       "Insufficient storage: the server's disk is too full to store this upload\n", std::nullopt},
      {"disk budget", false, 128 << 10, "HTTP/1.1 503 Service Unavailable",
       "Server is busy with other uploads; try again later\n", "5"},
  };
  ::testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    Configure(64 << 20, c.disk_budget, "", c.disk_full);
    for (const bool expect_continue : {true, false}) {
      SCOPED_TRACE(c.name + (expect_continue ? ", Expect: 100-continue" : ""));
      HttpClient client(server.port());
      // A client that waits for "100 Continue" sends only the header; one that does not, all of
      // it, from another thread, since the server stops reading where it refuses the body.
      std::thread sender([&] {
        if (expect_continue) {
          client.Send(head + "Expect: 100-continue\r\n\r\n");
          return;
        }
        client.TrySend(head + "\r\n" + body);
      });
      const HttpReply reply = client.Read();
      EXPECT_EQ(reply.status_line, c.status_line);
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.header("Retry-After"), c.retry_after);
      EXPECT_EQ(reply.header("Connection"), "close");
      EXPECT_TRUE(client.ServerClosed());
      client.Shutdown();
      sender.join();
      EXPECT_EQ(stored_rows(), 0);
    }
  }
  Configure(64 << 20, 64 * kMiB);
  const HttpReply stored = Exchange(server.port(), head + "\r\n" + body);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored_rows(), 1300);
}

TEST_F(HttpSpoolTest, WriteBufferFromDiskSendsWhatWriteSends) {
  // No memory for buffers: every document is on disk, even a small one.
  Configure(0, 64 * kMiB);
  struct Case {
    std::string request;  // with "%s" for the query
    bool head;
  };
  const std::vector<Case> requests = {
      {"GET /doc?%s HTTP/1.1\r\nConnection: close\r\n\r\n", false},  // chunked
      {"GET /doc?%s HTTP/1.0\r\n\r\n", false},                       // until close
      {"HEAD /doc?%s HTTP/1.1\r\nConnection: close\r\n\r\n", true},
  };
  const std::vector<std::string> documents = {
      // Read from the file and written: what Write() keeps for a Content-Length, ...
      "100,", "2000,",
      // ... sends with the bytes before it, or gathers after the header went out.
      "2000,p", "3000,s", "4096,",
      // Sent from the file.
      "4097,", "300000,", "300000,t", "300000,l", "300000,p", "300000,s", "300000,lp",
      "300000,tls"};
  for (const Case& c : requests) {
    for (const std::string& doc : documents) {
      std::string request = c.request;
      request.replace(request.find("%s"), 2, "write," + doc);
      SCOPED_TRACE(request);
      const std::string expected = RawExchange(request);
      request.replace(request.find("write"), 5, "buffer");
      const std::string raw = RawExchange(request);
      EXPECT_EQ(raw.size(), expected.size());
      EXPECT_TRUE(raw == expected) << raw.substr(0, raw.find("\r\n\r\n"));
      const std::size_t size = std::stoul(doc);
      EXPECT_EQ(raw.find(Document(size)) != std::string::npos, !c.head);
    }
  }

  // Replies from files keep the connection for the next request.
  HttpClient client(port());
  for (int i = 0; i < 2; ++i) {
    client.Send(Get("/doc?buffer,300000,"));
    const HttpReply reply = client.Read();
    EXPECT_TRUE(reply.chunked);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(reply.body == Document(300000));
  }
}

TEST_F(HttpSpoolTest, ClientLeavingDuringAReplyFromAFileCostsOnlyItsConnection) {
  Configure(0, 64 * kMiB);
  for (int i = 0; i < 3; ++i) {
    HttpClient client(port());
    // Far more than the socket buffers hold, so that the server is still sending when the
    // client goes.
    client.Send(Get("/doc?buffer,33554432,"));
    ASSERT_FALSE(client.ReadSome().empty());
  }
  // The server lives on (sendfile must not raise SIGPIPE) and serves.
  const HttpReply reply = Exchange(port(), Get("/doc?buffer,300000,"));
  EXPECT_TRUE(reply.body == Document(300000));
}

TEST(ServerListen, PortInUseGivesTheListenFailure) {
  Server first([](ResponseWriter&, Request&) {});
  ASSERT_EQ(first.Listen(0), "");
  Server second([](ResponseWriter&, Request&) {});
  const int port = first.port();
  const std::string failure = second.Listen(port);
  const std::string bind = "listen tcp :" + std::to_string(port) + ": bind: ";
#ifdef _WIN32
  // Windows' own text, which differs between its versions (and Wine).
  EXPECT_EQ(failure.rfind(bind, 0), 0u) << failure;
  EXPECT_GT(failure.size(), bind.size()) << failure;
#else
  EXPECT_EQ(failure, bind + "address already in use");
#endif
  // The first goes on serving.
  std::thread serving([&] { first.Serve(); });
  HttpClient client(port);
  client.Send(Get("/"));
  EXPECT_EQ(client.Read().status, 200);
  first.Stop();
  serving.join();
}

TEST(ServerListen, StopEndsServeWithNoError) {
  Server server([](ResponseWriter& w, Request&) { w.Write("x"); });
  ASSERT_EQ(server.Listen(0), "");
  std::string result = "not returned";
  std::thread serving([&] { result = server.Serve(); });
  HttpClient idle(server.port());  // an open connection must not hold Stop() up
  EXPECT_EQ(Exchange(server.port(), Get("/")).body, "x");
  server.Stop();
  serving.join();
  EXPECT_EQ(result, "");
  EXPECT_TRUE(idle.ServerClosed());
}

#ifndef _WIN32
// Runs out of descriptors while a client waits, frees them after a while; exits 0 when the
// client was served in the end. Threads are started only while descriptors are free: the
// sanitizers' run-time needs some of its own.
[[noreturn]] void ServeThroughDescriptorShortage() {
  Server server([](ResponseWriter& w, Request&) { w.Write("served"); });
  if (!server.Listen(0).empty()) std::_Exit(3);
  std::thread serving([&] { server.Serve(); });
  platform::Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const rlimit limit{256, 256};
  const timeval wait{10, 0};
  if (!client ||
      ::setsockopt(static_cast<int>(client.get()), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) !=
          0 ||
      ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::_Exit(4);
  }
  // Closed as sockets are, with close(2).
  std::vector<platform::Socket> filler;
  for (;;) {
    platform::Socket fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = Get("/");
  const int fd = static_cast<int>(client.get());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    std::_Exit(5);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  filler.clear();
  std::string reply;
  char buf[4096];
  while (reply.find("served") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) std::_Exit(6);
    reply.append(buf, static_cast<std::size_t>(n));
  }
  server.Stop();
  serving.join();
  std::_Exit(0);
}
#endif

// Running out of descriptors is a temporary accept failure: logged with the growing delay, and
// the waiting client is served once descriptors are free again.
TEST(ServerDeathTest, AcceptFailuresAreLoggedAndRetried) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process limit on sockets to run out of";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeThroughDescriptorShortage(), ::testing::ExitedWithCode(0),
              "Accept error: accept tcp \\[::\\]:[0-9]+: accept4: too many open files; "
              "retrying in 5ms\n.*retrying in 10ms\n.*retrying in 20ms\n");
#endif
}

// The writer that handler tests use must behave like the server's.
TEST(RecordingResponseWriter, KeepsTheFirstStatusAndAllWrites) {
  RecordingResponseWriter w;
  w.Write("a");
  w.WriteHeader(500);
  w.Write("b");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "ab");
  EXPECT_EQ(w.status_writes(), 1);
  EXPECT_EQ(w.body_writes(), 2);

  RecordingResponseWriter v;
  v.WriteHeader(404);
  v.WriteHeader(200);
  EXPECT_EQ(v.status(), 404);
}

TEST(ReplyError, SetsTextHeadersAndDropsALength) {
  RecordingResponseWriter w;
  w.header().Set("content-length", "99");
  w.header().Set("Content-Type", "application/json");
  ReplyError(w, "bad start", 400);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "bad start\n");
  EXPECT_EQ(w.body_writes(), 1);
  EXPECT_FALSE(w.header().Get("Content-Length").has_value());
  EXPECT_EQ(w.header().Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header().fields().size(), 2u);
}

}  // namespace
}  // namespace telemetry::http
