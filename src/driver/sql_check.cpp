// The PostgreSQL branch of the out-of-band check: connect with the
// connection string from the environment, run one statement, judge the
// first column of the first row through its text form.

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/env.h"
#include "base/number.h"
#include "base/unicode.h"
#include "driver/oob.h"
#include "driver/oob_detail.h"

namespace vs::driver::oob_detail {

namespace {

using Clock = std::chrono::steady_clock;

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using PgResult = std::unique_ptr<PGresult, ResultClearer>;

constexpr const char* kUnreadable = "<unreadable column>";

// The client's text on one line: libpq ends its messages with a line feed
// and puts hints on lines of their own.
std::string trimmed(const char* text) {
  if (text == nullptr) return {};
  std::string in = lossy_utf8(text), out;
  bool blank = false;
  for (char c : in) {
    if (c == '\n' || c == '\r' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty() && out.back() != ' ') out += ' ';
    blank = false;
    out += c;
  }
  return std::string(trim(out));
}

long millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<long>(left);
}

// Waits until the connection's socket is readable (or writable); false on
// time-out or a poll failure.
bool wait_socket(PGconn* conn, bool for_write, Clock::time_point deadline) {
  int fd = PQsocket(conn);
  if (fd < 0) return false;
  while (true) {
    long left = millis_left(deadline);
    if (left <= 0) return false;
    pollfd pfd{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long>(left, 1'000'000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Connects without blocking past the deadline. The error is the client's
// text.
Result<Conn, std::string> connect(const std::string& conninfo, Clock::time_point deadline) {
  // The connection string is expanded from `dbname`; keywords after it win
  // over the string, so the text arrives as UTF-8. TLS follows the string's
  // own sslmode (libpq's default when it has none).
  const char* keys[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
  const char* values[] = {conninfo.c_str(), "UTF8", "vornstead", nullptr};
  Conn conn;
  {
    // libpq reads PG* variables for its defaults here.
    std::lock_guard lock(env_mutex());
    conn.reset(PQconnectStartParams(keys, values, 1));
  }
  if (!conn) return err(std::string("out of memory"));
  // Server notices would otherwise be printed on standard error.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) return err(trimmed(PQerrorMessage(conn.get())));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (true) {
    if (st == PGRES_POLLING_OK) return conn;
    if (st == PGRES_POLLING_FAILED) return err(trimmed(PQerrorMessage(conn.get())));
    if (!wait_socket(conn.get(), st == PGRES_POLLING_WRITING, deadline))
      return err(std::string("timeout expired"));
    st = PQconnectPoll(conn.get());
  }
}

void cancel(PGconn* conn) {
  if (PGcancel* c = PQgetCancel(conn)) {
    char buf[256];
    PQcancel(c, buf, sizeof buf);
    PQfreeCancel(c);
  }
}

// The client's text for a failed result: severity and primary message.
std::string result_error(const PGresult* r, PGconn* conn) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr) {
    std::string text = sev ? std::string(sev) + ": " : std::string();
    return lossy_utf8(text + primary);
  }
  std::string text = trimmed(PQresultErrorMessage(r));
  return text.empty() ? trimmed(PQerrorMessage(conn)) : text;
}

// The first column of the first row, or nothing when the column reads as
// unreadable.
std::optional<std::string> column_text(const PGresult* row) {
  if (PQgetisnull(row, 0, 0)) return std::nullopt;
  std::string text = lossy_utf8(std::string_view(PQgetvalue(row, 0, 0), PQgetlength(row, 0, 0)));
  switch (PQftype(row, 0)) {
    case 16:  // bool
      if (text == "t") return std::string("true");
      if (text == "f") return std::string("false");
      return text;
    case 700:    // float4
    case 701: {  // float8: shortest digits, no exponent, no ".0"
      if (auto d = parse_f64(text)) return format_f64_display(*d);
      return text;
    }
    default:  // text types as they are; integers and every other type as sent
      return text;
  }
}

struct QueryOutcome {
  bool has_row = false;
  std::optional<std::string> first;
};

// Runs the statement (extended protocol without parameters, so only one
// statement is accepted) and keeps the first row while reading all of them.
Result<QueryOutcome, std::string> run_query(PGconn* conn, const std::string& query,
                                           std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  if (!PQsendQueryParams(conn, query.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
    return err(trimmed(PQerrorMessage(conn)));
  PQsetSingleRowMode(conn);
  QueryOutcome out;
  std::optional<std::string> error;
  while (true) {
    while (PQisBusy(conn)) {
      if (!wait_socket(conn, false, deadline)) {
        cancel(conn);
        return err("no answer within " + std::to_string(budget.count()) + " ms; the query was cancelled");
      }
      if (!PQconsumeInput(conn)) return err(trimmed(PQerrorMessage(conn)));
    }
    PgResult r(PQgetResult(conn));
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_SINGLE_TUPLE:
        if (!out.has_row) {
          out.has_row = true;
          out.first = column_text(r.get());
        }
        break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      default:
        if (!error) error = result_error(r.get(), conn);
        break;
    }
  }
  if (error) return err(std::move(*error));
  return out;
}

}  // namespace

Result<OobVerdict, DriverError> check_sql(const OobProbe::Sql& p, const AttemptLimits& limits) {
  std::string var = sql_connection_env_var(p.connection);
  auto conninfo = env_get(var);
  if (!conninfo)
    return err(DriverError::element_query("sql connection '" + p.connection + "' is not configured: set " +
                                          var + " to a postgres connection string"));
  // Only PostgreSQL is spoken; the client would read another scheme's
  // address as a local socket path and fail far from the cause.
  if (auto scheme = foreign_sql_scheme(*conninfo))
    return err(DriverError::element_query("sql connection '" + p.connection + "' (" + var + ") is a " + *scheme +
                                          ":// address: only PostgreSQL connections are supported (postgresql://… "
                                          "or postgres://…, or key=value settings such as \"host=… dbname=…\")"));

  const auto start = Clock::now();
  auto connected = connect(*conninfo, start + std::min(limits.connect, limits.total));
  if (!connected) return OobVerdict::fail("connecting to '" + p.connection + "': " + connected.error());
  Conn conn = std::move(connected).value();

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limits.total - Clock::now());
  auto outcome = run_query(conn.get(), p.query, std::max(left, std::chrono::milliseconds(1)));
  if (!outcome) return OobVerdict::fail("query failed: " + outcome.error());
  if (!outcome->has_row) return OobVerdict::fail("query returned no rows");
  if (!p.equals) return OobVerdict::pass();
  const std::optional<std::string>& actual = outcome->first;
  // An unreadable column never matches, not even the text that names it.
  if (!actual || *actual != *p.equals)
    return OobVerdict::fail("expected first column '" + *p.equals + "', got '" +
                            (actual ? *actual : std::string(kUnreadable)) + "'");
  return OobVerdict::pass();
}

}  // namespace vs::driver::oob_detail
