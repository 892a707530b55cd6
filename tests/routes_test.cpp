// The route table bound to a real database, through the in-process server.
#include "main/routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "handlers/requests/catalogue.hpp"
#include "helpers/database/schema.hpp"
#include "test_support.hpp"

namespace telemetry {
namespace {

using testing::Exchange;
using testing::HttpClient;
using testing::HttpReply;
using testing::ServerGuard;
using testing::TempDir;

class RoutesTest : public ::testing::Test {
 protected:
  // The order matters here: the database is opened and given its schema before MakeRouter binds to
  // it, and the router exists before the server's handler can call into it.
  RoutesTest() {
    EXPECT_TRUE(Database::Open("sqlite3", dir_.file("database.db"), &db_).ok());
    EXPECT_TRUE(SetupDatabaseSchema(*db_).ok());
    router_ = std::make_unique<http::Router>(MakeRouter(*db_));
    server_ = std::make_unique<ServerGuard>(
        [this](http::ResponseWriter& w, http::Request& r) { router_->ServeHTTP(w, r); });
  }

  // Sends one raw request to this fixture's server and returns the parsed reply.
  HttpReply Send(const std::string& request) { return Exchange(server_->port(), request); }
  std::int64_t StoredPackets() {
    // The count stays -1 if the query fails, so a failed count can never match an expected one.
    std::int64_t count = -1;
    EXPECT_TRUE(db_->QueryInt64("SELECT COUNT(*) FROM PacketInfo", &count).ok());
    return count;
  }

  TempDir dir_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<http::Router> router_;
  // Members are destroyed in reverse order, so the server stops before the router and database it
  // calls into go away.
  std::unique_ptr<ServerGuard> server_;  // destroyed first
};

// One data row covering every catalogue column.
std::string OneRowCsv() {
  // The set drops columns that appear in more than one schema and sorts the rest, so each name is
  // in the header once.
  std::set<std::string_view> columns;
  for (const TelemetrySchema& schema : telemetrySchemas) {
    columns.insert(schema.columns.begin(), schema.columns.end());
  }
  std::string header, row;
  for (const std::string_view c : columns) {
    header += (header.empty() ? "" : ",") + std::string(c);
    // Every field is 1, so the stored packet has PacketID 1, which the query below reads back.
    row += row.empty() ? "1" : ",1";
  }
  return header + "\n" + row + "\n";
}

TEST_F(RoutesTest, EachRouteReachesItsHandler) {
  const std::string csv = OneRowCsv();
  const HttpReply appended =
      Send("POST /appendTelemetryCSV HTTP/1.1\r\nContent-Length: " + std::to_string(csv.size()) +
           "\r\n\r\n" + csv);
  EXPECT_EQ(appended.status, 200) << appended.body;

  const HttpReply rows = Send("GET /sqliteQuery?start=1&end=1&table=CarState HTTP/1.1\r\n\r\n");
  EXPECT_EQ(rows.status, 200) << rows.body;
  EXPECT_EQ(rows.header("Content-Type"), "application/json");
  EXPECT_NE(rows.body.find("\"PacketID\":1"), std::string::npos) << rows.body;

  const HttpReply missing = Send("GET /sqliteQuery HTTP/1.1\r\n\r\n");
  // A query with no parameters is answered with 512, whose status line falls back to the
  // code-twice phrase.
  EXPECT_EQ(missing.status_line, "HTTP/1.1 512 status code 512");
}

// Paths match exactly, letter case and trailing slash included. A known path with the wrong method
// gets 405 with an empty body. Other paths get 404 with the plain text, and a doubled slash is
// redirected with 301.
TEST_F(RoutesTest, RouterRepliesForOtherPathsAndMethods) {
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"POST /sqliteQuery HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"GET /appendTelemetryCSV HTTP/1.1\r\n\r\n", 405},
      {"PUT /appendTelemetryCSV HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"GET /sqlitequery HTTP/1.1\r\n\r\n", 404},
      {"GET /sqliteQuery/ HTTP/1.1\r\n\r\n", 404},
      {"GET / HTTP/1.1\r\n\r\n", 404},
      {"GET //sqliteQuery?start=1 HTTP/1.1\r\n\r\n", 301},
  };
  for (const auto& c : cases) {
    const HttpReply reply = Send(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    if (c.status == 405) {
      EXPECT_EQ(reply.body, "") << c.request;
    } else if (c.status == 404) {
      EXPECT_EQ(reply.body, "404 page not found\n") << c.request;
    }
  }
  // The redirected append stored nothing.
  const HttpReply redirected =
      Send("POST /x/../appendTelemetryCSV HTTP/1.1\r\nContent-Length: 4\r\n\r\nab\n1");
  EXPECT_EQ(redirected.header("Location"), "/appendTelemetryCSV");
  EXPECT_EQ(StoredPackets(), 0);
}

// Web pages are told apart from programs by the header alone: browsers send Origin with every
// POST, and Sec-Fetch-Site other than "none" for what a page sends; programs send neither.
TEST_F(RoutesTest, AppendsFromWebPagesAreRefused) {
  const std::string csv = "PacketID,LapID,Gas\n0,1,0.5\n0,1,0.6\n";
  const struct {
    std::string name;
    std::string fields;
    bool refused;
  } cases[] = {
      // As a browser sends a no-cors fetch from another site.
      {"Origin of another site",
       "Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n",
       true},
      {"Origin null", "Origin: null\r\n", true},
      {"the server's own origin", "Origin: http://127.0.0.1:8091\r\n", true},
      {"Origin despite Sec-Fetch-Site none",
       "origin: http://localhost:8091\r\nSec-Fetch-Site: none\r\n", true},
      {"an empty Origin", "Origin:\r\n", true},
      {"Sec-Fetch-Site cross-site, no Origin", "Sec-Fetch-Site: cross-site\r\n", true},
      {"Sec-Fetch-Site same-origin, no Origin", "Sec-Fetch-Site: same-origin\r\n", true},
      {"Sec-Fetch-Site none", "Sec-Fetch-Site: none\r\n", false},
      {"neither", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case compares against the count before it, because the accepted cases add rows.
    const std::int64_t before = StoredPackets();
    HttpClient client(server_->port());
    ::testing::internal::CaptureStdout();
    client.Send("POST /appendTelemetryCSV HTTP/1.1\r\nHost: 127.0.0.1:8091\r\n" + c.fields +
                "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
                std::to_string(csv.size()) + "\r\n\r\n" + csv);
    const HttpReply reply = client.Read();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // A refusal answers 403 with a fixed text, asks to close and closes the connection, and stores
    // no rows.
    if (c.refused) {
      EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Forbidden");
      EXPECT_EQ(reply.body, "Requests from web pages are not accepted\n");
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.header("Connection"), "close");
      EXPECT_TRUE(client.ServerClosed());
      EXPECT_EQ(printed, "");
      EXPECT_EQ(StoredPackets(), before);
    } else {
      EXPECT_EQ(reply.status, 200) << reply.body;
      // The CSV carries two data rows.
      EXPECT_EQ(StoredPackets(), before + 2);
    }
  }
  // Reads stay open to all: a page on another origin cannot read the reply, and a read
  // changes nothing.
  const HttpReply read = Send(
      "GET /sqliteQuery?start=1&end=4&table=DriverInputs HTTP/1.1\r\nOrigin: "
      "https://evil.example\r\n"
      "Sec-Fetch-Site: cross-site\r\n\r\n");
  EXPECT_EQ(read.status, 200) << read.body;
  // The two accepted appends stored four packets, so the range 1 to 4 reaches PacketID 4.
  EXPECT_NE(read.body.find("\"PacketID\":4"), std::string::npos) << read.body;
}

// A refused append is answered from its header: a body declared at 100 MiB is not waited for,
// and a client waiting for "100 Continue" gets the 403 instead.
TEST_F(RoutesTest, RefusedAppendReadsNoneOfItsBody) {
  // The declared length is 100 MiB, far more than the test ever sends, so only an answer from the
  // header can arrive in time.
  const std::string head =
      "POST /appendTelemetryCSV HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n"
      "Content-Length: 104857600\r\n";
  const struct {
    std::string name;
    std::string request;
  } cases[] = {
      {"Expect: 100-continue", head + "Expect: 100-continue\r\n\r\n"},
      {"the body's first 64 KiB sent",
       head + "\r\nPacketID,LapID,Gas\n" + std::string(64 << 10, '1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The five-second limit turns a server that waited for the body into a failed read, not a
    // hang.
    HttpClient client(server_->port(), std::chrono::seconds(5));
    client.Send(c.request);
    const HttpReply reply = client.Read();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(client.ServerClosed());
  }
  // Neither case stored anything.
  EXPECT_EQ(StoredPackets(), 0);
}

}  // namespace
}  // namespace telemetry
