// rlSummary1 as PDF: the table and totals line of stored templates against grouping
// queries written here, read back by pdftotext; chart pages counted by pdfinfo.
#include <gtest/gtest.h>

#include <basekit/sqlw.h>

#include <filesystem>
#include <sstream>

#include <gridcore/dataprov.h>

#include "repman/data_level.h"
#include "template_env.h"

using namespace folioprint;
using namespace folioprint_test;
namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

std::string cellText(char kind, const char* v) {
  char buf[64];
  const std::string text = v ? v : "";
  if (kind == 'd') {
    const long long s = std::strtoll(text.c_str(), nullptr, 10);
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
  }
  if (kind == 'm') {
    std::snprintf(buf, sizeof buf, "%.2f", std::strtod(text.c_str(), nullptr));
    return buf;
  }
  return text;
}

struct Expected {
  std::vector<Words> rows;  // words as the table shows them: repeated labels left out
  Words totals;
};

// The oracle's columns are named by kind and aggregate: s (label), n, d, m, and for
// the totals line "g" (average), "i" (minimum) or "a" (maximum) after the kind.
Expected oracle(TemplateEnv& env, const std::string& sql) {
  sqlw::SQLQuery q(&env.db.db);
  q.SQLCompile(sql.c_str());
  Expected e;
  std::vector<std::string> last;
  std::vector<long long> ints;
  std::vector<double> money;
  int rows = 0;
  std::vector<std::string> names;
  while (q.SQLNext()) {
    const int n = q.SQLColCount();
    if (names.empty()) {
      for (int i = 0; i < n; ++i) {
        std::string name = q.SQLName(i);
        names.push_back(name.substr(name.find('.') + 1));
      }
      last.assign(n, "\x01"), ints.assign(n, 0), money.assign(n, 0);
    }
    Words w;
    bool changed = false;
    for (int i = 0; i < n; ++i) {
      const char kind = names[i][0], agg = names[i].size() > 1 ? names[i][1] : 's';
      const char* v = q.SQLValue(i);
      const std::string text = cellText(kind, v);
      if (kind == 's') {
        // A label that repeats the row above is left empty until one to its left changes.
        if (changed || text != last[i]) w.push_back(text), changed = true;
        last[i] = text;
        continue;
      }
      w.push_back(text);
      const long long iv = std::strtoll(v ? v : "0", nullptr, 10);
      const double mv = std::strtod(v ? v : "0", nullptr);
      if (rows == 0) ints[i] = iv, money[i] = mv;
      else if (agg == 'i') ints[i] = std::min(ints[i], iv), money[i] = std::min(money[i], mv);
      else if (agg == 'a') ints[i] = std::max(ints[i], iv), money[i] = std::max(money[i], mv);
      else ints[i] += iv, money[i] += mv;
    }
    e.rows.push_back(w);
    ++rows;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const char kind = names[i][0], agg = names[i].size() > 1 ? names[i][1] : 's';
    if (kind == 's') continue;
    const long long iv = agg == 'g' ? ints[i] / rows : ints[i];
    const double mv = agg == 'g' ? money[i] / rows : money[i];
    char buf[64];
    if (kind == 'm') std::snprintf(buf, sizeof buf, "%.2f", mv);
    else if (kind == 'd') std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", iv / 3600, iv / 60 % 60, iv % 60);
    else std::snprintf(buf, sizeof buf, "%lld", iv);
    e.totals.push_back(buf);
  }
  return e;
}

std::vector<Words> pageLines(const std::string& text) {
  std::vector<Words> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ws(line);
    Words w;
    std::string s;
    while (ws >> s) w.push_back(s);
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

const std::string kUsers = " from calls3 c3 left join users u on c3.USER_EXT=u.Ext ";
const std::string kUser = "ifnull(u.Name, 'Unknown')||'/'||ifnull(c3.USER_EXT, 'Unknown')";
const std::string kTotals =
    "count(*) as n, sum(c3.CALL_TYPE like 'I%') as n2, sum(c3.CALL_TYPE like 'O%') as n3, "
    "sum(DURATION_DATETIME) as d, sum(round(GRAND, 2)) as m";

struct Case {
  const char* id;
  std::string sql;
  int charts;
};

// xlrd's cells of the first sheet, one row per line: whole numbers without a fraction,
// whole cents with two decimals, any other number as Python writes it.
std::string xlsMoneyCells(const std::string& path) {
  const std::string script =
      "import sys, xlrd\n"
      "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
      "def text(c):\n"
      "  if c.ctype != xlrd.XL_CELL_NUMBER: return str(c.value)\n"
      "  v = c.value\n"
      "  if v == int(v): return str(int(v))\n"
      "  if abs(v * 100 - round(v * 100)) < 1e-9: return '%.2f' % v\n"
      "  return repr(v)\n"
      "for r in range(s.nrows):\n"
      "  print('|'.join(text(c) for c in s.row(r)).rstrip('|'))\n";
  return runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(path));
}

}  // namespace

TEST(RlSummary1, TablesAndTotalsOfStoredTemplatesAgainstTheOracle) {
  TemplateEnv env;
  env.fillFixture();
  env.db.exec("update users set AccCode='77' where Ext='102'");
  // A saved template with a label and a count only: one chart page.
  env.db.exec("insert into rtemp3_props(ID, RootID, PropID, InnerValue, Prop5) values (9001, -900, 4097, '', 1), "
              "(9002, -900, 2050, '', 1), (9003, -900, 2072, '', 2)");
  const Case cases[] = {
      {"-101", "select " + kUser + " as s, " + kTotals + kUsers + "group by s order by s", 3},
      {"-103", "select ifnull(d.Name, 'Unknown') as s, " + kTotals + kUsers +
                   "left join departments d on u.DeptID=d.ID group by s order by s", 3},
      // Average, minimum and maximum combine as such on the totals line.
      {"-111", "select ifnull(CALL_TYPE, 'Unknown') as s, count(*) as n, sum(DURATION_DATETIME) as d, "
               "cast(avg(DURATION_DATETIME) as integer) as dg, min(DURATION_DATETIME) as di, max(DURATION_DATETIME) "
               "as da, sum(round(GRAND, 2)) as m from calls3 c3 group by s order by s", 3},
      {"-113", "select " + kUser + " as s, count(*) as n, sum(DURATION_DATETIME) as d, sum(round(GRAND, 2)) as m" +
                   kUsers + "group by s order by m desc limit 10", 3},
      {"-120", "select ifnull(d.Name, 'Unknown') as s, " + kUser + " as s2, count(*) as n, sum(DURATION_DATETIME) "
               "as d, sum(round(GRAND, 2)) as m" + kUsers +
               "left join departments d on u.DeptID=d.ID group by s, s2 order by s, s2", 3},
      // Account 77 counts for O'Brien's department (Support) on Ann's extension.
      {"-122", "select ifnull(da.Name, 'Unknown') as s, " + kTotals + kUsers +
                   "left join users ua on c3.ACCODE=ua.AccCode and ua.AccCode<>'' left join departments da on "
                   "ifnull(ua.DeptID, u.DeptID)=da.ID group by s order by s", 3},
      {"-900", "select " + kUser + " as s, count(*) as n" + kUsers + "group by s order by s", 1},
  };
  for (const Case& c : cases) {
    const std::string path = env.webPath("Reports/t.pdf");
    fs::remove(path);
    ASSERT_EQ(env.run({{"ReportName", "rlSummary1"}, {"ReportDestFile", "Reports/t.pdf"}, {"RTempID", c.id},
                       {"ReportCaption", "Template+summary"}}),
              0)
        << c.id << ::testing::PrintToString(env.newLogLines());
    const Expected e = oracle(env, c.sql);
    ASSERT_FALSE(e.rows.empty()) << c.id;
    const int pages = pdfPages(path);
    EXPECT_EQ(pages, 1 + c.charts) << c.id;
    const auto lines = pageLines(runCommand("pdftotext -layout -f 1 -l 1 " + shellQuote(path) + " -"));
    // The body rows in order, then the totals line.
    size_t at = 0;
    for (const Words& row : e.rows) {
      while (at < lines.size() && lines[at] != row) ++at;
      EXPECT_LT(at, lines.size()) << c.id << ": " << ::testing::PrintToString(row);
    }
    while (at < lines.size() && lines[at] != e.totals) ++at;
    EXPECT_LT(at, lines.size()) << c.id << " totals " << ::testing::PrintToString(e.totals);
    const std::string all = pdftotext(path);
    for (const char* title : {"# of Calls Summary", "Cost Summary", "Duration Summary"})
      EXPECT_EQ(all.find(title) != std::string::npos, c.charts == 3 || std::string(title) == "# of Calls Summary")
          << c.id << " " << title;
    EXPECT_TRUE(qpdfCheck(path)) << c.id;
  }
}

TEST(RlSummary1, EmptyResultAndBadTemplates) {
  TemplateEnv env;
  env.fillFixture();
  const std::string path = env.webPath("Reports/t.pdf");
  ASSERT_EQ(env.run({{"ReportName", "rlSummary1"}, {"ReportDestFile", "Reports/t.pdf"}, {"RTempID", "-101"},
                     {"ReportCaption", "Empty"}, {"where", "where+1=0"}}),
            0);
  // The title block only: no table, no chart.
  EXPECT_EQ(pdfPages(path), 1);
  const auto lines = pageLines(pdftotext(path));
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);  // title, date line, page number
  EXPECT_EQ(lines[0], (Words{"Empty"}));

  // A template id that is no number cannot be built: the manager's line for other
  // failures. A template without columns fails in the database.
  struct Bad {
    const char* id;
    const char* line;
  } bad[] = {{"-101 or 1=1", "First chance unhandled exception in CRepMan::dispatchCall."},
             {"12345", "near \"from\": syntax error"}};
  for (const Bad& b : bad) {
    env.newLogLines();
    EXPECT_EQ(env.run({{"ReportName", "rlSummary1"}, {"ReportDestFile", "Reports/t.pdf"}, {"RTempID", b.id}}), -1)
        << b.id;
    const auto log = env.newLogLines();
    ASSERT_EQ(log.size(), 1u) << b.id;
    EXPECT_EQ(log[0].rfind(b.line, 0), 0u) << b.id << ": " << log[0];
  }
}

namespace {

using namespace gridcore;

std::ostringstream g_seen;
bool g_rowsOnly = false;

std::vector<std::vector<Variant>> g_rows;

// Whether a variant holds the number want, with whichever operations this build's
// Variant offers.
template <class V>
auto holds(const V& v, double want, int) -> decltype(v == v, bool()) {
  const V other = v.type() == V::kI4 ? V::Int(static_cast<int64_t>(want)) : v.type() == V::kDate ? V::Date(want) : V::Double(want);
  return v == other;
}
template <class V>
auto holds(const V& v, double want, long) -> decltype(v.Real(), bool()) {
  return v.type() == V::kI4 ? static_cast<double>(v.Int()) == want : v.Real() == want;
}

// One expected cell: a kind letter ("s" text, "n" count, "d" seconds, "m" money) and
// its text or number.
struct Cell {
  char kind;
  std::string text;
  double number = 0;
};

void expectRows(const std::vector<std::vector<Cell>>& want) {
  ASSERT_EQ(g_rows.size(), want.size());
  for (size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(g_rows[r].size(), want[r].size()) << r;
    for (size_t c = 0; c < want[r].size(); ++c) {
      const Variant& v = g_rows[r][c];
      const Cell& w = want[r][c];
      const auto type = w.kind == 's' ? Variant::kString : w.kind == 'n' ? Variant::kI4 : w.kind == 'd' ? Variant::kDate : Variant::kR8;
      EXPECT_EQ(v.type(), type) << r << "," << c;
      if (w.kind == 's') EXPECT_EQ(v.Str(), w.text) << r << "," << c;
      else EXPECT_TRUE(holds(v, w.kind == 'd' ? w.number / 86400.0 : w.number, 0)) << r << "," << c << " " << w.number;
    }
  }
}

std::string typed(IDataSet* set, const std::string& field) {
  Variant v;
  const HRESULT hr = set->TypedValue(field, &v);
  return Failed(hr) ? "E" : v.Str();
}

// Stands in for the generator: reads the provider and its data sets as gridcore does.
HRESULT inspectingGenerator(IUnknown* unknown) {
  RefPtr<IDataProv> prov;
  RefPtr<IMultiDataProv> multi;
  EXPECT_EQ(unknown->QueryInterface(IID_IDataProv, prov.putVoid()), S_OK);
  EXPECT_EQ(unknown->QueryInterface(IID_IMultiDataProv, multi.putVoid()), S_OK);
  std::string text;
  prov->BodyName(&text);
  g_seen << "body " << text << "\n";
  int32_t fields = 0, records = 0;
  prov->FieldCount(&fields);
  prov->RecordCount(&records);
  prov->FirstRow();
  g_rows.clear();
  for (int32_t r = 0; r < records; ++r) {
    g_rows.emplace_back();
    for (int32_t f = 0; f < fields; ++f) {
      std::string name;
      prov->FieldName(f, &name);
      Variant v;
      prov->TypedValue(name, &v);
      g_rows.back().push_back(v);
    }
    prov->NextRow();
  }
  if (g_rowsOnly) return S_OK;
  RefPtr<IDataSet> list, none, columns, chart;
  EXPECT_EQ(multi->Child("__DataSets__", list.put()), S_OK);
  int32_t n = 0;
  list->RecordCount(&n);
  list->FirstRow();
  g_seen << "sets";
  for (int32_t i = 0; i < n; ++i, list->NextRow()) g_seen << " " << typed(list.get(), "Name");
  g_seen << "\n";
  EXPECT_EQ(multi->Child("SubBody1", none.put()), E_NOINTERFACE);
  EXPECT_EQ(multi->Child("FieldsExTypes", columns.put()), S_OK);
  columns->SetName(&text);
  g_seen << text << ":";
  for (const char* f : {"sTYPE", "dTDURATION", "dADURATION", "dMINDURATION", "mCOST"}) {
    const std::string t = typed(columns.get(), f);
    g_seen << " " << t;
  }
  g_seen << "\n";
  EXPECT_EQ(multi->Child("ChartDurations", chart.put()), S_OK);
  int32_t chartFields = 0, width = 0;
  chart->FieldCount(&chartFields);
  chart->ColumnWidth(1, &width);
  g_seen << "durations " << chartFields << " width " << width << ":";
  for (int32_t f = 0; f < chartFields; ++f) {
    std::string name;
    chart->FieldName(f, &name);
    g_seen << " " << name;
  }
  g_seen << "\n";
  return S_OK;
}

}  // namespace

TEST(RlSummary1, SpreadsheetProviderAndDataSets) {
  TemplateEnv env;
  env.fillFixture();
  env.addCall3({30, "105", "X", 3600, 16 * 3600, 2, ""});  // an hour: 1/24 of a day
  const auto previous = spreadsheetGenerator();
  setSpreadsheetGenerator(inspectingGenerator);
  CMapStringToPtr objects;
  g_seen.str("");
  const int result = env.run({{"ReportName", "rlSummary1"}, {"ReportFormat", "GRIDCORE"}, {"RTempID", "-111"},
                              {"ReportDestFile", "Reports/s.pdf"}, {"TemplateFile", "templates/summary.xls"}},
                             {}, &objects);
  setSpreadsheetGenerator(previous);
  ASSERT_EQ(result, 0) << ::testing::PrintToString(env.newLogLines());
  // Rows of type, count, total, average, minimum and maximum duration and cost.
  expectRows({{{'s', "I"}, {'n', "", 2}, {'d', "", 40}, {'d', "", 20}, {'d', "", 10}, {'d', "", 30}, {'m', "", 0}},
              {{'s', "O"}, {'n', "", 4}, {'d', "", 215}, {'d', "", 53}, {'d', "", 20}, {'d', "", 90}, {'m', "", 5}},
              {{'s', "T"}, {'n', "", 1}, {'d', "", 500}, {'d', "", 500}, {'d', "", 500}, {'d', "", 500}, {'m', "", 0}},
              {{'s', "X"}, {'n', "", 1}, {'d', "", 3600}, {'d', "", 3600}, {'d', "", 3600}, {'d', "", 3600}, {'m', "", 2}}});
  EXPECT_DOUBLE_EQ(3600 / 86400.0, 1.0 / 24);  // an hour reaches the sheet as 1/24 of a day
  EXPECT_EQ(g_seen.str(),
            "body ReportBodyEx\n"
            "sets FieldsNames ChartCosts ChartCounts ChartDurations\n"
            "FieldsExTypes: 0 s g i s\n"
            "durations 5 width 10: sTYPE dTDURATION dADURATION dMINDURATION dMAXDURATION\n");
  // Nothing borrowed stays in the caller's object map.
  void* p = nullptr;
  for (const char* key : {"thisRep", "dataSet", "__DataSetNames__"}) EXPECT_FALSE(objects.Lookup(key, p)) << key;

  // Two groupings: a department shows once until it changes; the user under it shows
  // again after every change of department.
  setSpreadsheetGenerator(inspectingGenerator);
  g_rowsOnly = true;
  g_seen.str("");
  const int grouped = env.run({{"ReportName", "rlSummary1"}, {"ReportFormat", "GRIDCORE"}, {"RTempID", "-120"},
                               {"ReportDestFile", "Reports/s.pdf"}, {"TemplateFile", "templates/summary.xls"}});
  g_rowsOnly = false;
  setSpreadsheetGenerator(previous);
  ASSERT_EQ(grouped, 0) << ::testing::PrintToString(env.newLogLines());
  expectRows({{{'s', "Sales"}, {'s', "Ann/101"}, {'n', "", 3}, {'d', "", 180}, {'m', "", 3.75}},
              {{'s', "Support"}, {'s', "O'Brien/102"}, {'n', "", 2}, {'d', "", 510}, {'m', "", 0}},
              {{'s', "Unknown"}, {'s', "Shkodër/103"}, {'n', "", 1}, {'d', "", 45}, {'m', "", 0.75}},
              {{'s', ""}, {'s', "Unknown/105"}, {'n', "", 1}, {'d', "", 3600}, {'m', "", 2}},
              {{'s', ""}, {'s', "Unknown/201"}, {'n', "", 1}, {'d', "", 20}, {'m', "", 0.5}}});
}

#ifdef FOLIOPRINT_WITH_GRIDCORE
TEST(RlSummary1, SpreadsheetThroughGridcore) {
  TemplateEnv env;
  env.fillFixture();
  fs::create_directories(env.webPath("templates"));
  fs::copy_file(REPMAN_TEMPLATES "/rlSummary1.xls", env.webPath("templates/rlSummary1.xls"));
  ASSERT_EQ(env.run({{"ReportName", "rlSummary1"}, {"ReportFormat", "GRIDCORE"}, {"RTempID", "-111"},
                     {"ReportCaption", "By type"}, {"ReportDestFile", "Reports/r1.pdf"},
                     {"TemplateFile", "templates/rlSummary1.xls"}}),
            0)
      << ::testing::PrintToString(env.newLogLines());
  // Every non-empty cell as xlrd reads it: numbers (dates among them) as reals.
  const std::string script =
      "import sys, xlrd\n"
      "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
      "for r in range(s.nrows):\n"
      "  print('|'.join(repr(c.value) if c.ctype in (2, 3) else str(c.value) for c in s.row(r)[:8]).rstrip('|'))\n";
  const std::string cells =
      runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(env.webPath("Reports/r1.xls")));
  // Durations as days (40 seconds: 40/86400), the average of the chart set read as a
  // real (O: 215/4 seconds), label columns giving the digit 0 among the aggregates.
  const char rows[] =
      "Call Type|# Total|Tot. Dur.|Avg. Dur.|Min. Dur.|Max. Dur.|Cost ($)\n"
      "I|2.0|0.000462962962962963|0.0002314814814814815|0.00011574074074074075|0.00034722222222222224|0.0\n"
      "O|4.0|0.002488425925925926|0.0006134259259259259|0.0002314814814814815|0.0010416666666666667|5.0\n"
      "T|1.0|0.005787037037037037|0.005787037037037037|0.005787037037037037|0.005787037037037037|0.0\n"
      "\n"
      "Columns\n"
      "sTYPE|nTCOUNT|dTDURATION|dADURATION|dMINDURATION|dMAXDURATION|mCOST\n"
      "0|s|s|g|i|a|s\n"
      "\n"
      "Costs\n"
      "Call Type|Cost ($)\n"
      "I|0.0\nO|5.0\nT|0.0\n"
      "\n"
      "Calls\n"
      "Call Type|# Total\n"
      "I|2.0\nO|4.0\nT|1.0\n"
      "\n"
      "Durations\n"
      "Call Type|Tot. Dur.|Avg. Dur.|Min. Dur.|Max. Dur.\n"
      "I|0.000462962962962963|0.0002314814814814815|0.00011574074074074075|0.00034722222222222224\n"
      "O|0.002488425925925926|0.0006221064814814815|0.0002314814814814815|0.0010416666666666667\n"
      "T|0.005787037037037037|0.005787037037037037|0.005787037037037037|0.005787037037037037\n";
  EXPECT_EQ(cells.rfind("By type|", 0), 0u) << cells;
  const size_t body = cells.find("\n\nCall Type|");
  ASSERT_NE(body, std::string::npos) << cells;
  EXPECT_EQ(cells.substr(body + 2), std::string(rows, sizeof rows - 1));
}
#endif

// Each group row shows its cost rounded up to the cent; the totals row rounds the sum
// of the stored costs, never the sum of the rounded rows: three groups of 0.101 show
// 0.11 each and 0.31 in all (0.303). The sheet's money cells are the rows' amounts.
TEST(RlSummary1, TotalCostRoundsTheSumOfTheStoredCosts) {
  struct Group {
    std::vector<double> costs;  // the stored costs of its calls
    const char* shown;
  };
  struct MoneyCase {
    const char* name;
    std::vector<Group> groups;
    const char* total;
  };
  std::vector<Group> tenths(30, Group{{0.1}, "0.10"});
  std::vector<Group> fractions(20, Group{{0.104}, "0.11"});
  fractions.push_back({{1.1}, "1.10"});
  const MoneyCase cases[] = {
      {"three of 0.101", {{{0.101}, "0.11"}, {{0.101}, "0.11"}, {{0.101}, "0.11"}}, "0.31"},
      {"fractions beside whole cents", {{{12.341}, "12.35"}, {{0.101}, "0.11"}, {{1.1}, "1.10"}}, "13.55"},
      {"whole cents gain nothing", {{{1.1}, "1.10"}, {{2.2}, "2.20"}, {{0.55, 0.55}, "1.10"}}, "4.40"},
      {"many tenths", tenths, "3.00"},
      {"many small fractions", fractions, "3.18"},
  };
  for (const MoneyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TemplateEnv env;
    // Grouped by extension, ordered by it: extension, calls, cost.
    env.db.exec("insert into rtemp3_props(ID, RootID, PropID, InnerValue, Prop5) values (9101, -910, 4102, '', 1), "
                "(9102, -910, 2058, '', 1), (9103, -910, 2072, '', 2), (9104, -910, 2079, '', 3), "
                "(9105, -910, 1024, 'asc', 1)");
    int id = 0, calls = 0;
    std::vector<std::string> exts;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      char ext[32];
      std::snprintf(ext, sizeof ext, "e%02zu", g);
      exts.push_back(ext);
      for (double cost : c.groups[g].costs) {
        ++id, ++calls;
        env.addCall3({id, ext, "O", 60, 9 * 3600 + id, cost});
      }
    }
    const std::string pdf = env.webPath("Reports/m.pdf");
    ASSERT_EQ(env.run({{"ReportName", "rlSummary1"}, {"ReportDestFile", "Reports/m.pdf"}, {"RTempID", "-910"},
                       {"ReportCaption", "Costs"}}),
              0)
        << ::testing::PrintToString(env.newLogLines());
    const auto lines = pageLines(runCommand("pdftotext -layout -f 1 -l 1 " + shellQuote(pdf) + " -"));
    size_t at = 0;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      const Words row = {exts[g], std::to_string(c.groups[g].costs.size()), c.groups[g].shown};
      while (at < lines.size() && lines[at] != row) ++at;
      EXPECT_LT(at, lines.size()) << ::testing::PrintToString(row);
    }
    const Words totals = {std::to_string(calls), c.total};
    while (at < lines.size() && lines[at] != totals) ++at;
    EXPECT_LT(at, lines.size()) << "totals " << ::testing::PrintToString(totals);

#ifdef FOLIOPRINT_WITH_GRIDCORE
    fs::create_directories(env.webPath("templates"));
    fs::copy_file(REPMAN_TEMPLATES "/rlSummary1.xls", env.webPath("templates/rlSummary1.xls"),
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(env.run({{"ReportName", "rlSummary1"}, {"ReportFormat", "GRIDCORE"}, {"RTempID", "-910"},
                       {"ReportCaption", "Costs"}, {"ReportDestFile", "Reports/m.pdf"},
                       {"TemplateFile", "templates/rlSummary1.xls"}}),
              0)
        << ::testing::PrintToString(env.newLogLines());
    // The body rows, then the cost chart's rows: every amount as its PDF row shows it.
    std::string body = "Ext.|# Total|Cost ($)\n", chart = "Ext.|Cost ($)\n";
    for (size_t g = 0; g < c.groups.size(); ++g) {
      body += exts[g] + "|" + std::to_string(c.groups[g].costs.size()) + "|" + c.groups[g].shown + "\n";
      chart += exts[g] + "|" + c.groups[g].shown + "\n";
    }
    const std::string cells = xlsMoneyCells(env.webPath("Reports/m.xls"));
    EXPECT_NE(cells.find("\n" + body), std::string::npos) << cells;
    EXPECT_NE(cells.find("\nCosts\n" + chart), std::string::npos) << cells;
#endif
  }
}
