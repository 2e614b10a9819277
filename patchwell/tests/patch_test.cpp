// Tests of PatchMainDB: the database named by the profile, the identity's root login, the
// monitor's reports and the failure that stops a run.
#include <patchwell/patch.h>
#include <patchwell/schema.h>
#include <patchwell/upgrade_monitor.h>

#include <basekit/appinfo.h>
#include <basekit/sqlw.h>
#include <basekit/textlog.h>
#include <platform/profile.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include "test_files.h"

namespace {

class FakeHost final : public IPatchHost {
public:
  std::string GetProfileString(const char* section, const char* key, const char* def) override {
    auto it = profile.find(std::string(section) + "/" + key);
    return it == profile.end() ? def : it->second;
  }
  void WriteLog(const char* text) override { log.emplace_back(text); }
  const CAppInfo* GetAppInfo() override { return info; }

  std::map<std::string, std::string> profile;  // "Section/Key"
  std::vector<std::string> log;
  const CAppInfo* info = nullptr;
};

// The texts the monitor's window was given.
struct TextView final : IUpgradeView {
  explicit TextView(std::vector<std::string>& texts, std::mutex& mutex) : texts_(texts), mutex_(mutex) {}
  bool Open(const char*) override { return true; }
  void SetText(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(text);
  }
  void SetPos(int) override {}
  void Close() override {}
  std::vector<std::string>& texts_;
  std::mutex& mutex_;
};

class PatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/patchwell_patchXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Value(const std::string& path, const char* sql) {
    sqlw::SQLDB db;
    db.Open(path.c_str(), 1);
    sqlw::SQLQuery q(db);
    q.SQLCompile(sql);
    return q.SQLNext() && q.SQLValue(0) ? q.SQLValue(0) : "<none>";
  }

  std::string dir_;
};

TEST_F(PatchTest, PatchesTheDatabaseOfTheProfile) {
  CAppInfo info;
  info.SetAt("LegalRootName", "root");
  info.SetAt("LegalRootPassw", "s'cret");
  FakeHost host;
  host.info = &info;
  // A stored path may still use the other separator.
  host.profile["Storage/DataPath"] = dir_ + "\\calls.dat";
  host.profile["Comm/Port"] = "COM1";
  const std::string path = dir_ + "/calls.dat";

  std::vector<std::string> texts;
  std::mutex mutex;
  CUpgradeMonitor monitor([&]() -> std::unique_ptr<IUpgradeView> { return std::make_unique<TextView>(texts, mutex); });
  ASSERT_EQ(monitor.Create(), CUpgradeMonitor::kOk);
  EXPECT_TRUE(PatchMainDB(&host, &monitor));
  monitor.Destroy();
  EXPECT_TRUE(host.log.empty()) << host.log.front();

  size_t tags = 0;
  for (const patchwell::SchemaStep& step : patchwell::SchemaSteps()) tags += step.tag != nullptr;
  const std::pair<const char*, std::string> cases[] = {
      {"select count(*) from ver3", std::to_string(tags)},
      {"select count(*) from ver3 where tag in ('reg3-2004-09-15-0', 'repsys0510200')", "2"},
      // The installed administrator became the root login, in place.
      {"select group_concat(ID || ':' || name || ':' || passw) from logins where acc_code = 255", "1:root:s'cret"},
      {"select CommPort from pabx where PBXName = 'Main'", "COM1"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(Value(path, sql), expected) << sql;
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Checking database integrity...");
  EXPECT_EQ(texts.back(), "Checking data integrity...");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Processing regions table"), texts.end());

  // Up to date: nothing more to record.
  EXPECT_TRUE(PatchMainDB(&host, nullptr));
  EXPECT_EQ(Value(path, "select count(*) from ver3"), std::to_string(tags));
}

// Called as the main program calls it: resolved by name. A database that cannot be opened
// stops the run with its reason and the failure line, before any step.
TEST_F(PatchTest, DatabaseThatCannotBeOpenedIsLogged) {
  auto patch = reinterpret_cast<PatchMainDBProc>(dlsym(RTLD_DEFAULT, kPatchMainDBName));
  ASSERT_NE(patch, nullptr);
  const struct {
    const char* name;
    const char* content;  // null: no file
  } cases[] = {{"missing/calls.dat", nullptr}, {"garbage.dat", "this is not a database file, only text\n"}};
  for (const auto& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    if (c.content) std::ofstream(path) << std::string(c.content) + std::string(4096, 'x');
    FakeHost host;
    host.profile["Storage/DataPath"] = path;
    EXPECT_FALSE(patch(&host, nullptr)) << c.name;
    ASSERT_EQ(host.log.size(), 2u) << c.name << ": " << (host.log.empty() ? "" : host.log.front());
    EXPECT_EQ(host.log.back(), "Failed to upgrade system database") << c.name;
  }
}

// Without a host: the process-wide profile and main log.
TEST_F(PatchTest, WithoutAHostTheProcessProfileAndLogServe) {
  const std::string savedProfile = platform::GetProfilePath();
  platform::SetProfilePath(dir_ + "/rodi.ini");
  auto& log = CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt();
  ASSERT_TRUE(log.Open((dir_ + "/billlog.txt").c_str()));

  const struct {
    std::string dataPath;
    bool result;
  } cases[] = {{dir_ + "/missing/calls.dat", false}, {dir_ + "/calls.dat", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::WriteProfileString("Storage", "DataPath", c.dataPath.c_str()));
    EXPECT_EQ(PatchMainDB(nullptr, nullptr), c.result) << c.dataPath;
  }
  log.Close();
  platform::SetProfilePath(savedProfile);

  EXPECT_NE(ReadFile(dir_ + "/billlog.txt").find("Failed to upgrade system database"), std::string::npos);
  EXPECT_EQ(Value(dir_ + "/calls.dat", "select count(*) from ver3 where tag = 'repsys0510200'"), "1");
}

}  // namespace
