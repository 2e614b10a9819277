// The call-listing template reports: their PDFs read back by pdftotext and pdfinfo
// against totals worked out here from the fixture, their spreadsheet levels walked as
// the generator walks them, and the faults of pasted names, lists and codes.
#include <gtest/gtest.h>

#include <gridcore/dataprov.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "repman/data_level.h"
#include "repman/reports/call_listing.h"
#include "template_env.h"

using namespace folioprint;
using namespace folioprint_test;
using namespace gridcore;
namespace fs = std::filesystem;

namespace {

struct Call {
  int id;
  std::string ext, type;
  int duration;
  double grand;
  std::string accode, number;
  int region;  // 0: none
  std::string cat;  // PROP6, "" for null
};

// Regions on three levels below a country of their own; ids clear of the reference data.
constexpr int kCountry = 900001, kCity = 900002, kArea = 900003;

const std::vector<Call> kCalls = {
    {1, "101", "O", 60, 1.25, "A1", "5551", kArea, "1"},  {2, "101", "I", 30, 0, "", "5559", kCity, ""},
    {3, "101", "O", 90, 2.5, "", "5553", kCountry, "2"},   {4, "102", "I", 10, 0, "", "5551", 0, "77"},
    {5, "102", "O", 120, 3, "B7", "5554", kArea, "1"},     {6, "103", "O", 45, 0.75, "A1", "5555", kCity, "2"},
    {7, "201", "O", 20, 0.5, "Z9", "5553", kArea, ""},
};

std::string sq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

void addCall(TemplateEnv& env, const Call& c) {
  char grand[32];
  std::snprintf(grand, sizeof grand, "%.2f", c.grand);
  const std::string region = c.region ? std::to_string(c.region) : "NULL";
  env.db.exec("insert into calls3(ID, USER_EXT, CALL_TYPE, DURATION_DATETIME, PBX_TIME, PABX_DATETIME, GRAND, ACCODE, "
              "NUMBER, REGION_ID, COUNT_ID, PROP6, CO, COMMENTS) values(" +
              std::to_string(c.id) + ", " + sq(c.ext) + ", " + sq(c.type) + ", " + std::to_string(c.duration) + ", " +
              std::to_string(32400 + c.id * 60) + ", " + std::to_string(1704067200 + 32400 + c.id * 60) + ", " + grand +
              ", " + sq(c.accode) + ", " + sq(c.number) + ", " + region + ", " +
              (c.region ? std::to_string(kCountry) : "NULL") + ", " + (c.cat.empty() ? "NULL" : c.cat) + ", '0" +
              std::to_string(c.id) + "', 'note" + std::to_string(c.id) + "')");
}

// Users with and without a department, O'Brien among them, account codes, contacts
// whose lists hold more numbers than their phone, categories and regions.
void fillListings(TemplateEnv& env) {
  env.addDepartment(1, "Sales");
  env.addDepartment(2, "Support");
  env.db.exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(1, 1, 'Ann', '101', 'A1', '')");
  env.db.exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(2, 2, 'O''Brien', '102', 'B7', '')");
  env.db.exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(3, 0, 'Shkodër', '103', '', '')");
  env.db.exec("insert into WhiteList(ID, OrdID, Name, PhoneList, Phone) values(1, 1, 'Acme', '''5551'', ''5559''', "
              "'5551')");
  env.db.exec("insert into WhiteList(ID, OrdID, Name, PhoneList, Phone) values(2, 1, 'Bolt', '5553', '5553')");
  env.db.addRegion(kCountry, "Ruritania", "99", -1);
  env.db.addRegion(kCity, "Strelsau", "1", kCountry);
  env.db.addRegion(kArea, "Zenda", "2", kCity);
  for (const Call& c : kCalls) addCall(env, c);
}

// The sums a report shows for the fixture's calls that pass keep.
struct Sums {
  int out = 0, in = 0, count = 0, duration = 0;
  double cost = 0;
};
Sums sums(const std::function<bool(const Call&)>& keep) {
  Sums s;
  for (const Call& c : kCalls) {
    if (!keep(c)) continue;
    ++s.count;
    s.out += c.type == "O";
    s.in += c.type == "I";
    s.duration += c.duration;
    s.cost += c.grand;
  }
  return s;
}
std::string dur(int seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return buf;
}
std::string money(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}
std::string groupLine(const Sums& s) {
  return "Summary: " + dur(s.duration) + " Total O/I/All - " + std::to_string(s.out) + "/" + std::to_string(s.in) + "/" +
         std::to_string(s.count) + " " + money(s.cost);
}
std::string summaryLine(const std::string& name, const Sums& s) {
  return name + " " + std::to_string(s.out) + " " + std::to_string(s.in) + " " + std::to_string(s.count) + " " +
         dur(s.duration) + " " + money(s.cost);
}

// Every line of the text with its runs of blanks made one blank.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w, joined;
    while (words >> w) joined += (joined.empty() ? "" : " ") + w;
    if (!joined.empty()) out.push_back(joined);
  }
  return out;
}
bool hasLine(const std::vector<std::string>& all, const std::string& wanted) {
  for (const std::string& l : all)
    if (l == wanted) return true;
  return false;
}
// A group header: its label (which the narrow label cell may cut) and its name.
bool hasHeader(const std::vector<std::string>& all, const std::string& header) {
  const size_t colon = header.find(": ");
  const std::string label = header.substr(0, std::min<size_t>(colon, 8)), name = " " + header.substr(colon + 2);
  for (const std::string& l : all)
    if (l.rfind(label, 0) == 0 && l.size() > name.size() && l.compare(l.size() - name.size(), name.size(), name) == 0)
      return true;
  return false;
}
int countLines(const std::vector<std::string>& all, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : all) n += l.rfind(prefix, 0) == 0;
  return n;
}

std::map<std::string, std::string> pdfParams(const std::string& name) {
  return {{"ReportName", name}, {"ReportDestFile", "Reports/l.pdf"}, {"ReportCaption", "Listing"}};
}

struct PdfRun {
  int result;
  std::string text;
  std::vector<std::string> lines;
};
PdfRun runPdf(TemplateEnv& env, std::map<std::string, std::string> params) {
  fs::remove(env.webPath("Reports/l.pdf"));
  PdfRun r{env.run(params), "", {}};
  if (fs::exists(env.webPath("Reports/l.pdf"))) r.text = pdftotext(env.webPath("Reports/l.pdf"));
  r.lines = lines(r.text);
  // Columns come out spaced by -layout; the checks read single blanks.
  r.text.clear();
  for (const std::string& l : r.lines) r.text += l + "\n";
  return r;
}

bool isExt(const Call& c, const char* ext) { return c.ext == ext; }
auto all = [](const Call&) { return true; };

}  // namespace

// Captions, group headers, one group's totals and the "Report Summary:" row of every
// grouped listing, against the fixture.
TEST(ListingReports, GroupedPdfTotals) {
  TemplateEnv env;
  fillListings(env);
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // captions and headers, found as substrings
    std::string group;               // one group-totals line
    std::string summary;             // the summary table's "Report Summary:" line
  };
  const auto phone = [](const Call& c) { return c.number == "5551" || c.number == "5553"; };
  const Case cases[] = {
      {"DetailedUsers",
       {"User Name/Ext: Ann/101", "User Name/Ext: unknown/201", "Users Summary", "Cost ($)", "Summary Table"},
       groupLine(sums([](const Call& c) { return isExt(c, "101"); })),
       summaryLine("Report Summary:", sums(all))},
      {"DetailedExtentions",
       {"Extension: 102", "User Name", "O'Brien"},
       groupLine(sums([](const Call& c) { return isExt(c, "102"); })),
       summaryLine("Report Summary:", sums(all))},
      {"DetailedDepts",
       {"Department: Sales", "Department: Support", "Department: unknown", "User Name/Ext: O'Brien/102",
        "User Name/Ext: unknown/201", "Departments Summary"},
       groupLine(sums([](const Call& c) { return c.ext == "102"; })),
       summaryLine("Report Summary:", sums(all))},
      {"DetailedDeptAcc",
       {"Department: Sales", "User/Ext/Code: Ann/101/****", "Ext/Code", "****"},
       // Call 6 (103, code A1) belongs to Ann by its account code.
       groupLine(sums([](const Call& c) { return c.ext == "101" || c.id == 6; })),
       summaryLine("Report Summary:", sums(all))},
      {"DetailedContacts1",
       {"Contact: Acme", "Contact: Bolt", "User/Ext", "Contacts Summary"},
       groupLine(sums([](const Call& c) { return c.number == "5551"; })),
       summaryLine("Report Summary:", sums(phone))},
      {"DetailedCats",
       {"Category: Business", "Category: unknown", "Remarks", "note7", "Categories Summary"},
       groupLine(sums([](const Call& c) { return c.cat != "1" && c.cat != "2"; })),
       summaryLine("Report Summary:", sums(all))},
      {"DetailedContacts",
       {"Contact: Acme", "User Name/Ext: Ann/101", "User Name/Ext: O'Brien/102", "Contacts Summary"},
       groupLine(sums([](const Call& c) { return c.number == "5551"; })),
       summaryLine("Report Summary:", sums(phone))},
  };
  for (const Case& c : cases) {
    const PdfRun r = runPdf(env, pdfParams(c.name));
    ASSERT_EQ(r.result, 0) << c.name;
    EXPECT_TRUE(qpdfCheck(env.webPath("Reports/l.pdf"))) << c.name;
    for (const std::string& t : c.texts) {
      if (t.size() > 2 && t.find(": ") != std::string::npos && t.back() != ' ')
        EXPECT_TRUE(hasHeader(r.lines, t)) << c.name << ": " << t << "\n" << r.text;
      else
        EXPECT_NE(r.text.find(t), std::string::npos) << c.name << ": " << t << "\n" << r.text;
    }
    EXPECT_TRUE(hasLine(r.lines, c.group)) << c.name << ": " << c.group << "\n" << r.text;
    EXPECT_TRUE(hasLine(r.lines, c.summary)) << c.name << ": " << c.summary;
  }
}

// A contact lists the calls its totals count, those to its phones: 5559 stands in
// Acme's phone list but is no contact's phone, and a call is listed once at most.
TEST(ListingReports, ContactTotalsAgainstListedCalls) {
  TemplateEnv env;
  fillListings(env);
  const PdfRun r = runPdf(env, pdfParams("DetailedContacts1"));
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(countLines(r.lines, "Summary: "), 2);
  EXPECT_NE(r.text.find("Ann/101"), std::string::npos);
  // Acme lists and counts calls 1 and 4.
  int acmeCalls = 0;
  bool inAcme = false;
  for (const std::string& l : r.lines) {
    if (l.rfind("Contact", 0) == 0) inAcme = hasHeader({l}, "Contact: Acme");
    if (inAcme && l.find("/1") != std::string::npos && l.find("$") == std::string::npos && l.rfind("Summary", 0) != 0)
      ++acmeCalls;
  }
  EXPECT_EQ(acmeCalls, 2) << r.text;
  EXPECT_TRUE(hasLine(r.lines, groupLine(sums([](const Call& c) { return c.number == "5551"; }))));
}

TEST(ListingReports, AccountListings) {
  TemplateEnv env;
  fillListings(env);
  const auto coded = [](const Call& c) { return !c.accode.empty(); };
  const Sums total = sums(coded), a1 = sums([](const Call& c) { return c.accode == "A1"; });
  struct Case {
    const char* name;
    const char* prop1;
    bool masked;
  };
  for (const Case& c : {Case{"DetailedAcc", "", false}, Case{"DetailedAcc", "TRUE", false},
                        Case{"DetailedAcc", "true", true}, Case{"DetailedAccClass", "1", false},
                        Case{"DetailedAccClass", "true", true}}) {
    auto params = pdfParams(c.name);
    params["Prop1"] = c.prop1;
    const PdfRun r = runPdf(env, params);
    ASSERT_EQ(r.result, 0) << c.name;
    const std::string code = c.masked ? "****" : "A1";
    EXPECT_TRUE(hasHeader(r.lines, "Account Code: " + code + " User Name: Ann Extension: 101") ||
                hasHeader(r.lines, "Account Code: " + code + " User Name: Ann Extension: 103"))
        << c.name << c.prop1 << "\n" << r.text;
    EXPECT_EQ(r.text.find("A1") == std::string::npos, c.masked) << c.name << c.prop1;
    EXPECT_NE(r.text.find("User Name: unknown"), std::string::npos);  // Z9 names no user
    EXPECT_TRUE(hasLine(r.lines, groupLine(a1))) << c.name;
    EXPECT_TRUE(hasLine(r.lines, code + "/Ann " + dur(a1.duration) + " " + money(a1.cost) + " 2")) << r.text;
    EXPECT_TRUE(hasLine(r.lines, "Report Summary: " + dur(total.duration) + " " + money(total.cost) + " " +
                                     std::to_string(total.count)));
    EXPECT_NE(r.text.find("Accounts Summary"), std::string::npos);
  }
  // Classes: 5551 and 5553 are contacts' phones.
  const PdfRun r = runPdf(env, pdfParams("DetailedAccClass"));
  EXPECT_NE(r.text.find("Class"), std::string::npos);
  EXPECT_NE(r.text.find(" B\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find(" P\n"), std::string::npos);

  // No account at all: the summary with zeros and no group.
  env.db.exec("update calls3 set ACCODE=''");
  const PdfRun none = runPdf(env, pdfParams("DetailedAcc"));
  ASSERT_EQ(none.result, 0);
  EXPECT_EQ(countLines(none.lines, "Account "), 1);  // the summary table's caption only
  EXPECT_TRUE(hasLine(none.lines, "Report Summary: 00:00:00 0.00 0"));
}

TEST(ListingReports, DepartmentReportsEdges) {
  TemplateEnv env;
  fillListings(env);
  // Extension 201 has no user: its calls form an "unknown" department chosen by " is null".
  PdfRun r = runPdf(env, pdfParams("DetailedDepts"));
  ASSERT_EQ(r.result, 0);
  EXPECT_TRUE(hasLine(r.lines, groupLine(sums([](const Call& c) { return c.ext == "201"; }))));
  EXPECT_TRUE(hasLine(r.lines, summaryLine("Support", sums([](const Call& c) { return c.ext == "102"; }))));

  auto params = pdfParams("DetailedDeptAcc");
  params["_privs_"] = "253";
  r = runPdf(env, params);
  ASSERT_EQ(r.result, 0);
  EXPECT_NE(r.text.find("Ann/101/****"), std::string::npos);
  EXPECT_NE(r.text.find("101/****"), std::string::npos);
  EXPECT_EQ(r.text.find("A1"), std::string::npos);
  params["_privs_"] = "254";
  r = runPdf(env, params);
  EXPECT_NE(r.text.find("Ann/101/A1"), std::string::npos);
  EXPECT_NE(r.text.find("103/A1"), std::string::npos);
}

TEST(ListingReports, RegionLevels) {
  TemplateEnv env;
  fillListings(env);
  struct Case {
    const char* prop1;
    const char* selected;
    std::vector<std::pair<std::string, std::vector<int>>> groups;  // summary name and its calls
  };
  const Case cases[] = {
      {"", "", {{"Ruritania", {3}}, {"Strelsau", {2, 6}}, {"Zenda", {1, 5, 7}}}},
      {"TheseRegions", "", {{"Ruritania", {1, 2, 3, 5, 6, 7}}}},
      {"SubRegions", "", {{"Ruritania", {3}}, {"Strelsau", {1, 2, 5, 6, 7}}}},
      {"TheseRegions", "900002", {{"Ruritania", {3}}, {"Strelsau", {1, 2, 5, 6, 7}}}},
      {"SubRegions", "900001", {{"Ruritania", {3}}, {"Strelsau", {1, 2, 5, 6, 7}}}},
  };
  for (const Case& c : cases) {
    auto params = pdfParams("DetailedRegions");
    params["Prop1"] = c.prop1;
    params["selectedRegions"] = c.selected;
    const PdfRun r = runPdf(env, params);
    ASSERT_EQ(r.result, 0) << c.prop1;
    EXPECT_NE(r.text.find("Detailed Call Listing By Region"), std::string::npos);
    for (const auto& [name, ids] : c.groups) {
      const Sums s = sums([&](const Call& call) {
        for (int id : ids)
          if (call.id == id) return true;
        return false;
      });
      EXPECT_TRUE(hasLine(r.lines, name + " " + dur(s.duration) + " " + money(s.cost) + " " + std::to_string(s.count)))
          << c.prop1 << "/" << c.selected << ": " << name << "\n" << r.text;
    }
    // The call without a region keeps a group of its own.
    EXPECT_EQ(countLines(r.lines, "Region Summary:"), static_cast<int>(c.groups.size()) + 1) << c.prop1;
    const Sums total = sums(all);
    EXPECT_TRUE(hasLine(r.lines, "Report Summary: " + dur(total.duration) + " " + money(total.cost) + " 7"));
  }
  EXPECT_NE(runPdf(env, pdfParams("DetailedRegions")).text.find("Region: Ruritania/Strelsau/Zenda IDD Code: 9912"),
            std::string::npos);
}

TEST(ListingReports, CustomListings) {
  TemplateEnv env;
  fillListings(env);
  PdfRun r = runPdf(env, pdfParams("DetailedCustom"));
  ASSERT_EQ(r.result, 0);
  EXPECT_NE(r.text.find("Extension/User"), std::string::npos);
  EXPECT_NE(r.text.find("102/O'Brien"), std::string::npos);
  EXPECT_NE(r.text.find("Zenda(Ruritania/Strelsau)"), std::string::npos);
  EXPECT_TRUE(hasLine(r.lines, "Report Summary: Total Calls ... 7 00:06:15 8.00")) << r.text;
  auto params = pdfParams("DetailedCustom");
  params["where"] = "where 0";
  r = runPdf(env, params);
  EXPECT_TRUE(hasLine(r.lines, "Report Summary: Total Calls ... 0 00:00:00 0.00"));

  // The caller's columns; wider than the page, the page grows by the missing width
  // and one gap per column.
  std::map<std::string, std::string> custom = pdfParams("DetailedCustom2");
  custom["colList"] = "c3.NUMBER as Num, c3.DURATION_DATETIME as clDuration, c3.GRAND as clCost";
  custom["fromList"] = "calls3 c3";
  custom["order"] = "order by c3.ID";
  custom["fieldCount"] = "3";
  custom["col0"] = "Number";
  custom["col1"] = "Seconds";
  custom["col2"] = "Money";
  custom["colW0"] = "100";
  custom["colW1"] = "300";
  custom["colW2"] = "300";
  r = runPdf(env, custom);
  ASSERT_EQ(r.result, 0);
  // 594 - (4 gaps + 20 + 25 + 700) is -179: the page is 594 + 179 + 3 gaps wide.
  EXPECT_NE(pdfinfo(env.webPath("Reports/l.pdf")).find("794 x 841 pts"), std::string::npos);
  EXPECT_NE(r.text.find("Seconds"), std::string::npos);
  EXPECT_TRUE(hasLine(r.lines, "00:06:15 8.00"));
  EXPECT_TRUE(hasLine(r.lines, "Number of records: 7"));

  custom["colList"] = "c3.NUMBER as Num";
  custom["fieldCount"] = "1";
  custom["colW0"] = "0";  // widths that add up to 0 share the page
  r = runPdf(env, custom);
  EXPECT_TRUE(hasLine(r.lines, "Number of records: 7"));
  EXPECT_EQ(r.text.find("00:06:15"), std::string::npos);
  EXPECT_NE(r.text.find("5553"), std::string::npos);
  custom["where"] = "where 0";
  r = runPdf(env, custom);
  EXPECT_TRUE(hasLine(r.lines, "Number of records:"));
  custom["fieldCount"] = "257";
  EXPECT_EQ(runPdf(env, custom).result, -1);
}

// An empty call table: every listing still writes its summary.
TEST(ListingReports, EmptyResult) {
  TemplateEnv env;
  for (const char* name : {"DetailedUsers", "DetailedExtentions", "DetailedDepts", "DetailedDeptAcc", "DetailedContacts",
                           "DetailedContacts1", "DetailedCats", "DetailedAcc", "DetailedAccClass", "DetailedRegions"}) {
    const PdfRun r = runPdf(env, pdfParams(name));
    ASSERT_EQ(r.result, 0) << name;
    EXPECT_EQ(countLines(r.lines, "Report Summary:"), 1) << name;
    EXPECT_EQ(countLines(r.lines, "Summary: "), 0) << name;
  }
}

// ---- faults ----

TEST(ListingFaults, NamesWithQuotes) {
  TemplateEnv env;
  fillListings(env);
  for (const char* name : {"DetailedExtentions", "DetailedDepts", "DetailedDeptAcc", "DetailedUsers"}) {
    const PdfRun r = runPdf(env, pdfParams(name));
    EXPECT_EQ(r.result, 0) << name;
    EXPECT_NE(r.text.find("O'Brien"), std::string::npos) << name;
  }
  // A stored extension or category id that tries to close the literal stays a value.
  env.db.exec("insert into calls3(ID, USER_EXT, CALL_TYPE, PROP6) values(50, 'x''); drop table users; --', 'O', 'y')");
  for (const char* name : {"DetailedUsers", "DetailedCats", "DetailedExtentions"}) EXPECT_EQ(runPdf(env, pdfParams(name)).result, 0) << name;
  EXPECT_EQ(env.db.value("select count(*) from users"), "3");
}

TEST(ListingFaults, PhoneListsAndRegionLists) {
  TemplateEnv env;
  fillListings(env);
  env.db.exec("insert into WhiteList(ID, OrdID, Name, PhoneList, Phone) values(3, 1, 'Evil', '1); drop table users; --', "
              "'5554')");
  env.db.exec("insert into WhiteList(ID, OrdID, Name, PhoneList, Phone) values(4, 1, 'Empty', NULL, '5555')");
  for (const char* name : {"DetailedContacts1", "DetailedContacts"}) {
    const PdfRun r = runPdf(env, pdfParams(name));
    EXPECT_EQ(r.result, 0) << name;
    EXPECT_TRUE(hasHeader(r.lines, "Contact: Evil"));
    EXPECT_TRUE(hasHeader(r.lines, "Contact: Empty"));
  }
  EXPECT_EQ(env.db.value("select count(*) from users"), "3");

  auto params = pdfParams("DetailedRegions");
  params["Prop1"] = "TheseRegions";
  params["selectedRegions"] = "1); drop table calls.users; --";
  EXPECT_EQ(runPdf(env, params).result, -1);
  EXPECT_EQ(env.db.value("select count(*) from users"), "3");
}

TEST(ListingFaults, CostTotalInDouble) {
  TemplateEnv env;
  env.db.exec("begin");
  env.db.exec("create temp table n(i)");
  env.db.exec("insert into n values(0)");
  for (int k = 0; k < 17; ++k) env.db.exec("insert into n select i + (select count(*) from n) from n");
  env.db.exec("insert into calls3(ID, USER_EXT, CALL_TYPE, DURATION_DATETIME, GRAND) select i, '101', 'O', 1, 0.10 "
              "from n where i < 100000");
  env.db.exec("commit");
  auto params = pdfParams("DetailedCustom");
  const PdfRun r = runPdf(env, params);
  ASSERT_EQ(r.result, 0);
  EXPECT_TRUE(hasLine(r.lines, "Report Summary: Total Calls ... 100000 27:46:40 10000.00"));
}

TEST(ListingFaults, RegionsAndContactsRefuseSpreadsheets) {
  TemplateEnv env;
  fillListings(env);
  for (const char* name : {"DetailedRegions", "DetailedContacts"}) {
    auto params = pdfParams(name);
    params["ReportFormat"] = "GRIDCORE";
    params["TemplateFile"] = "templates/x.xls";
    env.newLogLines();
    EXPECT_EQ(env.run(params), -1) << name;
    EXPECT_EQ(env.newLogLines(), std::vector<std::string>{"GRIDCORE generator is not implemented"}) << name;
    EXPECT_FALSE(fs::exists(env.webPath("Reports/l.xls")));
  }
}

TEST(ListingSql, Fragments) {
  EXPECT_EQ(whereWith("", "c3.X=1"), "where c3.X=1");
  EXPECT_EQ(whereWith("where a=1 or b=2", "c3.X=1"), "where (a=1 or b=2) and c3.X=1");
  EXPECT_EQ(whereWith(" where(a=1)", "c3.X=1"), "where ((a=1)) and c3.X=1");
  EXPECT_EQ(idFilter("u.DeptID", ""), "u.DeptID is null");
  EXPECT_EQ(idFilter("u.DeptID", "12"), "u.DeptID=12");
  EXPECT_EQ(idFilter("u.DeptID", "1 or 1=1"), "u.DeptID='1 or 1=1'");
  EXPECT_EQ(extFilter("O'B"), "c3.USER_EXT='O''B'");
  EXPECT_EQ(fillSql("a %s b %s c", {"%s", "x"}), "a %s b x c");
  EXPECT_EQ(countOf("select 1 from t where x order by y", "order by y"), "select count(*) from (select 1 from t where x )");
  EXPECT_EQ(regionText("Zenda", "Ruritania~Strelsau"), "Zenda(Ruritania/Strelsau)");
  EXPECT_EQ(regionText("Zenda", "Zenda"), "Zenda");
  EXPECT_EQ(cutUtf8("ab\xC3\xAB" "cd", 3), "ab");
}

// ---- the spreadsheet route, with the generator's walk standing in for it ----

namespace {

std::ostringstream g_walk;

// First row, record count, each field by name, and under every first-level row the
// "SubBody1" set with its own count; typed values first, as the generator reads them.
std::map<std::string, std::set<std::string>> g_fields;  // level prefix: the names it lists

template <class I>
void walkLevel(I* level, int32_t records, const char* prefix, const std::function<void()>& under) {
  int32_t fields = 0;
  level->FieldCount(&fields);
  for (int32_t f = 0; f < fields; ++f) {
    std::string name;
    level->FieldName(f, &name);
    g_fields[prefix].insert(name);
  }
  for (int32_t r = 0; r < records; ++r) {
    g_walk << prefix;
    for (int32_t f = 0; f < fields; ++f) {
      std::string name, text;
      level->FieldName(f, &name);
      Variant v;
      if (Succeeded(level->TypedValue(name, &v)))
        text = v.Str();
      else
        level->ValueText(name, &text);
      g_walk << (f ? "|" : "") << text;
    }
    g_walk << "\n";
    if (under) under();
    if (Failed(level->NextRow())) break;
  }
}

HRESULT walkingGenerator(IUnknown* unknown) {
  g_walk.str("");
  g_fields.clear();
  RefPtr<IDataProv> prov;
  RefPtr<IMultiDataProv> multi;
  if (Failed(unknown->QueryInterface(IID_IDataProv, prov.putVoid()))) return E_FAIL;
  unknown->QueryInterface(IID_IMultiDataProv, multi.putVoid());
  if (Failed(prov->FirstRow())) return E_FAIL;
  int32_t records = 0;
  prov->RecordCount(&records);
  g_walk << "records " << records << "\n";
  walkLevel(prov.get(), records, "1:", [&] {
    RefPtr<IDataSet> set;
    if (!multi || Failed(multi->Child("SubBody1", set.put()))) return;
    int32_t n = 0;
    set->RecordCount(&n);
    g_walk << "sub " << n << "\n";
    walkLevel(set.get(), n, "2:", nullptr);
  });
  return S_OK;
}

std::vector<std::string> walkReport(TemplateEnv& env, const std::string& name,
                                    std::map<std::string, std::string> extra = {}) {
  auto params = pdfParams(name);
  params["ReportFormat"] = "GRIDCORE";
  params["TemplateFile"] = "templates/" + name + ".xls";
  for (const auto& [k, v] : extra) params[k] = v;
  const SpreadsheetGenerator real = spreadsheetGenerator();
  setSpreadsheetGenerator(walkingGenerator);
  const int result = env.run(params);
  setSpreadsheetGenerator(real);
  EXPECT_EQ(result, 0) << name;
  std::vector<std::string> out;
  std::istringstream in(g_walk.str());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every "sub n" line is followed by exactly n second-level rows.
void expectCountsMatchRows(const std::vector<std::string>& walked, const std::string& name) {
  for (size_t i = 0; i < walked.size(); ++i) {
    if (walked[i].rfind("sub ", 0) != 0) continue;
    const int n = std::stoi(walked[i].substr(4));
    size_t rows = 0;
    while (i + 1 + rows < walked.size() && walked[i + 1 + rows].rfind("2:", 0) == 0) ++rows;
    EXPECT_EQ(rows, static_cast<size_t>(n)) << name << " at line " << i;
  }
}

}  // namespace

TEST(ListingSpreadsheets, GroupsAndTheirCalls) {
  TemplateEnv env;
  fillListings(env);
  struct Case {
    const char* name;
    std::vector<std::string> expected;  // lines of the walk, in order
  };
  const Case cases[] = {
      {"DetailedUsers",
       {"records 4", "1:Ann/101|00:03:00|2|1|3|3.75", "sub 3",
        "2:01/01/2024 09:01|01|00:01:00|Zenda(Ruritania/Strelsau)|5551|1.25|O", "1:unknown/201|00:00:20|1|0|1|0.50",
        "sub 1"}},
      {"DetailedExtentions", {"records 4", "1:102|00:02:10|1|1|2|3.00|O'Brien", "sub 2"}},
      {"DetailedDepts", {"records 4", "1:Sales|00:03:00|2|1|3|3.75", "sub 0", "1:Support|00:02:10|1|1|2|3.00", "sub 0"}},
      {"DetailedDeptAcc", {"1:Sales|00:03:45|3|1|4|4.50", "sub 0"}},
      // Acme's two calls under its row: its second-level set agrees with its totals.
      {"DetailedContacts1", {"records 2", "1:Acme|00:01:10|1|1|2|1.25", "sub 2", "1:Bolt|00:01:50|2|0|2|3.00", "sub 2"}},
      {"DetailedCats",
       {"records 3", "1:unknown|00:01:00|1|2|3|0.50", "sub 3",
        "2:01/01/2024 09:07|00:00:20|Zenda(Ruritania/Strelsau)|5553/O|unknown/201|0.50|note7",
        "1:Business|00:03:00|2|0|2|4.25", "sub 2"}},
      {"DetailedAcc",
       {"records 3", "sub 2", "1:Code: B7   User Name: O'Brien   Extension: 102|00:02:00|1|0|1|3.00|", "sub 1",
        "1:Code: Z9   User Name: unknown   Extension: 201|00:00:20|1|0|1|0.50|", "sub 1"}},
      {"DetailedAccClass", {"records 3", "sub 2", "2:01/01/2024|09:07|00:00:20|5553|Zenda(Ruritania/Strelsau)|0.50|B"}},
      {"DetailedCustom",
       {"records 7", "1:01/01/2024 09:04|04|102/O'Brien|00:00:10||5551|0.00|I"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> walked = walkReport(env, c.name);
    std::string all;
    for (const std::string& l : walked) all += l + "\n";
    size_t at = 0;
    for (const std::string& e : c.expected) {
      bool found = false;
      for (size_t i = at; i < walked.size() && !found; ++i)
        if (walked[i] == e) found = true, at = i + 1;
      EXPECT_TRUE(found) << c.name << ": " << e << "\n" << all;
    }
    expectCountsMatchRows(walked, c.name);
    EXPECT_FALSE(fs::exists(env.webPath("Reports/l.pdf"))) << c.name;
    // The committed template asks only for fields its levels list.
    const std::string cells = xlsCells(std::string(REPMAN_TEMPLATES) + "/" + c.name + ".xls");
    const std::regex tag("##(ReportBody|SubBody1)##([A-Z]+)##");
    int tags = 0;
    for (std::sregex_iterator it(cells.begin(), cells.end(), tag), end; it != end; ++it, ++tags) {
      const char* level = (*it)[1] == "ReportBody" ? "1:" : "2:";
      EXPECT_EQ(g_fields[level].count((*it)[2]), 1u) << c.name << ": " << it->str();
    }
    EXPECT_GE(tags, 6) << c.name;
  }
  // Masked codes and a filter that names the users table: the counts still match.
  const std::vector<std::string> masked = walkReport(env, "DetailedAcc", {{"Prop1", "true"}});
  EXPECT_EQ(masked[1].rfind("1:Code: ****   User Name: Ann", 0), 0u) << masked[1];
  const std::vector<std::string> named = walkReport(env, "DetailedUsers", {{"where", "where u.Name<>'Ann'"}});
  EXPECT_EQ(named.front(), "records 2");  // O'Brien and Shkodër; 201 has no name
  expectCountsMatchRows(named, "DetailedUsers with u.Name");
}

// The caller's columns as one "ReportBodyEx" level: result-column names, or the
// indexes when nothing matches; widths and captions from the page.
TEST(ListingSpreadsheets, CustomColumns) {
  TemplateEnv env;
  fillListings(env);
  std::map<std::string, std::string> custom = {
      {"colList", "c3.NUMBER as Num, c3.DURATION_DATETIME as clDuration, u.Name as Who"},
      {"fromList", "calls3 c3 left join users u on (c3.USER_EXT=u.Ext)"},
      {"where", "where u.Name is not null"},
      {"order", "order by c3.ID"},
      {"fieldCount", "3"}, {"col0", "Number"}, {"col1", "Seconds"}, {"col2", "User"},
      {"colW0", "40"}, {"colW1", "50"}, {"colW2", "60"}};
  std::vector<std::string> walked = walkReport(env, "DetailedCustom2", custom);
  // Counted over the caller's own from-list: six calls have a user.
  ASSERT_FALSE(walked.empty());
  EXPECT_EQ(walked[0], "records 6");
  EXPECT_EQ(walked[1], "1:5551|60|Ann");
  EXPECT_EQ(walked[7], "1:5551|10|O'Brien");  // each row is followed by its empty "sub 0"
  EXPECT_EQ(g_fields["1:"], (std::set<std::string>{"Num", "clDuration", "Who"}));
  custom["where"] = "where 0";
  walked = walkReport(env, "DetailedCustom2", custom);
  EXPECT_EQ(walked[0], "records 0");
  EXPECT_EQ(g_fields["1:"], (std::set<std::string>{"0", "1", "2"}));
  custom["fieldCount"] = "x";
  auto params = pdfParams("DetailedCustom2");
  params.insert(custom.begin(), custom.end());
  params["ReportFormat"] = "GRIDCORE";
  params["TemplateFile"] = "templates/DetailedCustom2.xls";
  const SpreadsheetGenerator real = spreadsheetGenerator();
  setSpreadsheetGenerator(walkingGenerator);
  EXPECT_EQ(env.run(params), -1);
  setSpreadsheetGenerator(real);
}

#ifdef FOLIOPRINT_WITH_GRIDCORE
// The reports through gridcore's generator and their committed templates, read back
// by xlrd: each group row, then as many call rows as the group counts.
TEST(ListingSpreadsheets, GeneratedWorkbooks) {
  TemplateEnv env;
  fillListings(env);
  fs::create_directories(env.webPath("templates"));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> groups;  // a group row's first cell and its calls
  };
  const Case cases[] = {
      {"DetailedUsers", {{"Ann/101", 3}, {"O'Brien/102", 2}, {"unknown/201", 1}}},
      {"DetailedExtentions", {{"101", 3}, {"102", 2}}},
      {"DetailedDepts", {{"Sales", 0}, {"Support", 0}}},
      {"DetailedDeptAcc", {{"Sales", 0}}},
      {"DetailedContacts1", {{"Acme", 2}, {"Bolt", 2}}},
      {"DetailedCats", {{"unknown", 3}, {"Business", 2}, {"Personal", 2}}},
      {"DetailedAcc", {{"Code: B7   User Name: O'Brien   Extension: 102", 1}}},
      {"DetailedAccClass", {{"Code: Z9   User Name: unknown   Extension: 201", 1}}},
      {"DetailedCustom", {}},
  };
  for (const Case& c : cases) {
    fs::copy_file(std::string(REPMAN_TEMPLATES) + "/" + c.name + ".xls", env.webPath(std::string("templates/") + c.name + ".xls"),
                  fs::copy_options::overwrite_existing);
    auto params = pdfParams(c.name);
    params["ReportFormat"] = "GRIDCORE";
    params["TemplateFile"] = std::string("templates/") + c.name + ".xls";
    fs::remove(env.webPath("Reports/l.xls"));
    ASSERT_EQ(env.run(params), 0) << c.name << "\n" << ::testing::PrintToString(env.newLogLines());
    const std::string cells = xlsCells(env.webPath("Reports/l.xls"));
    std::vector<std::string> rows;
    std::istringstream in(cells);
    for (std::string l; std::getline(in, l);) rows.push_back(l);
    for (const auto& [first, calls] : c.groups) {
      size_t at = 0;
      while (at < rows.size() && rows[at].rfind(first + "|", 0) != 0) ++at;
      ASSERT_LT(at, rows.size()) << c.name << ": " << first << "\n" << cells;
      int listed = 0;
      while (at + 1 + listed < rows.size() && rows[at + 1 + listed].rfind("01/01/2024", 0) == 0) ++listed;
      EXPECT_EQ(listed, calls) << c.name << ": " << first << "\n" << cells;
    }
    if (c.groups.empty()) {
      int listed = 0;
      for (const std::string& r : rows) listed += r.rfind("01/01/2024", 0) == 0;
      EXPECT_EQ(listed, 7) << cells;
    }
  }

  // The caller's columns: captions over the block, then one row per call with typed
  // cells (a duration as a fraction of a day, money as a number).
  fs::copy_file(std::string(REPMAN_TEMPLATES) + "/DetailedCustom2.xls", env.webPath("templates/DetailedCustom2.xls"),
                fs::copy_options::overwrite_existing);
  auto params = pdfParams("DetailedCustom2");
  params.insert({{"ReportFormat", "GRIDCORE"}, {"TemplateFile", "templates/DetailedCustom2.xls"},
                 {"colList", "c3.NUMBER as Num, PrintDuration(c3.DURATION_DATETIME) as clDuration, c3.GRAND as clCost"},
                 {"fromList", "calls3 c3"}, {"order", "order by c3.ID"}, {"fieldCount", "3"}, {"col0", "Number"},
                 {"col1", "Time"}, {"col2", "Money"}, {"colW0", "40"}, {"colW1", "50"}, {"colW2", "60"}});
  fs::remove(env.webPath("Reports/l.xls"));
  ASSERT_EQ(env.run(params), 0) << ::testing::PrintToString(env.newLogLines());
  // Each cell as its type letter, value and number format.
  const std::string script =
      "import sys, xlrd\n"
      "b = xlrd.open_workbook(sys.argv[1], formatting_info=True)\n"
      "s = b.sheet_by_index(0)\n"
      "for r in range(s.nrows):\n"
      "  out = []\n"
      "  for c in s.row(r)[:3]:\n"
      "    f = b.format_map[b.xf_list[c.xf_index].format_key].format_str\n"
      "    out.append('%s:%r:%s' % ('sn'[c.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE)], c.value, f))\n"
      "  print('|'.join(out))\n";
  const std::string cells = runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " +
                                       shellQuote(env.webPath("Reports/l.xls")));
  EXPECT_NE(cells.find("s:'Number'"), std::string::npos) << cells;
  // Call 5: 120 seconds as a day's fraction in a time format, 3.00 as a number.
  std::istringstream lines(cells);
  bool found = false;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("s:'5554'", 0) != 0) continue;
    found = true;
    EXPECT_NE(l.find("|n:" + std::to_string(120.0 / 86400).substr(0, 7)), std::string::npos) << l;
    EXPECT_NE(l.find(":ss"), std::string::npos) << l;
    EXPECT_NE(l.find("|n:3.0:"), std::string::npos) << l;
  }
  EXPECT_TRUE(found) << cells;
}
#endif

// A session that may see Ann alone: no other extension's call reaches any listing,
// whatever the page's filter says.
TEST(ListingReports, SessionRightsBoundTheCalls) {
  TemplateEnv env;
  fillListings(env);
  env.addSession("S1", "5", "1");
  env.addAcl(5, 2, 1);
  for (const char* name : {"DetailedUsers", "DetailedDepts", "DetailedCats", "DetailedAcc", "DetailedCustom",
                           "DetailedRegions", "DetailedContacts"}) {
    auto params = pdfParams(name);
    params["where"] = "where 1=1 or 1=1";
    fs::remove(env.webPath("Reports/l.pdf"));
    ASSERT_EQ(env.run(params, {{"SessionID", "S1"}}), 0) << name;
    const std::string text = pdftotext(env.webPath("Reports/l.pdf"));
    for (const char* other : {"O'Brien", "Shkodër", "201", "B7"})
      EXPECT_FALSE(hasWord(text, other)) << name << ": " << other << "\n" << text;
  }
}

// A name longer than half a cell is cut between characters, never inside one.
TEST(ListingFaults, CutsBetweenCharacters) {
  TemplateEnv env;
  std::string name = "a";
  for (int i = 0; i < 60; ++i) name += "\xE2\x82\xAC";  // 181 bytes of "a" and euro signs
  env.db.exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(9, 0, '" + name + "', '104', '', '')");
  env.db.exec("insert into calls3(ID, USER_EXT, CALL_TYPE, DURATION_DATETIME, GRAND) values(1, '104', 'O', 5, 1)");
  const std::vector<std::string> walked = walkReport(env, "DetailedCustom");
  ASSERT_GE(walked.size(), 2u);
  const std::string row = walked[1];
  const size_t from = row.find("|104/") + 5;
  const std::string shown = row.substr(from, row.find('|', from) - from);
  EXPECT_EQ(shown, name.substr(0, 1 + 41 * 3));  // 124 bytes: the 42nd sign would pass 126
}

// Money: a cost that is a whole number of cents shows as stored, a fraction of a cent
// rounds up, and every total is the sum of the stored costs rounded once, in the PDF
// and in the spreadsheet alike. Ann has one call of each awkward value; O'Brien 30
// calls of 0.10, whose sum in double lands above 3.00.
TEST(ListingMoney, WholeCentsStayFractionsRoundUpTotalsRoundTheStoredSum) {
  TemplateEnv env;
  env.addDepartment(1, "Sales");
  env.addUser(1, 1, "Ann", "101");
  env.addUser(2, 1, "O'Brien", "102");
  const double ann[] = {1.10, 2.20, 0.07, 0.29, 12.341, 100.005};
  const char* shown[] = {"1.10", "2.20", "0.07", "0.29", "12.35", "100.01"};
  for (int i = 0; i < 6; ++i) env.addCall3(Call3(i + 1, "101", "O", 60, 9 * 3600 + i * 60, ann[i]));
  for (int i = 0; i < 30; ++i) env.addCall3(Call3(100 + i, "102", "O", 60, 10 * 3600 + i * 60, 0.10));

  const PdfRun pdf = runPdf(env, pdfParams("DetailedUsers"));
  ASSERT_EQ(pdf.result, 0);
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i)
    want.push_back("01/01/2024 09:0" + std::to_string(i) + " 00:01:00 555" + std::to_string(i + 1) + " " + shown[i] +
                   " O");
  for (const char* line :
       {"Summary: 00:06:00 Total O/I/All - 6/0/6 116.01", "Summary: 00:30:00 Total O/I/All - 30/0/30 3.00",
        "Ann/101 6 0 6 00:06:00 116.01", "O'Brien/102 30 0 30 00:30:00 3.00", "Report Summary: 36 0 36 00:36:00 119.01"})
    want.push_back(line);
  size_t at = 0;
  for (const std::string& w : want) {
    const size_t found = pdf.text.find(w + "\n", at);
    ASSERT_NE(found, std::string::npos) << w << "\n" << pdf.text;
    at = found + w.size();
  }
#ifdef FOLIOPRINT_WITH_GRIDCORE
  fs::create_directories(env.webPath("templates"));
  fs::copy_file(std::string(REPMAN_TEMPLATES) + "/DetailedUsers.xls", env.webPath("templates/DetailedUsers.xls"),
                fs::copy_options::overwrite_existing);
  auto params = pdfParams("DetailedUsers");
  params["ReportFormat"] = "GRIDCORE";
  params["TemplateFile"] = "templates/DetailedUsers.xls";
  ASSERT_EQ(env.run(params), 0) << ::testing::PrintToString(env.newLogLines());
  const std::string cells = xlsCells(env.webPath("Reports/l.xls"));
  std::map<std::string, std::string> groupCost, callCost;
  std::istringstream in(cells);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream cs(line);
    for (std::string c; std::getline(cs, c, '|');) f.push_back(c);
    if (f.size() >= 6 && (f[0] == "Ann/101" || f[0] == "O'Brien/102")) groupCost[f[0]] = f[5];
    if (f.size() >= 6 && f[0].rfind("01/01/2024", 0) == 0 && f[4].size() == 4) callCost[f[4]] = f[5];
  }
  EXPECT_EQ(groupCost, (std::map<std::string, std::string>{{"Ann/101", "116.01"}, {"O'Brien/102", "3.00"}})) << cells;
  std::map<std::string, std::string> wantCalls;
  for (int i = 0; i < 6; ++i) wantCalls["555" + std::to_string(i + 1)] = shown[i];
  EXPECT_EQ(callCost, wantCalls) << cells;
#endif
}

#ifdef FOLIOPRINT_WITH_GRIDCORE
// More calls than a sheet has rows: the reports say so in the words the spreadsheet
// reports use, as the last line the main log has of the run (the page shows it).
// A tab in a name draws as nothing in the PDF fonts and shows as nothing or a box in a
// spreadsheet: the PDF and the sheet alike hold it as four blanks.
TEST(ListingFaults, TabsInNamesAreWrittenAsBlanks) {
  TemplateEnv env;
  env.addDepartment(1, "Sales\tEast");
  env.addUser(1, 1, "Ann\tLee", "101");
  env.addCall3(Call3(1, "101", "O", 60, 9 * 3600, 1.25));
  for (const char* name : {"DetailedUsers", "DetailedDepts"}) {
    SCOPED_TRACE(name);
    const PdfRun pdf = runPdf(env, pdfParams(name));
    ASSERT_EQ(pdf.result, 0);
    EXPECT_NE(pdf.text.find("Ann Lee/101"), std::string::npos) << pdf.text;
    EXPECT_EQ(pdf.text.find("AnnLee"), std::string::npos) << pdf.text;
#ifdef FOLIOPRINT_WITH_GRIDCORE
    auto params = pdfParams(name);
    env.toSpreadsheet(params);
    ASSERT_EQ(env.run(params), 0) << ::testing::PrintToString(env.newLogLines());
    const std::string cells = xlsCells(env.webPath("Reports/l.xls"));
    const std::string shown = std::string(name) == "DetailedUsers" ? "Ann    Lee/101|" : "Sales    East|";
    EXPECT_NE(("\n" + cells).find("\n" + shown), std::string::npos) << cells;
    EXPECT_EQ(cells.find('\t'), std::string::npos) << cells;
#endif
  }
}

TEST(ListingSpreadsheets, MoreCallsThanASheetHoldsSaySo) {
  TemplateEnv env;
  env.addDepartment(1, "Sales");
  env.addUser(1, 1, "Ann", "101");
  env.db.exec("insert into calls3(ID, USER_EXT, CALL_TYPE, DURATION_DATETIME, PBX_TIME, PABX_DATETIME, GRAND, NUMBER) "
              "with recursive k(n) as (select 1 union all select n + 1 from k where n < 66000) "
              "select n, '101', 'O', 60, n % 86400, 1704067200 + n, 0.1, '555' || n from k");
  // LoadStatistics has a row per start and per end of a call; LoadStatistics2 a row
  // per second of the calls' span with intervals of one second.
  for (const char* name : {"DetailedUsers", "DetailedCats", "DetailedCustom2", "LoadStatistics", "LoadStatistics2"}) {
    SCOPED_TRACE(name);
    auto params = pdfParams(name);
    env.toSpreadsheet(params);
    if (std::string(name) == "DetailedCustom2")
      params.insert({{"colList", "c3.NUMBER as Num, c3.GRAND as clCost"}, {"fromList", "calls3 c3"},
                     {"fieldCount", "2"}, {"col0", "Number"}, {"col1", "Money"}, {"colW0", "40"}, {"colW1", "60"}});
    if (std::string(name) == "LoadStatistics2") params["Prop1"] = "1";
    env.newLogLines();
    env.run(params);
    const std::vector<std::string> log = env.newLogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "the report needs more rows than a sheet holds") << ::testing::PrintToString(log);
    EXPECT_FALSE(fs::exists(env.webPath("Reports/l.xls")));
  }
}
#endif
