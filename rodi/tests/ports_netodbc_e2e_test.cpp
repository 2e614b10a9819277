// One PBX connection per network and database port type, end to end: a pabx row,
// CStorage::Init with its listeners, bytes from a real peer, and the calls in
// calls3 and raw_calls after the driver script has parsed them.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/profile.h>

#include <chrono>
#include <thread>

#include "mariadb_server.h"
#include "ports/drivers.h"
#include "ports_fake_frame.h"
#include "storage_fixture.h"

using namespace rodi_test;
using ports_test::FindOdbcDriver;

namespace {

const std::string kFixture = ReadFile(RODI_FIXTURES "/smdr_csv.txt");
constexpr long long kFixtureCalls = 5;

// A driver for rows of an Asterisk call table, as the ODBC worker passes them:
// "uniqueid=...&calldate=yyyy-mm-dd hh:mm:ss&src=...&dst=...&billsec=...".
constexpr char kCdrDriver[] = R"(
function __main(row) {
  return 0;
}

function parse_call(row) {
  var items = String(GetField(row, F_RAW)).split("&");
  var v = {};
  for (var i = 0; i < items.length; i++) {
    var at = items[i].indexOf("=");
    if (at > 0) v[items[i].substring(0, at)] = items[i].substring(at + 1);
  }
  var d = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(v.calldate || "");
  if (!d || !v.src || !v.dst || !isDigits(v.billsec || "")) return false;
  var sec = parseInt(v.billsec, 10);
  setFields(row, [
    [F_DDAY, d[3]], [F_DMONTH, d[2]], [F_DYEAR, d[1]], [F_THOUR, d[4]], [F_TMIN, d[5]], [F_TSEC, d[6]],
    [F_DUHOUR, String(Math.floor(sec / 3600))], [F_DUMIN, String(Math.floor(sec / 60) % 60)],
    [F_DUSEC, String(sec % 60)], [F_RING, "0"], [F_EXT, v.src], [F_INCOMING, "FALSE"], [F_NUMBER, v.dst],
    [F_CODE, ""], [F_CO, "01"]
  ]);
  return PostRow(row);
}
)";

constexpr char kCdrQuery[] =
    "select uniqueid, calldate, src, dst, billsec from cdr where uniqueid > '?' order by uniqueid";

/// text as an SQL string literal.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class PortEndToEndTest : public StorageTest {
protected:
  void SetUp() override {
    StorageTest::SetUp();
    RegisterPortDrivers();
  }
  void TearDown() override {
    StorageTest::TearDown();
    SetPortWorkerFactory(nullptr);
  }

  /// A pabx row for the csv.js driver (or another), with the given driver columns.
  void AddConnection(const std::string& port, const std::string& columns, const std::string& values,
                     const std::string& driver = "csv.js") {
    db->exec("insert into pabx(ID, PBXID, DriverName, DriverRootPath, CommPort, IsDeleted, CommRowLimit" +
             (columns.empty() ? "" : ", " + columns) + ") values(1, 'P1', '" + driver + "', 'SMDR', '" + port +
             "', 0, '13,10'" + (values.empty() ? "" : ", " + values) + ")");
  }

  /// Starts the storage with its listeners; the listener of port runs.
  void Start(const std::string& port) {
    ASSERT_TRUE(InitStorage());
    ASSERT_NE(Listener(port), nullptr);
    ASSERT_TRUE(Listener(port)->IsRunning()) << Listener(port)->GetLastErrorText();
  }

  /// Processes queued lines until calls3 holds n calls (or a generous time has passed).
  void WaitForCalls(long long n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (db->count("calls3") < n && std::chrono::steady_clock::now() < end) {
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Drain();
  }

  /// Every call parsed and stored, raw and rated, from the port and sender given.
  void ExpectCalls(long long n, const std::string& port, const std::string& pbxIndex) {
    EXPECT_EQ(db->count("calls3"), n);
    EXPECT_EQ(db->count("raw_calls"), n);
    EXPECT_EQ(db->count("raw_calls", "CallID = ID and PBXID = 'P1' and CommPort = '" + port + "' and PBXIndex = '" +
                                         pbxIndex + "'"),
              n);
  }

  /// A SQLite call table for the ODBC driver; its connection string.
  std::string MakeCdrDatabase() {
    sqlite3* cdr = nullptr;
    EXPECT_EQ(sqlite3_open((dir + "/cdr.db").c_str(), &cdr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(cdr,
                           "create table cdr(uniqueid text, calldate text, src text, dst text, billsec integer);"
                           "insert into cdr values('1709546405.1', '2024-03-04 10:00:05', '201', '00442071234567', 95);"
                           "insert into cdr values('1709546740.2', '2024-03-04 10:05:40', '202', '0612345678', 12);"
                           "insert into cdr values('1709551020.3', '2024-03-04 11:17:00', '203', '0612345678', 723);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(cdr);
    return "DRIVER=" + FindOdbcDriver("libsqlite3odbc.so") + ";Database=" + dir + "/cdr.db";
  }
};

TEST_F(PortEndToEndTest, Telnet) {
  int port = 0;
  int server = ports_test::ListenLoopback(port);
  ASSERT_GE(server, 0);
  AddConnection("Telnet1", "CommDTRDSR, CommBaud, CommXONXOFF, ExProps",
                "'127.0.0.1', '" + std::to_string(port) + "', '1', 'Min'");
  Start("Telnet1");
  int peer = ports_test::AcceptWithin(server);
  ASSERT_GE(peer, 0);
  // The PBX asks for the terminal type first, then prints its calls.
  ports_test::SendAll(peer, "\xff\xfd\x18");
  EXPECT_EQ(ports_test::ReadExactly(peer, 3), "\xff\xfb\x18");
  ports_test::SendAll(peer, kFixture);
  WaitForCalls(kFixtureCalls);
  ExpectCalls(kFixtureCalls, "Telnet1", "127.0.0.1");
  close(peer);
  close(server);
}

TEST_F(PortEndToEndTest, SyslogOverTcp) {
  int port = ports_test::FreePort(SOCK_STREAM);
  platform::WriteProfileString("Syslog", "Port", std::to_string(port).c_str());
  AddConnection("Syslog", "", "");
  Start("Syslog");
  int fd = ports_test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  for (size_t at = 0; at < kFixture.size(); at += 13) ports_test::SendAll(fd, kFixture.substr(at, 13));
  WaitForCalls(kFixtureCalls);
  ExpectCalls(kFixtureCalls, "Syslog", "127.0.0.1");
  close(fd);
}

TEST_F(PortEndToEndTest, Tcp) {
  int port = ports_test::FreePort(SOCK_STREAM);
  AddConnection("TCP1", "CommBaud", std::string("'").append(std::to_string(port)) + "'");
  Start("TCP1");
  int fd = ports_test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  ports_test::SendAll(fd, kFixture);
  WaitForCalls(kFixtureCalls);
  ExpectCalls(kFixtureCalls, "TCP1", "127.0.0.1");
  close(fd);
}

TEST_F(PortEndToEndTest, Udp) {
  int port = ports_test::FreePort(SOCK_DGRAM);
  AddConnection("UDP1", "CommBaud", std::string("'").append(std::to_string(port)) + "'");
  Start("UDP1");
  // One datagram per line, as a PBX sends them.
  size_t at = 0;
  while (at < kFixture.size()) {
    size_t end = kFixture.find('\n', at);
    end = end == std::string::npos ? kFixture.size() : end + 1;
    ports_test::SendDatagram(port, kFixture.substr(at, end - at));
    at = end;
  }
  WaitForCalls(kFixtureCalls);
  ExpectCalls(kFixtureCalls, "UDP1", "127.0.0.1");
}

// A line without its line end when the port stops is whole, as when the peer closes:
// stored, not lost with the connection.
class HalfLineAtStopTest : public PortEndToEndTest {
protected:
  /// The fixture's first two lines, the second without its line end.
  static std::string Sent() {
    const size_t first = kFixture.find('\n') + 1;
    const size_t second = kFixture.find_first_of("\r\n", first);
    return kFixture.substr(0, second);
  }
  /// Once the port has read what was sent, stops it: both lines are queued, for the next
  /// start of the connection to parse.
  void ExpectBothLinesAfterTheStop() {
    const std::string sent = Sent();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(dir + "/smdrlog.txt").find(sent) == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(ReadFile(dir + "/smdrlog.txt").find(sent), std::string::npos) << "the port never read the lines";
    ASSERT_TRUE(storage->StopListeners());
    storage->WaitQueued();
    const size_t first = sent.find_first_of("\r\n");
    const std::vector<std::string> lines = {sent.substr(0, first), sent.substr(sent.find_last_of("\r\n") + 1)};
    EXPECT_EQ(storage->GetQueuedLines(), lines);
  }
};

TEST_F(HalfLineAtStopTest, Tcp) {
  int port = ports_test::FreePort(SOCK_STREAM);
  AddConnection("TCP1", "CommBaud", std::string("'").append(std::to_string(port)).append("'"));
  Start("TCP1");
  int fd = ports_test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  ports_test::SendAll(fd, Sent());
  ExpectBothLinesAfterTheStop();
  close(fd);
}

TEST_F(HalfLineAtStopTest, Telnet) {
  int port = 0;
  int server = ports_test::ListenLoopback(port);
  ASSERT_GE(server, 0);
  AddConnection("Telnet1", "CommDTRDSR, CommBaud, CommXONXOFF, ExProps",
                "'127.0.0.1', '" + std::to_string(port) + "', '1', 'Min'");
  Start("Telnet1");
  int peer = ports_test::AcceptWithin(server);
  ASSERT_GE(peer, 0);
  ports_test::SendAll(peer, Sent());
  ExpectBothLinesAfterTheStop();
  close(peer);
  close(server);
}

TEST_F(HalfLineAtStopTest, Udp) {
  int port = ports_test::FreePort(SOCK_DGRAM);
  AddConnection("UDP1", "CommBaud", std::string("'").append(std::to_string(port)).append("'"));
  Start("UDP1");
  ports_test::SendDatagram(port, Sent());
  ExpectBothLinesAfterTheStop();
}

TEST_F(PortEndToEndTest, OdbcOverSqlite) {
  if (FindOdbcDriver("libsqlite3odbc.so").empty()) GTEST_SKIP() << "the SQLite ODBC driver is not installed";
  WriteDriver("cdr.js", kCdrDriver);
  AddConnection("ODBC1", "CommDTRDSR, CommXONXOFF, ExProps, CommRTSCTS, CommStopBits",
                Quoted(MakeCdrDatabase()) + ", '1', 'Min', 'CdrKey', " + Quoted(kCdrQuery), "cdr.js");
  Start("ODBC1");
  WaitForCalls(3);
  ExpectCalls(3, "ODBC1", "ODBC1");
  EXPECT_EQ(db->value("select NUMBER from calls3 where USER_EXT = '203'"), "0612345678");
  EXPECT_EQ(platform::GetProfileString("CdrKey", "LastKey", ""), "1709551020.3");
}

TEST_F(PortEndToEndTest, AsteriskMySql) {
  std::string missing = ports_test::MariaDbServer::Missing();
  if (!missing.empty()) GTEST_SKIP() << "MariaDB is not installed (missing:" << missing << ")";
  ports_test::MariaDbServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  ASSERT_TRUE(server.Exec(
      "create database asterisk; use asterisk; "
      "create table cdr(calldate datetime not null, src varchar(80) not null default '', "
      "dst varchar(80) not null default '', billsec int not null default 0, uniqueid varchar(32) not null default '');"
      "insert into cdr values('2024-03-04 10:00:05', '201', '00442071234567', 95, '1709546405.1'),"
      "('2024-03-04 10:05:40', '202', '0612345678', 12, '1709546740.2');"));
  WriteDriver("cdr.js", kCdrDriver);
  AddConnection("Asterisk-MySQL", "CommDTRDSR, CommXONXOFF, ExProps, CommRTSCTS, CommStopBits",
                Quoted(server.ConnectionString("asterisk")) + ", '1', 'Min', 'AsteriskCdr', " + Quoted(kCdrQuery),
                "cdr.js");
  Start("Asterisk-MySQL");
  WaitForCalls(2);
  ExpectCalls(2, "Asterisk-MySQL", "Asterisk-MySQL");
  EXPECT_EQ(platform::GetProfileString("AsteriskCdr", "LastKey", ""), "1709546740.2");
  // The listeners end before the server does.
  storage->Close();
}

}  // namespace
