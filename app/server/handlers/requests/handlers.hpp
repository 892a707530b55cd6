// The two request handlers. Each answers its request itself through `w`.
#pragma once

#include <string_view>

#include "helpers/database/database.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace telemetry {

// What a client refused for want of disk budget is told to wait before it tries again, in
// seconds ("Retry-After").
inline constexpr std::string_view kBusyRetryAfterSeconds = "5";
// The status of a request that the disk is too full to take. No "Retry-After": waiting does not
// free a disk.
inline constexpr int kStatusInsufficientStorage = 507;

// POST "/appendTelemetryCSV": stores every CSV data row of the body under the next packet
// numbers in the six per-packet tables, in one transaction.
void AppendTelemetryCSV(http::ResponseWriter& w, http::Request& r, Database& db);

// GET "/sqliteQuery?start=..&end=..&table=..": the table's rows with PacketID in the inclusive
// range, as a JSON array of objects.
void SqliteQuery(http::ResponseWriter& w, http::Request& r, Database& db);

}  // namespace telemetry
