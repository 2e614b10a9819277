// Rate-and-post throughput against a plain prepared insert of the same rows.
//
// The fixture is a tariff tree of four international operators over 60 countries
// (240 region prefixes, three time slots and two tiers each) plus local and mobile
// prefixes, 300 regions, 200 users and a holiday table. Calls are generated from a
// fixed seed. Three figures:
//   rate+post: PostRow in mode "1", all calls in one transaction on the main database;
//   rate only: PostRow in mode "0" (statements built, nothing stored);
//   plain insert: the stored calls and calls3 rows copied into a fresh database with
//                 prepared inserts in one transaction.
//
//   rate_post_bench [calls]   (default 20000)
#include <smdr/fields.h>
#include <smdr/rating.h>
#include <smdr/row.h>

#include "main_db.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

namespace f = smdr::fld;
using smdr_test::MainDB;
using smdr_test::Prop;

struct Country {
  int id;
  std::string code;
  std::vector<std::string> areas;
};

std::vector<Country> buildRegions(MainDB& db) {
  std::vector<Country> countries;
  int id = 1000;
  for (int c = 0; c < 60; ++c) {
    Country country{id++, std::to_string(30 + c * 7 % 900), {}};
    db.addRegion(country.id, "Country " + std::to_string(c), country.code, -1);
    for (int a = 0; a < 4; ++a) {
      std::string area = std::to_string(1 + a) + std::to_string(c % 10);
      db.addRegion(id++, "Area " + std::to_string(c) + "-" + area, area, country.id);
      country.areas.push_back(area);
    }
    countries.push_back(country);
  }
  return countries;
}

void buildTariffs(MainDB& db, const std::vector<Country>& countries) {
  int id = 1;
  const char* accessCodes[] = {"00", "0101", "0102", "0103"};
  struct Slot {
    const char* from;
    const char* to;
    const char* mask;
  } slots[] = {{"28800", "64799", "62"}, {"0", "86399", "64"}, {"0", "86399", "129"}};
  for (int op = 1; op <= 4; ++op) {
    int access = id++;
    db.addProp({access, op, 32, -1, accessCodes[op - 1], "", "", "", "", ""});
    for (const auto& c : countries) {
      int region = id++;
      db.addProp({region, op, 2, access, c.code, std::to_string(c.id), std::to_string(c.id), "-1", "", "C"});
      for (const auto& s : slots) {
        int slot = id++;
        db.addProp({slot, op, 128, region, "", "", s.from, s.to, s.mask, ""});
        std::string price = std::to_string(0.1 * op + 0.01 * (c.id % 17));
        db.addProp({id++, op, 256, slot, "", "", price, "60", "0", ""});
        db.addProp({id++, op, 256, slot, "", "", std::to_string(0.05 * op), "30", "60", ""});
      }
    }
  }
  // Local (operator 0): numbers by first digit, and mobile prefixes 071..079.
  for (int d = 2; d <= 9; ++d) {
    int prefix = id++;
    db.addProp({prefix, 0, 3, -1, std::to_string(d), "*", "", "", "", ""});
    int slot = id++;
    db.addProp({slot, 0, 128, prefix, "", "", "0", "86399", "255", ""});
    db.addProp({id++, 0, 256, slot, "", "", "0.02", "60", "0", ""});
  }
  for (int m = 1; m <= 9; ++m) {
    int prefix = id++;
    db.addProp({prefix, 5, 3, -1, "07" + std::to_string(m), "*", "", "", "", ""});
    int slot = id++;
    db.addProp({slot, 5, 128, prefix, "", "", "0", "86399", "255", ""});
    db.addProp({id++, 5, 256, slot, "", "", "0.15", "60", "-1", ""});
    db.addProp({id++, 5, 256, slot, "", "", "0.08", "30", "0", ""});
  }
}

struct Call {
  std::string fields[8];  // day, month, hour, minute, second, duration seconds, ext, number
};

std::vector<Call> makeCalls(const std::vector<Country>& countries, int n) {
  std::mt19937 rng(12345);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* accessCodes[] = {"00", "0101", "0102", "0103"};
  std::vector<Call> calls(n);
  for (auto& c : calls) {
    std::string number;
    int kind = pick(0, 9);
    if (kind < 6) {
      const Country& country = countries[pick(0, static_cast<int>(countries.size()) - 1)];
      number = std::string(accessCodes[pick(0, 3)]) + country.code + country.areas[pick(0, 3)] +
               std::to_string(pick(100000, 999999));
    } else if (kind < 9) {
      number = std::to_string(pick(2000000, 9999999));
    } else {
      number = "07" + std::to_string(pick(10000000, 99999999));
    }
    c.fields[0] = std::to_string(pick(1, 28));
    c.fields[1] = std::to_string(pick(1, 12));
    c.fields[2] = std::to_string(pick(0, 23));
    c.fields[3] = std::to_string(pick(0, 59));
    c.fields[4] = std::to_string(pick(0, 59));
    c.fields[5] = std::to_string(pick(0, 1800));
    c.fields[6] = std::to_string(200 + pick(0, 249));
    c.fields[7] = number;
  }
  return calls;
}

void fill(CallRow* row, const Call& c, int id, const char* mode) {
  ClearRow(row);
  const std::pair<int, const std::string*> fields[] = {
      {f::DDay, &c.fields[0]}, {f::DMonth, &c.fields[1]}, {f::THour, &c.fields[2]},
      {f::TMin, &c.fields[3]}, {f::TSec, &c.fields[4]},   {f::DuSec, &c.fields[5]},
      {f::Ext, &c.fields[6]},  {f::Number, &c.fields[7]},
  };
  for (const auto& [index, text] : fields) SetField(row, index, text->c_str());
  SetField(row, f::DYear, "24");
  SetField(row, f::DuHour, "0");
  SetField(row, f::DuMin, "0");
  SetField(row, f::CO, "3");
  SetField(row, f::PostMode, mode);
  SetField(row, f::RAW_ID, std::to_string(id).c_str());
  SetField(row, f::DriverName, "Generic");
  SetField(row, f::CommPort, "COM1");
  SetField(row, f::PBXID, "1");
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Copies every row of table from one database into another with one prepared insert.
void copyTable(sqlite3* from, sqlite3* to, const char* table) {
  std::string select = std::string("select * from ") + table;
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(from, select.c_str(), -1, &read, nullptr);
  int columns = sqlite3_column_count(read);
  std::string insert = std::string("insert into ") + table + " values(";
  for (int i = 0; i < columns; ++i) insert += i ? ",?" : "?";
  insert += ")";
  sqlite3_stmt* write = nullptr;
  if (sqlite3_prepare_v2(to, insert.c_str(), -1, &write, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(to));
    std::exit(1);
  }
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

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  MainDB db("smdr_bench");
  smdr_test::useProfile(db.dir, "");
  db.exec("begin");
  std::vector<Country> countries = buildRegions(db);
  buildTariffs(db, countries);
  db.exec("insert into departments values(1, 'Sales')");
  for (int u = 0; u < 200; ++u) {
    std::string ext = std::to_string(200 + u);
    db.exec("insert into users values(" + std::to_string(u + 1) + ", 1, 'User " + ext + "', '" + ext + "', '', '" +
            ext + "')");
  }
  for (int m = 1; m <= 12; ++m) db.exec("insert into holidays(Day, Month, Year) values(1, " + std::to_string(m) + ", 2024)");
  db.exec("commit");
  db.resetCache();
  std::printf("tariff records %s, prefixes %s, regions %s, calls %d\n",
              db.value("select count(*) from oper3_props").c_str(),
              db.value("select count(distinct FullCode) from oper3_props where PropID in (2, 3, 32)").c_str(),
              db.value("select count(*) from regions3").c_str(), n);

  std::vector<Call> calls = makeCalls(countries, n);
  CallRow* row = CreateRow();

  // Warm the cache (the build is once per initCache, not per call).
  fill(row, calls[0], 0, "0");
  PostRow(&db.db, row);

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    fill(row, calls[i], i + 1, "0");
    PostRow(&db.db, row);
  }
  double rateOnly = seconds(start);

  start = std::chrono::steady_clock::now();
  db.exec("begin");
  int stored = 0;
  for (int i = 0; i < n; ++i) {
    fill(row, calls[i], i + 1, "1");
    stored += PostRow(&db.db, row);
  }
  db.exec("commit");
  double ratePost = seconds(start);
  DeleteRow(row);
  if (stored != n) std::fprintf(stderr, "only %d of %d calls stored\n", stored, n);

  MainDB copy("smdr_bench_copy");
  start = std::chrono::steady_clock::now();
  copy.exec("begin");
  copyTable(db.db.handle(), copy.db.handle(), "calls");
  copyTable(db.db.handle(), copy.db.handle(), "calls3");
  copy.exec("commit");
  double plain = seconds(start);

  std::printf("priced calls: %s, located: %s\n", db.value("select count(*) from calls3 where GRAND > 0").c_str(),
              db.value("select count(*) from calls3 where REGION_ID is not null").c_str());
  std::printf("rate only (mode 0):   %10.0f calls/s\n", n / rateOnly);
  std::printf("rate+post (mode 1):   %10.0f calls/s\n", n / ratePost);
  std::printf("plain insert:         %10.0f calls/s (calls + calls3 rows)\n", n / plain);
  std::printf("plain / rate+post:    %10.1f\n", ratePost / plain);
  return 0;
}
