// The PBX listener: settings and their refusals, port types, the delimiter parse, the
// line splitter with its overflow, data sources, the SMDR log and the worker frame.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <platform/profile.h>

#include <filesystem>
#include <thread>

#include "app/rodi_app.h"
#include "storage/smdr_log.h"
#include "storage_fixture.h"

using namespace rodi_test;

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Fixture for tests that drive a listener against the storage of StorageTest. That storage is
// shared by every listener a test builds, so lines queued through one listener stay visible until
// Drain runs.
class ListenerTest : public StorageTest {
protected:
  // Returns the listener even when OnCreate answers false, so a test can inspect one that never
  // started. A refused setting throws out of OnCreate and through Make; started then keeps its old
  // value.
  std::shared_ptr<CPBXListener> Make(const Settings& values, bool* started = nullptr) {
    CMapStringToString settings;
    for (const auto& [key, value] : values) settings.SetAt(key, value);
    auto listener = std::make_shared<CPBXListener>(storage);
    bool ok = listener->OnCreate(0, settings);
    if (started) *started = ok;
    return listener;
  }
  // An Asterisk connection: it has no worker, so it starts without a driver.
  std::shared_ptr<CPBXListener> Splitter(const std::string& rowLimit = "13,10") {
    return Make({{"commport", "Asterisk"}, {"commrowlimit", rowLimit}});
  }
  // The length is passed explicitly, so NUL bytes inside a piece reach OnData. Consecutive sends
  // without a source continue the same partial line.
  void Send(CPBXListener& listener, const std::string& bytes, CDataSource* source = nullptr) {
    listener.OnData(bytes.data(), bytes.size(), source);
  }
};

// The match ignores case and looks at the start of the name. "asterisk-mysql" has to be recognised
// ahead of plain "asterisk", otherwise asterisk-mysql1 would come out as 2 instead of 8. A name
// that fits no prefix, including the empty one and the too short "Tel", falls back to 1.
TEST(PortTypeTest, ByPrefix) {
  struct Case {
    const char* port;
    int type;
  } cases[] = {
      {"asterisk-mysql1", 8}, {"ODBC:calls", 8}, {"ASTERISK", 2}, {"Asterisk-Other", 2}, {"syslog", 3},
      {"tcp9000", 4},         {"telnet", 7},     {"TelnetPBX", 7}, {"udp", 5},           {"File1", 6},
      {"COM1", 1},            {"", 1},           {"Tel", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ports::PortTypeOf(c.port), c.type) << c.port;
}

// The text is a comma-separated list of decimal character codes. Parsing ends at the first item
// that is empty, zero or not a number and keeps what came before it: "13,0,10" gives only "\r". It
// fails when nothing was collected, as with ",13" or "0".
TEST(DelimiterTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string set;
  } cases[] = {
      {"13,10", true, "\r\n"}, {"10", true, "\n"},   {"124", true, "|"},      {"13,0,10", true, "\r"},
      {"13,,10", true, "\r"},  {" 9,x", true, "\t"}, {"abc", false, ""},      {"0", false, ""},
      {"", false, ""},         {",13", false, ""},   {std::string(300, '1'), false, ""},
  };
  for (const auto& c : cases) {
    // The marker proves that a refused text leaves the caller's set untouched, so a default placed
    // there beforehand survives.
    std::string set = "unchanged";
    EXPECT_EQ(CPBXListener::ParseDelimiters(c.text, set), c.ok) << c.text;
    EXPECT_EQ(set, c.ok ? c.set : "unchanged") << c.text;
  }
  // Forty valid codes are accepted without an error, but the set is cut at 31 characters.
  std::string many;
  for (int i = 1; i <= 40; ++i) many += std::to_string(i) + ",";
  std::string set;
  ASSERT_TRUE(CPBXListener::ParseDelimiters(many, set));
  EXPECT_EQ(set.size(), 31u);
}

// The folder comes back with forward slashes and one slash at its end. A relative path is put
// under the current directory, while one with a drive letter counts as absolute on any platform.
TEST(DriverPathTest, FolderAndName) {
  EXPECT_EQ(CPBXListener::ScriptFolder("/opt/drivers"), "/opt/drivers/");
  EXPECT_EQ(CPBXListener::ScriptFolder("C:\\drivers\\"), "C:/drivers/");
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(CPBXListener::ScriptFolder("SMDR"), cwd + "/SMDR/");
  EXPECT_EQ(CPBXListener::ScriptFolder("a\\b"), cwd + "/a/b/");
  // Only a whole path component of ".." is refused, so dots inside a name such as "a..b" pass. A
  // leading slash or backslash is refused as well, and backslashes separate components just like
  // slashes.
  for (const char* ok : {"csv.js", "sub/csv.js", "..csv.js", "a..b/c.js"}) EXPECT_TRUE(CPBXListener::IsSafeDriverName(ok)) << ok;
  for (const char* bad : {"../csv.js", "..\\x.js", "a/../../x.js", "/etc/passwd", "\\x.js", ".."})
    EXPECT_FALSE(CPBXListener::IsSafeDriverName(bad)) << bad;
}

// The File, Telnet and ODBC rows add one setting at a time, and the changing message pins the
// order of the checks: schedule, then path or server, then time base. A File port with commrtscts
// set to OnChange needs neither a schedule nor a time base.
TEST_F(ListenerTest, SettingsRefusedAndAccepted) {
  struct Case {
    Settings settings;
    const char* error;  // null: accepted
  } cases[] = {
      {{{"commport", ""}}, "Invalid Port in CPBXListener::OnCreate"},
      {{{"commport", "COM1"}}, nullptr},
      {{{"commport", "COM1"}, {"commbaud", "1234"}}, "Invalid BaudRate in CPBXListener::OnCreate"},
      {{{"commport", "COM1"}, {"commbaud", "256000"}}, nullptr},
      {{{"commport", "COM1"}, {"commdatabits", "9"}}, "Invalid ByteSize in CPBXListener::OnCreate"},
      {{{"commport", "COM1"}, {"commdatabits", "4"}}, "Invalid ByteSize in CPBXListener::OnCreate"},
      {{{"commport", "COM1"}, {"commparity", "4"}}, "Invalid Parity in CPBXListener::OnCreate"},
      {{{"commport", "COM1"}, {"commparity", "-1"}}, nullptr},
      {{{"commport", "COM1"}, {"commstopbits", "25"}}, "Invalid StopBits in CPBXListener::OnCreate"},
      {{{"commport", "COM1"}, {"commstopbits", "15"}}, nullptr},
      {{{"commport", "File1"}, {"commdtrdsr", "/x/*.txt"}}, "Invalid schedule for a File port"},
      {{{"commport", "File1"}, {"commxonxoff", "60"}}, "Invalid file path for a File port"},
      {{{"commport", "File1"}, {"commxonxoff", "60"}, {"commdtrdsr", "/x"}}, "Invalid time base for a File port"},
      {{{"commport", "File1"}, {"commrtscts", "OnChange"}, {"commdtrdsr", "/x"}}, nullptr},
      {{{"commport", "Telnet1"}}, "Invalid connection schedule for a Telnet port"},
      {{{"commport", "Telnet1"}, {"commxonxoff", "60"}}, "Invalid server name for a Telnet port"},
      {{{"commport", "Telnet1"}, {"commxonxoff", "60"}, {"commdtrdsr", "pbx"}}, "Invalid time base for a Telnet port"},
      {{{"commport", "ODBC1"}}, "Invalid schedule for a File port"},
      {{{"commport", "ODBC1"}, {"commxonxoff", "60"}}, "Invalid file path for a File port"},
      {{{"commport", "ODBC1"}, {"commxonxoff", "60"}, {"commdtrdsr", "dsn"}}, "Invalid time base for a File port"},
      {{{"commport", "Syslog"}}, nullptr},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, which is how a row with a null error is compared.
    // OnCreate answering false for lack of a driver is not a refusal here.
    std::string got;
    try {
      Make(c.settings);
    } catch (const CListenerSettingsError& e) {
      got = e.what();
    }
    // The port name alone does not tell the rows apart, so the number of settings is printed with
    // it.
    EXPECT_EQ(got, c.error ? c.error : "") << c.settings[0].second << " " << c.settings.size();
  }
  // Accepted ports without a driver yet: logged, and the listener does not run.
  EXPECT_GE(LogCount("Unable to initialize COM1: no driver for this port type."), 1);
}

TEST_F(ListenerTest, SerialValuesAndDumps) {
  // Starts as true so that the false expected below can only come from OnCreate.
  bool started = true;
  // "ON" and "on" both switch flow control on. Parity -1 is dumped as 1 and stop bits 20 as 2;
  // commdatabits is left out on purpose to exercise its default.
  auto listener = Make({{"commport", "COM1"}, {"commdtrdsr", "1"}, {"commrtscts", "ON"}, {"commxonxoff", "on"},
                        {"commparity", "-1"}, {"commstopbits", "20"}, {"commbaud", "19200"}},
                       &started);
  EXPECT_FALSE(started);
  EXPECT_EQ(listener->GetFlowControl(), ports::kFlowRtsCts | ports::kFlowXonXoff);  // "1" is not "on"
  EXPECT_EQ(listener->DumpTTYInfo(),
            "TTYINFO {bByteSize:8;bFlowCtrl:6;bParity:1;bStopBits:2;dwBaudRate:19200;fConnected:0;fXonXoff:0;}");
  EXPECT_EQ(LogCount("TTYINFO {bByteSize:8;bFlowCtrl:6;"), 1);
  std::string dcb = listener->DumpDCB();
  // rfind with position 0 tests for a prefix. The baud rate is 0 here although the settings say
  // 19200: the DCB dump does not repeat the configured values.
  EXPECT_EQ(dcb.rfind("DCB {BaudRate:0;ByteSize:0;DCBlength:28;EofChar:0;", 0), 0u) << dcb;
  EXPECT_EQ(dcb.substr(dcb.size() - 20), "XonChar:0;XonLim:0;}");
  // Every read is logged with its key, the common ones in their order; defaults are
  // stored back into the settings.
  EXPECT_EQ(LogCount("commdatabits = 8"), 1);
  // Each entry must be found at a later position than the one before it, so reading the settings
  // in another order fails the test even if all of them are logged.
  const std::string log = LogText();
  size_t previous = 0;
  for (const char* read : {"commrowlimit = 13,10", "drivername = ", "driverrootpath = SMDR", "pbxid = ",
                           "driverdurcor = 0"}) {
    size_t at = log.find(read);
    ASSERT_NE(at, std::string::npos) << read;
    EXPECT_GT(at, previous) << read;
    previous = at;
  }
  // The key was not passed to Make, so the 8 can only be the default that was written back.
  EXPECT_EQ(*listener->GetSettings().Find("commdatabits"), "8");
}

// On socket ports commbaud carries the port number. An empty value takes the baud default 9600,
// whereas an explicit "0" selects the default of the port type: 9000 for TCP and 23 for Telnet.
TEST_F(ListenerTest, SocketPortsAndPbxIdDefaults) {
  struct Case {
    Settings settings;
    int port, kind;
  } cases[] = {
      {{{"commport", "TCP1"}, {"commbaud", ""}}, 9600, ports::kSocketStream},
      {{{"commport", "TCP1"}, {"commbaud", "0"}}, 9000, ports::kSocketStream},
      {{{"commport", "UDP1"}, {"commbaud", "514"}}, 514, ports::kSocketDatagram},
      {{{"commport", "Telnet1"}, {"commxonxoff", "1"}, {"commdtrdsr", "h"}, {"exprops", "1"}, {"commbaud", "0"}},
       23, ports::kSocketStream},
      {{{"commport", "Syslog"}}, 9000, ports::kSocketStream},
  };
  for (const auto& c : cases) {
    auto listener = Make(c.settings);
    EXPECT_EQ(listener->GetSocketPort(), c.port) << c.settings[0].second;
    EXPECT_EQ(listener->GetSocketKind(), c.kind) << c.settings[0].second;
  }
  // A File port given no pbxid gets "FFFF"; the serial port below is given an empty one and keeps
  // it.
  auto file = Make({{"commport", "File1"}, {"commxonxoff", "60"}, {"commdtrdsr", "/x"}, {"exprops", "1"}});
  EXPECT_EQ(file->GetPBXID(), "FFFF");
  auto serial = Make({{"commport", "COM1"}, {"pbxid", ""}});
  EXPECT_EQ(serial->GetPBXID(), "");
  EXPECT_EQ(serial->GetDriverRootPath(), "SMDR");
  EXPECT_EQ(serial->GetDurationCorrection(), "0");
  EXPECT_EQ(serial->GetDelimiters(), "\r\n");
  // A row limit that ParseDelimiters refuses is no settings error: the listener silently keeps CR
  // and LF.
  for (const char* bad : {"abc", "0"}) EXPECT_EQ(Make({{"commport", "COM1"}, {"commrowlimit", bad}})->GetDelimiters(), "\r\n");
}

// Empty lines are dropped, and a NUL ends a line even when it is not among the delimiters. A CR
// stays in the text when only LF delimits. The buffer takes 4095 bytes of a line; the 4096th makes
// it an overflow, and the whole line is lost, not just its tail.
TEST_F(ListenerTest, SplitterCases) {
  struct Case {
    const char* rowLimit;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {"13,10", {std::string("A\r\n\r\nB\r")}, {"A", "B"}},
      {"13,10", {"AB", "C", "\r\nD"}, {"ABC"}},  // D waits for its delimiter
      {"10", {std::string("A\0B\n", 4)}, {"A", "B"}},
      {"10", {"A\rB\n"}, {"A\rB"}},
      {"124", {"x|y||z|"}, {"x", "y", "z"}},
      {"13,10", {std::string(4095, 'a') + "\r"}, {std::string(4095, 'a')}},
      {"13,10", {std::string(4096, 'a') + "\rb\r"}, {"b"}},  // a full buffer is an overflow
      // The rest of an overlong line is dropped up to its delimiter, in any number of pieces.
      {"13,10", {std::string(3000, 'x'), std::string(2000, 'x') + "\r\n"}, {}},
      {"13,10", {std::string(3000, 'x'), std::string(9000, 'y'), std::string(9000, 'z') + "\r\nnext\r\n"}, {"next"}},
      // Not UTF-8: read as Windows-1252; UTF-8 passes as it is.
      {"13,10", {"M\xFCller\r\n\xFF\xFE\r\n\x80 \x81\r\nM\xC3\xBCller\r\n"},
       {"M\xC3\xBCller", "\xC3\xBF\xC3\xBE", "\xE2\x82\xAC \xC2\x81", "M\xC3\xBCller"}},
  };
  for (const auto& c : cases) {
    // A new listener for each case, so that an unfinished line such as "D" or a line being skipped
    // cannot leak into the next one.
    auto listener = Splitter(c.rowLimit);
    for (const auto& piece : c.pieces) Send(*listener, piece);
    EXPECT_EQ(storage->GetQueuedLines(), c.lines) << c.rowLimit << " " << c.pieces[0].substr(0, 20);
    // The queue belongs to the shared storage and is compared as a whole, so it must be emptied
    // before the next case.
    listener->Stop();
    Drain();
  }
  // Three cases overflow, with lines of 4096, 5000 and 21000 bytes. Each logs once, however many
  // pieces the line came in.
  EXPECT_EQ(LogCount("Buffer overflow for Asterisk. Data truncated."), 3);
}

// The choice is made line by line. D0 94 would also be readable as two Windows-1251 characters,
// but valid UTF-8 wins and passes unchanged.
TEST_F(ListenerTest, ANamedCodePageDecodesLinesThatAreNotUtf8) {
  platform::WriteProfileString("Parser", "LineCodePage", "CP1251");
  auto listener = Splitter();
  Send(*listener, "\xC4\xE0\r\n\xD0\x94\r\n");  // "Да" in Windows-1251, then "Д" in UTF-8
  EXPECT_EQ(storage->GetQueuedLines(), (std::vector<std::string>{"\xD0\x94\xD0\xB0", "\xD0\x94"}));
  Drain();
  // An unknown name is logged and decoding falls back to Windows-1252, where C4 is "Ä", or C3 84
  // in UTF-8.
  platform::WriteProfileString("Parser", "LineCodePage", "no-such-code-page");
  auto fallback = Splitter();
  Send(*fallback, "\xC4\r\n");
  EXPECT_EQ(storage->GetQueuedLines(), (std::vector<std::string>{"\xC3\x84"}));
  EXPECT_EQ(LogCount("Unknown code page no-such-code-page for Asterisk"), 1);
}

TEST_F(ListenerTest, EveryByteGoesToTheSmdrLog) {
  // A log above its limit is backed up and emptied when it opens.
  std::ofstream(dir + "/smdrlog.txt") << "old bytes of an earlier run";
  // The old file holds 27 bytes, so a limit of 10 forces the backup on opening.
  platform::WriteProfileString("SMDR", "LogLimit", "10");
  ASSERT_TRUE(CSmdrLog::Get().Open());
  int backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    backups += entry.path().filename().string().rfind("smdrlog.txt.bak[", 0) == 0;
  EXPECT_EQ(backups, 1);
  EXPECT_EQ(platform::GetProfileString("Comm", "LogFile"), "smdrlog.txt");
  EXPECT_EQ(platform::GetProfileString("Current_Session", "SMDRLogPath"), dir + "/smdrlog.txt");
  // Below its limit the log keeps every byte as it came.
  CSmdrLog::Get().Close();
  platform::WriteProfileString("SMDR", "LogLimit", "1000000");
  ASSERT_TRUE(CSmdrLog::Get().Open());
  auto listener = Splitter();
  // The length 7 is needed because the string would otherwise end at the embedded NUL.
  std::string bytes = std::string("A\r\n\0\r\nB", 7);
  Send(*listener, bytes);
  // Together with the pending "B" this overflows the line buffer, yet the log must still hold all
  // 5000 bytes: it records the raw input, not the split lines.
  Send(*listener, std::string(5000, 'y'));
  Send(*listener, "\r\n");
  EXPECT_EQ(ReadFile(dir + "/smdrlog.txt"), bytes + std::string(5000, 'y') + "\r\n");
  CSmdrLog::Get().Close();

  // While it is written, a log that grows past its limit is backed up and emptied.
  // (A backup of the same second is never overwritten: the first one goes.)
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().rfind("smdrlog.txt.bak[", 0) == 0) std::filesystem::remove(entry.path());
  // The file holds 5009 bytes, below the new limit, so opening leaves it alone. The next 2002
  // bytes bring it to 7011 and trigger the backup during the write.
  platform::WriteProfileString("SMDR", "LogLimit", "6000");
  ASSERT_TRUE(CSmdrLog::Get().Open());
  Send(*listener, std::string(2000, 'z') + "\r\n");
  CSmdrLog::Get().Close();
  // Empty means that the block which crossed the limit went into the backup too. Had the backup
  // been made on opening, these 2002 bytes would still be here.
  EXPECT_EQ(ReadFile(dir + "/smdrlog.txt"), "");
  backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    backups += entry.path().filename().string().rfind("smdrlog.txt.bak[", 0) == 0;
  EXPECT_EQ(backups, 1);
}

// A Syslog-like connection: each sender keeps its partial line in a buffer of its own.
class TestSource : public CDataSource {
public:
  explicit TestSource(std::string address) : address_(std::move(address)) {}
  std::string GetAddress() const override { return address_; }
  // The buffer lives in the source, so an unfinished line lasts as long as its sender object.
  CLineBuffer* GetLineBuffer() override { return &buffer_; }

private:
  std::string address_;
  CLineBuffer buffer_;
};

// The sends are interleaved on purpose: with one common buffer the lines would be "from other a"
// and "b".
TEST_F(ListenerTest, SendersKeepTheirOwnPartialLines) {
  auto listener = Splitter();
  TestSource a("10.0.0.1"), b("10.0.0.2");
  Send(*listener, "from ", &a);
  Send(*listener, "other ", &b);
  Send(*listener, "a\r\n", &a);
  Send(*listener, "b\r\n", &b);
  EXPECT_EQ(storage->GetQueuedLines(), (std::vector<std::string>{"from a", "other b"}));
  EXPECT_EQ(listener->GetCurrentDataSource(), &b);
  // Up to here the lines are only queued. The storage has to be initialised and the queue drained
  // before they can be looked up in raw_calls, where the sender's address is stored as PBXIndex.
  ASSERT_TRUE(InitStorage());
  Drain();
  EXPECT_EQ(db->value("select PBXIndex from raw_calls where Data = 'from a'"), "10.0.0.1");
  EXPECT_EQ(db->value("select PBXIndex from raw_calls where Data = 'other b'"), "10.0.0.2");
}

// A driver for the tests: a worker thread that sends one line and waits for its stop.
class FakeWorker : public CPortWorker {
public:
  // Returns only after the thread has called SetRunning(true), so the listener is already running
  // when OnCreate comes back. The line itself may arrive later. The thread keeps a reference to
  // the frame, which must therefore outlive it until Stop has joined.
  bool Start(CWorkerFrame& frame) override {
    thread_ = std::thread([this, &frame] {
      frame.OnThreadStarted();
      frame.SetRunning(true);
      {
        std::lock_guard<std::mutex> guard(lock_);
        ready_ = true;
      }
      cv_.notify_all();
      frame.OnData("L1\r\n", 4, nullptr);
      std::unique_lock<std::mutex> guard(lock_);
      // The predicate covers a Stop that set the flag before the thread got here; a bare wait
      // would miss that notification and hang.
      cv_.wait(guard, [this] { return stop_; });
      frame.SetRunning(false);
      frame.OnThreadStopped(true, nullptr);
    });
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait(guard, [this] { return ready_; });
    return true;
  }
  // The lock is released before the join, because the thread needs it to wake from its wait;
  // holding it would deadlock. After the join the line has been delivered and the stop reported,
  // so tests can check both without waiting.
  bool Stop(CWorkerFrame& frame) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return true;
  }

private:
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool ready_ = false, stop_ = false;
};

TEST_F(ListenerTest, WorkerFrameWithARegisteredDriver) {
  // The factory is shared by all listeners. It answers null for any type but TCP, which the
  // listener treats as having no driver.
  SetPortWorkerFactory([](int type) -> std::unique_ptr<CPortWorker> {
    if (type != ports::kPortTcp) return nullptr;
    return std::make_unique<FakeWorker>();
  });
  bool started = false;
  auto listener = Make({{"commport", "TCP1"}}, &started);
  EXPECT_TRUE(started);
  EXPECT_TRUE(listener->IsRunning());
  EXPECT_EQ(LogCount("Communication thread for TCP1 has been started."), 1);
  EXPECT_EQ(LogCount("DCB {BaudRate:0;"), 1);
  EXPECT_TRUE(listener->Stop());
  EXPECT_EQ(LogCount("Communication thread for TCP1 has been stopped: no extra error information available."), 1);
  // Checked after Stop, since only the join guarantees that the worker has sent its line.
  EXPECT_EQ(storage->GetQueuedLines(), std::vector<std::string>{"L1"});
  // started is still true from the TCP listener, so the false below comes from this call.
  Make({{"commport", "UDP1"}}, &started);
  EXPECT_FALSE(started);
  // Without this reset, later tests in the same process would get the fake worker for their TCP
  // ports.
  SetPortWorkerFactory(nullptr);
}

}  // namespace
