// The call storage: raw call ids, the sample driver through the queue and through a
// file import, parse failures, the raw_calls record, restarts and connections.
#include <gtest/gtest.h>

#include <platform/profile.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app/rodi_app.h"
#include "som/dial_server_proxy.h"
#include "storage/wal_checkpointer.h"
#include "storage_fixture.h"

using namespace rodi_test;

namespace {

const std::string kFixture = ReadFile(RODI_FIXTURES "/smdr_csv.txt");

class CallStorageTest : public StorageTest {
protected:
  // Queues text through the listener's splitter in small pieces, as a port delivers it.
  void Feed(const std::shared_ptr<CPBXListener>& listener, const std::string& text, size_t piece = 7) {
    for (size_t at = 0; at < text.size(); at += piece)
      listener->OnData(text.data() + at, std::min(piece, text.size() - at), nullptr);
    // The queue's writer commits in the background; the tests go on once it has.
    storage->WaitQueued();
  }
  std::string Raw(const std::string& column, int id) {
    return db->value("select " + column + " from raw_calls where ID=" + std::to_string(id));
  }
};

TEST_F(CallStorageTest, RawCallIdFollowsTheLargestStoredId) {
  struct Case {
    const char* table;
    int expected;
  } cases[] = {{nullptr, 2}, {"calls3", 502}, {"calls", 502}, {"incoming", 502}, {"raw_calls", 502}};
  for (const auto& c : cases) {
    db->exec("delete from calls3; delete from calls; delete from incoming; delete from raw_calls;");
    if (c.table) db->exec(std::string("insert into ") + c.table + "(ID) values(500)");
    ASSERT_TRUE(InitStorage());
    storage->AddCall("x", 1, nullptr);
    storage->WaitQueued();
    EXPECT_EQ(storage->IdleProcessing(), 0);
    EXPECT_EQ(Raw("count(*)", c.expected), "1") << (c.table ? c.table : "empty");
    storage->Close();
    CStorage::FreeInstance();
    storage = CStorage::GetInstance();
  }
}

TEST_F(CallStorageTest, SampleDriverThroughThePort) {
  AddPabx(1, "Asterisk", "csv.js", "7");
  ASSERT_TRUE(InitStorage());
  auto listener = Listener("Asterisk");
  ASSERT_TRUE(listener);
  Feed(listener, kFixture);
  EXPECT_EQ(storage->GetQueueLength(), 5u);
  // The engine thread hears of the lines once per commit of the queue's writer.
  EXPECT_FALSE(posted.empty());
  EXPECT_EQ(posted, std::vector<unsigned>(posted.size(), ID_COMMAND_DATAREADED));
  EXPECT_EQ(Drain(), 5);

  EXPECT_EQ(db->count("calls3"), 5);
  EXPECT_EQ(db->count("calls"), 3);
  EXPECT_EQ(db->count("incoming"), 2);
  EXPECT_EQ(db->count("raw_calls", "CallID = ID and PBXID = '7' and DriverName = 'csv.js' and CommPort = 'Asterisk'"
                                   " and PBXIndex = 'Asterisk'"),
            5);
  EXPECT_EQ(db->count("raw_calls", "IsIncoming = 1"), 2);
  EXPECT_EQ(Raw("Data", 2), "04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01");
  struct Check {
    const char* sql;
    const char* value;
  } checks[] = {
      {"select Ext from calls where ID=2", "201"},
      {"select CallDur from calls where ID=2", "95"},
      {"select Number from calls where ID=2", "00442071234567"},
      {"select Code from calls where ID=2", "1234"},
      {"select Ext from incoming where ID=3", "202"},
      {"select DURATION_DATETIME from calls3 where ID=5", "3723"},
      {"select NUMBER from calls3 where ID=5", "0033 1 4567 8901"},
      {"select RAW_ID from calls3 where ID=6", "6"},
  };
  for (const auto& c : checks) EXPECT_EQ(db->value(c.sql), c.value) << c.sql;
  EXPECT_EQ(GetApp()->GetProgressBar("CALLPROCESSOR", "COUNT"), "0");
  EXPECT_EQ(GetApp()->GetProgressBar("CALLPROCESSOR", "SOURCE"), "");
  EXPECT_EQ(GetApp()->GetSyncObj("All", "Call", "[call]"), "6");
  EXPECT_EQ(GetApp()->GetSyncObj("All", "Call", "[raw]"), "6");
  EXPECT_EQ(LogCount("Call parsing failed"), 0);
}

TEST_F(CallStorageTest, SampleDriverThroughAFileImport) {
  ASSERT_TRUE(InitStorage());
  CMapStringToString settings;
  settings.SetAt("DriverName", "csv.js");
  auto importer = std::make_shared<CSMDRImporter>(storage);
  std::weak_ptr<CPBXListener> watch = importer;
  importer->AddRef();  // the reading script's own reference
  ASSERT_TRUE(importer->InitImporter(settings));
  ASSERT_TRUE(importer->ImportFile(RODI_FIXTURES "/smdr_csv.txt"));
  EXPECT_FALSE(importer->ImportFile(RODI_FIXTURES "/missing.txt"));
  GetApp()->SetProgressBar("CALLPROCESSOR", "SOURCE", "SMDR Import");
  EXPECT_EQ(importer->Release(), 5);  // the queued lines hold it
  importer.reset();

  EXPECT_EQ(Drain(), 5);
  EXPECT_TRUE(watch.expired());  // the last line let it go
  EXPECT_EQ(db->count("calls3", "PBXID = '-1' and CommPort = 'IMPORTER'"), 5);
  EXPECT_EQ(db->count("calls") + db->count("incoming"), 5);
  EXPECT_EQ(db->count("raw_calls", "CallID = ID and CommPort = 'IMPORTER' and PBXIndex = 'IMPORTER'"), 5);
  EXPECT_EQ(GetApp()->GetProgressBar("CALLPROCESSOR", "SOURCE"), "");
}

TEST_F(CallStorageTest, ParseOutcomes) {
  const std::string line = "04/03/2024,10:05:40,00:00:12,3,202,I,02071234567,,02";
  const std::string sample = ReadFile(dir + "/SMDR/csv.js");
  struct Case {
    std::string driver;
    bool parsed;
    bool posted;
    const char* error;  // expected in the log after the failure line, or null
  } cases[] = {
      {sample, true, true, nullptr},
      {"function parse_call(row) { SetField(row, 36, 'TRUE'); return true; }", true, false, nullptr},
      // Only the boolean true counts.
      {"function parse_call(row) { return 1; }", false, false, nullptr},
      {"function parse_call(row) { return 'true'; }", false, false, nullptr},
      {"function parse_call(row) { throw new Error('bad line ' + GetField(row, 31)); }", false, false,
       "bad line 04/03/2024,10:05:40"},
      {"function parse_call(row) { nosuch(row); }", false, false, "nosuch"},
      {"var x = 1;", false, false, nullptr},  // no parse_call at all
  };
  const int n = static_cast<int>(std::size(cases));
  for (int i = 0; i < n; ++i) {
    WriteDriver("d" + std::to_string(i) + ".js", cases[i].driver);
    AddPabx(i + 1, "Asterisk" + std::to_string(i), "d" + std::to_string(i) + ".js");
  }
  ASSERT_TRUE(InitStorage());
  for (int i = 0; i < n; ++i) {
    const auto& c = cases[i];
    const int rawId = i + 2;
    int failuresBefore = LogCount("Call parsing failed for call below:");
    Listener("Asterisk" + std::to_string(i))->OnData((line + "\r\n").c_str(), line.size() + 2, nullptr);
    Drain();
    EXPECT_EQ(LogCount("Call parsing failed for call below:") - failuresBefore, c.parsed ? 0 : 1) << i;
    if (c.error) {
      EXPECT_NE(LogText().find(c.error), std::string::npos) << i;
    }
    if (!c.parsed) {
      // The failure, the host's error (a record per line of it; one empty record when the
      // script raised none), the line.
      const std::string log = LogText();
      const std::string tail = log.substr(log.rfind("Call parsing failed for call below:"));
      std::vector<std::string> records;
      for (size_t at = 0, end; (end = tail.find("\r\n", at)) != std::string::npos; at = end + 2)
        records.push_back(tail.substr(at, end - at));
      ASSERT_GE(records.size(), 3u) << i;
      const auto isLine = [&](const std::string& r) { return r.size() >= line.size() && r.ends_with(line); };
      // The last record of the group: an error may quote the line too.
      ASSERT_TRUE(isLine(records.back())) << i;
      const size_t last = records.size() - 1;
      std::string error;
      for (size_t k = 1; k < last; ++k) error += records[k] + "\n";
      if (c.error)
        EXPECT_NE(error.find(c.error), std::string::npos) << i << error;
      else
        EXPECT_TRUE(last == 2 && records[1].back() == '\t') << i << error;
    }
    EXPECT_EQ(Raw("Data", rawId), line);
    EXPECT_EQ(Raw("CommPort", rawId), "Asterisk" + std::to_string(i));
    EXPECT_EQ(Raw("CallID", rawId), c.posted ? std::to_string(rawId) : "NULL") << i;
    EXPECT_EQ(Raw("IsIncoming", rawId), c.parsed ? "1" : "NULL") << i;
  }
  EXPECT_EQ(db->count("incoming"), 1);
  // Each failed line as a record of its own, and the first line of the error that quotes it.
  EXPECT_EQ(LogCount(line + "\r\n"), n - 2 + 1);
}

TEST_F(CallStorageTest, CallIdFromTheDriverMustBeANumber) {
  WriteDriver("evil.js", "function parse_call(row) { SetField(row, 53, '1); drop table calls3; --'); return true; }");
  WriteDriver("num.js", "function parse_call(row) { SetField(row, 53, '-42'); return true; }");
  AddPabx(1, "Asterisk1", "evil.js");
  AddPabx(2, "Asterisk2", "num.js");
  ASSERT_TRUE(InitStorage());
  Listener("Asterisk1")->OnData("a\n\r", 3, nullptr);
  Listener("Asterisk2")->OnData("b\n", 2, nullptr);
  Drain();
  EXPECT_EQ(Raw("CallID", 2), "NULL");
  EXPECT_EQ(Raw("CallID", 3), "-42");
  EXPECT_EQ(db->value("select count(*) from calls3"), "0");  // the table is still there
  EXPECT_EQ(LogCount("of raw call 2 is not a number"), 1);
}

TEST_F(CallStorageTest, ParserLoadFailures) {
  struct Case {
    const char* driver;
    const char* root;
    const char* message;
  } cases[] = {
      {"nosuch.js", "SMDR", "Unable to load parser script nosuch.js"},
      {"../SMDR/csv.js", "SMDR", "Driver name ../SMDR/csv.js points outside the driver folder"},
      {"/etc/passwd", "SMDR", "Driver name /etc/passwd points outside the driver folder"},
      {"csv.js", "nofolder", "Unable to load parser script library (global.jsl) for csv.js."},
  };
  int id = 1;
  for (const auto& c : cases) AddPabx(id, "Asterisk" + std::to_string(id), c.driver, "", "0", c.root), ++id;
  ASSERT_TRUE(InitStorage());
  for (int i = 1; i < id; ++i) {
    auto listener = Listener("Asterisk" + std::to_string(i));
    listener->OnData("line\r\nline\r\n", 12, nullptr);
    Drain();
    EXPECT_EQ(LogCount(cases[i - 1].message), 2) << cases[i - 1].message;  // tried again for the next line
    EXPECT_FALSE(listener->GetParser());
  }
  EXPECT_EQ(db->count("raw_calls", "CallID is null"), 2 * (id - 1));
  EXPECT_EQ(db->count("calls3"), 0);
}

TEST_F(CallStorageTest, AbsoluteDriverRootIsTheFolderItself) {
  AddPabx(1, "Asterisk", "csv.js", "", "0", dir + "/SMDR");
  ASSERT_TRUE(InitStorage());
  EXPECT_TRUE(Listener("Asterisk")->GetParser());
}

TEST_F(CallStorageTest, ListenersFromPabx) {
  AddPabx(1, "Asterisk1", "csv.js", "", "0");
  AddPabx(2, "Asterisk2", "csv.js", "", "1");
  AddPabx(3, "Asterisk3", "csv.js", "", "null");
  AddPabx(4, "", "csv.js", "", "0");  // refused: no port
  ASSERT_TRUE(InitStorage());
  auto listeners = storage->GetListeners();
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0]->GetPortName(), "Asterisk1");
  EXPECT_EQ(listeners[1]->GetPortName(), "Asterisk3");
  EXPECT_FALSE(Listener("Asterisk2"));
  EXPECT_EQ(LogCount("Communication initialization error: Invalid Port in CPBXListener::OnCreate for "), 1);
  EXPECT_EQ(LogCount("Requested driver settings:"), 3);
}

TEST_F(CallStorageTest, LinesOutliveARestartOfTheirListener) {
  AddPabx(1, "Asterisk1", "csv.js", "7");
  AddPabx(2, "Asterisk2", "csv.js", "8");
  ASSERT_TRUE(InitStorage());
  auto old1 = Listener("Asterisk1");
  Feed(old1, kFixture.substr(0, kFixture.find('\n') + 1));
  Feed(Listener("Asterisk2"), kFixture.substr(0, kFixture.find('\n') + 1));
  // Port 2 goes away, port 1 gets another PBX id; the lines wait meanwhile.
  db->exec("update pabx set IsDeleted = 1 where ID = 2; update pabx set PBXID = '9' where ID = 1");
  ASSERT_TRUE(storage->RestartListeners());
  EXPECT_NE(Listener("Asterisk1"), old1);
  EXPECT_FALSE(old1->GetParser());  // nothing runs on a stopped listener
  old1.reset();
  EXPECT_EQ(Drain(), 2);
  EXPECT_EQ(Raw("PBXID", 2), "9");  // processed with the new listener of that port
  EXPECT_EQ(Raw("CallID", 2), "2");
  for (const char* column : {"PBXID", "PBXIndex", "DriverName", "CommPort"}) EXPECT_EQ(Raw(column, 3), "unknown");
  EXPECT_EQ(LogCount("Call parsing failed for call below:"), 1);
}

TEST_F(CallStorageTest, RestartFromAnotherThreadRunsOnTheEngineThread) {
  AddPabx(1, "Asterisk", "csv.js");
  ASSERT_TRUE(InitStorage());
  auto before = Listener("Asterisk");
  ASSERT_TRUE(before->GetParser());
  posted.clear();
  bool result = false;
  std::thread([&] { result = storage->RestartListeners(); }).join();
  EXPECT_TRUE(result);
  EXPECT_EQ(Listener("Asterisk"), before);  // not yet: the engine thread does it
  EXPECT_EQ(posted, std::vector<unsigned>{ID_COMMAND_DATAREADED});
  EXPECT_EQ(storage->IdleProcessing(), 0);
  EXPECT_NE(Listener("Asterisk"), before);
}

TEST_F(CallStorageTest, AFailingLineInAGroupRollsBackAlone) {
  // The third line's raw record is refused: with ABORT only that statement fails, with
  // ROLLBACK the whole transaction of the group goes, and the lines before it are stored
  // again. Either way every other line is stored once, and the failing one not at all.
  const char* lines[] = {
      "04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01",
      "04/03/2024,10:05:40,00:00:12,3,202,I,02071234567,,02",
      "04/03/2024,11:17:00,00:12:03,0,203,O,0612345678,,99",
      "05/03/2024,14:30:00,00:00:45,7,204,I,0612345678,,02",
      "05/03/2024,15:30:00,00:00:45,7,205,O,0612345678,,03",
  };
  for (const char* mode : {"abort", "rollback"}) {
    SCOPED_TRACE(mode);
    db->exec("delete from calls3; delete from calls; delete from incoming; delete from raw_calls; delete from pabx;"
             "drop trigger if exists refuse_line;");
    db->exec(std::string("create trigger refuse_line before insert on raw_calls when new.Data like '%,99' "
                         "begin select raise(") + mode + ", 'line refused'); end");
    AddPabx(1, "Asterisk", "csv.js");
    ASSERT_TRUE(InitStorage());
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\r\n";
    Feed(Listener("Asterisk"), text);
    const int refusedBefore = LogCount("line refused");
    EXPECT_EQ(Drain(), 5);
    EXPECT_EQ(db->value("select group_concat(ID) from (select ID from raw_calls order by ID)"), "2,3,5,6");
    EXPECT_EQ(db->value("select group_concat(ID) from (select ID from calls3 order by ID)"), "2,3,5,6");
    EXPECT_EQ(db->count("calls") + db->count("incoming"), 4);
    EXPECT_EQ(LogCount("line refused") - refusedBefore, 1);
    storage->Close();
    CStorage::FreeInstance();
    storage = CStorage::GetInstance();
  }
}

// A faulty disk: a file layer under the connections of these tests that refuses, on
// demand, every write to a write-ahead log, as a disk without room refuses to let it
// grow (SetFull). Set up before any connection of the process, so that the engine's own
// layer goes through it too. Connections opened through kStalling also have the syncs of
// their logs held, on demand, as a disk under load holds them (StallSyncs).
class CFaultyDisk {
public:
  static constexpr char kStalling[] = "stalling-syncs";
  static void SetFull(bool full) { full_.store(full); }
  /// From now on a sync of a log opened through kStalling waits until until() holds (or
  /// the stall is lifted with an empty function).
  static void StallSyncs(std::function<bool()> until) {
    std::lock_guard<std::mutex> guard(stallLock_);
    until_ = std::move(until);
  }

  static bool Install() {
    ConfigureSqlite();
    under_ = sqlite3_vfs_find(nullptr);
    vfs_ = *under_;
    vfs_.zName = "full-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + under_->szOsFile;
    vfs_.xOpen = Open;
    vfs_.pNext = nullptr;
    vfs_.pAppData = nullptr;
    stalling_ = vfs_;
    stalling_.zName = kStalling;
    stalling_.pAppData = &stalling_;
    return sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK && sqlite3_vfs_register(&stalling_, 0) == SQLITE_OK;
  }

private:
  struct File {
    sqlite3_file base;
    sqlite3_file* under;
    bool stalls;
  };
  static sqlite3_file* Under(sqlite3_file* file) { return reinterpret_cast<File*>(file)->under; }
  static int Write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
    if (full_.load()) return SQLITE_FULL;
    return Under(f)->pMethods->xWrite(Under(f), in, n, at);
  }
  static bool Stalled() {
    std::lock_guard<std::mutex> guard(stallLock_);
    return until_ && !until_();
  }
  static int Close(sqlite3_file* f) { return Under(f)->pMethods->xClose(Under(f)); }
  static int Read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
    return Under(f)->pMethods->xRead(Under(f), out, n, at);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Under(f)->pMethods->xTruncate(Under(f), size); }
  static int Sync(sqlite3_file* f, int flags) {
    if (reinterpret_cast<File*>(f)->stalls)
      while (Stalled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Under(f)->pMethods->xSync(Under(f), flags);
  }
  static int Size(sqlite3_file* f, sqlite3_int64* size) { return Under(f)->pMethods->xFileSize(Under(f), size); }
  static int Lock(sqlite3_file* f, int level) { return Under(f)->pMethods->xLock(Under(f), level); }
  static int Unlock(sqlite3_file* f, int level) { return Under(f)->pMethods->xUnlock(Under(f), level); }
  static int Reserved(sqlite3_file* f, int* out) { return Under(f)->pMethods->xCheckReservedLock(Under(f), out); }
  static int Control(sqlite3_file* f, int op, void* arg) { return Under(f)->pMethods->xFileControl(Under(f), op, arg); }
  static int Sector(sqlite3_file* f) { return Under(f)->pMethods->xSectorSize(Under(f)); }
  static int Device(sqlite3_file* f) { return Under(f)->pMethods->xDeviceCharacteristics(Under(f)); }
  static constexpr sqlite3_io_methods kLogMethods = {1,       Close,   Read,     Write,   Truncate, Sync,   Size,
                                                     Lock,    Unlock,  Reserved, Control, Sector,   Device, nullptr,
                                                     nullptr, nullptr, nullptr,  nullptr, nullptr};
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    if (!(flags & SQLITE_OPEN_WAL)) return under_->xOpen(under_, name, file, flags, outFlags);
    auto* f = reinterpret_cast<File*>(file);
    f->stalls = vfs->pAppData != nullptr;
    f->under = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = under_->xOpen(under_, name, f->under, flags, outFlags);
    if (rc != SQLITE_OK) {
      if (f->under->pMethods) f->under->pMethods->xClose(f->under);
      f->base.pMethods = nullptr;
      return rc;
    }
    f->base.pMethods = &kLogMethods;
    return SQLITE_OK;
  }

  static inline sqlite3_vfs* under_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline sqlite3_vfs stalling_{};
  static inline std::atomic<bool> full_{false};
  static inline std::mutex stallLock_;
  static inline std::function<bool()> until_;
};
const bool kFaultyDiskInstalled = CFaultyDisk::Install();

// The disk fills while queued lines are stored: the groups that cannot be committed stay
// in the queue, the log never calls their lines lost, and once there is room again every
// line is stored, once, without a restart.
TEST_F(CallStorageTest, LinesMetByAFullDiskStayQueuedAndAreStoredOnceThereIsRoom) {
  ASSERT_TRUE(kFaultyDiskInstalled);
  constexpr int kLines = 300;
  auto line = [](int i) {
    char number[16];
    std::snprintf(number, sizeof number, "%07d", i);
    return std::string("04/03/2024,10:00:05,00:01:35,5,201,O,0044207") + number + ",1234,01";
  };
  AddPabx(1, "Asterisk", "csv.js");
  ASSERT_TRUE(InitStorage());
  std::string text;
  for (int i = 0; i < kLines; ++i) text += line(i) + "\r\n";
  Feed(Listener("Asterisk"), text, 4096);
  // Some lines are stored before the disk fills.
  for (int i = 0; i < 20; ++i) storage->IdleProcessing();
  storage->FlushGroup();
  const long long before = db->count("raw_calls");

  CFaultyDisk::SetFull(true);
  auto held = [&] { return db->count("raw_calls") + db->count("call_queue"); };
  for (int i = 0; i < 2 * kLines && !storage->IsQueueEmpty(); ++i) {
    storage->IdleProcessing();
    ASSERT_EQ(held(), kLines) << "after " << i + 1 << " lines taken";
  }
  storage->FlushGroup();
  EXPECT_EQ(db->count("raw_calls"), before);
  EXPECT_EQ(held(), kLines);
  EXPECT_NE(LogText().find("database or disk is full"), std::string::npos);
  EXPECT_EQ(LogCount("was not stored"), 0);

  CFaultyDisk::SetFull(false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!storage->IsQueueEmpty() && std::chrono::steady_clock::now() < end) storage->IdleProcessing();
  EXPECT_EQ(db->count("call_queue"), 0);
  EXPECT_EQ(db->count("raw_calls"), kLines);
  EXPECT_EQ(db->count("(select distinct Data from raw_calls)"), kLines);
  EXPECT_EQ(db->count("calls3"), kLines);
  EXPECT_EQ(LogCount("was not stored"), 0);
}

// Lines given back after a full disk are looked at again on their own: the engine thread
// is told once the retry is due, with no new line arriving to wake it, and then stores
// them all, as its message loop would.
TEST_F(CallStorageTest, TheRetryAfterAFullDiskComesWithoutANewLine) {
  ASSERT_TRUE(kFaultyDiskInstalled);
  constexpr int kLines = 100;
  std::mutex lock;
  std::condition_variable told;
  int notices = 0;
  AddPabx(1, "Asterisk", "csv.js");
  ASSERT_TRUE(storage->Init([&](unsigned) {
    std::lock_guard<std::mutex> guard(lock);
    ++notices;
    told.notify_all();
  }));
  std::string text;
  for (int i = 0; i < kLines; ++i)
    text += "04/03/2024,10:00:05,00:01:35,5,201,O,00442071" + std::to_string(100000 + i) + ",1234,01\r\n";
  Feed(Listener("Asterisk"), text, 4096);

  CFaultyDisk::SetFull(true);
  for (int i = 0; i < kLines && !storage->IsQueueEmpty(); ++i) storage->IdleProcessing();
  storage->FlushGroup();
  ASSERT_NE(LogText().find("could not be stored now"), std::string::npos);
  int before;
  {
    std::lock_guard<std::mutex> guard(lock);
    before = notices;
  }
  CFaultyDisk::SetFull(false);

  // Nothing but the retry can tell the engine thread now.
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(told.wait_for(guard, std::chrono::seconds(60), [&] { return notices > before; }))
        << "the engine thread was never told to try the lines again";
  }
  while (storage->IdleProcessing() > 0) {
  }
  storage->FlushGroup();
  EXPECT_EQ(db->count("call_queue"), 0);
  EXPECT_EQ(db->count("raw_calls"), kLines);
  EXPECT_EQ(db->count("(select distinct Data from raw_calls)"), kLines);
}

// Ports read no more while the queue cannot commit their lines (a full disk), and read
// on once the held lines are in, without anything new arriving.
TEST_F(CallStorageTest, PortsHoldOffWhileTheDiskRefusesTheirLines) {
  ASSERT_TRUE(kFaultyDiskInstalled);
  AddPabx(1, "Asterisk", "csv.js");
  ASSERT_TRUE(InitStorage());
  EXPECT_TRUE(storage->HasRoom());
  CFaultyDisk::SetFull(true);
  const std::string line = "04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01\r\n";
  Listener("Asterisk")->OnData(line.data(), line.size(), nullptr);
  const auto until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a guard
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  EXPECT_TRUE(until([&] { return !storage->HasRoom(); }));
  EXPECT_FALSE(Listener("Asterisk")->MayRead());
  CFaultyDisk::SetFull(false);
  EXPECT_TRUE(until([&] { return storage->HasRoom(); }));
  storage->WaitQueued();
  EXPECT_EQ(db->count("call_queue"), 1);
}

// A line read ahead from the queue that is no longer there when its turn comes (it was
// stored with its taking) is not stored a second time.
TEST_F(CallStorageTest, ALineNoLongerQueuedIsNotStoredAgain) {
  AddPabx(1, "Asterisk", "csv.js");
  ASSERT_TRUE(InitStorage());
  std::string text;
  for (int i = 0; i < 3; ++i) text += "04/03/2024,10:00:05,00:01:35,5,201,O,0044207123456" + std::to_string(i) + ",1234,01\r\n";
  Feed(Listener("Asterisk"), text, 4096);
  storage->WaitQueued();
  storage->IdleProcessing();  // reads all three ahead, stores the first
  storage->FlushGroup();
  db->exec("delete from call_queue where ID=(select min(ID) from call_queue)");
  while (storage->IdleProcessing() > 0) {
  }
  storage->FlushGroup();
  EXPECT_EQ(db->count("raw_calls"), 2);
  EXPECT_EQ(db->count("call_queue"), 0);
  EXPECT_EQ(LogCount("was stored already; it is not stored again."), 1);
}

TEST_F(CallStorageTest, ReadersAreNeverLockedOutDuringIngest) {
  AddPabx(1, "Asterisk", "csv.js");
  ASSERT_TRUE(InitStorage());
  std::string text;
  for (int i = 0; i < 400; ++i) text += kFixture;
  Feed(Listener("Asterisk"), text, 4096);
  const long long total = static_cast<long long>(storage->GetQueueLength());

  // Readers that never wait: a lock would show as "database is locked" at once.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, failures{0};
  std::string firstError;
  std::thread reader([&] {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db->path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    long long last = 0;
    while (!done.load()) {
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_prepare_v2(handle, "select count(*) from raw_calls", -1, &stmt, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
      const long long seen = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
      if (rc != SQLITE_ROW || seen < last) {
        if (failures++ == 0) firstError = rc == SQLITE_ROW ? "count went back" : sqlite3_errmsg(handle);
      }
      last = std::max(last, seen);
      sqlite3_finalize(stmt);
      ++reads;
    }
    sqlite3_close(handle);
  });
  // The sqlite3 shell as a user would run it, while the lines are stored.
  std::vector<std::string> shellOutputs;
  std::thread shell([&] {
    while (!done.load()) {
      const std::string command = "sqlite3 '" + db->path + "' 'select count(*) from calls3' 2>&1";
      std::string out;
      if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        out += "exit " + std::to_string(pclose(pipe));
      }
      shellOutputs.push_back(out);
    }
  });
  Drain();
  done.store(true);
  reader.join();
  shell.join();

  EXPECT_EQ(db->count("raw_calls"), total);
  EXPECT_EQ(db->count("calls3"), total);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(failures.load(), 0) << firstError;
  ASSERT_FALSE(shellOutputs.empty());
  for (const std::string& out : shellOutputs) EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
}

TEST_F(CallStorageTest, CheckpointsKeepTheLogOfASteadyWriterShort) {
  // A writer that never pauses: the log must start over again and again, by the thread's
  // passes with the writer's catch-up, or by the writer's own checkpoint at the hard limit.
  // The thread's passes are held in their sync, as on a disk under load, until the writer
  // comes to the hard limit and waits: the hard limit bounds the log then too.
  ASSERT_TRUE(kFaultyDiskInstalled);
  auto open = [&](const char* vfs) {
    CMainDBPtr connection(new CMainDB);
    if (vfs) connection->SetVfs(vfs);
    connection->Open(db->path.c_str(), 1);
    connection->UseWal();
    return connection;
  };
  open(nullptr)->ExecSQL("create table pages(ID integer primary key, Body blob)");
  // Each case starts from an empty log file: its size is the most the log ever held.
  auto emptyLog = [&] { open(nullptr)->ExecSQL("PRAGMA wal_checkpoint(TRUNCATE)"); };
  constexpr int kGroups = 450, kRows = 10;  // about 5,000 pages of log, 20 MB
  const struct {
    bool thread;
    int hardFrames;
  } cases[] = {{true, 2000}, {false, 200}};
  for (const auto& c : cases) {
    emptyLog();
    CWalCheckpointer checkpointer(50, c.hardFrames);
    CFaultyDisk::StallSyncs([&] { return checkpointer.WritersWaiting() > 0; });
    // Lifted before the checkpointer goes, whatever ends the case.
    struct Unstall {
      ~Unstall() { CFaultyDisk::StallSyncs(nullptr); }
    } unstall;
    if (c.thread) checkpointer.Start([&] { return open(CFaultyDisk::kStalling); });
    CMainDBPtr writer = open(nullptr);
    checkpointer.Attach(*writer.get());
    uintmax_t largest = 0;
    for (int group = 0; group < kGroups; ++group) {
      checkpointer.BeforeWrite(*writer.get());
      writer->ExecSQL("begin immediate");
      for (int row = 0; row < kRows; ++row) writer->ExecSQL("insert into pages(Body) values(randomblob(3000))");
      writer->ExecSQL("commit");
      std::error_code ec;
      largest = std::max(largest, std::filesystem::file_size(db->path + "-wal", ec));
    }
    CFaultyDisk::StallSyncs(nullptr);
    checkpointer.Stop();
    EXPECT_LT(largest, 2500u * 4120u) << c.thread;  // of about 5,000 pages written
    EXPECT_EQ(db->count("pages"), static_cast<long long>(kGroups) * kRows) << c.thread;
    db->exec("delete from pages");
    writer.reset();
  }
}

// Under the program's SQLite settings a savepoint of megabytes on a connection of the
// main database is kept, and rolled back, whole: on a connection of its own (a savepoint
// journal kept in memory in blocks of 128 KiB or more fails once it moves to a file) and
// on the engine thread's, whose journal is a file of memory that savepoints reuse.
TEST_F(CallStorageTest, ASavepointOfMegabytesIsKeptWhole) {
  ASSERT_TRUE(InitStorage());
  CMainDBPtr own(new CMainDB);
  own->Open(db->path.c_str(), 1);
  own->UseWal();
  own->ExecSQL(
      "create table pages(ID integer primary key, Body blob); "
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
      "insert into pages select i, randomblob(3000) from n");
  const char* digest = "select group_concat(substr(hex(Body), 1, 8)) from pages";
  CMainDBPtr engine = storage->GetParserDB();
  sqlite3_vfs* layer = nullptr;
  sqlite3_file_control(engine->handle(), "main", SQLITE_FCNTL_VFS_POINTER, &layer);
  EXPECT_EQ(layer, sqlite3_vfs_find(sqlw::WriterVfs()));
  for (const CMainDBPtr& connection : {own, engine}) {
    auto seen = [&] {  // what the connection sees inside its transaction
      sqlw::SQLQuery q(connection.get());
      q.SQLCompile(digest);
      return q.SQLNext() && q.SQLValue(0) ? std::string(q.SQLValue(0)) : "";
    };
    connection->ExecSQL("begin");
    // A small savepoint kept, then one of megabytes and a smaller one rolled back.
    connection->ExecSQL("savepoint line; update pages set Body = randomblob(3000) where ID = 7; release line");
    const std::string kept = seen();
    EXPECT_NO_THROW(connection->ExecSQL("savepoint line; update pages set Body = randomblob(3000)"));  // about 6 MB
    connection->ExecSQL("rollback to line; release line");
    connection->ExecSQL("savepoint line; delete from pages where ID > 1000; rollback to line; release line");
    EXPECT_EQ(seen(), kept);
    connection->ExecSQL("commit");
    EXPECT_EQ(db->value(digest), kept);
  }
}

TEST_F(CallStorageTest, EmptyLinesAreNeverQueued) {
  ASSERT_TRUE(InitStorage());
  EXPECT_EQ(storage->AddCall("", 0, nullptr), 0);
  EXPECT_EQ(storage->AddCall(nullptr, 3, nullptr), 0);
  EXPECT_TRUE(storage->IsQueueEmpty());
  EXPECT_TRUE(posted.empty());
}

TEST_F(CallStorageTest, InitFailsOnAMissingDatabase) {
  smdr_test::useProfile(dir, "[Storage]\nDataPath=" + dir + "/none.dat\n");
  EXPECT_FALSE(InitStorage());
  EXPECT_EQ(LogCount("Error initializing database: "), 1);
  EXPECT_EQ(LogCount("Database file missing."), 1);
}

TEST_F(CallStorageTest, InitWritesSessionKeysAndPatches) {
  int patched = 0;
  CStorage::SetPatchHook([&](CRodiApp* app) {
    EXPECT_EQ(app, GetApp());
    ++patched;
    return true;
  });
  ASSERT_TRUE(InitStorage());
  EXPECT_EQ(patched, 1);
  EXPECT_EQ(platform::GetProfileString("Current_Session", "WebLogPath"), dir + "/weblog.txt");
  EXPECT_EQ(platform::GetProfileString("Storage", "DataFold"), dir + "/usr");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/usr"));
  storage->WriteWebLog("GET /index.html\r\n");
  EXPECT_TRUE(storage->FlushWebLog());
  EXPECT_EQ(ReadFile(dir + "/weblog.txt"), "GET /index.html\r\n");

  // In service mode the patch is left to the setup run.
  storage->Close();
  GetApp()->SetServiceMode(true);
  ASSERT_TRUE(InitStorage());
  GetApp()->SetServiceMode(false);
  EXPECT_EQ(patched, 1);
  EXPECT_EQ(ReadFile(dir + "/weblog.txt"), "");  // always a new web log

  CStorage::SetPatchHook([](CRodiApp*) -> bool { throw std::runtime_error("cannot load"); });
  EXPECT_FALSE(storage->PatchDatabase());
  EXPECT_EQ(LogCount("Failed applying database patch: possible patchwell.dll not found"), 1);

  // The real library, loaded on first use: the database is up to date already.
  CStorage::SetPatchHook(nullptr);
  EXPECT_TRUE(storage->PatchDatabase());
  EXPECT_EQ(LogCount("Failed applying database patch"), 1);
}

TEST_F(CallStorageTest, ConnectionOutlivesItsHandleWhileRawReferencesLast) {
  ASSERT_TRUE(InitStorage());
  CMainDBPtr ptr = storage->GetMainDB();
  CMainDBPtr copy = ptr;
  EXPECT_EQ(ptr->GetRefCount(), 1);  // one holder, two handles
  EXPECT_EQ(ptr.use_count(), 2);
  auto raw = std::make_unique<CMainDBRawRef>(ptr);
  sqlw::SQLDB* bare = raw->get();
  ptr.reset();
  copy.reset();  // released with a raw reference held: logged, not thrown, not closed
  EXPECT_EQ(LogCount(CMainDB::kMsgRawActive), 1);
  EXPECT_NO_THROW(bare->ExecSQL("select count(*) from calls3"));
  raw.reset();  // the last raw reference closes it
}

TEST_F(CallStorageTest, ProxyRowMembers) {
  ASSERT_TRUE(InitStorage());
  auto proxy = scr::MakeRef<CDialServerProxy>(storage);
  ASSERT_TRUE(proxy->CreateEngine("JScript", "Server"));
  ASSERT_TRUE(proxy->ParseScriptText(
      "var r = CreateRow(); SetField(r, 2, '250'); var ext = GetField(r, 2); var other = GetField(r + 1000, 2);"
      "DeleteRow(r); var gone = GetField(r, 2); var posted = PostRow(r); var kept = Server.CreateRow();"
      "function result() { return [ext, other, gone, posted, kept > 0].join('|'); }"))
      << proxy->GetLastErrorText();
  scr::Variant v;
  ASSERT_EQ(proxy->CallFunction("result", {}, &v), scr::S_OK);
  EXPECT_EQ(v.ToString(), "250|||false|true");
  size_t live = CallRowTable().Size();
  proxy = nullptr;  // the row the script kept goes with the proxy
  EXPECT_EQ(CallRowTable().Size(), live - 1);
}

}  // namespace
