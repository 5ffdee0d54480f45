// The SQL out-of-band check against a throwaway PostgreSQL cluster.

#include <gtest/gtest.h>

#include "base/env.h"
#include "driver/oob.h"
#include "driver/oob_detail.h"
#include "support/pg_fixture.h"
#include "trace/leak_scan.h"

namespace vs::driver {
namespace {

using vs::test::PgCluster;

constexpr const char* kVar = "VORNSTEAD_SQL_ORDERS_DB";

Result<OobVerdict, DriverError> run(const std::string& query, std::optional<std::string> equals,
                                    std::string connection = "orders db") {
  return check(OobProbe(OobProbe::Sql{std::move(connection), query, std::move(equals)}));
}

// The failure text ("" for a pass); a driver error fails the test.
std::string fail_text(const std::string& query, std::optional<std::string> equals) {
  auto r = run(query, std::move(equals));
  EXPECT_TRUE(r.ok()) << query << ": " << (r.ok() ? "" : r.error().text());
  if (!r.ok()) return "<driver error>";
  return r.value().passed() ? "" : r.value().message;
}

TEST(OobSql, UnconfiguredConnectionIsAnError) {
  EnvSaver env;
  env.unset(kVar);
  auto r = run("select 1", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DriverError::Kind::ElementQuery);
  EXPECT_EQ(r.error().message,
            "sql connection 'orders db' is not configured: set VORNSTEAD_SQL_ORDERS_DB to a postgres "
            "connection string");
  // Another spelling of the same name reads the same variable.
  auto r2 = run("select 1", std::nullopt, "Orders-DB");
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().message.find("set VORNSTEAD_SQL_ORDERS_DB "), std::string::npos);
}

TEST(OobSql, FirstColumnTextsAndVerdicts) {
  PgCluster& pg = PgCluster::shared();
  VS_REQUIRE_PG(pg);
  ASSERT_EQ(pg.exec("create table orders (id int, note text);"
                    "insert into orders values (1, 'first'), (2, 'second');"),
            "");
  EnvSaver env;
  env.set(kVar, pg.conninfo());

  struct Case {
    std::string query;
    std::optional<std::string> equals;
    std::string message;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"select 42", "42", ""},
      {"select 41", "42", "expected first column '42', got '41'"},
      {"select note from orders order by id", "first", ""},
      {"select note from orders order by id desc", "first", "expected first column 'first', got 'second'"},
      {"select id from orders", std::nullopt, ""},
      {"select id from orders where id > 5", "1", "query returned no rows"},
      {"select id from orders where id > 5", std::nullopt, "query returned no rows"},
      {"update orders set note = note where id = 1", std::nullopt, "query returned no rows"},
      // Every non-NULL value reads through its text form.
      {"select 7::smallint", "7", ""},
      {"select (-9223372036854775807 - 1)::bigint", "-9223372036854775808", ""},
      {"select -5::integer", "-5", ""},
      {"select 2.0::float8", "2", ""},
      {"select 0.5::float8", "0.5", ""},
      {"select 1e21::float8", "1000000000000000000000", ""},
      {"select 0.00001::float8", "0.00001", ""},
      {"select 'Infinity'::float8", "inf", ""},
      {"select 0.1::float4", "0.1", ""},
      {"select 1.50::numeric", "1.50", ""},
      {"select true", "true", ""},
      {"select 1 = 2", "false", ""},
      {"select 'x '::char(3)", "x  ", ""},
      {"select 'caf\xc3\xa9'::varchar", "caf\xc3\xa9", ""},
      {"select date '2026-01-15'", "2026-01-15", ""},
      // Only NULL is unreadable, and it matches nothing.
      {"select null::text", "x", "expected first column 'x', got '<unreadable column>'"},
      {"select null::int", "<unreadable column>", "expected first column '<unreadable column>', got '<unreadable column>'"},
      {"select null", std::nullopt, ""},
      {"select 1, 2", "1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fail_text(c.query, c.equals), c.message) << c.query;

  // One statement per check; errors are the server's.
  std::string two = fail_text("select 1; select 2", "1");
  EXPECT_EQ(two.rfind("query failed: ", 0), 0u) << two;
  std::string syntax = fail_text("selec 1", std::nullopt);
  EXPECT_EQ(syntax, "query failed: ERROR: syntax error at or near \"selec\"");
  std::string missing = fail_text("select * from nowhere", std::nullopt);
  EXPECT_EQ(missing, "query failed: ERROR: relation \"nowhere\" does not exist");
}

TEST(OobSql, ConnectionStringsAndFailures) {
  PgCluster& pg = PgCluster::shared();
  VS_REQUIRE_PG(pg);
  EnvSaver env;

  // The URI form works as well as key=value.
  env.set(kVar, "postgresql://postgres@127.0.0.1:" + std::to_string(pg.port()) + "/postgres");
  EXPECT_EQ(fail_text("select current_user", "postgres"), "");

  // The string's sslmode is honoured: this cluster has no TLS.
  env.set(kVar, pg.conninfo() + " sslmode=require");
  std::string tls = fail_text("select 1", std::nullopt);
  EXPECT_EQ(tls.rfind("connecting to 'orders db': ", 0), 0u) << tls;
  EXPECT_NE(tls.find("SSL"), std::string::npos) << tls;

  // Nobody listening: a failed attempt, not an error.
  env.set(kVar, "host=127.0.0.1 port=1 user=postgres dbname=postgres");
  std::string refused = fail_text("select 1", std::nullopt);
  EXPECT_EQ(refused.rfind("connecting to 'orders db': ", 0), 0u) << refused;
  EXPECT_EQ(refused.find('\n'), std::string::npos) << refused;

  // A query that outlasts the attempt is cancelled. The attempt leaves room
  // for a slow connection on a loaded machine; the query far outlasts it.
  env.set(kVar, pg.conninfo());
  using std::chrono::milliseconds;
  auto started = std::chrono::steady_clock::now();
  auto slow = oob_detail::check_sql(OobProbe::Sql{"orders db", "select pg_sleep(60)", std::nullopt},
                                    {milliseconds(3000), milliseconds(3000)});
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow.value().message.rfind("query failed: no answer within ", 0), 0u) << slow.value().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(20000));

  env.set(kVar, pg.conninfo() + " dbname=no_such_db");
  std::string nodb = fail_text("select 1", std::nullopt);
  EXPECT_NE(nodb.find("no_such_db"), std::string::npos) << nodb;
}

// The texts of a connection string kept as secrets: the whole string and
// its password as written and as the server reads it.
TEST(OobSql, ConnectionSecrets) {
  using V = std::vector<std::string>;
  struct Case {
    std::string conninfo;
    V secrets;
  };
  const std::vector<Case> cases = {
      {"postgresql://u:Rm%zzSecret@127.0.0.1:5432/db", {"postgresql://u:Rm%zzSecret@127.0.0.1:5432/db", "Rm%zzSecret"}},
      {"postgres://app:p%40ss%2Fword@db/x", {"postgres://app:p%40ss%2Fword@db/x", "p%40ss%2Fword", "p@ss/word"}},
      {"postgresql://app@db/x?password=s3cr%21t&sslmode=disable",
       {"postgresql://app@db/x?password=s3cr%21t&sslmode=disable", "s3cr%21t", "s3cr!t"}},
      // A "?" in the user information is the password's; the query comes
      // after the host.
      {"postgres://app:p?w@db/x?password=q%21", {"postgres://app:p?w@db/x?password=q%21", "p?w", "q%21", "q!"}},
      // No user information before the path: an "@" later is not one.
      {"postgresql://db/x@y", {"postgresql://db/x@y"}},
      {"host=db user=app password='it\\'s a pw' dbname=x",
       {"host=db user=app password='it\\'s a pw' dbname=x", "'it\\'s a pw'", "it's a pw"}},
      {"host=db password = 'two words\\\\' dbname=x",
       {"host=db password = 'two words\\\\' dbname=x", "'two words\\\\'", "two words\\"}},
      {"password=plain host=db", {"password=plain host=db", "plain"}},
      // A backslash that ends the string is dropped, as the client drops it.
      {"password= sword='iome=\\", {"password= sword='iome=\\", "sword='iome=\\", "sword='iome="}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_connection_secrets(c.conninfo), c.secrets) << c.conninfo;
}

// Only PostgreSQL's own addresses are read; another scheme is refused as
// such before the client is asked, and its text never holds the string.
TEST(OobSql, AnotherSchemeIsRefusedAsSuch) {
  EXPECT_EQ(foreign_sql_scheme("mysql://root:pw@127.0.0.1/shop"), std::optional<std::string>("mysql"));
  EXPECT_EQ(foreign_sql_scheme("sqlite+file://x"), std::optional<std::string>("sqlite+file"));
  for (const char* own : {"postgresql://db/x", "postgres://db/x", "host=db dbname=x", "dbname=a://b", ""})
    EXPECT_EQ(foreign_sql_scheme(own), std::nullopt) << own;

  EnvSaver env;
  env.set(kVar, "mysql://root:Sup3r-Secret@127.0.0.1:3306/shop");
  auto r = run("select 1", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DriverError::Kind::ElementQuery);
  EXPECT_EQ(r.error().message,
            "sql connection 'orders db' (VORNSTEAD_SQL_ORDERS_DB) is a mysql:// address: only PostgreSQL "
            "connections are supported (postgresql://… or postgres://…, or key=value settings such as "
            "\"host=… dbname=…\")");
}

// A probe built for a connection keeps its string's secrets in the run's
// set, so the client's echo of them is masked in the check's failure.
TEST(OobSql, TheClientsEchoOfTheConnectionIsMasked) {
  EnvSaver env;
  env.set(kVar, "postgresql://u:Rm%zzSecret@127.0.0.1:5432/db");
  trace::assertion::Sql a;
  a.connection = "orders db";
  a.query = "select 1";
  trace::SecretSet secrets;
  auto probe = build_probe(a, secrets);
  ASSERT_TRUE(probe.ok());
  CheckOptions options;
  options.secrets = &secrets;
  auto r = check(*probe, options);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_FALSE(r->passed());
  EXPECT_EQ(r->message.find("Rm%zzSecret"), std::string::npos) << r->message;
  EXPECT_NE(r->message.find("<masked>"), std::string::npos) << r->message;
}

}  // namespace
}  // namespace vs::driver
