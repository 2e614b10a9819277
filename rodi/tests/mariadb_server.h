// A private MariaDB server for the ODBC tests: its data folder and socket in a
// temporary folder, no network, started and stopped by the test; SQL through the
// mariadb client. Plus the lookup of ODBC driver libraries.
#pragma once

#include <sys/types.h>

#include <string>

namespace ports_test {

class MariaDbServer {
public:
  MariaDbServer() = default;
  ~MariaDbServer() { Stop(); }
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  /// The programs and the ODBC driver that are not installed; empty when all are.
  static std::string Missing();
  /// Makes the data folder and starts the server; false with Error() telling why.
  bool Start();
  /// Stops the server and removes its folder.
  void Stop();
  const std::string& Error() const { return error_; }

  /// Runs SQL statements with the mariadb client; false when it fails.
  bool Exec(const std::string& sql);
  /// A DSN-less connection string for database through the socket, as root.
  std::string ConnectionString(const std::string& database) const;

private:
  std::string dir_;
  std::string socket_;
  std::string tmpDir_;
  pid_t pid_ = -1;
  std::string error_;
};

/// The full path of an ODBC driver library (such as "libsqlite3odbc.so") in the
/// system's odbc folders; empty when there is none.
std::string FindOdbcDriver(const std::string& name);

}  // namespace ports_test
