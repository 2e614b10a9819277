// Call lines per second through the call queue and the sample driver, against the
// rating library's posting of the same calls without the script layer.
//
// The same generated lines (webroot/SMDR/csv.js format) go three ways, each into a
// fresh copy of one main database with a small tariff tree:
//   queue:       the listener's splitter (AddCall), then IdleProcessing until the
//                queue is empty: parse_call in the driver, PostRow, the raw_calls record;
//   post only:   the parsed fields set from C++ and PostRow, one call at a time;
//   post+store:  as post only, plus what the storage itself does per line (a new
//                connection, the raw_calls record): the rest is the script layer.
// Every call is its own transaction, as on the live queue.
//
//   queue_bench [lines]   (default 2000)
#include <smdr/fields.h>
#include <smdr/rating.h>
#include <smdr/row.h>
#include <unistd.h>

#include <basekit/sqlfuncs.h>

#include "main_db.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/rodi_app.h"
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

std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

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
    c.dir = pick(0, 3) == 0 ? "I" : "O";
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

// Posting alone; with store, also a connection per line and the raw_calls record.
double PostDirect(MainDB& db, const std::vector<Call>& calls, bool store) {
  db.resetCache();
  CallRow* row = CreateRow();
  int posted = 0;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < calls.size(); ++i) {
    const int rawId = static_cast<int>(i) + 2;
    Fill(row, calls[i], rawId);
    if (!store) {
      posted += PostRow(&db.db, row);
      continue;
    }
    sqlw::SQLDB connection;
    connection.Open(db.path.c_str(), 1);
    connection.initEx();
    posted += PostRow(&connection, row);
    std::string line = calls[i].Line();
    connection.ExecSQLF(
        "insert into raw_calls(ID, Data, CallID, CreationDate, IsIncoming, PBXID, PBXIndex, DriverName, CommPort) "
        "values(%d, '%q', %s, CurDate(), %d, '1', 'Asterisk', 'csv.js', 'Asterisk')",
        rawId, line.c_str(), GetField(row, f::ID), calls[i].dir == "I" ? 1 : 0);
  }
  double elapsed = Seconds(start);
  DeleteRow(row);
  if (posted != static_cast<int>(calls.size())) std::fprintf(stderr, "posted %d of %zu\n", posted, calls.size());
  return elapsed;
}

double ThroughQueue(MainDB& db, const std::vector<Call>& calls) {
  fs::copy(RODI_WEBROOT "/SMDR", db.dir + "/SMDR", fs::copy_options::recursive);
  if (chdir(db.dir.c_str()) != 0) std::exit(1);
  smdr_test::useProfile(db.dir, "[Storage]\nDataPath=" + db.path + "\n");
  MainLog().Open((db.dir + "/billlog.txt").c_str());
  db.exec("insert into pabx(ID, PBXID, DriverName, DriverRootPath, CommPort, IsDeleted, CommRowLimit) "
          "values(1, '1', 'csv.js', 'SMDR', 'Asterisk', 0, '13,10')");
  GetApp()->CreateSmdrLib();
  CStorage::SetPatchHook([](CRodiApp*) { return true; });
  CStorage* storage = CStorage::GetInstance();
  if (!storage->Init([](unsigned) {})) std::exit(1);
  auto listener = storage->FindListener("Asterisk");
  std::string text;
  for (const auto& c : calls) text += c.Line() + "\r\n";

  auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < text.size(); at += 4096)
    listener->OnData(text.data() + at, std::min<size_t>(4096, text.size() - at), nullptr);
  while (storage->IdleProcessing() > 0) {
  }
  double elapsed = Seconds(start);
  listener.reset();
  storage->Close();
  CStorage::FreeInstance();
  MainLog().Close();
  long long stored = db.count("calls3");
  if (stored != static_cast<long long>(calls.size())) std::fprintf(stderr, "queue stored %lld of %zu\n", stored, calls.size());
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<Call> calls = MakeCalls(n);

  MainDB queueDb("queue_bench");
  BuildTariffs(queueDb);
  MainDB postDb("queue_bench_post");
  BuildTariffs(postDb);
  MainDB storeDb("queue_bench_store");
  BuildTariffs(storeDb);

  double post = PostDirect(postDb, calls, false);
  double store = PostDirect(storeDb, calls, true);
  double queue = ThroughQueue(queueDb, calls);

  std::printf("lines %d, located %s of %lld\n", n,
              queueDb.value("select count(*) from calls3 where REGION_ID is not null").c_str(), queueDb.count("calls3"));
  std::printf("queue (AddCall + IdleProcessing, csv.js): %8.0f lines/s\n", n / queue);
  std::printf("post only (PostRow):                      %8.0f calls/s\n", n / post);
  std::printf("post+store (PostRow, connection, raw):    %8.0f calls/s\n", n / store);
  std::printf("queue / post only:                        %8.2f times the time\n", queue / post);
  std::printf("queue / post+store (the script layer):    %8.2f times the time\n", queue / store);
  return 0;
}
