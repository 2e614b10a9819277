// A backup and a restore of the real program killed half-way leave their temporary
// files behind (the dump beside the backup, the compressed file before it took its
// name, the restore's decompressed copy); the next start removes them and logs each.
// Files of the user's own beside them stay, however like them their names are: other
// tails, a name with another link, a link, a file of another account. A collection of
// system information leaves a file of its target's own name as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rodi_browser_fixture.h"

namespace fs = std::filesystem;

namespace {

using e2e::Response;

// Each shape (a regular expression) matches one of the paths.
void ExpectShapes(const std::set<std::string>& paths, std::initializer_list<const char*> shapes) {
  for (const char* shape : shapes) {
    bool found = false;
    for (const std::string& path : paths) found |= std::regex_match(path, std::regex(shape));
    EXPECT_TRUE(found) << shape;
  }
}

class KilledMaintenanceTest : public e2e::RodiServerTest {
protected:
  // Random text of about 30 MB, so that a dump and its compression take long enough
  // for the kill to find them under way.
  static constexpr char kBallast[] =
      "create table ballast(b text);"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 300) "
      "insert into ballast select hex(randomblob(50000)) from n;";

  // The files below the working folder, as paths relative to it.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(work_, ec), end; !ec && it != end; it.increment(ec))
      if (!it->is_directory()) out.insert(fs::relative(it->path(), work_).string());
    return out;
  }

  // Asks for the page on a connection of its own, waits until a file whose path matches
  // pattern is there (the step is under way) and kills the program; the paths that the
  // program made meanwhile are returned. The request must still be unanswered then.
  std::set<std::string> KillWhenThere(const std::string& page, const std::string& pattern) {
    using namespace std::chrono_literals;
    const std::set<std::string> before = Files();
    auto answer = std::async(std::launch::async, [this, page] { return Get(page); });
    const std::regex wanted(pattern);
    bool seen = false;
    while (!seen && answer.wait_for(0s) != std::future_status::ready) {
      for (const std::string& path : Files()) seen |= std::regex_match(path, wanted);
      if (!seen) std::this_thread::sleep_for(1ms);
    }
    kill(rodi_, SIGKILL);
    e2e::Wait(rodi_);
    rodi_ = -1;
    EXPECT_TRUE(seen) << page << " ended before " << pattern << " was seen: " << answer.get().body;
    std::set<std::string> made;
    for (const std::string& path : Files())
      if (!before.count(path) && !path.ends_with(".out") && path.find("log.txt") == std::string::npos)
        made.insert(path);
    return made;
  }

  // After a start: every one of temporaries is gone and its removal logged.
  void RemovedAndLogged(const std::set<std::string>& temporaries) {
    const std::string log = ReadFile(work_ / "billlog.txt");
    for (const std::string& path : temporaries) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / path))) << path;
      EXPECT_NE(log.find("Removed " + path + ", a temporary file an earlier run left behind."), std::string::npos)
          << path << "\n" << log;
    }
  }
};

TEST_F(KilledMaintenanceTest, AStartRemovesWhatAKilledBackupOrRestoreLeftAndNothingElse) {
  PrepareWorkFolder("rodi-killed");
  if (HasFatalFailure()) return;
  ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");
  OpenDatabase();
  if (HasFatalFailure()) return;
  Exec(kBallast);
  if (HasFatalFailure()) return;
  db_.reset();
  for (const auto& [page, call] : {std::pair{"keep", "BackupTo('keep.sql')"}, {"killed", "BackupTo('killed.sql')"},
                                   {"restore", "RestoreFrom('keep.sql.gz')"}, {"info", "CollectSysInfo('mine.db', 0)"}})
    std::ofstream(work_ / "HTML" / (std::string(page) + ".html"))
        << "<%@ LANGUAGE=JScript %><% var ok = " << call << "; %>SAID <%=ok%> <%=ok ? '' : LastSQLError%> END";

  // The user's own, with names like the server's temporary files, and what an earlier
  // version left: a compressed backup cut off before it took its name.
  fs::create_directories(work_ / "bak" / "Temp");
  fs::create_directories(work_ / "shared");
  const std::vector<std::string> users = {
      "bak/notes.sql.dump-old",  "bak/notes.sql.dump-backup2", "bak/notes.sql.gz.backup", "bak/mine.sqlite",
      "bak/Temp/restore-notes.sql", "bak/Temp/restore12.sql", "bak/Temp/dump-1.sql", "HTML/notes.tmp-1",
      "tlog-notes.txt",          "httpbody-notes.tmp",       "shared/kept.sql",         "shared/kept2.sql"};
  for (const std::string& name : users) std::ofstream(work_ / name) << "the user's\n";
  std::vector<std::string> kept = users;
  // Another link to the file, a link, and a file of another account: none is the server's.
  fs::create_hard_link(work_ / "shared" / "kept.sql", work_ / "bak" / "linked.sql.dump-Ab12Cd");
  fs::create_symlink(work_ / "shared" / "kept2.sql", work_ / "bak" / "Temp" / "restore1-1.sql");
  kept.insert(kept.end(), {"bak/linked.sql.dump-Ab12Cd", "bak/Temp/restore1-1.sql"});
  if (geteuid() == 0) {
    std::ofstream(work_ / "bak" / "other.sql.dump-Xy12Zw") << "another account's\n";
    ASSERT_EQ(chown((work_ / "bak" / "other.sql.dump-Xy12Zw").c_str(), 65534, 65534), 0);
    kept.push_back("bak/other.sql.dump-Xy12Zw");
  }
  std::ofstream(work_ / "bak" / "old.sql.gz.zliOdz") << "\x1f\x8b";

  StartProgram();
  if (HasFatalFailure()) return;
  RemovedAndLogged({"bak/old.sql.gz.zliOdz"});
  {
    const Response backup = Get("/keep.html");
    ASSERT_NE(backup.body.find("SAID true"), std::string::npos) << backup.body;
  }

  // A backup killed while it compresses: its dump and the unnamed compressed file.
  const std::set<std::string> backup = KillWhenThere("/killed.html", "bak/killed\\.sql\\.gz\\..+");
  EXPECT_EQ(backup.size(), 2u);
  ExpectShapes(backup, {"bak/killed\\.sql\\.dump-[A-Za-z0-9]{6}", "bak/killed\\.sql\\.gz\\..+"});
  StartProgram();
  if (HasFatalFailure()) return;
  RemovedAndLogged(backup);

  // A restore killed while it keeps a copy of the database it replaces: the decompressed
  // dump it restores from, and the copy's dump and unnamed compressed file.
  const std::set<std::string> restore = KillWhenThere("/restore.html", "bak/keep\\.sql\\.replaced\\.gz\\..+");
  EXPECT_EQ(restore.size(), 3u);
  ExpectShapes(restore, {"bak/Temp/restore[0-9]+-[0-9]+\\.sql", "bak/keep\\.sql\\.replaced\\.dump-[A-Za-z0-9]{6}",
                         "bak/keep\\.sql\\.replaced\\.gz\\..+"});
  StartProgram();
  if (HasFatalFailure()) return;
  RemovedAndLogged(restore);
  OpenDatabase();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Count("select count(*) from ballast"), 300) << "the killed restore changed the database";

  // A collection of system information named as a file of the user's: that file stays.
  std::ofstream(work_ / "bak" / "mine.db") << "the user's\n";
  kept.push_back("bak/mine.db");
  const Response info = Get("/info.html");
  EXPECT_NE(info.body.find("SAID true"), std::string::npos) << info.body;
  EXPECT_TRUE(fs::exists(work_ / "bak" / "mine.db.gz"));

  const std::string log = ReadFile(work_ / "billlog.txt");
  for (const std::string& name : kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(work_ / name))) << name;
    EXPECT_EQ(log.find("Removed " + name), std::string::npos) << name;
    const std::string text = ReadFile(work_ / name);
    EXPECT_TRUE(text == "the user's\n" || text == "another account's\n") << name << ": " << text;
  }
  EXPECT_TRUE(fs::exists(work_ / "bak" / "keep.sql.gz"));
}

}  // namespace
