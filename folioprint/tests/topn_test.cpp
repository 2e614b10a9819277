// The Top-N reports, read back by pdfops.py: sort keys, the row limit, unusable
// limits, captions from legreps.ini and incoming calls.
#include <gtest/gtest.h>

#include "report_rows.h"

using namespace folioprint_test;

namespace {

using Rows = std::vector<std::vector<std::string>>;
// The x positions of the three number columns; with the label at 50 a row reads as four cells,
// such as U12/112, 00:01:51, 1.00, 12.
const std::vector<double> kWide = {280, 390, 500};

// User i (1 to 12, extension 100 + i) makes i calls; the first carries
// (13 - i) * 100 seconds and a cost of (7i mod 12) + 1, the others 1 second and no
// cost. So calls, duration and cost each give another order.
void world(ReportEnv& env, bool incoming = false) {
  // One id sequence runs over all users, giving 78 rows with distinct IDs.
  int id = 1;
  for (int i = 1; i <= 12; ++i) {
    for (int k = 0; k < i; ++k) {
      CallRow c{id++};
      c.ext = std::to_string(100 + i);
      c.userName = std::string("U").append(std::to_string(i));
      // Each user dials one number of their own, so ranking by number gives the same order as
      // ranking by user.
      c.number = "555" + std::to_string(i);
      // User 1 totals 1200 seconds, user 2 has 1100 + 1 = 1101, and each next user 99 less, so
      // durations fall as call counts rise.
      c.duration = k == 0 ? (13 - i) * 100 : 1;
      // 7 and 12 share no factor, so the twelve users get the costs 1 to 12 once each and no two
      // tie: user 5 has 35 mod 12 + 1 = 12.
      c.grand = k == 0 ? std::to_string((7 * i) % 12 + 1) : "0";
      env.addCall(c, incoming);
    }
  }
}

// Builds the label the report prints, name and extension: 5 gives U5/105.
std::vector<std::string> names(const std::vector<int>& users) {
  std::vector<std::string> out;
  for (int u : users) out.push_back(std::string("U").append(std::to_string(u)) + "/" + std::to_string(100 + u));
  return out;
}

std::vector<std::string> column0(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[0]);
  return out;
}

}  // namespace

TEST(TopNReports, SortKeysAndLimit) {
  ReportEnv env;
  world(env);
  // By cost, users 5, 10 and 3 lead with 12, 11 and 10, while users 7 and 12, with 2 and 1, fall
  // past the limit of ten. An empty order must sort as "1" does.
  struct Case {
    const char* order;
    const char* keyName;
    std::vector<int> users;
  } cases[] = {
      {"3", "Number of calls", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}},
      {"2", "Duration", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"1", "Grand", {5, 10, 3, 8, 1, 6, 11, 4, 9, 2}},
      {"", "Grand", {5, 10, 3, 8, 1, 6, 11, 4, 9, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    RunResult r = env.RunReport("TopNCalls", {{"nrows", "10"}, {"order", c.order}});
    ASSERT_EQ(r.result, 0);
    const auto texts = textOps(pdfops(r.path));
    const Rows rows = tableRows(texts, 50, kWide);
    EXPECT_EQ(column0(rows), names(c.users));
    EXPECT_EQ(textsWith(texts, "Top 10 Users Report", "Helvetica-Bold").size(), 1u);
    // The order line stands level with the filter block's last line.
    auto caption = textsWith(texts, "Order by:", "Times-Bold");
    auto key = textsWith(texts, c.keyName, "Times-Roman");
    auto line = textsWith(texts, "Line Number:", "Times-Bold");
    // These stop the case before the [0] reads below, which need a hit each.
    ASSERT_EQ(caption.size(), 1u);
    ASSERT_EQ(key.size(), 1u);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(caption[0].x, 460);
    EXPECT_EQ(key[0].x, 520);
    EXPECT_EQ(caption[0].y, line[0].y);
    EXPECT_EQ(key[0].y, line[0].y);
  }
  // The first row of the calls order in full: 12 calls, 100 + 11 seconds, cost 1.
  RunResult r = env.RunReport("TopNCalls", {{"nrows", "10"}, {"order", "3"}});
  const Rows rows = tableRows(textOps(pdfops(r.path)), 50, kWide);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (std::vector<std::string>{"U12/112", "00:01:51", "1.00", "12"}));

  // TopNCalls2 groups by dialled number, so its labels are numbers without a name.
  RunResult numbers = env.RunReport("TopNCalls2", {{"nrows", "3"}, {"order", "3"}});
  ASSERT_EQ(numbers.result, 0);
  const auto ntexts = textOps(pdfops(numbers.path));
  EXPECT_EQ(column0(tableRows(ntexts, 50, kWide)), (std::vector<std::string>{"55512", "55511", "55510"}));
  EXPECT_EQ(textsWith(ntexts, "Top 3 Numbers Report", "Helvetica-Bold").size(), 1u);
  EXPECT_EQ(textsWith(ntexts, "Call Number", "Times-Bold").size(), 1u);
}

TEST(TopNReports, UnusableLimitsSendNoQuery) {
  ReportEnv env;
  world(env);
  // The canary table shows whether SQL inside nrows ran: after a drop the final count could not
  // give 1.
  env.db.exec("create table canary(x)");
  env.db.exec("insert into canary values(1)");
  for (const char* report : {"TopNCalls", "TopNCalls2", "TopContactCalls"}) {
    // Two of the values start with a usable 5: they must be refused whole, not cut down to 5.
    for (const char* n : {"", "abc", "5; drop table canary", "-3", "5 union select 1"}) {
      SCOPED_TRACE(std::string(report) + " " + n);
      RunResult r = env.RunReport(report, {{"nrows", n}});
      // A refused limit is no error: the report still returns 0 and prints its headings, but no
      // rows and no summary.
      ASSERT_EQ(r.result, 0);
      const auto texts = textOps(pdfops(r.path));
      EXPECT_TRUE(tableRows(texts, 50, kWide).empty());
      EXPECT_TRUE(textsWith(texts, "Report summary:").empty());
      EXPECT_EQ(textsWith(texts, "Order by:", "Times-Bold").size(), 1u);
      EXPECT_EQ(textsWith(texts, "Total Duration", "Times-Bold").size(), 1u);
      // Two blanks, because the limit between them prints as nothing.
      EXPECT_EQ(textsWith(texts, "Top  ", "Helvetica-Bold").size(), 1u);
      EXPECT_TRUE(r.progress.IsEmpty());
    }
  }
  EXPECT_EQ(env.db.value("select count(*) from canary"), "1");
}

TEST(TopNReports, TranslatedCaptionsAndBadFormats) {
  // Lng must match the folder name given to makeLanguageFolder below.
  ReportEnv env("[Locale]\nLng=FR\n");
  world(env);
  // Part of each case, so the last four checks prove that a refused format does not discard the
  // other captions.
  const std::string common =
      "[Fields]\nUserNameExt=Utilisateur\nCost=Montant\n[TopNCalls]\nOrderBy=Trier par:\nGrand=Somme\n";
  struct Case {
    std::string legreps;
    std::string title;
    // In the last case %5d pads 0 hours to five places, %-2d prints 18 and %+d prints +33, hence
    // the run of blanks.
    std::string summary;
  } cases[] = {
      {"[Captions]\nTopNCalls=Les %s premiers\n[Misc]\nReportSummary=Total %s, %02d h %02d min %02d s\n" + common,
       "Les 2 premiers", "Total 23.00$, 00 h 18 min 33 s"},
      // A summary with its conversions swapped and a title with a number: defaults.
      {"[Captions]\nTopNCalls=Top %d\n[Misc]\nReportSummary=Total %d %s %d %d\n" + common, "Top 2 Users Report",
       "Report summary:    Cost total=23.00$      Total duration=00:18:33"},
      {"[Captions]\nTopNCalls=%s%s\n[Misc]\nReportSummary=%s %d %d %d %s\n" + common, "Top 2 Users Report",
       "Report summary:    Cost total=23.00$      Total duration=00:18:33"},
      {"[Captions]\nTopNCalls=100%% top %s\n[Misc]\nReportSummary=%s%% %5d:%-2d:%+d\n" + common, "100% top 2",
       "23.00$%     0:18:+33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    env.makeLanguageFolder("FR", c.legreps);
    // The two dearest users are 5 and 10: cost 12 + 11 = 23, time 804 + 309 = 1113 seconds, which
    // is 18 min 33 s.
    RunResult r = env.RunReport("TopNCalls", {{"nrows", "2"}, {"order", "1"}});
    ASSERT_EQ(r.result, 0);
    const std::string text = pdftotext(r.path, false);
    EXPECT_NE(text.find(c.title), std::string::npos) << text;
    // Drawn as one text: its blanks as they stand.
    EXPECT_EQ(textsWith(textOps(pdfops(r.path)), c.summary).size(), 1u);
    EXPECT_NE(text.find("Trier par:"), std::string::npos);
    EXPECT_NE(text.find("Somme"), std::string::npos);
    EXPECT_NE(text.find("Utilisateur"), std::string::npos);
    // The currency sign is added to the translated heading; the captions file holds just Montant.
    EXPECT_NE(text.find("Montant($)"), std::string::npos);
  }
}

TEST(TopNReports, IncomingAndContacts) {
  ReportEnv env;
  // The calls go to table incoming alone. The run below gives no order, so cost ranks the users.
  world(env, true);
  RunResult r = env.RunReport("TopNCalls", {{"nrows", "3"}, {"CallDirection", "Incoming"}});
  ASSERT_EQ(r.result, 0);
  const Rows rows = tableRows(textOps(pdfops(r.path)), 50, kWide);
  // Sorted by the summed cost of the incoming calls, which the tariff priced and which
  // prints as it does for outgoing calls.
  EXPECT_EQ(column0(rows), names({5, 10, 3}));
  std::vector<std::string> costs;
  for (const auto& row : rows) costs.push_back(row[2]);
  EXPECT_EQ(costs, (std::vector<std::string>{"12.00", "11.00", "10.00"}));

  // A second environment brings its own database, so the incoming rows above cannot mix in. Its
  // constructor also moves the profile path to its own file.
  ReportEnv contacts;
  world(contacts);
  // The phones are the numbers of users 9, 2 and 11; by call count Two comes last, and the limit
  // of 2 drops it.
  contacts.addWhiteList(1, 1, "Nine", "5559");
  contacts.addWhiteList(2, 1, "Two", "5552");
  contacts.addWhiteList(3, 1, "Eleven", "55511");
  RunResult t = contacts.RunReport("TopContactCalls", {{"nrows", "2"}, {"order", "3"}});
  ASSERT_EQ(t.result, 0);
  const auto texts = textOps(pdfops(t.path));
  // Eleven has 200 + 10 seconds = 3:30 and cost 6, Nine 400 + 8 seconds = 6:48 and cost 4.
  // Together that is 618 seconds, the 10:18 of the summary.
  EXPECT_EQ(tableRows(texts, 50, kWide),
            (Rows{{"Eleven", "00:03:30", "6.00", "11"}, {"Nine", "00:06:48", "4.00", "9"}}));
  auto summary = textsWith(texts, "Report summary:", "Times-Bold");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].text, "Report summary:    Cost total=10.00$    Total duration=00:10:18");
  EXPECT_EQ(textsWith(texts, "Top 2 Contact Calls Report", "Helvetica-Bold").size(), 1u);
  auto caption = textsWith(texts, "Order by:", "Times-Bold");
  ASSERT_EQ(caption.size(), 1u);
  EXPECT_EQ(caption[0].x, 270);
}

TEST(TopNReports, NumbersChartEveryRow) {
  ReportEnv env;
  world(env);
  RunResult r = env.RunReport("TopNCalls2", {{"nrows", "5"}, {"order", "3"}});
  ASSERT_EQ(r.result, 0);
  const auto ops = pdfops(r.path);
  const auto rects = rectOps(ops);
  // Page 2 holds the chart; the colour picks the series, here the call counts.
  const auto calls = barHeights(rects, 2, "178,34,34");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(barHeights(rects, 2, "0,191,255").size(), 5u);
  // 12, 11, 10, 9 and 8 calls; costs 1, 6, 11, 4 and 9: the maximum is 12.
  const double ph = calls[0];
  std::vector<double> expected;
  // The first bar stands for the maximum, so it has the full height. The others are cut to whole
  // units: at a height of 250, 11 calls would give 229.
  for (int v : {12, 11, 10, 9, 8}) expected.push_back(static_cast<int>(v * ph / 12));
  EXPECT_EQ(calls, expected);
  const auto texts = textOps(ops);
  for (const char* caption : {"Calls Summary", "Numbers", "Totals", "55512", "5558"})
    EXPECT_FALSE(textsWith(texts, caption, "Times-Roman").empty()) << caption;
}
