// The traffic statistics reports, read back by pdfops.py: buckets, column masks, the
// monthly day rows, the by-department pages and their department lists.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fixed/catalogue.h"
#include "fixed/leg_rep.h"
#include "report_rows.h"

using namespace folioprint_test;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The label at 50; the count cells from 50 + 120 + 10 + 80 / 4 = 200, 90 apart.
const std::vector<double> kAll = {200, 290, 380, 470};

CallRow at(int id, int hour, int minute, int second = 0) {
  CallRow r{id};
  r.hour = hour;
  r.minute = minute;
  r.second = second;
  return r;
}

void missed(ReportEnv& env, CallRow r) {
  r.duration = 0;
  env.addCall(r, true);
  env.db.exec("update incoming set comment=1 where id=" + std::to_string(r.id));
}

Rows rowsOf(const RunResult& r, const std::vector<double>& xs = kAll) {
  return tableRows(textOps(pdfops(r.path)), 50, xs);
}

/// The row whose label is label; empty when there is none.
std::vector<std::string> rowLabelled(const Rows& rows, const std::string& label) {
  for (const auto& r : rows)
    if (r[0] == label) return r;
  return {};
}

/// The summary cells of each "Report summary:" line in page order: the Times-Roman
/// texts on its line.
std::vector<std::vector<std::string>> summaries(const RunResult& r) {
  const auto texts = textOps(pdfops(r.path));
  std::vector<std::vector<std::string>> out;
  for (const TextOp& s : textsWith(texts, "Report summary:", "Times-Bold")) {
    out.emplace_back();
    for (const TextOp& t : texts)
      if (t.page == s.page && t.y == s.y && t.font == "Times-Roman") out.back().push_back(t.text);
  }
  return out;
}

std::vector<std::string> summaryCells(const RunResult& r) {
  auto all = summaries(r);
  return all.empty() ? std::vector<std::string>{} : all.front();
}

}  // namespace

TEST(TrafficReports, DailyBucketsAndMissedCalls) {
  ReportEnv env;
  // No calls: no body rows, "--" in every summary cell, no chart page.
  RunResult none = env.RunReport("DailyStat", {}, "", "none.pdf");
  ASSERT_EQ(none.result, 0);
  EXPECT_TRUE(rowsOf(none).empty());
  EXPECT_EQ(summaryCells(none), (std::vector<std::string>{"--", "--", "--", "--"}));
  EXPECT_TRUE(std::regex_search(pdfinfo(none.path), std::regex("Pages: +1\n")));

  env.addCall(at(1, 0, 0, 0));
  env.addCall(at(2, 0, 29, 59));
  env.addCall(at(3, 0, 30, 0));
  env.addCall(at(4, 23, 59, 0));
  env.addCall(at(5, 24, 0, 0));  // past the day: no bucket
  env.addCall(at(6, 10, 5), true);
  missed(env, at(7, 10, 10));
  missed(env, at(8, 14, 0));
  RunResult r = env.RunReport("DailyStat");
  ASSERT_EQ(r.result, 0);
  ASSERT_TRUE(qpdfCheck(r.path));
  const Rows rows = rowsOf(r);
  ASSERT_EQ(rows.size(), 48u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"00:00 - 00:30", "2", "--", "2", "--"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"00:30 - 01:00", "1", "--", "1", "--"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"01:00 - 01:30", "--", "--", "--", "--"}));
  // A missed call counts as incoming and as missed.
  EXPECT_EQ(rows[20], (std::vector<std::string>{"10:00 - 10:30", "--", "2", "2", "1"}));
  EXPECT_EQ(rows[28], (std::vector<std::string>{"14:00 - 14:30", "--", "1", "1", "1"}));
  EXPECT_EQ(rows[47], (std::vector<std::string>{"23:30 - 24:00", "1", "--", "1", "--"}));
  EXPECT_EQ(summaryCells(r), (std::vector<std::string>{"4", "3", "7", "2"}));
  const auto texts = textOps(pdfops(r.path));
  EXPECT_EQ(textsWith(texts, "Daily Traffic Statistics", "Helvetica-Bold").size(), 1u);
}

TEST(TrafficReports, ColumnMasksAndTimeRange) {
  ReportEnv env;
  env.addCall(at(1, 9, 0));
  env.addCall(at(2, 11, 0));
  missed(env, at(3, 11, 5));
  for (const char* mask : {"1%2C8", "1,8"}) {
    SCOPED_TRACE(mask);
    RunResult r = env.RunReport("DailyStat", {{"lst_ids", mask}});
    ASSERT_EQ(r.result, 0);
    const auto texts = textOps(pdfops(r.path));
    // Hidden columns take no room: outgoing and missed stand side by side.
    for (const auto& [caption, x] :
         {std::pair<std::string, double>{"Time range", 50}, {"Outgoing Calls", 180}, {"Missed Calls", 270}}) {
      auto h = textsWith(texts, caption, "Times-Bold");
      ASSERT_EQ(h.size(), 1u) << caption;
      EXPECT_EQ(h[0].x, x) << caption;
    }
    EXPECT_TRUE(textsWith(texts, "Incoming Calls", "Times-Bold").empty());
    EXPECT_TRUE(textsWith(texts, "Total Count", "Times-Bold").empty());
    EXPECT_EQ(rowLabelled(rowsOf(r, {200, 290}), "11:00 - 11:30"),
              (std::vector<std::string>{"11:00 - 11:30", "1", "1"}));
    EXPECT_EQ(summaryCells(r), (std::vector<std::string>{"2", "1"}));
    // Two series on the chart page, 48 categories each.
    const int chart = textsWith(texts, "Traffic Summary").at(0).page;
    const auto rects = rectOps(pdfops(r.path));
    EXPECT_EQ(barHeights(rects, chart, "0,191,255").size(), 48u);
    EXPECT_EQ(barHeights(rects, chart, "178,34,34").size(), 48u);
    EXPECT_TRUE(barHeights(rects, chart, "255,250,205").empty());
    EXPECT_EQ(textsWith(texts, "Missed Calls", "Times-Roman").size(), 1u);
    EXPECT_TRUE(textsWith(texts, "Total Calls").empty());
  }
  // A time range needs the 'time' column in the query.
  RunResult r = env.RunReport("DailyStat", {{"time_from", "10%3A00"}, {"time_to", "23%3A00"}});
  ASSERT_EQ(r.result, 0);
  EXPECT_TRUE(textsWith(textOps(pdfops(r.path)), "no such column").empty());
  const Rows rows = rowsOf(r);
  EXPECT_EQ(rowLabelled(rows, "09:00 - 09:30"), (std::vector<std::string>{"09:00 - 09:30", "--", "--", "--", "--"}));
  EXPECT_EQ(rowLabelled(rows, "11:00 - 11:30"), (std::vector<std::string>{"11:00 - 11:30", "1", "1", "2", "1"}));
}

TEST(TrafficReports, MonthlyDays) {
  ReportEnv env;
  for (auto [id, day] : {std::pair{1, 1}, {2, 30}, {3, 31}, {4, 30}}) {
    CallRow c{id};
    c.day = day;
    c.month = 5;
    env.addCall(c);
  }
  RunResult r = env.RunReport("MonthlyStat", {{"numberOfDays", "30"}, {"date_from_datefield", "05/01/2024"}});
  ASSERT_EQ(r.result, 0);
  const Rows rows = rowsOf(r);
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"05/01/2024", "1", "--", "1", "--"}));
  EXPECT_EQ(rows[29], (std::vector<std::string>{"05/30/2024", "2", "--", "2", "--"}));
  // Day 31 is in no row and not in the totals.
  EXPECT_EQ(summaryCells(r), (std::vector<std::string>{"3", "--", "3", "--"}));

  struct Case {
    const char* days;
    size_t rows;
  } cases[] = {{"", 31}, {"-5", 0}, {"0", 0}, {"1000000000", 366}, {"abc", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    RunResult m = env.RunReport("MonthlyStat", {{"numberOfDays", c.days}, {"date_from_datefield", "05/01/2024"}});
    ASSERT_EQ(m.result, 0);
    EXPECT_EQ(rowsOf(m).size(), c.rows);
  }
}

TEST(TrafficReports, ByDepartmentPagesAndRights) {
  ReportEnv env;
  env.addDepartment(1, "Alpha");
  env.addDepartment(2, "Beta");
  env.addDepartment(3, "Gamma");
  env.addUser(1, 1, "A", "101");
  env.addUser(2, 2, "B", "102");
  env.addUser(3, 3, "C", "103");
  int id = 1;
  for (int dept = 1; dept <= 3; ++dept) {
    for (int n = 0; n < dept; ++n) {
      CallRow c = at(id, 9, 0);
      c.ext = "10" + std::to_string(dept);
      env.addCall(c);
      env.db.exec("update calls set UserDeptID=" + std::to_string(dept) + " where ID=" + std::to_string(id++));
    }
  }
  RunResult r = env.RunReport("DailyStatByDept");
  ASSERT_EQ(r.result, 0);
  const auto texts = textOps(pdfops(r.path));
  // Each department starts a page of its own, its title at the top (48 rows run
  // over onto a second page).
  const char* names[] = {"Alpha", "Beta", "Gamma"};
  int lastPage = 0;
  for (const char* name : names) {
    auto title = textsWith(texts, std::string("Daily Traffic Statistics for ") + name, "Helvetica-Bold");
    ASSERT_EQ(title.size(), 1u);
    EXPECT_GT(title[0].page, lastPage);
    EXPECT_EQ(title[0].y, 802);
    lastPage = title[0].page;
  }
  EXPECT_EQ(summaries(r), (std::vector<std::vector<std::string>>{
                              {"1", "--", "1", "--"}, {"2", "--", "2", "--"}, {"3", "--", "3", "--"}}));
  for (const char* name : names)
    EXPECT_EQ(textsWith(texts, std::string("Traffic Summary for ") + name, "Times-Roman").size(), 1u);

  // A restricted login sees the departments of its extensions only.
  env.addSession("clerk", "7", "1");
  env.addAcl(7, 2, 2);
  RunResult limited = env.RunReport("DailyStatByDept", {}, "clerk");
  ASSERT_EQ(limited.result, 0);
  const auto ltexts = textOps(pdfops(limited.path));
  EXPECT_EQ(textsWith(ltexts, "Daily Traffic Statistics for", "Helvetica-Bold").size(), 1u);
  EXPECT_EQ(textsWith(ltexts, "Daily Traffic Statistics for Beta", "Helvetica-Bold").size(), 1u);

  // "lst_dept" chooses departments; a hostile one chooses none and changes nothing.
  env.db.exec("create table canary(x)");
  RunResult chosen = env.RunReport("DailyStatByDept", {{"lst_dept", "1%2C3"}});
  EXPECT_EQ(textsWith(textOps(pdfops(chosen.path)), "Daily Traffic Statistics for", "Helvetica-Bold").size(), 2u);
  RunResult hostile = env.RunReport("MonthlyStatByDept", {{"lst_dept", "1)) or 1=1; drop table canary; --"}});
  ASSERT_EQ(hostile.result, 0);
  EXPECT_EQ(textsWith(textOps(pdfops(hostile.path)), "Monthly Traffic Statistics for 'Empty department list'",
                      "Helvetica-Bold")
                .size(),
            1u);
  EXPECT_EQ(env.db.value("select count(*) from canary"), "0");
}

// A restricted login gets a page for each department its grant reaches (its granted
// departments and those of its granted users) and for no other, whatever extensions
// their users have; a call stored without an extension is counted for none of them.
TEST(TrafficReports, ByDepartmentPagesKeepToTheGrant) {
  ReportEnv env;
  for (auto [id, name] : {std::pair{1, "Alpha"}, {2, "Beta"}, {3, "Gamma"}, {4, "Delta"}}) env.addDepartment(id, name);
  env.db.exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(1, 1, 'A', '101', '', ''),"
              "(2, 1, 'Acode', '', '11', '111'), (3, 2, 'Bcode', '', '22', '222'), (4, 3, 'Gcode', '', '33', '333')");
  for (int id = 1; id <= 3; ++id) {
    CallRow c = at(id, 9, 0);
    env.addCall(c);
    // Call 1 from 101, calls 2 and 3 of Alpha's user without an extension.
    env.db.exec("update calls set UserDeptID=1" + std::string(id > 1 ? ", Ext=''" : "") + " where ID=" +
                std::to_string(id));
  }
  env.addSession("clerk", "7", "1");
  env.addAcl(7, 1, 1);  // Alpha
  env.addAcl(7, 2, 4);  // Gamma's user, who has no extension
  env.addAcl(7, 1, 4);  // Delta, which has no users
  for (const char* report : {"DailyStatByDept", "MonthlyStatByDept"}) {
    SCOPED_TRACE(report);
    RunResult r = env.RunReport(report, {{"numberOfDays", "1"}, {"date_from_datefield", "01/01/2024"}}, "clerk");
    ASSERT_EQ(r.result, 0);
    std::vector<std::string> titles;
    for (const TextOp& t : textsWith(textOps(pdfops(r.path)), "Traffic Statistics for", "Helvetica-Bold"))
      titles.push_back(t.text.substr(t.text.rfind(' ') + 1));
    EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Delta", "Gamma"}));
    EXPECT_EQ(summaries(r), (std::vector<std::vector<std::string>>{
                                {"1", "--", "1", "--"}, {"--", "--", "--", "--"}, {"--", "--", "--", "--"}}));
  }
}

TEST(TrafficReports, LineModeQuotesLineNumbers) {
  ReportEnv env;
  env.addDepartment(1, "Lines L");
  env.addDepartment(2, "Lines 01");
  env.addDepartment(3, "No lines");
  env.addLine(1, "L1", "1");
  env.addLine(2, "01", "2");
  env.addLine(3, "x') or ('1'='1", "3");
  env.db.exec("update Lines set DeptID=1 where ID in (1, 3)");
  env.db.exec("update Lines set DeptID=2 where ID=2");
  int id = 1;
  for (auto [co, n] : {std::pair<std::string, int>{"L1", 2}, {"01", 1}, {"1", 4}}) {
    for (int i = 0; i < n; ++i) {
      CallRow c = at(id++, 9, 0);
      c.co = co;
      env.addCall(c);
    }
  }
  for (const char* report : {"DailyStatByDept", "MonthlyStatByDept"}) {
    SCOPED_TRACE(report);
    RunResult r =
        env.RunReport(report, {{"cbDeptFrom", "CO"}, {"numberOfDays", "1"}, {"date_from_datefield", "01/01/2024"}});
    ASSERT_EQ(r.result, 0);
    const auto texts = textOps(pdfops(r.path));
    EXPECT_TRUE(textsWith(texts, "syntax error").empty());
    // Pages in name order: "Lines 01", "Lines L", "No lines". "01" is not 1.
    EXPECT_EQ(summaries(r), (std::vector<std::vector<std::string>>{
                                {"1", "--", "1", "--"}, {"2", "--", "2", "--"}, {"--", "--", "--", "--"}}));
  }
}

// As after a failed geometry query: start = end = 0, so every bucket is NULL. In
// process, with MakeTime answering NULL on the report's connection.
TEST(TrafficReports, NullBucketsAreSkipped) {
  ReportEnv env;
  env.addCall(at(1, 9, 0));
  sqlw::TSQLDB<sqlw::RSQLite28> db;
  db.Open(env.db.path.c_str(), 2);
  folioprint::SQLAccess access;
  ASSERT_TRUE(access.Open(&db));
  access.LoadFunctions();
  sqlite3_create_function(
      db.handle(), "MakeTime", 4, SQLITE_UTF8, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }, nullptr, nullptr);
  auto report = folioprint::createReport(folioprint::catalogueEntry("DailyStat"));
  ASSERT_TRUE(report);
  const std::string out = env.outDir + "/nullbuckets.pdf";
  ASSERT_TRUE(report->open(out));
  CMapStringToString params, progress;
  ASSERT_TRUE(report->applySessionAcl(&params, "", &progress, &access));
  report->generate(&access);
  ASSERT_TRUE(report->save());
  const auto texts = textOps(pdfops(out));
  size_t labels = 0;
  for (const TextOp& t : textsWith(texts, "00:00 - 00:00", "Times-Roman")) labels += t.x == 50;
  EXPECT_EQ(labels, 48u);
  EXPECT_EQ(summaryCells(RunResult{0, out}), (std::vector<std::string>{"--", "--", "--", "--"}));
}
