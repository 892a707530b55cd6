// The telemetry server: "./database.db" in the working directory, HTTP on port 8091.
#include <cxxabi.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "helpers/database/database.hpp"
#include "helpers/database/schema.hpp"
#include "helpers/log/log.hpp"
#include "main/routes.hpp"

namespace {

constexpr int kPort = 8091;
// Connections kept open while unused. Each request needs one of its own; a burst of concurrent
// requests that found none idle would open (and compile the schema and statements on) fresh
// ones, which costs far more than the request itself.
constexpr std::size_t kMaxIdleConnections = 64;

// A fault that nothing caught outside a request handler: say what it was, then exit 2.
[[noreturn]] void OnTerminate() {
  std::string text = "terminate called";
  if (const std::exception_ptr fault = std::current_exception()) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      text += " after throwing an instance of '";
      const char* mangled = abi::__cxa_current_exception_type()->name();
      int status = 0;
      const std::unique_ptr<char, decltype(&std::free)> name(
          abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
      text += status == 0 && name ? name.get() : mangled;
      text += "': ";
      text += e.what();
    } catch (...) {
      text += " after throwing an exception of unknown type";
    }
  } else {
    text += " without an active exception";
  }
  telemetry::LogLine(text);
  std::_Exit(2);
}

}  // namespace

int main() {
  std::set_terminate(OnTerminate);
  // A client that goes away mid-reply must cost only its connection.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<telemetry::Database> db;
  if (telemetry::DbError err =
          telemetry::Database::Open("sqlite3", "./database.db", &db, kMaxIdleConnections);
      !err.ok()) {
    telemetry::Fatal(err.text());
  }
  // The handle is never closed: every way out of serving ends the process at once.
  if (telemetry::DbError err = telemetry::SetupDatabaseSchema(*db); !err.ok()) {
    telemetry::Fatal(err.text());
  }
  telemetry::Fatal(telemetry::Serve(kPort, *db));
}
