#include "storage_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/rodi_app.h"
#include "storage/smdr_log.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace rodi_test {

// The tests store lines with the SQLite settings of the program.
[[maybe_unused]] const bool kSqliteConfigured = (ConfigureSqlite(), true);

void StorageTest::SetUp() {
  db = std::make_unique<smdr_test::MainDB>("rodi_storage");
  dir = db->dir;
  char cwd[4096];
  oldCwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
  ASSERT_EQ(chdir(dir.c_str()), 0);
  smdr_test::useProfile(dir, "[Storage]\nDataPath=" + db->path + "\n");
  ASSERT_TRUE(MainLog().Open((dir + "/billlog.txt").c_str()));
  fs::copy(RODI_WEBROOT "/SMDR", dir + "/SMDR", fs::copy_options::recursive);
  GetApp()->CreateSmdrLib();
  GetApp()->SetWorkingDir(dir);
  CStorage::SetPatchHook([](CRodiApp*) { return true; });
  storage = CStorage::GetInstance();
}

void StorageTest::TearDown() {
  storage->Close();
  CStorage::FreeInstance();
  CStorage::SetPatchHook(nullptr);
  CSmdrLog::Get().Close();
  MainLog().Close();
  (void)chdir(oldCwd_.c_str());
  db.reset();
}

void StorageTest::AddPabx(int id, const std::string& port, const std::string& driver, const std::string& pbxId,
                          const std::string& isDeleted, const std::string& root) {
  db->exec("insert into pabx(ID, PBXID, DriverName, DriverRootPath, CommPort, IsDeleted, CommRowLimit) values(" +
           std::to_string(id) + ", '" + (pbxId.empty() ? std::string("P").append(std::to_string(id)) : pbxId) +
           "', '" + driver +
           "', '" + root + "', '" + port + "', " + isDeleted + ", '13,10')");
}

void StorageTest::WriteDriver(const std::string& name, const std::string& text) {
  std::ofstream(dir + "/SMDR/" + name) << text;
}

bool StorageTest::InitStorage() {
  return storage->Init([this](unsigned command) { posted.push_back(command); });
}

int StorageTest::Drain() {
  // The queue's writer commits in the background: every line is in the table first.
  storage->WaitQueued();
  int n = 0;
  while (!storage->IsQueueEmpty()) {
    storage->IdleProcessing();
    ++n;
  }
  return n;
}

std::string StorageTest::LogText() const { return ReadFile(dir + "/billlog.txt"); }

int StorageTest::LogCount(const std::string& text) const {
  std::string log = LogText();
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::shared_ptr<CPBXListener> StorageTest::Listener(const std::string& port) { return storage->FindListener(port); }

}  // namespace rodi_test
