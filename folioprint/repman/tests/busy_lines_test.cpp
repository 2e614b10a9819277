// The busy-line reports: the event and interval cursors on small call tables, and
// both reports as PDF read back by pdftotext and pdfinfo, against a sweep over the
// calls written here.
#include <gtest/gtest.h>

#include <basekit/sqlw.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "repman/reports/busy_lines.h"
#include "level_walk.h"
#include "template_env.h"

using namespace folioprint;
using namespace folioprint_test;
namespace fs = std::filesystem;

namespace {

constexpr long long kT0 = 1704067200;  // 2024-01-01 00:00, a multiple of 600

struct BusyCall {
  const char* co;  // null stores NULL
  long long start;
  int duration;
  const char* type;
  const char* pbxId;     // null stores NULL
  const char* pbxIndex;
};

// Lines 1 to 5: a start in the second another call ends (1 then 2), a call spanning
// many intervals without events (3), a call without a line, and a second source with
// no PBXID and a quote in its PBXIndex.
const std::vector<BusyCall> kCalls = {
    {"1", kT0 + 100, 200, "O", "P1", "1"},   {"2", kT0 + 300, 50, "I", "P1", "1"},
    {"3", kT0 + 120, 3000, "O", "P1", "1"},  {nullptr, kT0 + 400, 10, "O", "P1", "1"},
    {"5", kT0 + 5000, 60, "I", "P1", "1"},   {"4", kT0 + 200, 100, "O", nullptr, "a'b"},
    {"1", kT0 + 3300, 30, "O", nullptr, "a'b"},
};

std::string sqlText(const char* v) {
  if (!v) return "NULL";
  std::string q = "'";
  for (const char* p = v; *p; ++p) q += *p == '\'' ? std::string("''") : std::string(1, *p);
  return q + "'";
}

void addBusyCalls(sqlw::SQLDB& db, const std::vector<BusyCall>& calls) {
  int id = 1;
  for (const BusyCall& c : calls)
    db.ExecSQL(("insert into calls3(ID, CO, PABX_DATETIME, DURATION_DATETIME, CALL_TYPE, PBXID, PBXINDEX, COMMPORT, "
                "GRAND) values(" + std::to_string(id++) + ", " + sqlText(c.co) + ", " + std::to_string(c.start) + ", " +
                std::to_string(c.duration) + ", '" + c.type + "', " + sqlText(c.pbxId) + ", " + sqlText(c.pbxIndex) +
                ", 'COM2', 0)")
                   .c_str());
}

struct Event {
  long long t;
  bool start;
  std::string line;
};

// Events in time order, starts first within a second.
std::vector<Event> events(const std::vector<BusyCall>& calls) {
  std::vector<Event> ev;
  for (const BusyCall& c : calls) {
    ev.push_back({c.start, true, c.co ? c.co : ""});
    ev.push_back({c.start + c.duration, false, c.co ? c.co : ""});
  }
  std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) {
    return a.t != b.t ? a.t < b.t : (a.start && !b.start);
  });
  return ev;
}

// Calls busy at t counting the starts of t but not its ends: the count right after
// the starts of a second.
int busyAt(const std::vector<BusyCall>& calls, long long t, bool endsOfT) {
  int n = 0;
  for (const BusyCall& c : calls)
    if (c.start <= t && (endsOfT ? c.start + c.duration > t : c.start + c.duration >= t)) ++n;
  return n;
}

// The interval maxima of one source by sweeping every second that has an event.
std::vector<int> intervalMaxima(const std::vector<BusyCall>& calls, int length, bool skip) {
  const std::vector<Event> ev = events(calls);
  std::vector<int> out;
  if (ev.empty()) return out;
  const long long first = ev.front().t / length * length, last = ev.back().t;
  for (long long s = first;; s += length) {
    int most = busyAt(calls, s, true);
    for (const Event& e : ev)
      if ((e.t > s || (s == first && e.t == s)) && e.t <= s + length) most = std::max(most, busyAt(calls, e.t, false));
    const bool lastOne = s + length >= last;
    if (!skip || most > 0 || lastOne) out.push_back(most);
    if (lastOne) break;
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

std::vector<std::vector<std::string>> lines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(words(line));
  return out;
}

struct MemCalls {
  MemCalls() {
    db.Open(":memory:", 2);
    db.initEx();
    db.ExecSQL("create table calls3(ID INTEGER, CO TEXT, PABX_DATETIME INTEGER, DURATION_DATETIME NUMERIC, CALL_TYPE "
               "TEXT, PBXID TEXT, PBXINDEX INTEGER, COMMPORT TEXT, GRAND NUMERIC)");
  }
  sqlw::SQLDB db;
};

}  // namespace

TEST(BusyEventCursor, ListFollowsTheSweepAndRemovesOnlyLinesThatAreThere) {
  MemCalls m;
  // Line 9 ends before it starts: its end finds no 9 in the list and takes no other line.
  std::vector<BusyCall> calls = kCalls;
  calls.push_back({"9", kT0 + 150, -40, "O", "P1", "1"});
  addBusyCalls(m.db, calls);
  CBusyEventCursor cursor(m.db, busyEventQuery(""));
  std::vector<std::string> busy;
  int count = 0;
  for (const Event& e : events(calls)) {
    ASSERT_TRUE(cursor.next());
    if (e.start) {
      busy.push_back(e.line), ++count;
    } else {
      --count;
      auto at = std::find(busy.begin(), busy.end(), e.line);
      if (at != busy.end()) busy.erase(at);
    }
    std::sort(busy.begin(), busy.end());
    std::string list;
    for (size_t k = 0; k < busy.size(); ++k) list += (k ? "," : "") + busy[k];
    EXPECT_EQ(cursor.busy, count) << e.t;
    EXPECT_EQ(cursor.list(1019), list) << e.t << (e.start ? " +" : " -") << e.line;
  }
  EXPECT_FALSE(cursor.next());
}

TEST(BusyEventCursor, ListCapacityEndsOnAWholeName) {
  MemCalls m;
  addBusyCalls(m.db, {{"alpha", kT0, 10, "O", "P", "1"}, {"bravo", kT0, 10, "O", "P", "1"},
                      {"charlie", kT0, 10, "O", "P", "1"}});
  CBusyEventCursor cursor(m.db, busyEventQuery(""));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cursor.next());
  struct Case {
    size_t capacity;
    const char* list;
  } cases[] = {{100, "alpha,bravo,charlie"}, {21, "alpha,bravo,charlie"}, {20, "alpha,bravo"},
               {13, "alpha,bravo"},          {12, "alpha"},             {6, ""}};
  for (const Case& c : cases) EXPECT_EQ(cursor.list(c.capacity), c.list) << c.capacity;
}

TEST(BusyIntervalCursor, MaximaAgainstTheSweep) {
  const std::vector<BusyCall> one(kCalls.begin(), kCalls.begin() + 5);
  for (int length : {300, 600, 7}) {
    for (bool skip : {false, true}) {
      MemCalls m;
      addBusyCalls(m.db, one);
      CBusyIntervalCursor cursor(m.db, busyEventQuery(""), length, skip);
      std::vector<int> got;
      while (cursor.next()) got.push_back(cursor.maximum);
      EXPECT_EQ(got, intervalMaxima(one, length, skip)) << length << " " << skip;
    }
  }
  // Line 3 stays busy through intervals without an event: they show 1, not 0.
  MemCalls m;
  addBusyCalls(m.db, {{"3", kT0 + 10, 2000, "O", "P", "1"}});
  CBusyIntervalCursor cursor(m.db, busyEventQuery(""), 300, true);
  std::vector<int> got;
  while (cursor.next()) got.push_back(cursor.maximum);
  EXPECT_EQ(got, std::vector<int>(7, 1));
}

TEST(BusyIntervalCursor, IntervalLengthFromProp1) {
  struct Case {
    const char* prop1;
    int length;
  } cases[] = {{"", 300}, {"0", 300}, {"-60", 300}, {"abc", 300}, {"60x", 300}, {"600", 600}, {"1", 1}};
  for (const Case& c : cases) EXPECT_EQ(busyIntervalLength(c.prop1), c.length) << c.prop1;
}

TEST(LoadStatistics, EventRowsClosingRowsAndNoCalls) {
  TemplateEnv env;
  addBusyCalls(env.db.db, kCalls);
  const std::string path = env.webPath("Reports/b.pdf");
  std::map<std::string, std::string> params = {
      {"ReportName", "LoadStatistics"}, {"ReportDestFile", "Reports/b.pdf"}, {"ReportCaption", "Busy+lines"}};
  ASSERT_EQ(env.run(params), 0) << ::testing::PrintToString(env.newLogLines());
  const std::string text = pdftotext(path);
  for (const char* t : {"Busy lines", "Event/Line/Type/Duration", "# Lines Busy", "List of Busy Lines"})
    EXPECT_NE(text.find(t), std::string::npos) << t;
  // Each event row: its first word, then the count and the list as its last words.
  std::vector<std::vector<std::string>> rows;
  for (const auto& w : lines(text))
    if (!w.empty() && (w[0].rfind("+/", 0) == 0 || w[0].rfind("-/", 0) == 0)) rows.push_back(w);
  const std::vector<Event> ev = events(kCalls);
  ASSERT_EQ(rows.size(), ev.size());
  std::vector<std::string> busy;
  size_t most = 0, least = 65535;
  std::string mostList, leastList;
  for (size_t i = 0; i < ev.size(); ++i) {
    const Event& e = ev[i];
    if (e.start) {
      busy.push_back(e.line);
    } else {
      busy.erase(std::find(busy.begin(), busy.end(), e.line));
    }
    std::sort(busy.begin(), busy.end());
    std::string list;
    for (size_t k = 0; k < busy.size(); ++k) list += (k ? "," : "") + busy[k];
    if (busy.size() > most) most = busy.size(), mostList = list;
    if (!busy.empty() && busy.size() < least) least = busy.size(), leastList = list;
    const auto& w = rows[i];
    if (!e.start) EXPECT_EQ(w[0], "-/" + e.line);
    else EXPECT_EQ(w[0].substr(0, 3 + e.line.size()), "+/" + e.line + "/") << w[0];
    if (list.empty()) {
      EXPECT_EQ(w.back(), std::to_string(busy.size())) << i;
    } else {
      ASSERT_GE(w.size(), 2u);
      EXPECT_EQ(w[w.size() - 2], std::to_string(busy.size())) << i;
      EXPECT_EQ(w.back(), list) << i;
    }
  }
  EXPECT_EQ(pdfRow(text, "+/1/O/00:03:20").size(), 5u);  // line, type and duration of a start; date, time, count, list
  const auto maxRow = pdfRow(text, "Maximum:"), minRow = pdfRow(text, "Minimum:");
  ASSERT_GE(maxRow.size(), 2u);
  ASSERT_GE(minRow.size(), 2u);
  // Line 2 starts in the second lines 1 and 4 end: four lines at once.
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(maxRow[maxRow.size() - 2], std::to_string(most));
  EXPECT_EQ(maxRow.back(), mostList);
  EXPECT_EQ(minRow[minRow.size() - 2], std::to_string(least));
  EXPECT_EQ(minRow.back(), leastList);  // the earliest moment with the fewest lines
  EXPECT_EQ(pdfRow(text, "Total Calls:"), (std::vector<std::string>{"Total Calls:", "7"}));

  params["where"] = "where+1=0";
  ASSERT_EQ(env.run(params), 0);
  const std::string none = pdftotext(path);
  EXPECT_EQ(pdfRow(none, "Maximum:"), (std::vector<std::string>{"Maximum:", "n/a", "n/a", "n/a"}));
  EXPECT_EQ(pdfRow(none, "Minimum:"), (std::vector<std::string>{"Minimum:", "n/a", "n/a", "n/a"}));
  EXPECT_EQ(pdfRow(none, "Total Calls:"), (std::vector<std::string>{"Total Calls:", "0"}));
}

TEST(LoadStatistics2, IntervalsPerSourceChartsAndSummaryTable) {
  TemplateEnv env;
  env.db.exec("insert into pabx(ID, PBXID, PBXName, CommPort) values(1, 'P1', 'Main+PBX', 'COM1')");
  addBusyCalls(env.db.db, kCalls);
  const std::vector<BusyCall> p1(kCalls.begin(), kCalls.begin() + 5), other(kCalls.begin() + 5, kCalls.end());
  for (bool skip : {false, true}) {
    const std::string path = env.webPath("Reports/b2.pdf");
    ASSERT_EQ(env.run({{"ReportName", "LoadStatistics2"}, {"ReportDestFile", "Reports/b2.pdf"}, {"Prop1", "600"},
                       {"Prop2", skip ? "1" : "0"}, {"ReportCaption", "Load"}}),
              0)
        << ::testing::PrintToString(env.newLogLines());
    const std::string text = pdftotext(path);
    // The interval rows of each source, in order, then its "Summary: " row.
    std::map<std::string, std::vector<int>> maxima;
    std::map<std::string, int> summary;
    std::string source;
    for (const auto& w : lines(text)) {
      // The caption takes more than its 60 points and ends in "...".
      if (w.size() >= 2 && w[0].rfind("PBX/Source", 0) == 0) source = w[1] + (w.size() > 2 ? " " + w[2] : "");
      else if (w.size() == 6 && w[2] == "-" && !source.empty()) maxima[source].push_back(std::stoi(w[5]));
      else if (w.size() == 2 && w[0] == "Summary:" && !source.empty()) summary[source] = std::stoi(w[1]);
    }
    const std::string main = "Main PBX/1", second = "COM2/a'b";
    EXPECT_EQ(maxima[main], intervalMaxima(p1, 600, skip)) << skip;
    EXPECT_EQ(maxima[second], intervalMaxima(other, 600, skip)) << skip;
    EXPECT_EQ(summary[main], 3);
    EXPECT_EQ(summary[second], 1);
    // The summary table sums both sources.
    EXPECT_EQ(pdfRow(text, "Report Summary:"),
              (std::vector<std::string>{"Report Summary:", "5", "2", "7", "00:57:30", "3"}));
    // One chart page per source, then the summary chart.
    int charts = 0, pages = pdfPages(path);
    for (int p = 1; p <= pages; ++p) {
      const std::string page = runCommand("pdftotext -layout -f " + std::to_string(p) + " -l " + std::to_string(p) +
                                          " " + shellQuote(path) + " -");
      if (page.find("Busy Lines Chart") != std::string::npos) ++charts;
      if (p == pages) { EXPECT_NE(page.find("PBX/Source Summary"), std::string::npos); }
    }
    EXPECT_EQ(charts, 2);
    EXPECT_TRUE(qpdfCheck(path));
  }
  // No calls: no source and a summary table with its totals row only.
  ASSERT_EQ(env.run({{"ReportName", "LoadStatistics2"}, {"ReportDestFile", "Reports/b3.pdf"}, {"where", "where+1=0"}}),
            0);
  const std::string none = pdftotext(env.webPath("Reports/b3.pdf"));
  EXPECT_EQ(none.find("PBX/Source:"), std::string::npos);
  EXPECT_EQ(pdfRow(none, "Report Summary:"),
            (std::vector<std::string>{"Report Summary:", "0", "0", "0", "00:00:00", "0"}));
}

TEST(BusySpreadsheet, EventRowsAndIntervalsPerSource) {
  TemplateEnv env;
  addBusyCalls(env.db.db, kCalls);
  void* raw = nullptr;
  ASSERT_EQ(createLoadStatisticsProv(gridcore::IID_IDataProv, &raw), gridcore::S_OK);
  std::istringstream events(walkProvider(env, static_cast<gridcore::IDataProv*>(raw), {}));
  // Twice as many rows as calls, in event order, with the page's texts; one level.
  std::vector<std::string> rows;
  std::string line;
  while (std::getline(events, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 2 * kCalls.size() + 1);
  EXPECT_EQ(rows[0].rfind("1:+/1/O/00:03:20|", 0), 0u) << rows[0];
  EXPECT_EQ(rows[0].substr(rows[0].size() - 4), "|1|1");
  EXPECT_EQ(rows.back(), "field4:UNK field-1:UNK");

  raw = nullptr;
  ASSERT_EQ(createLoadStatistics2Prov(gridcore::IID_IDataProv, &raw), gridcore::S_OK);
  std::istringstream walked(walkProvider(env, static_cast<gridcore::IDataProv*>(raw), {{"Prop1", "600"}}));
  // Per source (told apart by its count of calls): its intervals, as many rows as
  // intervals, with the interval text and maximum; the other names are unknown.
  std::map<std::string, std::vector<int>> maxima;
  std::string source;
  while (std::getline(walked, line)) {
    std::vector<std::string> f;
    std::istringstream cs(line.substr(line.find(':') + 1));
    std::string cell;
    while (std::getline(cs, cell, '|')) f.push_back(cell);
    if (line.rfind("1:", 0) == 0) {
      ASSERT_EQ(f.size(), 6u) << line;  // USER and USERNAME are empty: the last one drops out
      EXPECT_EQ(f[0], "");
      source = f[4];
    } else if (line.rfind("2:", 0) == 0) {
      ASSERT_EQ(f.size(), 8u) << line;
      EXPECT_NE(f[0].find(" - "), std::string::npos);
      EXPECT_EQ(f[2], "unknown field");
      EXPECT_EQ(f[7], "unknown field");
      maxima[source].push_back(std::stoi(f[1]));
    }
  }
  const std::vector<BusyCall> p1(kCalls.begin(), kCalls.begin() + 5), other(kCalls.begin() + 5, kCalls.end());
  EXPECT_EQ(maxima["5"], intervalMaxima(p1, 600, false));
  EXPECT_EQ(maxima["2"], intervalMaxima(other, 600, false));
}

TEST(LoadStatistics2, ChartsTheFirst51IntervalsWhileTheSummaryUsesAll) {
  TemplateEnv env;
  // One call over 61 one-minute intervals; a second call late in the 61st makes it
  // the busiest.
  addBusyCalls(env.db.db, {{"1", kT0, 3630, "O", "P", "1"}, {"2", kT0 + 3610, 10, "O", "P", "1"}});
  ASSERT_EQ(env.run({{"ReportName", "LoadStatistics2"}, {"ReportDestFile", "Reports/b.pdf"}, {"Prop1", "60"}}), 0)
      << ::testing::PrintToString(env.newLogLines());
  const std::string path = env.webPath("Reports/b.pdf");
  const std::string text = pdftotext(path);
  EXPECT_EQ(pdfRow(text, "Summary:"), (std::vector<std::string>{"Summary:", "2"}));
  // Bars of the first series' colour on each page (the legend's swatch among them).
  std::vector<int> bars;
  for (const std::string& op : pdfops(path)) {
    if (op.rfind("page ", 0) == 0) bars.push_back(0);
    else if (!bars.empty() && op.rfind("rect ", 0) == 0 && op.find("fill=0,191,255") != std::string::npos) ++bars.back();
  }
  // The source's chart, the summary table's page, the summary chart.
  ASSERT_GE(bars.size(), 3u);
  const std::vector<int> last(bars.end() - 3, bars.end());
  EXPECT_EQ(last, (std::vector<int>{51 + 1, 0, 1 + 1})) << ::testing::PrintToString(bars);
}

#ifdef FOLIOPRINT_WITH_GRIDCORE
TEST(BusySpreadsheet, LoadStatisticsThroughGridcore) {
  TemplateEnv env;
  addBusyCalls(env.db.db, kCalls);
  fs::create_directories(env.webPath("templates"));
  fs::copy_file(REPMAN_TEMPLATES "/LoadStatistics.xls", env.webPath("templates/LoadStatistics.xls"));
  ASSERT_EQ(env.run({{"ReportName", "LoadStatistics"}, {"ReportFormat", "GRIDCORE"}, {"ReportDestFile", "Reports/l.pdf"},
                     {"TemplateFile", "templates/LoadStatistics.xls"}}),
            0)
      << ::testing::PrintToString(env.newLogLines());
  // One row per event below the captions, with the event's line text, count and list.
  std::istringstream sheet(xlsCells(env.webPath("Reports/l.xls")));
  std::string row;
  std::vector<std::string> firsts;
  while (std::getline(sheet, row))
    if (row.rfind("+/", 0) == 0 || row.rfind("-/", 0) == 0) firsts.push_back(row.substr(0, row.find('|')));
  std::vector<std::string> want;
  for (const Event& e : events(kCalls)) want.push_back((e.start ? "+/" : "-/") + e.line);
  ASSERT_EQ(firsts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(firsts[i].substr(0, want[i].size()), want[i]) << i;
}

TEST(BusySpreadsheet, LoadStatistics2ThroughGridcore) {
  TemplateEnv env;
  addBusyCalls(env.db.db, kCalls);
  fs::create_directories(env.webPath("templates"));
  fs::copy_file(REPMAN_TEMPLATES "/LoadStatistics2.xls", env.webPath("templates/LoadStatistics2.xls"));
  ASSERT_EQ(env.run({{"ReportName", "LoadStatistics2"}, {"ReportFormat", "GRIDCORE"}, {"Prop1", "600"},
                     {"ReportDestFile", "Reports/l2.pdf"}, {"TemplateFile", "templates/LoadStatistics2.xls"}}),
            0)
      << ::testing::PrintToString(env.newLogLines());
  // Each source's row (told apart by its count of calls), then its intervals' maxima
  // in the last column.
  std::map<std::string, std::vector<int>> maxima;
  std::string source;
  std::istringstream sheet(xlsCells(env.webPath("Reports/l2.xls")));
  std::string row;
  while (std::getline(sheet, row)) {
    std::vector<std::string> cells;
    std::istringstream cs(row);
    std::string cell;
    while (std::getline(cs, cell, '|')) cells.push_back(cell);
    if (cells.size() >= 4 && (cells[0] == "5" || cells[0] == "2")) source = cells[0];
    else if (cells.size() == 5 && cells[0].find("2024") != std::string::npos) maxima[source].push_back(std::stoi(cells[4]));
  }
  const std::vector<BusyCall> p1(kCalls.begin(), kCalls.begin() + 5), other(kCalls.begin() + 5, kCalls.end());
  EXPECT_EQ(maxima["5"], intervalMaxima(p1, 600, false));
  EXPECT_EQ(maxima["2"], intervalMaxima(other, 600, false));
}
#endif
