// Reports, backups and the system information of the real program on a full file
// system: the working folder lies on a small tmpfs of the test's own that a filler file
// fills. Reports of every family (fixed PDF, template PDF and spreadsheet, spreadsheet
// report, daily statistics), a backup and a collection of system information each fail
// in words with no link and nothing left under their names, or give a file that reads
// back whole (pdfinfo and pdftotext, xlrd, gzip -t). A backup that fails with room for
// its dump but not for the compressed file leaves the older backup of its name as it
// was. Once the filler goes, the same reports and the backup are whole. Skipped where
// the test may not mount a tmpfs, or pdftotext, pdfinfo or xlrd is not installed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "command_output.h"
#include "rodi_browser_fixture.h"
#include "small_volume.h"

namespace fs = std::filesystem;

namespace {

using e2e::Quoted;
using e2e::Response;

constexpr char kMarch[] = "p_date_from=2024-03-01&p_date_to=2024-03-31";

// A report of each family, as the report page's form.
struct ReportRun {
  const char* name;
  const char* form;
};
const std::vector<ReportRun> kRuns = {
    {"UserDetail PDF", "ReportName=UserDetail&fmt=PDF&p_direction=All&"},
    {"ExtensionDetail PDF", "ReportName=ExtensionDetail&fmt=PDF&p_direction=All&"},
    {"DailyStat PDF", "ReportName=DailyStat&fmt=PDF&"},
    {"DetailedUsers PDF", "ReportName=DetailedUsers&fmt=PDF&"},
    {"DetailedUsers XLS", "ReportName=DetailedUsers&fmt=XLS&"},
    {"UserDetail XLS", "ReportName=UserDetail&fmt=XLS&p_direction=All&"},
};

class FullDiskTest : public e2e::RodiServerTest {
protected:
  void SetUp() override {
    e2e::RodiServerTest::SetUp();
    if (HasFatalFailure()) return;
    NeedReaders();
    if (IsSkipped()) return;
    if (e2e::Find("PDFINFO", "/usr/bin/pdfinfo").empty()) GTEST_SKIP() << "pdfinfo is not installed";
    std::string why;
    if (!volume_.Mount(48ull << 20, &why)) GTEST_SKIP() << why;
    // The whole working folder on the small volume, as an office whose disk fills up.
    std::error_code ec;
    fs::remove_all(work_, ec);
    work_ = volume_.Path() / "work";
    fs::create_directories(work_);
    StartOffice("rodi-full-disk", std::string("create table ballast(b text);") + kMoreBallast);
    if (HasFatalFailure()) return;
    // The maintenance a page of the site's own may run.
    std::ofstream(work_ / "HTML" / "keep.html")
        << "<%@ LANGUAGE=JScript %><% var ok = BackupTo(\"nightly.sql\"); %>"
           "BACKUP <%=ok%> <%=ok ? \"\" : LastSQLError%> END";
    std::ofstream(work_ / "HTML" / "restore.html")
        << "<%@ LANGUAGE=JScript %><% var ok = RestoreFrom(\"nightly.sql.gz\"); %>"
           "RESTORE <%=ok%> <%=ok ? \"\" : LastSQLError%> END";
    std::ofstream(work_ / "HTML" / "info.html")
        << "<%@ LANGUAGE=JScript %><% var ok = CollectSysInfo(\"info.db\", 0); %>"
           "SYSINFO <%=ok%> <%=ok ? \"\" : LastSQLError%> END";
  }

  // Text that compresses to about half, so that there can be room for a dump and not for
  // its compressed file.
  static constexpr int kBallastRows = 24;  // of 100,000 characters each
  static constexpr char kMoreBallast[] =
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 24) "
      "insert into ballast select hex(randomblob(50000)) from n;";


  // What a page of the site says between its tag and END.
  std::string Said(const std::string& page, const std::string& tag) {
    const Response r = Get(page);
    std::smatch m;
    if (!std::regex_search(r.body, m, std::regex(tag + " ([\\s\\S]*?) END"))) return r.body.substr(0, 500);
    return m[1].str();
  }

  // The report's file as the browser gets it, checked by readers nobody here wrote; ""
  // when it reads back whole, else what is wrong.
  std::string Unreadable(const std::string& session, const std::string& link) {
    const Response file = Get("/" + link, session);
    if (file.status != 200) return "answered " + std::to_string(file.status);
    if (file.body.empty()) return "empty";
    const fs::path copy = "/tmp/rodi_full_disk_" + std::to_string(getpid()) + link.substr(link.size() - 4);
    std::ofstream(copy, std::ios::binary) << file.body;
    int code = -1;
    std::string text;
    if (link.ends_with(".pdf")) {
      text = CommandOutput("pdfinfo " + Quoted(copy.string()) + " 2>&1", &code);
      if (code == 0) text = CommandOutput("pdftotext -layout " + Quoted(copy.string()) + " - 2>&1", &code);
    } else {
      text = CommandOutput("/usr/bin/python3 -c 'import sys, xlrd\n"
                           "for s in xlrd.open_workbook(sys.argv[1]).sheets():\n"
                           "    for r in range(s.nrows): print(\"\\t\".join(str(c.value) for c in s.row(r)))' " +
                               Quoted(copy.string()) + " 2>&1",
                           &code);
    }
    fs::remove(copy);
    if (code != 0) return "does not read back: " + text;
    if (text.find_first_not_of(" \t\r\n\f") == std::string::npos) return "reads back empty";
    return "";
  }

  // Every file of the report folder reads back whole: none is empty or cut, and no
  // temporary file is left.
  void ReportFolderHoldsWholeFiles() {
    for (const auto& entry : fs::directory_iterator(work_ / "HTML" / "Reports")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) continue;  // the shipped folder's own
      EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{32}\\.(pdf|xls)"))) << name;
      EXPECT_GT(entry.file_size(), 0u) << name;
    }
  }

  // Frees about bytes of the filler's space.
  void Free(unsigned long long bytes) {
    const fs::path filler = volume_.Path() / ".filler";
    const auto size = fs::file_size(filler);
    fs::resize_file(filler, size > bytes ? size - bytes : 0);
  }

  test_support::SmallVolume volume_;
};

TEST_F(FullDiskTest, WhatTheServerSaysItMadeIsWholeOrRefusedInWords) {
  const std::string admin = LogIn("admin", "admin");
  ASSERT_FALSE(admin.empty());
  const fs::path backup = work_ / "bak" / "nightly.sql.gz";
  ASSERT_EQ(Said("/keep.html", "BACKUP"), "true ");
  ASSERT_TRUE(fs::exists(backup));
  const std::string older = ReadFile(backup);
  int code = -1;
  const std::string dumped = CommandOutput("gzip -dc " + Quoted(backup.string()) + " | wc -c", &code);
  ASSERT_EQ(code, 0);
  const unsigned long long dump = std::stoull(dumped), packed = older.size();
  ASSERT_GT(packed, 256u << 10) << "the ballast must make the compressed file large";

  // The database doubles; then there is room for its dump, but not for the compressed
  // file beside the older one, nor in the place of the older: the backup fails and the
  // older stays.
  Exec(std::string(kMoreBallast));
  volume_.Fill();
  const unsigned long long biggerDump = dump + kBallastRows * 100000ull;
  Free(biggerDump + packed / 2);
  const std::string refused = Said("/keep.html", "BACKUP");
  EXPECT_TRUE(refused.starts_with("false ") && refused.size() > 10) << refused;
  EXPECT_TRUE(ReadFile(backup) == older) << "the older backup was lost";
  volume_.Fill();

  // Full: each report is refused in words, or whole.
  for (const ReportRun& run : kRuns) {
    std::string failure;
    const std::string link = Report(admin, std::string(run.form) + kMarch, &failure);
    if (link.empty()) {
      EXPECT_NE(failure.find("Report failed: <span id=\"reason\">"), std::string::npos) << run.name << ": " << failure;
    } else {
      EXPECT_EQ(Unreadable(admin, link), "") << run.name << " on a full disk";
    }
  }
  ReportFolderHoldsWholeFiles();
  const std::string full = Said("/keep.html", "BACKUP");
  EXPECT_TRUE(full.starts_with("false ") && full.size() > 10) << full;
  EXPECT_TRUE(ReadFile(backup) == older) << "the older backup was lost";
  const std::string restore = Said("/restore.html", "RESTORE");
  EXPECT_TRUE(restore.starts_with("false ") && restore.size() > 10) << restore;
  EXPECT_TRUE(ReadFile(backup) == older) << "the restore's source changed";
  const std::string info = Said("/info.html", "SYSINFO");
  EXPECT_TRUE(info.starts_with("false ") && info.size() > 10) << info;
  EXPECT_FALSE(fs::exists(work_ / "bak" / "info.db.gz"));
  EXPECT_FALSE(fs::exists(work_ / "bak" / "info.db"));
  for (const auto& entry : fs::directory_iterator(work_ / "bak"))
    EXPECT_TRUE(entry.path().filename() == "nightly.sql.gz" || entry.is_directory()) << entry.path();

  // Room again: the same reports, backup and collection are whole.
  volume_.Release();
  for (const ReportRun& run : kRuns) {
    std::string failure;
    const std::string link = Report(admin, std::string(run.form) + kMarch, &failure);
    ASSERT_FALSE(link.empty()) << run.name << ": " << failure;
    EXPECT_EQ(Unreadable(admin, link), "") << run.name;
  }
  EXPECT_EQ(Said("/keep.html", "BACKUP"), "true ");
  EXPECT_EQ(Run({"/bin/gzip", "-t", backup.string()}, "gzip.out"), 0) << ReadFile(work_ / "gzip.out");
  const std::string rows =
      CommandOutput("gzip -dc " + Quoted(backup.string()) + " | grep -c 'INSERT INTO \"\\?ballast'");
  EXPECT_EQ(rows, "48\n");
  EXPECT_EQ(Said("/info.html", "SYSINFO"), "true ");
  const std::string source = ReadFile(backup);
  EXPECT_EQ(Said("/restore.html", "RESTORE"), "true ");
  EXPECT_TRUE(ReadFile(backup) == source) << "the restore's source changed";
  EXPECT_EQ(Count("select count(*) from ballast"), 48);
  EXPECT_EQ(Run({"/bin/gzip", "-t", (work_ / "bak" / "info.db.gz").string()}, "gzip.out"), 0);
}

}  // namespace
