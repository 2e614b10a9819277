// The File port driver: date codes, name matching, the actions after a read and the
// watermark, a stop between files, files still being written, the folder-change
// trigger, the command before each pass, its errors, and one PBX connection end to end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <basekit/sqlw.h>
#include <gtest/gtest.h>
#include <platform/profile.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/rodi_app.h"
#include "collecting_frame.h"
#include "ports/drivers.h"
#include "ports/file_port.h"
#include "storage/smdr_log.h"
#include "storage_fixture.h"

using namespace rodi_test;
namespace fs = std::filesystem;
using Settings = std::vector<std::pair<std::string, std::string>>;

namespace {

// 2024-03-05 12:00 and 2024-03-01 12:00, UTC (the tests run with TZ=UTC).
constexpr time_t k5March2024 = 1709640000;
constexpr time_t k1March2024 = 1709294400;

TEST(FilePatternTest, DateCodes) {
  struct Case {
    const char* pattern;
    time_t when;
    const char* name;
  } cases[] = {
      {"%yyyy%mm%dd.txt", k5March2024, "20240305.txt"},
      {"%d-1.log", k1March2024, "29.log"},
      // Only the day of "%d-1" is yesterday's; month and year stay today's.
      {"%yyyy%mm%d-1.log", k1March2024, "20240329.log"},
      {"%m-%d.txt", k5March2024, "3-5.txt"},
      {"cdr%yy%nnn.txt", k5March2024, "cdr24Mar.txt"},
      {"%n_%dd.txt", k5March2024, "March_05.txt"},
      {"W%ww-%w.txt", k5March2024, "W09-9.txt"},
      {"cdr*.t?t", k5March2024, "cdr*.t?t"},
      {"%d-1", k5March2024, "04"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ports::FormatFilePattern(ports::RewriteFilePattern(c.pattern), c.when), c.name) << c.pattern;
  EXPECT_EQ(ports::RewriteFilePattern("%yyyy%mm%dd").text, "%Y%m%d");
  EXPECT_TRUE(ports::RewriteFilePattern("a%d-1").yesterday);
  EXPECT_FALSE(ports::RewriteFilePattern("a%dd").yesterday);
}

TEST(FilePatternTest, NameMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.txt", "a.txt", true},          {"*.txt", "a.txt.done_1709640000", false},
      {"*.txt", "A.TXT", false},         {"cdr?.txt", "cdr1.txt", true},
      {"cdr?.txt", "cdr12.txt", false},  {"*", ".hidden", true},
      {"*.*", "noext", true},            {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},        {"20240305.txt", "20240305.txt", true},
      {"", "a", false},                  {"[ab].txt", "a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ports::MatchFileName(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(FilePatternTest, KeysOrderByLastWriteThenCreation) {
  EXPECT_EQ(ports::FileKey(1, 2), "0000000000000000000100000000000000000002");
  EXPECT_LT(ports::FileKey(99, 900), ports::FileKey(100, 1));
  EXPECT_LT(ports::FileKey(100, 1), ports::FileKey(100, 2));
  EXPECT_EQ(ports::FileKey(UINT64_MAX, 0).size(), 40u);
}

TEST(FilePatternTest, CommandLines) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* line;
    Args args;
  } cases[] = {
      {"get-cdr -o out.txt", {"get-cdr", "-o", "out.txt"}},
      {"  /bin/sh  -c \"echo a  b > f\" ", {"/bin/sh", "-c", "echo a  b > f"}},
      {"say \\\"hi\\\" \"\"", {"say", "\"hi\"", ""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ports::SplitCommandLine(c.line), c.args) << c.line;
}

class FilePortTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/rodi_fileport_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    in_ = dir_ + "/in/";
    fs::create_directory(in_);
    platform::SetProfilePath(dir_ + "/rodi.ini");
    ASSERT_TRUE(MainLog().Open((dir_ + "/billlog.txt").c_str()));
    // One "Min" of the period is a second here; the looks are close together.
    ports::SetFilePortTiming({1000, 50, 100});
  }
  void TearDown() override {
    for (auto& [frame, worker] : running_) worker->Stop(*frame);
    running_.clear();
    // A stop waits for no RunExeAsync or RunExeSync command: one a last pass started may
    // still be about to write into the folder removed below.
    for (int status; waitpid(-1, &status, 0) > 0 || errno == EINTR;) {
    }
    ports::SetFilePortTiming({});
    ports::SetFilePortLookHook(nullptr);
    MainLog().Close();
    fs::remove_all(dir_);
  }

  Settings Base(const std::string& action) const {
    return {{"commdtrdsr", in_ + "*.txt"}, {"commrtscts", "Scheduled"}, {"commxonxoff", "1"}, {"exprops", "Min"},
            {"commstopbits", action},      {"pbxid", "7"},              {"commrowlimit", "13,10"}};
  }
  static Settings With(Settings settings, const Settings& changes) {
    for (const auto& [key, value] : changes) {
      bool found = false;
      for (auto& entry : settings)
        if (entry.first == key) entry.second = value, found = true;
      if (!found) settings.emplace_back(key, value);
    }
    return settings;
  }
  CCollectingFrame& Frame(const Settings& settings) {
    frames_.push_back(std::make_unique<CCollectingFrame>("File", settings));
    return *frames_.back();
  }
  /// Starts a worker that TearDown stops.
  bool Start(CCollectingFrame& frame) {
    auto worker = ports::MakeFileWorker();
    bool ok = worker->Start(frame);
    running_.emplace_back(&frame, std::move(worker));
    return ok;
  }
  bool Stop(CCollectingFrame& frame) {
    for (auto it = running_.begin(); it != running_.end(); ++it)
      if (it->first == &frame) {
        bool ok = it->second->Stop(frame);
        running_.erase(it);
        return ok;
      }
    return false;
  }

  /// Writes a file, with its modification time seconds after a fixed base when given.
  /// It appears whole, under its name, at once.
  void Put(const std::string& path, const std::string& text, int at = -1) {
    const std::string staged = dir_ + "/staged";
    std::ofstream(staged, std::ios::binary) << text;
    if (at >= 0) {
      timespec times[2] = {{k5March2024 + at, 0}, {k5March2024 + at, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
    }
    fs::rename(staged, path);
  }
  std::string Log() const { return ReadFile(dir_ + "/billlog.txt"); }
  bool WaitLog(const std::string& text, int count = 1) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Occurrences(Log(), text) < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string Watermark() const { return platform::GetProfileString("FilePort", "PBX7"); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(in_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_, in_;
  std::vector<std::unique_ptr<CCollectingFrame>> frames_;
  std::vector<std::pair<CCollectingFrame*, std::unique_ptr<CPortWorker>>> running_;
};

TEST_F(FilePortTest, RefusedSettings) {
  struct Case {
    Settings changes;
    const char* error;
  } cases[] = {
      {{{"commxonxoff", "0"}}, "Invalid file schedule"},
      {{{"commxonxoff", ""}}, "Invalid file schedule"},
      {{{"exprops", "Week"}}, "Invalid time base"},
      {{{"exprops", "min"}}, "Invalid time base"},
      {{{"commdtrdsr", ""}}, "Invalid file name"},
  };
  for (const auto& c : cases) {
    CCollectingFrame& frame = Frame(With(Base("Delete"), c.changes));
    EXPECT_FALSE(Start(frame));
    EXPECT_EQ(frame.GetLastErrorText(), c.error);
    EXPECT_EQ(frame.Started(), 0);
  }
  // Watching needs no period.
  CCollectingFrame& watch = Frame(With(Base("Delete"), {{"commrtscts", "Changes"}, {"commxonxoff", ""}, {"exprops", ""}}));
  EXPECT_TRUE(Start(watch)) << watch.GetLastErrorText();
  EXPECT_EQ(watch.Started(), 1);
}

TEST_F(FilePortTest, ActionsAfterRead) {
  for (const std::string action : {"Rename", "Delete", "None"}) {
    SCOPED_TRACE(action);
    fs::remove_all(in_);
    fs::create_directory(in_);
    platform::WriteProfileString("FilePort", "PBX7", nullptr);
    // The last line has no line end: it still ends with its file.
    Put(in_ + "a.txt", "l1\r\nl2", 1);
    Put(in_ + "b.txt", "l3\r\n", 2);
    Put(in_ + "skip.log", "x\r\n", 3);
    CCollectingFrame& frame = Frame(Base(action));
    ASSERT_TRUE(Start(frame)) << frame.GetLastErrorText();
    ASSERT_TRUE(frame.WaitData([](const std::string& d) { return HasAll(d, {"l1\r\nl2\r", "l3\r\n"}); }));
    // A later file shows that later passes ran, and read nothing twice.
    Put(in_ + "c.txt", "l4\r\n", 4);
    ASSERT_TRUE(frame.WaitData([](const std::string& d) { return HasAll(d, {"l4\r\n"}); }));
    EXPECT_TRUE(Stop(frame));
    const std::string data = frame.Data();
    for (const char* line : {"l1\r\n", "l2\r", "l3\r\n", "l4\r\n"}) EXPECT_EQ(Occurrences(data, line), 1) << line;
    EXPECT_EQ(Occurrences(data, "x"), 0);

    std::vector<std::string> names = Names();
    if (action == "None") {
      EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "skip.log"}));
      EXPECT_EQ(Watermark().size(), 40u);
    } else {
      ASSERT_EQ(names.size(), action == "Rename" ? 4u : 1u);
      EXPECT_EQ(names.back(), "skip.log");
      if (action == "Rename") {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(names[i].rfind(std::string(1, 'a' + i) + ".txt.done_", 0), 0u) << names[i];
      }
    }
  }
}

TEST_F(FilePortTest, KeptFileIsReadAgainWholeOnlyWhenRewritten) {
  Put(in_ + "a.txt", "l1\r\n", 1);
  CCollectingFrame& frame = Frame(Base("None"));
  ASSERT_TRUE(Start(frame));
  ASSERT_TRUE(frame.WaitData([](const std::string& d) { return d == "l1\r\n"; }));
  const std::string first = Watermark();
  Put(in_ + "b.txt", "l2\r\n", 2);
  ASSERT_TRUE(frame.WaitData([](const std::string& d) { return HasAll(d, {"l2"}); }));
  // Written once the file was handed over, a moment after its lines arrived.
  EXPECT_TRUE(WaitFor([&] { return Watermark() > first; }));
  Put(in_ + "a.txt", "l1\r\nl3\r\n", 3);
  ASSERT_TRUE(frame.WaitData([](const std::string& d) { return HasAll(d, {"l3"}); }));
  EXPECT_EQ(frame.Data(), "l1\r\nl2\r\nl1\r\nl3\r\n");
}

TEST_F(FilePortTest, StopBetweenFilesResumesWithoutLossOrDuplication) {
  // Listed in any order, read oldest first.
  Put(in_ + "z.txt", "oldest\r\n", 1);
  Put(in_ + "a.txt", "middle\r\n", 2);
  Put(in_ + "m.txt", "newest\r\n", 3);
  CCollectingFrame& first = Frame(Base("None"));
  // A stop during the first file: the worker ends after it.
  first.SetOnData([](CCollectingFrame& frame) { frame.SetRunning(false); });
  Start(first);  // may already have read and stopped when it returns
  ASSERT_TRUE(first.WaitStops(1));
  EXPECT_TRUE(Stop(first));
  EXPECT_EQ(first.Data(), "oldest\r\n");
  EXPECT_EQ(Watermark().size(), 40u);

  CCollectingFrame& second = Frame(Base("None"));
  ASSERT_TRUE(Start(second));
  ASSERT_TRUE(second.WaitData([](const std::string& d) { return HasAll(d, {"middle", "newest"}); }));
  EXPECT_EQ(second.Data(), "middle\r\nnewest\r\n");
}

TEST_F(FilePortTest, FileStillBeingWrittenIsReadOnceItIsStill) {
  Put(in_ + "w.txt", "part1\r\n");
  CCollectingFrame& frame = Frame(Base("Delete"));
  std::atomic<int> looks{0};
  std::string readBeforeSecondPass = "unset";
  ports::SetFilePortLookHook([&](const std::string& path) {
    if (path != in_ + "w.txt") return;
    const int look = ++looks;
    // The PBX is still writing between the two looks of the first pass.
    if (look == 1) std::ofstream(path, std::ios::app) << "part2\r\n";
    if (look == 2) readBeforeSecondPass = frame.Data();
  });
  ASSERT_TRUE(Start(frame));
  ASSERT_TRUE(frame.WaitData([](const std::string& d) { return HasAll(d, {"part2\r\n"}); }));
  EXPECT_TRUE(Stop(frame));
  EXPECT_EQ(looks.load(), 2);
  EXPECT_EQ(readBeforeSecondPass, "");
  EXPECT_EQ(frame.Data(), "part1\r\npart2\r\n");
  EXPECT_FALSE(fs::exists(in_ + "w.txt"));
}

// The looks ten minutes apart: a file that a lease shows nobody writes is read at once.
TEST_F(FilePortTest, AFileNobodyWritesIsReadWithoutWaitingForTheSecondLook) {
  ports::SetFilePortTiming({1000, 600000, 100});
  Put(in_ + "done.txt", "d1\r\n");
  CCollectingFrame& frame = Frame(Base("Delete"));
  ASSERT_TRUE(Start(frame));
  ASSERT_TRUE(frame.WaitData([](const std::string& d) { return HasAll(d, {"d1\r\n"}); }));
  EXPECT_TRUE(WaitFor([&] { return Names().empty(); }));
  EXPECT_TRUE(Stop(frame));
}

TEST_F(FilePortTest, LinesAppendedWhileReadingAreReadBeforeTheFileIsDeleted) {
  const std::string head(3000, 'h');
  Put(in_ + "grow.txt", head + "\r\n");
  CCollectingFrame& frame = Frame(Base("Delete"));
  std::atomic<bool> appended{false};
  frame.SetOnData([&](CCollectingFrame&) {
    if (!appended.exchange(true)) std::ofstream(in_ + "grow.txt", std::ios::app) << "tail\r\n";
  });
  ASSERT_TRUE(Start(frame));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(in_ + "grow.txt"); }));
  EXPECT_TRUE(Stop(frame));
  EXPECT_EQ(frame.Data(), head + "\r\ntail\r\n");
}

TEST_F(FilePortTest, WatchingReadsOnFolderChanges) {
  Put(in_ + "old.txt", "o1\r\n");
  CCollectingFrame& frame = Frame(With(Base("Delete"), {{"commrtscts", "Changes"}}));
  ASSERT_TRUE(Start(frame));
  // No pass at start: the first follows the first change.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frame.Data(), "");
  Put(in_ + "new.txt", "n1\r\n");
  ASSERT_TRUE(frame.WaitData([](const std::string& d) { return HasAll(d, {"o1\r\n", "n1\r\n"}); }));
  // A file moved in is a name change too.
  Put(dir_ + "/moved.part", "m1\r\n");
  fs::rename(dir_ + "/moved.part", in_ + "moved.txt");
  ASSERT_TRUE(frame.WaitData([](const std::string& d) { return HasAll(d, {"m1\r\n"}); }));
  EXPECT_TRUE(WaitFor([&] { return Names().empty(); }));
  EXPECT_TRUE(Stop(frame));
  EXPECT_EQ(frame.Data().size(), 12u);
}

TEST_F(FilePortTest, WatchingAMissingFolderEndsTheWorker) {
  CCollectingFrame& frame = Frame(With(Base("Delete"), {{"commrtscts", "Changes"}, {"commdtrdsr", dir_ + "/none/*.txt"}}));
  Start(frame);
  ASSERT_TRUE(frame.WaitStops(1));
  EXPECT_FALSE(frame.IsRunning());
  EXPECT_TRUE(WaitLog("Comm engine error (File port): No such file or directory"));
}

TEST_F(FilePortTest, CommandRunsBeforeEachPass) {
  const std::string command = "/bin/sh -c \"echo run >> " + dir_ + "/runs; printf 'c1\\r\\n' > " + in_ + "cmd.txt\"";
  CCollectingFrame& frame = Frame(With(Base("Delete"), {{"commparity", "runexesync"}, {"commdatabits", command}}));
  ASSERT_TRUE(Start(frame));
  // The file the command made is read in the same pass, and again after the next command.
  ASSERT_TRUE(frame.WaitData([](const std::string& d) { return Occurrences(d, "c1\r\n") >= 2; }));
  EXPECT_GE(Occurrences(ReadFile(dir_ + "/runs"), "run"), 2);
}

TEST_F(FilePortTest, CommandThatCannotStartIsLogged) {
  CCollectingFrame& frame =
      Frame(With(Base("Delete"), {{"commparity", "RunExeAsync"}, {"commdatabits", "rodi-no-such-command --x"}}));
  ASSERT_TRUE(Start(frame));
  EXPECT_TRUE(WaitLog("Error processing command line rodi-no-such-command --x for Port=File: No such file or directory"));
}

TEST_F(FilePortTest, WithoutACommandModeNoCommandRuns) {
  const std::string command = "/bin/sh -c \"echo run >> " + dir_ + "/runs\"";
  Put(in_ + "a.txt", "a\r\n");
  CCollectingFrame& frame = Frame(With(Base("Delete"), {{"commparity", "None"}, {"commdatabits", command}}));
  ASSERT_TRUE(Start(frame));
  ASSERT_TRUE(frame.WaitData([](const std::string& d) { return d == "a\r\n"; }));
  EXPECT_FALSE(fs::exists(dir_ + "/runs"));
}

bool IsGone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST_F(FilePortTest, RunExeTermEndsACommandAfterOnePeriod) {
  // The shell and the sleep it started in the background both go.
  const std::string command = "/bin/sh -c \"sleep 600 & echo $! > " + dir_ + "/child; echo $$ > " + dir_ +
                              "/shell.tmp; mv " + dir_ + "/shell.tmp " + dir_ + "/shell; wait\"";
  CCollectingFrame& frame = Frame(With(Base("Delete"), {{"commparity", "RunExeTerm"}, {"commdatabits", command}}));
  ASSERT_TRUE(Start(frame));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ + "/shell"); }));
  const pid_t shell = std::stoi(ReadFile(dir_ + "/shell"));
  const pid_t child = std::stoi(ReadFile(dir_ + "/child"));
  EXPECT_TRUE(WaitFor([&] { return IsGone(shell) && IsGone(child); }));
}

TEST_F(FilePortTest, PassErrorsAreReportedOncePerRun) {
  const std::string command = "/bin/sh -c \"echo run >> " + dir_ + "/runs\"";
  CCollectingFrame& frame = Frame(With(Base("Delete"), {{"commdtrdsr", dir_ + "/none/*.txt"},
                                                        {"commparity", "RunExeSync"},
                                                        {"commdatabits", command}}));
  ASSERT_TRUE(Start(frame));
  ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadFile(dir_ + "/runs"), "run") >= 3; }));
  EXPECT_TRUE(Stop(frame));
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "File port error for PBX7: No such file or directory"), 1) << log;
  EXPECT_EQ(Occurrences(log, "File port warning for PBX7: further error messages for the monitored set of files in "
                             "this session will be suppressed."),
            1);
}

// A PBX that keeps its file open and pauses: 5 s between the halves of a line, 30 s
// before its last line. Every mode loses, splits and doubles nothing.
TEST_F(FilePortTest, AWriterThatPausesWithTheFileOpen) {
  const std::string expected = "first half and second half\r\nsecond line\r\nlast line\r\n";
  struct Mode {
    const char* name;
    Settings changes;
    bool byCommand;
  } modes[] = {
      {"rename", {{"commstopbits", "Rename"}}, false},
      {"delete", {{"commstopbits", "Delete"}}, false},
      {"watermark", {{"commstopbits", "None"}}, false},
      {"command", {{"commstopbits", "Delete"}, {"commparity", "RunExeAsync"}}, true},
  };
  std::vector<CCollectingFrame*> frames;
  std::vector<std::string> pidFiles;
  int id = 10;
  for (const Mode& mode : modes) {
    const std::string folder = dir_ + "/" + mode.name + "/";
    fs::create_directory(folder);
    const std::string writer = dir_ + "/" + mode.name + ".sh";
    pidFiles.push_back(dir_ + "/" + mode.name + ".pid");
    std::ofstream(writer) << "echo $$ > " << pidFiles.back() << "\n"
                          << "exec 3>>" << folder << "cdr.txt\n"
                          << "printf 'first half' >&3; sleep 5\n"
                          << "printf ' and second half\\r\\nsecond line\\r\\n' >&3; sleep 30\n"
                          << "printf 'last line\\r\\n' >&3\n";
    Settings settings = With(Base(""), mode.changes);
    settings = With(settings, {{"commdtrdsr", folder + "*.txt"}, {"pbxid", std::to_string(id++)}});
    if (mode.byCommand) {
      // The PBX's file is made by the command run before the first pass.
      settings = With(settings, {{"commdatabits", "/bin/sh -c \"mkdir " + dir_ + "/started 2>/dev/null && exec /bin/sh " +
                                                      writer + "\""}});
    } else {
      ASSERT_EQ(std::system(("/bin/sh " + writer + " >/dev/null 2>&1 &").c_str()), 0);
    }
    CCollectingFrame& frame = Frame(settings);
    ASSERT_TRUE(Start(frame)) << frame.GetLastErrorText();
    frames.push_back(&frame);
  }
  const auto gone = [&](const std::string& pidFile) {
    const std::string pid = ReadFile(pidFile);
    return !pid.empty() && kill(std::stoi(pid), 0) != 0;
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(modes[i].name);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(gone(pidFiles[i]) && frames[i]->Data() == expected) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(frames[i]->Data(), expected);
  }
  // Later passes add nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]->Data(), expected) << modes[i].name;
  for (const std::string& pidFile : pidFiles)
    if (!gone(pidFile) && !ReadFile(pidFile).empty()) kill(std::stoi(ReadFile(pidFile)), SIGKILL);
}

// Where no lease tells a writer, a half last line waits for the settle time.
TEST_F(FilePortTest, WithoutALeaseAHalfLineWaitsForTheSettleTime) {
  ports::SetFilePortTiming({1000, 50, 100, 1000, false});
  platform::WriteProfileString("FilePort", "SettleTime", "5");
  // This test is the writer: it keeps the file open and pauses in the middle of a line.
  const int fd = open((in_ + "cdr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "one\r\ntwo ha", 11), 11);
  CCollectingFrame& frame = Frame(Base("Delete"));
  ASSERT_TRUE(Start(frame));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(frame.Data(), "");
  const auto started = std::chrono::steady_clock::now();  // before the last change
  ASSERT_EQ(write(fd, "lf\r\nthree", 9), 9);
  close(fd);
  // The last line never gets its line end: it is read once the file held still.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(in_ + "cdr.txt"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(frame.Data(), "one\r\ntwo half\r\nthree\r");
}

// A pabx row of a File port: a file in the folder becomes calls3 and raw_calls rows
// through the listener and the sample driver, and is deleted once read.
class FileEndToEndTest : public StorageTest {};

// A file layer over SQLite's default one that records, in order, every write and sync of
// a write-ahead log; a test adds its own events (a File port's renames) to the record.
// Installed as the default layer for the connections opened while it lives.
class CLogSyncRecorder {
public:
  CLogSyncRecorder() {
    sqlite3_initialize();
    // The engine's layer takes the default one as its own below once and for all: not this.
    sqlw::WriterVfs();
    under_ = sqlite3_vfs_find(nullptr);
    vfs_ = *under_;
    vfs_.zName = "log-sync-recorder";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + under_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = Open;
    vfs_.pNext = nullptr;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~CLogSyncRecorder() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(under_, 1);
  }
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }

private:
  struct File {
    sqlite3_file base;
    sqlite3_file* under;
    CLogSyncRecorder* owner;
  };
  static File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static int Write(sqlite3_file* file, const void* in, int amount, sqlite3_int64 offset) {
    Of(file)->owner->Note("write");
    return Of(file)->under->pMethods->xWrite(Of(file)->under, in, amount, offset);
  }
  static int Sync(sqlite3_file* file, int flags) {
    const int rc = Of(file)->under->pMethods->xSync(Of(file)->under, flags);
    Of(file)->owner->Note(rc == SQLITE_OK ? "sync" : "failed sync");
    return rc;
  }
  static int Close(sqlite3_file* file) { return Of(file)->under->pMethods->xClose(Of(file)->under); }
  static int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    return Of(file)->under->pMethods->xRead(Of(file)->under, out, amount, offset);
  }
  static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    return Of(file)->under->pMethods->xTruncate(Of(file)->under, size);
  }
  static int Size(sqlite3_file* file, sqlite3_int64* size) {
    return Of(file)->under->pMethods->xFileSize(Of(file)->under, size);
  }
  static int Lock(sqlite3_file* file, int level) { return Of(file)->under->pMethods->xLock(Of(file)->under, level); }
  static int Unlock(sqlite3_file* file, int level) {
    return Of(file)->under->pMethods->xUnlock(Of(file)->under, level);
  }
  static int Reserved(sqlite3_file* file, int* out) {
    return Of(file)->under->pMethods->xCheckReservedLock(Of(file)->under, out);
  }
  static int Control(sqlite3_file* file, int op, void* arg) {
    return Of(file)->under->pMethods->xFileControl(Of(file)->under, op, arg);
  }
  static int Sector(sqlite3_file* file) { return Of(file)->under->pMethods->xSectorSize(Of(file)->under); }
  static int Device(sqlite3_file* file) {
    return Of(file)->under->pMethods->xDeviceCharacteristics(Of(file)->under);
  }
  static constexpr sqlite3_io_methods kLogMethods = {1,       Close,   Read,    Write,   Truncate, Sync,    Size,
                                                     Lock,    Unlock,  Reserved, Control, Sector,   Device,  nullptr,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr};
  // Only the write-ahead logs are watched; every other file is the default layer's own.
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = static_cast<CLogSyncRecorder*>(vfs->pAppData);
    if (!(flags & SQLITE_OPEN_WAL)) return self->under_->xOpen(self->under_, name, file, flags, outFlags);
    File* f = Of(file);
    f->under = reinterpret_cast<sqlite3_file*>(f + 1);
    f->owner = self;
    const int rc = self->under_->xOpen(self->under_, name, f->under, flags, outFlags);
    if (rc != SQLITE_OK) {
      if (f->under->pMethods) f->under->pMethods->xClose(f->under);
      f->base.pMethods = nullptr;
      return rc;
    }
    f->base.pMethods = &kLogMethods;
    return SQLITE_OK;
  }

  sqlite3_vfs* under_;
  sqlite3_vfs vfs_;
  std::mutex lock_;
  std::vector<std::string> events_;
};

// A power loss may take a commit that has not been synced: a file is renamed only once
// the commit that marks it done is on disk, or its lines could be lost with the file gone.
TEST_F(FileEndToEndTest, AFileIsRenamedOnlyOnceTheCommitThatMarksItDoneIsOnDisk) {
  CLogSyncRecorder recorder;
  ports::SetFilePortTiming({60000, 50, 100});
  ports::SetFilePortDisposeHook([&](const std::string&) { recorder.Note("rename"); });
  fs::create_directory(dir + "/cdr");
  // Past the first mark, so that the file is recorded twice before its rename.
  std::string text;
  const std::string calls = ReadFile(RODI_FIXTURES "/smdr_csv.txt");
  while (text.size() < 300 * 1024) text += calls;
  std::ofstream(dir + "/cdr/a.txt", std::ios::binary) << text;
  AddPabx(1, "File1", "csv.js", "F1");
  db->exec("update pabx set CommDTRDSR='cdr/*.txt', CommRTSCTS='Scheduled', CommXONXOFF='1', "
           "ExProps='Min', CommStopBits='Rename' where ID=1");
  RegisterPortDrivers();
  ASSERT_TRUE(InitStorage());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(dir + "/cdr/a.txt") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(dir + "/cdr/a.txt"));
  SetPortWorkerFactory(nullptr);
  ports::SetFilePortDisposeHook(nullptr);
  ports::SetFilePortTiming({});
  // Every connection through the recorder closes before it goes.
  storage->Close();
  CStorage::FreeInstance();
  storage = CStorage::GetInstance();

  const std::vector<std::string> events = recorder.Events();
  int renames = 0, writes = 0;
  bool synced = true;
  std::string order;
  for (const std::string& event : events) {
    order += event + " ";
    if (event == "write") {
      ++writes;
      synced = false;
    } else if (event == "sync") {
      synced = true;
    } else if (event == "rename") {
      ++renames;
      EXPECT_GT(writes, 0);
      EXPECT_TRUE(synced) << "renamed before the log was synced: " << order;
    }
  }
  EXPECT_EQ(renames, 1);
}

// A rename or delete is on disk only once its folder is synced: a file's record is
// dropped only after that, or a power loss could bring the file back without its record
// and its lines would be read twice. So too for a record whose file was gone at the start
// (renamed or deleted just before a crash).
TEST_F(FileEndToEndTest, AFilesRecordIsDroppedOnlyOnceItsRenameOrDeleteIsOnDisk) {
  ports::SetFilePortTiming({60000, 50, 100});
  struct Seen {
    std::string folder;
    bool fileThere;
    long long records;  // of the port's files in the folder
  };
  std::mutex lock;
  std::vector<Seen> seen;
  // Looks from a connection of its own, on the worker's thread, at the moment of the sync.
  ports::SetFilePortFolderSyncHook([&](const std::string& folder) {
    sqlite3* look = nullptr;
    long long records = -1;
    if (sqlite3_open_v2(db->path.c_str(), &look, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      const std::string sql = "select count(*) from call_queue_files where Path like '" + folder + "/%'";
      if (sqlite3_prepare_v2(look, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        records = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }
    sqlite3_close(look);
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back({folder, fs::exists(folder + "/a.txt"), records});
  });
  const std::string calls = ReadFile(RODI_FIXTURES "/smdr_csv.txt");
  const char* actions[] = {"Rename", "Delete"};
  CCallQueue::CreateTables(db->db);
  for (int i = 0; i < 2; ++i) {
    const std::string folder = dir + "/cdr" + std::to_string(i);
    fs::create_directory(folder);
    std::ofstream(folder + "/a.txt", std::ios::binary) << calls;
    AddPabx(i + 1, "File" + std::to_string(i + 1), "csv.js", "F" + std::to_string(i + 1));
    db->exec("update pabx set CommDTRDSR='" + folder + "/*.txt', CommRTSCTS='Scheduled', CommXONXOFF='1', "
             "ExProps='Min', CommStopBits='" + actions[i] + "' where ID=" + std::to_string(i + 1));
    // A file that went just before a crash, its record left behind.
    db->exec("insert into call_queue_files(Port, Path, FileKey, Taken, Done) values('PBXF" + std::to_string(i + 1) +
             "', '" + folder + "/gone.txt', '1', 10, 1)");
  }
  RegisterPortDrivers();
  ASSERT_TRUE(InitStorage());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((fs::exists(dir + "/cdr0/a.txt") || fs::exists(dir + "/cdr1/a.txt") || db->count("call_queue_files") > 0) &&
         std::chrono::steady_clock::now() < end) {
    Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last file may have gone after the last look at the queue: its lines are queued.
  Drain();
  SetPortWorkerFactory(nullptr);
  ports::SetFilePortFolderSyncHook(nullptr);
  ports::SetFilePortTiming({});
  EXPECT_EQ(db->count("call_queue_files"), 0);
  EXPECT_EQ(db->count("raw_calls"), 10);

  std::lock_guard<std::mutex> guard(lock);
  for (int i = 0; i < 2; ++i) {
    const std::string folder = dir + "/cdr" + std::to_string(i);
    // Synced with the gone file's record still there, and again once the file read had
    // gone, its record (and no other) still there.
    bool beforeGone = false, beforeRead = false;
    for (const Seen& s : seen) {
      if (s.folder != folder) continue;
      beforeGone = beforeGone || (s.fileThere && s.records == 1);
      beforeRead = beforeRead || (!s.fileThere && s.records == 1);
    }
    EXPECT_TRUE(beforeGone) << actions[i];
    EXPECT_TRUE(beforeRead) << actions[i];
  }
}

TEST_F(FileEndToEndTest, CallLinesFromAFileAreStored) {
  ports::SetFilePortTiming({60000, 50, 100});
  fs::create_directory(dir + "/cdr");
  std::ofstream(dir + "/cdr/calls20240305.txt", std::ios::binary) << ReadFile(RODI_FIXTURES "/smdr_csv.txt");
  AddPabx(1, "File1", "csv.js", "F1");
  // A relative pattern, with "\" as stored by a Windows-minded form, is read below the working folder.
  db->exec("update pabx set CommDTRDSR='cdr\\calls*.txt', CommRTSCTS='Scheduled', CommXONXOFF='1', "
           "ExProps='Min', CommStopBits='Delete' where ID=1");
  RegisterPortDrivers();
  ASSERT_TRUE(InitStorage());
  ASSERT_NE(Listener("File1"), nullptr);
  EXPECT_TRUE(Listener("File1")->IsRunning());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (db->count("raw_calls") < 5 && std::chrono::steady_clock::now() < end) {
    Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(db->count("raw_calls", "CommPort = 'File1' and PBXID = 'F1' and CallID is not null"), 5);
  EXPECT_EQ(db->count("calls3"), 5);
  EXPECT_FALSE(fs::exists(dir + "/cdr/calls20240305.txt"));
  SetPortWorkerFactory(nullptr);
  ports::SetFilePortTiming({});
}

// Any byte a PBX prints: a single-byte name, bytes that no text has, and a line far
// beyond the longest line, through a real File port into calls3.
TEST_F(FileEndToEndTest, SingleByteTextAndAnOverlongLine) {
  ports::SetFilePortTiming({60000, 50, 100});
  fs::create_directory(dir + "/cdr");
  const std::string bytes = "04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,M\xFCller,01\r\n" +
                            std::string(3 << 20, '9') + "\r\n" +
                            "04/03/2024,10:05:40,00:00:12,3,202,O,02071234567,\xFF\xFE,02\r\n"
                            "05/03/2024,09:00:59,01:02:03,12,201,O,0612345678,M\xC3\xBCller,03\r\n";
  std::ofstream(dir + "/cdr/a.txt", std::ios::binary) << bytes;
  AddPabx(1, "File1", "csv.js", "F1");
  db->exec("update pabx set CommDTRDSR='cdr/*.txt', CommRTSCTS='Scheduled', CommXONXOFF='1', "
           "ExProps='Min', CommStopBits='Delete' where ID=1");
  RegisterPortDrivers();
  ASSERT_TRUE(InitStorage());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (db->count("raw_calls") < 3 && std::chrono::steady_clock::now() < end) {
    Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Drain();
  EXPECT_EQ(db->count("raw_calls"), 3);
  EXPECT_EQ(db->count("raw_calls", "CallID is not null"), 3);
  EXPECT_EQ(db->count("calls3"), 3);
  EXPECT_EQ(db->count("calls3", "ACCODE = 'M\xC3\xBCller'"), 2);
  EXPECT_EQ(db->count("calls3", "ACCODE = '\xC3\xBF\xC3\xBE'"), 1);
  EXPECT_EQ(LogCount("Buffer overflow for File1. Data truncated."), 1);
  EXPECT_EQ(LogCount("Call parsing failed"), 0);
  // The main log stays text; the SMDR log is what the port read.
  EXPECT_EQ(LogText().find("\xFC"), std::string::npos);
  SetPortWorkerFactory(nullptr);
  ports::SetFilePortTiming({});
  CSmdrLog::Get().Close();
  EXPECT_EQ(ReadFile(dir + "/smdrlog.txt"), bytes);
}

}  // namespace
