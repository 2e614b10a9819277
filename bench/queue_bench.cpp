// Call lines per second through the real rodi, against the rating library's own
// rate-and-post of the same calls and a plain prepared insert of the rows it stores.
//
// One main database with a small tariff tree and the sample driver (csv.js):
//   tcp:        rodi started as a program, lines sent over one TCP connection to a
//               "TCP" port, timed until every one is in raw_calls;
//   file:       a file of lines dropped into the folder of a File port, timed until
//               every line is in raw_calls;
//   re-parse:   ReparseCalls of the stored raw calls, in process, through the driver;
//   rate+post:  the parsed fields set from C++ and PostRow in mode "1", all calls in one
//               transaction on a copy of the same database (the library's own figure);
//   plain:      the calls and calls3 rows that rate+post stored, copied into a fresh
//               database with prepared inserts in one transaction.
// Both anchors are the fastest of three runs.
// The database is on disk, in the temporary folder.
//
//   queue_bench [tcp lines] [file lines] [re-parse lines]   (default 20000 200000 100000)
#include <smdr/fields.h>
#include <smdr/rating.h>
#include <smdr/row.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <platform/profile.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <basekit/sqlfuncs.h>

#include "spawn_process.h"
#include "main_db.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/rodi_app.h"
#include "som/dial_server_proxy.h"
#include "storage/pbx_listener.h"
#include "storage/storage.h"


namespace {

namespace f = smdr::fld;
namespace fs = std::filesystem;
using smdr_test::MainDB;

struct Call {
  std::string day, month, year, hour, minute, second, duHour, duMin, duSec, ring, ext, dir, number, code, trunk;
  std::string Line() const {
    return day + "/" + month + "/" + year + "," + hour + ":" + minute + ":" + second + "," + duHour + ":" + duMin +
           ":" + duSec + "," + ring + "," + ext + "," + dir + "," + number + "," + code + "," + trunk;
  }
};

std::string Two(int n) {
  std::string text = std::to_string(n);
  if (text.size() < 2) text.insert(text.begin(), '0');
  return text;
}

std::vector<Call> MakeCalls(int n) {
  std::mt19937 rng(4242);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<Call> calls(n);
  for (auto& c : calls) {
    c.day = Two(pick(1, 28));
    c.month = Two(pick(1, 12));
    c.year = "2024";
    c.hour = Two(pick(0, 23));
    c.minute = Two(pick(0, 59));
    c.second = Two(pick(0, 59));
    int duration = pick(0, 1800);
    c.duHour = Two(duration / 3600);
    c.duMin = Two(duration / 60 % 60);
    c.duSec = Two(duration % 60);
    c.ring = std::to_string(pick(0, 20));
    c.ext = std::to_string(200 + pick(0, 49));
    c.dir.assign(1, pick(0, 3) == 0 ? 'I' : 'O');
    int kind = pick(0, 2);
    c.number = kind == 0 ? "00" + std::to_string(30 + pick(0, 9)) + std::to_string(pick(1000000, 9999999))
                         : std::to_string(pick(2000000, 9999999));
    c.code = pick(0, 4) == 0 ? std::to_string(pick(100, 999)) : "";
    c.trunk = Two(pick(1, 8));
  }
  return calls;
}

// A small tariff tree: ten countries behind "00" and local numbers by first digit.
void BuildTariffs(MainDB& db) {
  db.exec("begin");
  int id = 1;
  db.addProp({id, 1, 32, -1, "00", "", "", "", "", ""});
  int access = id++;
  for (int c = 0; c < 10; ++c) {
    int region = 1000 + c;
    db.addRegion(region, "Country " + std::to_string(c), std::to_string(30 + c), -1);
    int node = id++;
    db.addProp({node, 1, 2, access, std::to_string(30 + c), std::to_string(region), std::to_string(region), "-1", "", "C"});
    int slot = id++;
    db.addProp({slot, 1, 128, node, "", "", "0", "86399", "255", ""});
    db.addProp({id++, 1, 256, slot, "", "", "0.3", "60", "0", ""});
  }
  for (int d = 2; d <= 9; ++d) {
    int prefix = id++;
    db.addProp({prefix, 0, 3, -1, std::to_string(d), "*", "", "", "", ""});
    int slot = id++;
    db.addProp({slot, 0, 128, prefix, "", "", "0", "86399", "255", ""});
    db.addProp({id++, 0, 256, slot, "", "", "0.02", "60", "0", ""});
  }
  for (int u = 0; u < 50; ++u) {
    std::string ext = std::to_string(200 + u);
    db.exec("insert into users values(" + std::to_string(u + 1) + ", 1, 'User " + ext + "', '" + ext + "', '', '" +
            ext + "')");
  }
  db.exec("commit");
}

void Fill(CallRow* row, const Call& c, int rawId) {
  ClearRow(row);
  const std::pair<int, const std::string*> fields[] = {
      {f::DDay, &c.day},     {f::DMonth, &c.month}, {f::DYear, &c.year},   {f::THour, &c.hour},
      {f::TMin, &c.minute},  {f::TSec, &c.second},  {f::DuHour, &c.duHour}, {f::DuMin, &c.duMin},
      {f::DuSec, &c.duSec},  {f::Ring, &c.ring},    {f::Ext, &c.ext},      {f::Number, &c.number},
      {f::Code, &c.code},    {f::CO, &c.trunk},
  };
  for (const auto& [index, text] : fields) SetField(row, index, text->c_str());
  SetField(row, f::IsIncoming, c.dir == "I" ? "TRUE" : "FALSE");
  SetField(row, f::PostMode, "1");
  SetField(row, f::RAW_ID, std::to_string(rawId).c_str());
  SetField(row, f::PBXID, "1");
  SetField(row, f::DriverName, "csv.js");
  SetField(row, f::CommPort, "Asterisk");
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The library's own rate-and-post: PostRow in mode "1", one transaction.
double RatePost(MainDB& db, const std::vector<Call>& calls) {
  db.resetCache();
  CallRow* row = CreateRow();
  Fill(row, calls[0], 1);
  SetField(row, f::PostMode, "0");
  PostRow(&db.db, row);  // builds the cache, which the queue has built before it is timed too
  int posted = 0;
  auto start = std::chrono::steady_clock::now();
  db.exec("begin");
  for (size_t i = 0; i < calls.size(); ++i) {
    Fill(row, calls[i], static_cast<int>(i) + 2);
    posted += PostRow(&db.db, row);
  }
  db.exec("commit");
  double elapsed = Seconds(start);
  DeleteRow(row);
  if (posted != static_cast<int>(calls.size())) std::fprintf(stderr, "posted %d of %zu\n", posted, calls.size());
  return elapsed;
}

// Copies every row of table with one prepared insert.
void CopyTable(sqlite3* from, sqlite3* to, const char* table) {
  std::string select = std::string("select * from ") + table;
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(from, select.c_str(), -1, &read, nullptr);
  int columns = sqlite3_column_count(read);
  std::string insert = std::string("insert into ") + table + " values(";
  for (int i = 0; i < columns; ++i) insert += i ? ",?" : "?";
  insert += ")";
  sqlite3_stmt* write = nullptr;
  sqlite3_prepare_v2(to, insert.c_str(), -1, &write, nullptr);
  while (sqlite3_step(read) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i) sqlite3_bind_value(write, i + 1, sqlite3_column_value(read, i));
    if (sqlite3_step(write) != SQLITE_DONE) {
      std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(to));
      std::exit(1);
    }
    sqlite3_reset(write);
  }
  sqlite3_finalize(read);
  sqlite3_finalize(write);
}

double PlainInsert(MainDB& from) {
  MainDB copy("queue_bench_plain");
  auto start = std::chrono::steady_clock::now();
  copy.exec("begin");
  CopyTable(from.db.handle(), copy.db.handle(), "calls");
  CopyTable(from.db.handle(), copy.db.handle(), "incoming");
  CopyTable(from.db.handle(), copy.db.handle(), "calls3");
  copy.exec("commit");
  return Seconds(start);
}

// The highest raw call id, read as the sqlite3 shell would: without waiting for a lock.
// Raw ids are consecutive, so this says how many lines are stored without counting them.
long long TopRawId(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  long long n = -1;
  if (sqlite3_prepare_v2(db, "select ifnull(max(ID), 0) from raw_calls", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

// Polls until the raw call id top is reached; the seconds since start, or -1 after the deadline.
double WaitForRaw(const std::string& path, long long top, std::chrono::steady_clock::time_point start,
                  int& lockedReads, uintmax_t& largestLog) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
  for (;;) {
    std::error_code ec;
    if (uintmax_t size = fs::file_size(path + "-wal", ec); !ec) largestLog = std::max(largestLog, size);
    long long n = TopRawId(path);
    if (n < 0) ++lockedReads;
    if (n >= top) return Seconds(start);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct Served {
  double tcp = -1, file = -1;
  int lockedReads = 0;
  uintmax_t largestLog = 0;  // bytes of the write-ahead log
  // Arrival of a line to its commit in the durable queue, as rodi logs it at its stop.
  std::string queueLatency = "not logged";
  // Committed groups of stored lines, as rodi logs them at its stop.
  std::string groups = "not logged";
};

// rodi as a program in the database's folder, a TCP port and a File port on the sample driver.
Served ThroughRodi(MainDB& db, const std::vector<Call>& calls, const std::vector<Call>& fileCalls) {
  Served out;
  const std::string dir = db.dir;
  fs::copy(RODI_WEBROOT "/SMDR", dir + "/SMDR", fs::copy_options::recursive);
  fs::create_directories(dir + "/in");
  const int port = test_support::FreeTcpPort();
  db.exec("insert into pabx(ID, PBXID, DriverName, DriverRootPath, CommPort, CommBaud, IsDeleted, CommRowLimit) "
          "values(1, '1', 'csv.js', 'SMDR', 'TCP1', '" + std::to_string(port) + "', 0, '13,10')");
  db.exec("insert into pabx(ID, PBXID, DriverName, DriverRootPath, CommPort, CommDTRDSR, CommXONXOFF, ExProps, "
          "CommStopBits, CommRTSCTS, IsDeleted, CommRowLimit) values(2, '2', 'csv.js', 'SMDR', 'File1', '" + dir +
          "/in/*.txt', '1', 'Min', 'Rename', 'Changes', 0, '13,10')");
  std::ofstream(dir + "/rodi.ini") << "[Web]\nPort=0\n[Storage]\nDataPath=" << db.path
                                   << "\n[Settings]\nRunBrowser=0\n";
  const pid_t label = test_support::SpawnInto(
      dir, {MKLABEL_PATH, "-o", "vadu.ptl", "AppID={rodi-bench-" + std::to_string(getpid()) + "}"}, dir + "/mklabel.out");
  if (waitpid(label, nullptr, 0) < 0)
    return out;
  pid_t rodi = test_support::SpawnInto(dir, {RODI_PATH, "-silent"}, dir + "/rodi.out");
  int fd = -1;
  for (int i = 0; i < 3000 && fd < 0; ++i) {
    fd = test_support::ConnectLoopback(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd >= 0) {
    std::string text;
    for (const auto& c : calls) text += c.Line() + "\r\n";
    auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < text.size();) {
      ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // A database without calls numbers its first line 2.
    out.tcp = WaitForRaw(db.path, static_cast<long long>(calls.size()) + 1, start, out.lockedReads, out.largestLog);
    close(fd);

    // The file is written aside and renamed into the pattern: the port sees it whole.
    {
      std::ofstream file(dir + "/in/calls.tmp", std::ios::binary);
      for (const auto& c : fileCalls) file << c.Line() << "\r\n";
    }
    start = std::chrono::steady_clock::now();
    fs::rename(dir + "/in/calls.tmp", dir + "/in/calls.txt");
    out.file = WaitForRaw(db.path, static_cast<long long>(calls.size() + fileCalls.size()) + 1, start, out.lockedReads, out.largestLog);
  } else {
    std::fprintf(stderr, "rodi does not listen on its TCP port; see %s/rodi.out\n", dir.c_str());
  }
  if (rodi > 0) {
    kill(rodi, SIGTERM);
    waitpid(rodi, nullptr, 0);
    std::ifstream log(dir + "/billlog.txt");
    for (std::string line; std::getline(log, line);)
      if (size_t at = line.find("arrival to commit "); at != std::string::npos) out.queueLatency = line.substr(at + 18);
      else if (size_t at = line.find("Call groups: "); at != std::string::npos) out.groups = line.substr(at + 13);
  }
  return out;
}

// ReparseCalls through the proxy, as a page runs it, on the stored raw calls.
double Reparse(MainDB& db, int lines, int& reposted) {
  if (chdir(db.dir.c_str()) != 0) std::exit(1);
  db.exec("update pabx set IsDeleted = 1");
  smdr_test::useProfile(db.dir, "[Storage]\nDataPath=" + db.path + "\n");
  MainLog().Open((db.dir + "/billlog.txt").c_str());
  GetApp()->CreateSmdrLib();
  CStorage::SetPatchHook([](CRodiApp*) { return true; });
  CStorage* storage = CStorage::GetInstance();
  if (!storage->Init([](unsigned) {})) std::exit(1);
  double elapsed;
  {
    auto proxy = scr::MakeRef<CDialServerProxy>(storage);
    auto start = std::chrono::steady_clock::now();
    reposted = proxy->ReparseCalls(0, lines, "");
    elapsed = Seconds(start);
  }
  storage->Close();
  CStorage::FreeInstance();
  MainLog().Close();
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  // The anchors run with the settings of the program they are set beside.
  ConfigureSqlite();
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int fileLines = argc > 2 ? std::atoi(argv[2]) : 200000;
  const int reparseLines = argc > 3 ? std::atoi(argv[3]) : 100000;
  std::vector<Call> calls = MakeCalls(n + fileLines);
  std::vector<Call> tcpCalls(calls.begin(), calls.begin() + n);
  std::vector<Call> fileCalls(calls.begin() + n, calls.end());

  // The anchors are timed three times, each on a fresh database, and their fastest runs
  // count: a large commit's flush to disk varies with what the machine writes meanwhile,
  // and a slow anchor would flatter the ratios beside it.
  double ratePost = 0, plain = 0;
  for (int i = 0; i < 3; ++i) {
    MainDB postDb("queue_bench_post");
    BuildTariffs(postDb);
    const double rp = RatePost(postDb, tcpCalls);
    const double pl = PlainInsert(postDb);
    if (i == 0 || rp < ratePost) ratePost = rp;
    if (i == 0 || pl < plain) plain = pl;
  }

  MainDB rodiDb("queue_bench_rodi");
  BuildTariffs(rodiDb);
  Served served = ThroughRodi(rodiDb, tcpCalls, fileCalls);
  int reposted = 0;
  const int toReparse = std::min<long long>(reparseLines, rodiDb.count("raw_calls"));
  double reparse = Reparse(rodiDb, toReparse, reposted);

  auto rate = [](long long count, double seconds) { return seconds > 0 ? count / seconds : 0.0; };
  const double ratePostRate = rate(n, ratePost);
  std::printf("tcp lines %d, file lines %d, re-parsed %d; stored %lld raw, %lld calls3\n", n, fileLines, toReparse,
              rodiDb.count("raw_calls"), rodiDb.count("calls3"));
  std::printf("rodi, TCP port (csv.js, to raw_calls):   %9.0f lines/s\n", rate(n, served.tcp));
  std::printf("rodi, File port import:                 %9.0f lines/s\n", rate(fileLines, served.file));
  std::printf("re-parse (ReparseCalls, csv.js):         %9.0f calls/s (%d re-posted)\n", rate(toReparse, reparse),
              reposted);
  std::printf("rate+post (PostRow mode 1, one trans.):  %9.0f calls/s\n", ratePostRate);
  std::printf("plain prepared insert of its rows:       %9.0f calls/s\n", rate(n, plain));
  std::printf("TCP / rate+post:                         %9.2f\n", rate(n, served.tcp) / ratePostRate);
  std::printf("File / rate+post:                        %9.2f\n", rate(fileLines, served.file) / ratePostRate);
  std::printf("re-parse / rate+post:                    %9.2f\n", rate(toReparse, reparse) / ratePostRate);
  std::printf("rate+post / plain insert:                %9.2f\n", ratePostRate / rate(n, plain));
  std::printf("reads that found the database locked:    %9d\n", served.lockedReads);
  // The hard limit: the pages of log at which a commit checkpoints itself; the log may pass
  // it only by the commit that crosses it.
  const double pageSize = std::atof(rodiDb.value("pragma page_size").c_str());
  const double bound = 32 + CWalCheckpointer::kHardFrames * (pageSize + 24);
  std::printf("largest write-ahead log seen:            %9.1f MiB (hard limit %.1f MiB: %d frames, plus the commit "
              "that crosses it)\n",
              served.largestLog / 1048576.0, bound / 1048576.0, CWalCheckpointer::kHardFrames);
  std::printf("line arrival to commit in the queue:      %s\n", served.queueLatency.c_str());
  std::printf("groups of stored lines:                   %s\n", served.groups.c_str());
  return 0;
}
