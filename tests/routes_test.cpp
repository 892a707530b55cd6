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
using testing::HttpReply;
using testing::ServerGuard;
using testing::TempDir;

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    EXPECT_TRUE(Database::Open("sqlite3", dir_.file("database.db"), &db_).ok());
    EXPECT_TRUE(SetupDatabaseSchema(*db_).ok());
    router_ = std::make_unique<http::Router>(MakeRouter(*db_));
    server_ = std::make_unique<ServerGuard>(
        [this](http::ResponseWriter& w, http::Request& r) { router_->ServeHTTP(w, r); });
  }

  HttpReply Send(const std::string& request) { return Exchange(server_->port(), request); }

  TempDir dir_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<ServerGuard> server_;  // destroyed first
};

// One data row covering every catalogue column.
std::string OneRowCsv() {
  std::set<std::string_view> columns;
  for (const TelemetrySchema& schema : telemetrySchemas) {
    columns.insert(schema.columns.begin(), schema.columns.end());
  }
  std::string header, row;
  for (const std::string_view c : columns) {
    header += (header.empty() ? "" : ",") + std::string(c);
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
  EXPECT_EQ(missing.status_line, "HTTP/1.1 512 status code 512");
}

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
  std::int64_t count = -1;
  ASSERT_TRUE(db_->QueryInt64("SELECT COUNT(*) FROM PacketInfo", &count).ok());
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace telemetry
