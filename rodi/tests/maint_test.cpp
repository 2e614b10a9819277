// The maintenance members as scripts reach them, and the helpers the scheduler calls:
// backup and restore round trips, restores that must change nothing, where files may
// go, progress, clearing the logs, the system-information database, the purge of old
// files, and the support upload to a recording HTTP server on loopback.
#include <gtest/gtest.h>

#include <platform/process.h>
#include <platform/profile.h>
#include <platform/whole_file.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "app/rodi_app.h"
#include "app/utils.h"
#include "maint/backup.h"
#include "maint/leftovers.h"
#include "maint/maint_paths.h"
#include "maint/support_request.h"
#include "page_helpers.h"
#include "spawn_process.h"
#include "storage/smdr_log.h"
#include "storage_fixture.h"

using namespace rodi_test;
namespace fs = std::filesystem;

namespace {

class MaintTest : public StorageTest {
protected:
  void SetUp() override {
    StorageTest::SetUp();
    root = dir + "/HTML";
    bak = dir + "/bak";
    fs::create_directories(root + "/Temp");
    fs::create_directories(root + "/Reports");
    fs::create_directories(bak);
    platform::WriteProfileString("Web", "Root", root.c_str());
    ASSERT_TRUE(InitStorage());
    // Codes whose leading zeros are data, in several tables.
    db->exec(
        "insert into users(DeptID, Name, Ext, AccCode, AltExt) values(0, 'Zoe', '0201', '0099', '0201');"
        "insert into pabx(ID, PBXID, DriverName, CommPort, IsDeleted) values(5, '007', 'csv.js', 'Asterisk', 0);"
        "insert into raw_calls(ID, Data, CommPort, PBXID) values(11, '0123,call line', 'Asterisk', '007');"
        "insert into calls3(ID, USER_EXT, NUMBER, PBXID) values(11, '0042', '00441234', '007');"
        "insert into system(id, value) values(77, 'kept')");
  }
  void TearDown() override {
    CBackup::SetSchedulerLock(nullptr, nullptr);
    StorageTest::TearDown();
  }

  scr::CRef<CDialServerProxy> Page(const std::string& form = "") { return MakePage(storage, form); }

  // Every table but SQLite's own, each as its rows in rowid order, values as text.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> tables;
    sqlw::SQLQuery names(db->db);
    names.SQLCompile("select name from sqlite_master where type = 'table' and name not like 'sqlite\\_%' escape '\\'");
    std::vector<std::string> list;
    while (names.SQLNext()) list.push_back(names.SQLValue(0));
    for (const std::string& table : list) {
      sqlw::SQLQuery rows(db->db);
      rows.SQLCompile(("select * from \"" + table + "\" order by rowid").c_str());
      std::string& text = tables[table];
      while (rows.SQLNext()) {
        for (int i = 0; i < rows.SQLColCount(); ++i)
          text += std::string(rows.SQLValue(i) ? rows.SQLValue(i) : "NULL") + "|";
        text += "\n";
      }
    }
    return tables;
  }

  std::string root, bak;
};

// The tables whose rows differ between two snapshots, or that only one of them has.
std::string Differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string names;
  for (const auto& [table, rows] : a) {
    auto other = b.find(table);
    if (other == b.end() || other->second != rows) names += table + " ";
  }
  for (const auto& [table, rows] : b)
    if (!a.count(table)) names += table + " ";
  return names;
}

TEST_F(MaintTest, BackupThenRestoreGivesBackEveryRow) {
  std::vector<std::string> lockCalls;
  CBackup::SetSchedulerLock([&] { lockCalls.push_back("lock"); }, [&] { lockCalls.push_back("unlock"); });
  const auto before = Snapshot();
  auto page = Page();
  EXPECT_EQ(Eval(*page, "BackupTo('rt.sql')"), "true") << Eval(*page, "LastSQLError");
  EXPECT_TRUE(fs::exists(bak + "/rt.sql.gz"));
  EXPECT_FALSE(fs::exists(bak + "/rt.sql"));
  EXPECT_EQ(Eval(*page, "GetProgressBar('All', 'BACKUP')"), "100");
  EXPECT_TRUE(lockCalls.empty());  // a backup does not stop the scheduler

  db->exec(
      "delete from users; delete from calls3; update pabx set PBXID = '7'; drop table WhiteList;"
      "create table extra(x); insert into extra values(1)");
  ASSERT_NE(Differences(Snapshot(), before), "");

  EXPECT_EQ(Eval(*page, "RestoreFrom('rt.sql.gz')"), "true") << Eval(*page, "LastSQLError");
  EXPECT_EQ(Differences(Snapshot(), before), "");
  EXPECT_EQ(db->value("select Ext || '/' || AccCode from users where Name = 'Zoe'"), "0201/0099");
  EXPECT_EQ(db->value("select typeof(USER_EXT) || ' ' || USER_EXT || ' ' || NUMBER from calls3 where ID = 11"),
            "text 0042 00441234");
  EXPECT_EQ(db->value("select PBXID from pabx where ID = 5"), "007");
  // The source is compressed again; the replaced database stays in the backup folder.
  EXPECT_TRUE(fs::exists(bak + "/rt.sql.gz"));
  EXPECT_FALSE(fs::exists(bak + "/rt.sql"));
  EXPECT_TRUE(fs::exists(bak + "/rt.sql.replaced.gz"));
  EXPECT_EQ(lockCalls, (std::vector<std::string>{"lock", "unlock"}));
  // Nothing of it below the web root, no scratch file left.
  EXPECT_TRUE(fs::is_empty(root + "/Temp"));
  EXPECT_TRUE(fs::is_empty(bak + "/Temp"));
}

TEST_F(MaintTest, AFailedRestoreLeavesTheDatabaseAsItWas) {
  auto page = Page();
  ASSERT_EQ(Eval(*page, "BackupTo('good.sql')"), "true");
  ASSERT_TRUE(gunzip_file((bak + "/good.sql.gz").c_str()));
  const std::string dump = ReadFile(bak + "/good.sql");
  ASSERT_EQ(dump.find("BEGIN"), std::string::npos);  // a dump has no transaction of its own
  ASSERT_EQ(dump.find("COMMIT"), std::string::npos);
  ASSERT_EQ(dump.find("sqlite_"), std::string::npos);

  const auto before = Snapshot();
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"syntax.sql", "create table x(a);\ninsert into x values(1);\nthis is no sql;\n"},
      {"missing.sql", "insert into nosuch values(1);\n"},
      // As the SQLite shell writes them: the restore's own transaction would end half-way.
      {"shell.sql", "BEGIN TRANSACTION;\n" + dump + "COMMIT;\n"},
      {"commit.sql", dump + "COMMIT;\n"},
      {"end.sql", "create table x(a);\nEND;\ninsert into x values(2);\n"},
      {"rollback.sql", dump + "ROLLBACK;\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(bak + "/" + c.name) << c.text;
    EXPECT_EQ(Eval(*page, std::string("RestoreFrom('") + c.name + "')"), "false") << c.name;
    EXPECT_NE(Eval(*page, "LastSQLError"), "") << c.name;
    EXPECT_EQ(Differences(Snapshot(), before), "") << c.name;
  }
  // Files that are neither in the backup folder nor below the web root are not read.
  std::ofstream(dir + "/outside.sql") << dump;
  for (const char* path : {"../outside.sql", "/etc/hosts"})
    EXPECT_EQ(Eval(*page, std::string("RestoreFrom('") + path + "')"), "false") << path;
  // An upload below the web root may be restored.
  std::ofstream(root + "/Temp/upload.sql") << dump;
  EXPECT_EQ(Eval(*page, "RestoreFrom('" + root + "/Temp/upload.sql')"), "true") << Eval(*page, "LastSQLError");
  EXPECT_EQ(Differences(Snapshot(), before), "");
}

TEST_F(MaintTest, BackupsStayOutsideTheWebRoot) {
  auto page = Page();
  struct Case {
    const char* target;
    const char* result;
    const char* file;  // what exists afterwards; null: nothing
  } cases[] = {
      {"plain.sql", "true", "bak/plain.sql.gz"},
      {"BAK_ABS", "true", "bak/abs.sql.gz"},
      {"../escape.sql", "false", nullptr},
      {"HTML/Temp/web.sql", "false", nullptr},
      {"ROOT_ABS", "false", nullptr},
  };
  for (const auto& c : cases) {
    std::string target = c.target;
    if (target == "BAK_ABS") target = bak + "/abs.sql";
    if (target == "ROOT_ABS") target = root + "/Temp/web.sql";
    EXPECT_EQ(Eval(*page, "BackupTo('" + target + "')"), c.result) << c.target;
    if (c.file) {
      EXPECT_TRUE(fs::exists(dir + "/" + c.file)) << c.target;
    }
  }
  EXPECT_FALSE(fs::exists(dir + "/escape.sql.gz"));
  EXPECT_TRUE(fs::is_empty(root + "/Temp"));

  // A backup folder configured below the web root is refused.
  platform::WriteProfileString("Backup", "Folder", (root + "/bak").c_str());
  EXPECT_EQ(Eval(*page, "BackupTo('in-root.sql')"), "false");
  EXPECT_EQ(CBackup::GetBackupFolder(), "");
  EXPECT_FALSE(CBackup().DumpDatabaseTo(root + "/bak/x"));
  EXPECT_FALSE(fs::exists(root + "/bak"));
}

TEST_F(MaintTest, BackupProgressAndTheSchedulersDump) {
  CBackup backup(storage->GetMainDB(), root, storage);
  std::vector<std::string> steps;
  backup.SetProgressObserver([&](const char* value) { steps.push_back(value); });
  EXPECT_TRUE(backup.BackupTo("p.sql"));
  EXPECT_EQ(steps, (std::vector<std::string>{"5", "70", "100"}));

  // The scheduler's dump: no progress; a failed dump leaves no file.
  steps.clear();
  GetApp()->KillProgressBar("All", "BACKUP");
  const std::string folder = CBackup::GetBackupFolder();
  EXPECT_EQ(folder, bak);
  EXPECT_TRUE(CBackup().DumpDatabaseTo(folder + "/backup Mon Mar  4 10_00_00 2024"));
  EXPECT_TRUE(fs::exists(bak + "/backup Mon Mar  4 10_00_00 2024.gz"));
  EXPECT_EQ(GetApp()->GetProgressBar("All", "BACKUP"), "");
  // A dump that cannot be written still ends at 100.
  EXPECT_FALSE(backup.BackupTo("no/such/folder.sql"));
  EXPECT_EQ(steps, (std::vector<std::string>{"5", "70", "100"}));
  EXPECT_NE(backup.GetLastError(), "");
  EXPECT_FALSE(fs::exists(bak + "/no"));
}

TEST_F(MaintTest, ClearSystemEmptiesTheLogsAndReportsTheOnesThatFailed) {
  LogMain("before the clearing");
  storage->WriteWebLog("GET /index.html\r\n");
  ASSERT_TRUE(CSmdrLog::Get().Write("raw bytes", 9));
  auto page = Page();
  EXPECT_EQ(Eval(*page, "ClearSystem(8)"), "0");
  EXPECT_EQ(ReadFile(dir + "/weblog.txt"), "");
  EXPECT_EQ(LogCount("before the clearing"), 1);

  EXPECT_EQ(Eval(*page, "ClearSystem(56)"), "0");
  EXPECT_EQ(LogCount("before the clearing"), 0);
  EXPECT_EQ(LogCount("Recreated log file(s)."), 1);
  EXPECT_EQ(ReadFile(CSmdrLog::Get().GetPath()), "");

  CSmdrLog::Get().Close();  // a log that cannot be emptied
  EXPECT_EQ(Eval(*page, "ClearSystem(56)"), "32");
  EXPECT_EQ(Eval(*page, "ClearSystem(8)"), "0");
}

// The rows of a large file in sysInfoFilesHuge, joined in chain order.
std::string HugeFile(sqlw::SQLDB& info, const std::string& path) {
  sqlw::SQLQuery head(info);
  head.SQLCompileF("select ID from sysInfoFilesHuge where path = '%q' and parent = -1", path.c_str());
  if (!head.SQLNext()) return "<none>";
  std::string id = head.SQLValue(0), data;
  head.Close();
  for (;;) {
    sqlw::SQLQuery next(info);
    next.SQLCompileF("select ID, data from sysInfoFilesHuge where parent = %s and path = ''", id.c_str());
    if (!next.SQLNext()) return data;
    id = next.SQLValue(0);
    data += next.SQLValue(1);
  }
}

TEST_F(MaintTest, CollectSysInfoBuildsACompressedDatabase) {
  // A large SMDR log: stored as a chain of pieces.
  std::string smdr;
  for (int i = 0; smdr.size() < 150000; ++i) smdr += "line " + std::to_string(i) + "\r\n";
  std::ofstream(dir + "/smdr-big.txt") << smdr;
  platform::WriteProfileString("Current_Session", "LogPath", (dir + "/billlog.txt").c_str());
  platform::WriteProfileString("Current_Session", "SMDRLogPath", (dir + "/smdr-big.txt").c_str());
  std::string rows = "begin;";
  for (int i = 0; i < 10005; ++i)
    rows += "insert into raw_calls(ID, Data) values(" + std::to_string(100 + i) + ", 'x');";
  db->exec(rows + "commit;");

  auto page = Page("topic=slow+reports&contact=ann");
  for (int mode : {0, 1}) {
    std::string name = "info" + std::to_string(mode) + ".db";
    EXPECT_EQ(Eval(*page, "CollectSysInfo('" + name + "', " + std::to_string(mode) + ")"), "true");
    ASSERT_TRUE(fs::exists(bak + "/" + name + ".gz")) << mode;
    ASSERT_TRUE(gunzip_file((bak + "/" + name + ".gz").c_str()));
    sqlw::SQLDB info;
    info.Open((bak + "/" + name).c_str(), 1);
    sqlw::DDLQuery ddl(info);
    EXPECT_EQ(HugeFile(info, dir + "/smdr-big.txt"), smdr) << mode;
    EXPECT_NE(HugeFile(info, dir + "/billlog.txt"), "<none>");
    sqlw::SQLQuery q(info);
    q.SQLCompile("select count(*) from sysInfoFilesHuge where length(data) > 65536");
    ASSERT_TRUE(q.SQLNext());
    EXPECT_STREQ(q.SQLValue(0), "0");
    q.SQLCompileF("select data from sysInfoFiles where path = '%q'", platform::GetProfilePath().c_str());
    ASSERT_TRUE(q.SQLNext());
    EXPECT_EQ(q.SQLValue(0), ReadFile(platform::GetProfilePath()));
    q.SQLCompile("select group_concat(name || '=' || data, '&') from (select * from sysInfoRequest order by name)");
    ASSERT_TRUE(q.SQLNext());
    EXPECT_STREQ(q.SQLValue(0), "contact=ann&topic=slow reports");
    q.Close();
    EXPECT_EQ(ddl.TableExists("_raw_calls"), mode == 0);
    if (mode == 0) {
      q.SQLCompile("select count(*), min(ID) from _raw_calls");
      ASSERT_TRUE(q.SQLNext());
      EXPECT_STREQ(q.SQLValue(0), "10000");
      EXPECT_STREQ(q.SQLValue(1), "105");  // the newest ones
      q.SQLCompile("select PBXID from _pabx");
      ASSERT_TRUE(q.SQLNext());
      EXPECT_STREQ(q.SQLValue(0), "007");
      q.Close();
      EXPECT_TRUE(ddl.TableExists("_ver3") && ddl.TableExists("_logins") && ddl.TableExists("_system"));
    } else {
      q.SQLCompile("select count(*) from sysInfoFilesHuge where parent = -1");
      ASSERT_TRUE(q.SQLNext());
      EXPECT_STREQ(q.SQLValue(0), "3");  // both logs and the dump
      q.Close();
      EXPECT_TRUE(fs::is_empty(bak + "/Temp"));
    }
  }
  // Below the web root it could be downloaded by anyone: refused.
  EXPECT_EQ(Eval(*page, "CollectSysInfo('" + root + "/Temp/info.db', 0)"), "false");
  EXPECT_EQ(LogCount("Error collecting system information: "), 1);
  // A log that cannot be read ends the collection with the file's error.
  platform::WriteProfileString("Current_Session", "SMDRLogPath", (dir + "/gone.txt").c_str());
  EXPECT_EQ(Eval(*page, "CollectSysInfo('info2.db', 0)"), "false");
  EXPECT_EQ(LogCount("Error collecting system information: Unable to open " + dir + "/gone.txt"), 1);
}

// Which files a start takes for temporary files a killed run left: the shapes each
// writer gives its names, each where it may stand, and none of a user's look-alikes.
TEST_F(MaintTest, OnlyTheServersOwnTemporaryNamesAreLeftovers) {
  const maint::CLeftovers leftovers(dir, {dir + "/billlog.txt", "weblog.txt", "logs/smdrlog.txt"});
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* folder;
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      // What killed backups, restores and writers left.
      {"bak", "killed.sql.dump-dypBKj", true},
      {"bak", "keep.sql.replaced.dump-SiZK31", true},
      {"usr/auto", "backup 2024-03-01.dump-a1b2c3", true},  // the scheduler's folder
      {"bak", "killed.sql.gz.tmp-zliOdz", true},
      {"bak", "killed.sql.gz.zliOdz", true},  // as an earlier version named it
      {"bak", "keep.sql.replaced.gz.bbH4fo", true},
      {"bak/Temp", "restore16253-2.sql", true},
      {"bak/Temp", "clear16253-3.sql", true},
      {"bak/Temp", "sysinfo7-1.db", true},
      {"bak/Temp", "sysinfo7-1.db-journal", true},
      {"bak/Temp", "restore16253-2.sql.tmp-Ab12Cd", true},
      {"HTML/Reports", token + ".pdf.Zq3x9A", true},
      {"HTML/Reports", token + ".xls.tmp-Zq3x9A", true},
      {"", "rodi.ini.tmp-Ab12Cd", true},
      {"", "tlogAb12Cd", true},
      {"logs", "tlogAb12Cd", true},
      {"", "httpbody-Ab12Cd.tmp", true},
      // The user's own.
      {"bak", "notes.sql.dump-old", false},
      {"bak", "notes.sql.dump-Ab12Cd7", false},
      {"bak", "notes.sql.gz.backup", false},
      {"bak", "notes.sql.gz.Backup", false},
      {"bak", "mine.db", false},
      {"bak", "mine.sqlite", false},
      {"bak", ".tmp-Ab12Cd", false},
      {"bak", "x.tmp-Ab1", false},
      {"bak", "x.tmp-Ab1-Cd", false},
      {"bak/Temp", "restore-notes.sql", false},
      {"bak/Temp", "restore12.sql", false},
      {"bak/Temp", "restore1-2.sql.old", false},
      {"bak/Temp", "restore1-2.txt-journal", false},
      {"bak/Temp", "notes1-2.sql", false},
      {"HTML", "restore1-2.sql", false},
      {"HTML", "x.sql.gz.zliOdz", false},
      {"HTML/Reports", "notes.html.Zq3x9A", false},
      {"bak", "tlogAb12Cd", false},
      {"", "tlog-notes.txt", false},
      {"", "httpbody-notes.tmp", false},
      {"HTML", "httpbody-Ab12Cd.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(leftovers(c.folder, c.name), c.removed) << c.folder << "/" << c.name;

  // The names the writers give are the ones a start knows.
  const std::string scratch = maint::ScratchFolder(bak);
  EXPECT_TRUE(leftovers("bak/Temp", maint::BaseName(maint::ScratchFile(scratch, "restore", ".sql"))));
  EXPECT_TRUE(leftovers("bak/Temp", maint::BaseName(maint::ScratchFile(scratch, "sysinfo", ".db")) + "-journal"));
  platform::WholeFile file;
  ASSERT_TRUE(file.Open(root + "/Reports/" + token + ".pdf", nullptr));
  EXPECT_TRUE(leftovers("HTML/Reports", maint::BaseName(file.TempPath()))) << file.TempPath();
  EXPECT_TRUE(leftovers("", maint::BaseName(file.TempPath()))) << file.TempPath();
}

TEST_F(MaintTest, PurgeOldFilesDeletesOnlyOldFilesOfTempAndReports) {
  for (const char* file : {"HTML/Temp/a.pdf", "HTML/Reports/b.xls", "HTML/c.html", "bak/d.sql.gz"})
    std::ofstream(dir + "/" + file) << "x";
  fs::create_directories(root + "/Reports/sub");
  // Nothing is an hour old yet.
  EXPECT_TRUE(CBackup::PurgeOldFiles(root, 3600000));
  EXPECT_TRUE(fs::exists(root + "/Temp/a.pdf"));
  // With the cut-off a minute ahead, every file of the two folders is old enough.
  EXPECT_TRUE(CBackup::PurgeOldFiles(-60000));
  EXPECT_FALSE(fs::exists(root + "/Temp/a.pdf"));
  EXPECT_FALSE(fs::exists(root + "/Reports/b.xls"));
  EXPECT_TRUE(fs::exists(root + "/Reports/sub"));
  EXPECT_TRUE(fs::exists(root + "/c.html"));
  EXPECT_TRUE(fs::exists(bak + "/d.sql.gz"));

  fs::remove_all(root + "/Reports");
  EXPECT_FALSE(CBackup::PurgeOldFiles(root, 0));
  EXPECT_FALSE(CBackup::PurgeOldFiles("", 0));
}

TEST(SupportRequestTest, PartLimitAnswers) {
  struct Case {
    const char* answer;
    int64_t limit;
  } cases[] = {
      {"2M", 2097152}, {"3B", 3072}, {"3000", 3000}, {"70000K", 70000}, {"2M\r\n", 2097152},
      {"0", 0},        {"0M", 0},    {"-5M", 0},     {"abc", 0},        {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(support::ParsePartLimit(c.answer), c.limit) << c.answer;
}

// A support server on loopback that records what it receives (tests/support_sink.py).
class SupportSinkTest : public MaintTest {
protected:
  void SetUp() override {
    MaintTest::SetUp();
    sink = dir + "/sink";
    fs::create_directories(sink);
    pid = platform::StartProcess({"/usr/bin/python3", SUPPORT_SINK_PY, sink, "2M"});
    ASSERT_GT(pid, 0);
    // Waits for the server to listen: a readiness wait, not a measurement.
    for (int i = 0; i < 600 && !fs::exists(sink + "/port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port = std::atoi(ReadFile(sink + "/port").c_str());
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      platform::WaitProcess(pid);
    }
    MaintTest::TearDown();
  }

  std::map<std::string, std::string> Post(int n) {
    std::map<std::string, std::string> values;
    std::istringstream in(ReadFile(sink + "/post" + std::to_string(n) + ".txt"));
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }
  std::string Send(CDialServerProxy& page, const std::string& file, int toPort = 0) {
    return Eval(page, "SendRequest('127.0.0.1', " + std::to_string(toPort ? toPort : port) +
                          ", '/support/upload.php', '" + file + "', 'a', 'b')");
  }

  std::string sink;
  pid_t pid = -1;
  int port = 0;
};

TEST_F(SupportSinkTest, TheFileArrivesInParts) {
  // 3 MiB with a part limit of 2 MiB: two parts.
  std::string data(3 * 1048576, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  std::ofstream(bak + "/info.db.gz", std::ios::binary) << data;

  auto page = Page("ticket=42&name=Ann+Lee");
  EXPECT_EQ(Send(*page, "info.db.gz"), "ok-1");
  EXPECT_EQ(ReadFile(sink + "/events.log"), "GET /getsize.php\n");
  ASSERT_TRUE(fs::exists(sink + "/post2.txt"));
  EXPECT_FALSE(fs::exists(sink + "/post3.txt"));
  const size_t first = 2097152 - 65536;
  for (int n : {1, 2}) {
    auto post = Post(n);
    const std::string index = std::to_string(n - 1);
    EXPECT_EQ(post["path"], "/support/upload.php");
    EXPECT_EQ(post["content_type"], "multipart/form-data; boundary=---------------------------7d41e116302a0");
    EXPECT_EQ(post["user_agent"], "Dorvane Service(MSIE 5.0 Compatible)");
    EXPECT_EQ(post["filename"], "info.db.gz");
    EXPECT_EQ(post["file_type"], "application/x-gzip-compressed");
    EXPECT_EQ(post["field.isLastPart"], n == 2 ? "1" : "0");
    EXPECT_EQ(post["field.itemIndex"], index);
    EXPECT_EQ(post["field.ticket"], "42");
    EXPECT_EQ(post["field.name"], "Ann Lee");
  }
  EXPECT_EQ(ReadFile(sink + "/post1.data"), data.substr(0, first));
  EXPECT_EQ(ReadFile(sink + "/post2.data"), data.substr(first));
  EXPECT_EQ(Eval(*page, "GetProgressBar('All', 'RequestProgress')"), "");  // removed at the end
}

TEST_F(SupportSinkTest, AnErrorAnswerOrNoServerEndsTheRequest) {
  std::ofstream(bak + "/big.gz", std::ios::binary) << std::string(2500000, 'z');
  std::ofstream(dir + "/secret.txt") << "not for support";
  auto page = Page("refuseAt=0");
  EXPECT_EQ(Send(*page, "big.gz"), "error: refused");
  EXPECT_TRUE(fs::exists(sink + "/post1.txt"));
  EXPECT_FALSE(fs::exists(sink + "/post2.txt"));  // the second part is not sent

  // A part that is not taken: nothing more is sent, and no success is reported. The
  // sink numbers its posts from its start.
  struct Failing {
    const char* form;
    int lastPost;
  } failing[] = {{"failAt=0", 2}, {"failAt=1", 4}};
  for (const auto& f : failing) {
    page = Page(f.form);
    EXPECT_EQ(Send(*page, "big.gz"), "error~") << f.form;
    EXPECT_TRUE(fs::exists(sink + "/post" + std::to_string(f.lastPost) + ".txt")) << f.form;
    EXPECT_FALSE(fs::exists(sink + "/post" + std::to_string(f.lastPost + 1) + ".txt")) << f.form;
  }

  page = Page();
  // Nothing listens on the sink's port once it is stopped.
  kill(pid, SIGTERM);
  platform::WaitProcess(pid);
  pid = -1;
  std::string result = Send(*page, "big.gz");
  EXPECT_EQ(result.compare(0, 6, "error~"), 0) << result;
  EXPECT_GT(result.size(), 6u);
  EXPECT_EQ(LogCount("Error delivering support request: "), 1);
  // Only files of the backup folder and the web root are sent.
  EXPECT_EQ(Send(*page, "../secret.txt"), "error~file refused");
  EXPECT_EQ(Eval(*page, "GetProgressBar('All', 'RequestProgress')"), "");
}

// A server that takes the connection and then answers nothing ends the request once
// the stall limit is up, with the reason in the log and in the answer: whether it
// stalls at the part-limit query (a socket that is listened on but never read) or at
// a part.
TEST_F(SupportSinkTest, AServerThatStopsAnsweringEndsTheRequest) {
  int silentPort = 0;
  const int silent = test_support::SilentLoopbackServer(silentPort);
  ASSERT_GE(silent, 0);

  std::ofstream(bak + "/small.gz", std::ios::binary) << std::string(1000, 'z');
  platform::WriteProfileString("Support", "Timeout", "1");
  const std::string reason = "no answer from the support server within 1 second";
  struct Case {
    const char* form;
    int port;  // 0: the sink
    int lastPost;
  } cases[] = {{"", silentPort, 0}, {"stallAt=0", 0, 1}};
  int logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    auto page = Page(c.form);
    EXPECT_EQ(Send(*page, "small.gz", c.port), "error~" + reason);
    EXPECT_EQ(LogCount("Error delivering support request: " + reason), ++logged);
    EXPECT_EQ(Eval(*page, "GetProgressBar('All', 'RequestProgress')"), "");
    if (c.lastPost > 0) {
      EXPECT_TRUE(fs::exists(sink + "/post" + std::to_string(c.lastPost) + ".txt"));
      EXPECT_FALSE(fs::exists(sink + "/post" + std::to_string(c.lastPost + 1) + ".txt"));
    }
  }
  close(silent);
}

}  // namespace
