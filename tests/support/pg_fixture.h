// A throwaway PostgreSQL cluster for tests: `initdb` and `pg_ctl` from the
// newest /usr/lib/postgresql/*/bin, run as the postgres user (through
// `runuser` when the tests run as root) in a fresh temporary directory,
// listening on a free port on 127.0.0.1 with trust authentication. The
// cluster is stopped and its directory removed when the object goes away.
#pragma once

#include <cstdint>
#include <string>

namespace vs::test {

class PgCluster {
 public:
  // The one cluster of this test process, started on first use and stopped
  // when the process exits.
  static PgCluster& shared();

  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The PostgreSQL server programs are not installed: tests skip.
  bool binaries_absent() const { return binaries_absent_; }
  bool running() const { return running_; }
  // Why the cluster is not running (with the tail of the server log).
  const std::string& error() const { return error_; }

  uint16_t port() const { return port_; }
  // "host=127.0.0.1 port={port} user=postgres dbname=postgres".
  std::string conninfo() const;

  // Runs SQL (one or more statements) as the superuser; the empty text,
  // or the server's error.
  std::string exec(const std::string& sql) const;

 private:
  bool binaries_absent_ = false;
  bool running_ = false;
  std::string error_;
  std::string bin_dir_;
  std::string dir_;
  uint16_t port_ = 0;
};

}  // namespace vs::test

// Skips the test when PostgreSQL is not installed; fails it when the
// cluster could not be started.
#define VS_REQUIRE_PG(cluster)                                                        \
  do {                                                                                \
    if ((cluster).binaries_absent())                                                  \
      GTEST_SKIP() << "PostgreSQL server programs not found in /usr/lib/postgresql"; \
    ASSERT_TRUE((cluster).running()) << (cluster).error();                            \
  } while (0)
