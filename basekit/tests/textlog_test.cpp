// Tests of the text logs: record layout, cutting, suspension, rotation into
// gzip backups, whole lines under several writers, and the main-log singleton.
#include <basekit/textlog.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Returns the unpacked text of a backup. A file that cannot be opened gives a marker text instead,
// so the caller's comparison fails with a readable reason. gzread returns 0 at the end and a
// negative number on an error, and both end the loop with what was read so far.
std::string Gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string text;
  char buffer[4096];
  int n;
  while ((n = gzread(gz, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  gzclose(gz);
  return text;
}

// Bytes that differ from position to position, so a wrong offset shows.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  // 7 and 26 share no factor, so each run of 26 bytes holds every letter once, and i / 26 shifts
  // the next run by one letter: byte 0 is 'a', byte 1 'h', byte 26 'b'. The whole repeats after
  // 676 bytes.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// Bare file names in sorted order, because a directory iterator promises no order and the tests
// compare the list or index into it.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a fresh folder of its own, so a test can count every file in it and find
// leftovers.
class TextLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "textlog_testXXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and the folder's name is
    // known only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "log.txt";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An open log in mode 0 holding content.
  void OpenWith(bsv::CTextLog& log, const std::string& content) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(log.Open(path_.c_str()));
    log.SetMode(0);
    if (!content.empty()) {
      // WriteText takes a length and no format, so content longer than the 1023 bytes Write keeps
      // goes in whole.
      ASSERT_TRUE(log.WriteText(content.data(), content.size()));
    }
  }

  fs::path dir_;
  fs::path path_;
};

// The mode is a sum of bits: 1 puts date, time and a tab before the text, 2 ends the record with
// \r and 4 with \n. Mode 5 is 1 + 4, so a prefix and "\n".
TEST_F(TextLogTest, RecordLayoutFollowsMode) {
  const std::regex prefix(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t)");
  struct Case {
    unsigned mode;
    bool prefixed;
    const char* end;
  } cases[] = {
      {0, false, ""}, {1, true, ""},      {2, false, "\r"},  {4, false, "\n"},
      {6, false, "\r\n"}, {5, true, "\n"}, {7, true, "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    // Opening appends to an existing file, so the record of the previous mode has to go first.
    fs::remove(path_);
    bsv::CTextLog log;
    ASSERT_TRUE(log.Open(path_.c_str()));
    log.SetMode(c.mode);
    ASSERT_TRUE(log.Write("value %d", 42));
    log.Close();

    std::string text = ReadFile(path_);
    std::smatch m;
    bool hasPrefix = std::regex_search(text, m, prefix);
    EXPECT_EQ(hasPrefix, c.prefixed) << text;
    // The suffix is whatever follows the matched prefix. The match points into text, which must
    // stay unchanged until here.
    std::string rest = hasPrefix ? m.suffix().str() : text;
    EXPECT_EQ(rest, std::string("value 42") + c.end);
  }
}

TEST_F(TextLogTest, DefaultModeAndLifecycle) {
  bsv::CTextLog log;
  EXPECT_EQ(log.GetMode(), 7u);
  EXPECT_EQ(log.GetPath(), "");
  // Closed: every operation fails and nothing is created.
  EXPECT_FALSE(log.Write("x"));
  EXPECT_FALSE(log.WriteText("x", 1));
  EXPECT_FALSE(log.Flush());
  EXPECT_FALSE(log.Truncate(0, false));
  EXPECT_FALSE(log.Resume());
  EXPECT_EQ(log.GetSize(), 0u);

  OpenWith(log, "one\n");
  EXPECT_EQ(log.GetPath(), path_.string());
  EXPECT_TRUE(log.Flush());
  EXPECT_EQ(log.GetSize(), 4u);

  // Suspending keeps the path and the mode for Resume, while writes fail and the size reads 0
  // although the file still holds 4 bytes.
  log.Suspend();
  EXPECT_EQ(log.GetPath(), path_.string());
  EXPECT_FALSE(log.Write("lost"));
  EXPECT_EQ(log.GetSize(), 0u);
  ASSERT_TRUE(log.Resume());
  EXPECT_EQ(log.GetMode(), 0u);
  EXPECT_TRUE(log.Write("two\n"));
  // The refused record was not held back for later, and resuming continued the file instead of
  // emptying it.
  EXPECT_EQ(ReadFile(path_), "one\ntwo\n");

  // Unlike Suspend, Close forgets the path and puts the mode back to 7.
  log.Close();
  EXPECT_EQ(log.GetPath(), "");
  EXPECT_EQ(log.GetMode(), 7u);
  EXPECT_FALSE(log.Write("after close"));
  EXPECT_EQ(ReadFile(path_), "one\ntwo\n");

  // Opening an existing log appends to it.
  bsv::CTextLog again;
  OpenWith(again, "three\n");
  EXPECT_EQ(ReadFile(path_), "one\ntwo\nthree\n");
}

TEST_F(TextLogTest, WriteRefusesEmptyTextAndCutsLongOnes) {
  bsv::CTextLog log;
  OpenWith(log, "");
  // In mode 7 a record would have a prefix and a line end even around an empty text. The write is
  // still refused, and none of these reach the file.
  log.SetMode(7);
  EXPECT_FALSE(log.Write("%s", ""));
  EXPECT_EQ(log.GetSize(), 0u);
  log.SetMode(0);

  const std::string euro = "\xE2\x82\xAC";  // three bytes in UTF-8
  // At most 1023 bytes of text are kept. 1021 letters and the euro sign make 1024, so the sign
  // would lose its last byte and is dropped whole, leaving 1021. After 1020 letters it ends
  // exactly at 1023 and stays, and only the "e" is lost.
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {std::string(1023, 'a'), std::string(1023, 'a')},
      {std::string(2000, 'b'), std::string(1023, 'b')},
      // A cut through a character drops the whole character.
      {std::string(1021, 'c') + euro, std::string(1021, 'c')},
      {std::string(1020, 'd') + euro + "e", std::string(1020, 'd') + euro},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(log.Truncate(0, false));
    // A text that was cut still counts as written.
    EXPECT_TRUE(log.Write("%s", c.text.c_str()));
    EXPECT_EQ(ReadFile(path_), c.written);
  }
}

TEST_F(TextLogTest, OpenResolvesFullPath) {
  fs::create_directory(dir_ / "sub");
  fs::path before = fs::current_path();
  // The relative names below are resolved against the current folder, which belongs to the whole
  // process and so is put back after the loop, before TearDown removes this one.
  fs::current_path(dir_);
  struct Case {
    const char* name;
    fs::path full;
  } cases[] = {
      {"plain.txt", dir_ / "plain.txt"},
      {"sub\\back.txt", dir_ / "sub" / "back.txt"},
      {"sub/../up.txt", dir_ / "up.txt"},
      {"./sub/./dot.txt", dir_ / "sub" / "dot.txt"},
  };
  // Backslashes count as separators, and "." and ".." are resolved. The checks are EXPECT, so a
  // failing case does not leave the test before the current folder is restored.
  for (const Case& c : cases) {
    bsv::CTextLog log;
    EXPECT_TRUE(log.Open(c.name)) << c.name;
    EXPECT_EQ(log.GetPath(), c.full.string()) << c.name;
    EXPECT_TRUE(fs::exists(c.full)) << c.name;
  }
  fs::current_path(before);

  bsv::CTextLog missing;
  // Open creates a missing file but not missing folders.
  EXPECT_FALSE(missing.Open((dir_ / "no" / "such" / "log.txt").c_str()));
  EXPECT_FALSE(missing.Open(""));
}

TEST_F(TextLogTest, TruncateKeepsTailOrHead) {
  const std::string content = Pattern(1000);
  // keep is an upper limit. Of 1000 bytes, a tail of 100 leaves bytes 900 to 999 and a head of 100
  // leaves 0 to 99; a keep of 1000 or more leaves the log as it was.
  struct Case {
    unsigned long keep;
    bool tail;
    std::string left;
  } cases[] = {
      {100, true, content.substr(900)},
      {1, true, content.substr(999)},
      {0, true, ""},
      {999, true, content.substr(1)},
      {1000, true, content},
      {5000, true, content},
      {100, false, content.substr(0, 100)},
      {0, false, ""},
      {5000, false, content},  // never padded
      {40000, true, content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keep) + (c.tail ? " tail" : " head"));
    fs::remove(path_);
    bsv::CTextLog log;
    OpenWith(log, content);
    EXPECT_TRUE(log.Truncate(c.keep, c.tail));
    EXPECT_EQ(ReadFile(path_), c.left);
    EXPECT_EQ(log.GetSize(), c.left.size());
    // The next record follows what was kept.
    EXPECT_TRUE(log.Write("next"));
    // A write at the old end, byte 1000, would leave a gap after the kept bytes and fail here.
    EXPECT_EQ(ReadFile(path_), c.left + "next");
    // The temporary copy is gone.
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"log.txt"});
  }
}

TEST_F(TextLogTest, TruncateTailOfLargeLogCrossesBlocks) {
  const std::string content = Pattern(100000);
  bsv::CTextLog log;
  OpenWith(log, content);
  ASSERT_TRUE(log.Truncate(40000, true));
  // The tail starts at 100000 - 40000 = 60000. Neighbouring blocks of a power-of-two size that
  // changed places would show, since no such size is a multiple of the pattern's 676 bytes.
  EXPECT_EQ(ReadFile(path_), content.substr(60000));
}

TEST_F(TextLogTest, TruncateLeavesNothingInCurrentFolder) {
  fs::path other = dir_ / "cwd";
  fs::create_directory(other);
  fs::create_directory(dir_ / "logs");
  fs::path before = fs::current_path();
  // The current folder is not the log's, so a temporary copy made by a bare name would land here
  // and be noticed.
  fs::current_path(other);
  bsv::CTextLog log;
  ASSERT_TRUE(log.Open((dir_ / "logs" / "log.txt").c_str()));
  log.SetMode(0);
  ASSERT_TRUE(log.Write("%s", Pattern(500).c_str()));
  EXPECT_TRUE(log.Truncate(10, true));
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_EQ(Names(dir_ / "logs"), std::vector<std::string>{"log.txt"});
}

TEST_F(TextLogTest, TruncateFailsWithoutTempFileAndKeepsLog) {
  // The log's folder is moved away under the open log: no temporary copy can be
  // made beside it (root included), while the handle still reaches the log.
  const std::string content = Pattern(300);
  fs::create_directory(dir_ / "logs");
  bsv::CTextLog log;
  ASSERT_TRUE(log.Open((dir_ / "logs" / "log.txt").c_str()));
  log.SetMode(0);
  ASSERT_TRUE(log.WriteText(content.data(), content.size()));
  fs::rename(dir_ / "logs", dir_ / "moved");
  // The cut has to fail before it touches the log, because the tail exists nowhere else yet.
  EXPECT_FALSE(log.Truncate(100, true));
  EXPECT_EQ(ReadFile(dir_ / "moved" / "log.txt"), content);
  EXPECT_EQ(Names(dir_ / "moved"), std::vector<std::string>{"log.txt"});
  // Rotation makes no backup there either, and so does not cut the log.
  EXPECT_FALSE(bsv::RotateLog(log, 100));
  EXPECT_EQ(ReadFile(dir_ / "moved" / "log.txt"), content);
}

TEST_F(TextLogTest, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  bsv::CTextLog log;
  ASSERT_TRUE(log.Open(path_.c_str()));
  log.SetMode(7);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&log, t] {
      // Letter and length both depend on the thread, from 40 times 'A' to 131 times 'H', so a line
      // mixed from two records does not pass the check below.
      std::string body(40 + t * 13, static_cast<char>('A' + t));
      for (int i = 0; i < kLines; ++i) log.Write("%d %d %s", t, i, body.c_str());
    });
  for (auto& w : writers) w.join();
  log.Close();

  // getline takes off the "\n" of mode 7 and leaves the "\r", which the pattern therefore demands.
  const std::regex line(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t(\d+) (\d+) ([A-Z]+)\r)");
  std::istringstream in(ReadFile(path_));
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  std::string text;
  int count = 0;
  while (std::getline(in, text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << "broken line: " << text;
    int t = std::stoi(m[1]);
    int i = std::stoi(m[2]);
    // The numbers come from the file, so they are checked before they index seen.
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << text;
    EXPECT_EQ(m[3].str(), std::string(40 + t * 13, static_cast<char>('A' + t)));
    EXPECT_FALSE(seen[t][i]) << text;
    seen[t][i] = true;
    ++count;
  }
  // With duplicates ruled out above, the full count means that no line is missing.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(TextLogTest, WritersDuringRotationLoseNothing) {
  bsv::CTextLog log;
  OpenWith(log, "");
  std::atomic<bool> done{false};
  // Meanwhile this thread rotates with a keep of 0. A kept tail would stand both in the backup and
  // in the log, and its records would count twice.
  std::thread writer([&log, &done] {
    // A record is 6 bytes, so the limit of 600 is passed from the 101st record on.
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(log.Write("%05d\n", i));
    done = true;
  });
  while (!done) bsv::RotateLog(log, 600, 0);
  writer.join();
  // Every record is in a backup or in the log exactly once, and whole.
  std::string all;
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(dir_))
    if (entry.path() != path_) backups.push_back(entry.path());
  EXPECT_FALSE(backups.empty());
  // The backups come in no particular order, so records are counted and their sequence is not
  // checked. A record split between two files would break the length check or the count.
  for (const auto& b : backups) all += Gunzip(b);
  all += ReadFile(path_);
  std::istringstream in(all);
  std::string text;
  std::vector<int> count(5000, 0);
  while (std::getline(in, text)) {
    ASSERT_EQ(text.size(), 5u) << text;
    ++count[std::stoi(text)];
  }
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(count[i], 1) << i;
}

class RotateTest : public TextLogTest {};

TEST_F(RotateTest, BacksUpWholeLogAndKeepsLastThird) {
  const std::string content = Pattern(3000);
  bsv::CTextLog log;
  OpenWith(log, content);
  // Without a third argument the log keeps a third of the limit: 1000 / 3 = 333 bytes, here from
  // byte 2667 on. The backup holds all 3000, so those bytes are in both.
  ASSERT_TRUE(bsv::RotateLog(log, 1000));

  const std::regex backupName(R"(log\.txt\.bak\[\d+\]\.gz)");
  std::vector<std::string> names = Names(dir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "log.txt");
  EXPECT_TRUE(std::regex_match(names[1], backupName)) << names[1];
  EXPECT_EQ(Gunzip(dir_ / names[1]), content);
  EXPECT_EQ(ReadFile(path_), content.substr(3000 - 333));
  // Still open and appending.
  EXPECT_TRUE(log.Write("more"));
  EXPECT_EQ(ReadFile(path_), content.substr(3000 - 333) + "more");
}

TEST_F(RotateTest, OnlyAboveTheLimit) {
  struct Case {
    size_t size;
    unsigned long limit;
    bool rotated;
  } cases[] = {{999, 1000, false}, {1000, 1000, false}, {1001, 1000, true}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " / " + std::to_string(c.limit));
    // The whole folder is cleared, not just the log, because a backup from an earlier case would
    // spoil the count of files.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    bsv::CTextLog log;
    OpenWith(log, Pattern(c.size));
    EXPECT_EQ(bsv::RotateLog(log, c.limit), c.rotated);
    EXPECT_EQ(Names(dir_).size(), c.rotated ? 2u : 1u);
    // The limit itself does not rotate: 1000 stays at 1000, while 1001 is cut to 333.
    EXPECT_EQ(log.GetSize(), c.rotated ? c.limit / 3 : c.size);
  }
  bsv::CTextLog closed;
  EXPECT_FALSE(bsv::RotateLog(closed, 0));
}

TEST_F(RotateTest, KeepZeroEmptiesLog) {
  bsv::CTextLog log;
  OpenWith(log, Pattern(2000));
  ASSERT_TRUE(bsv::RotateLog(log, 1000, 0));
  EXPECT_EQ(log.GetSize(), 0u);
}

TEST_F(RotateTest, ExistingBackupIsNeitherOverwrittenNorLogCut) {
  const std::string content = Pattern(2000);
  bsv::CTextLog log;
  OpenWith(log, content);
  // Occupy the names of this second and the next: the backup cannot be made.
  long long now = static_cast<long long>(time(nullptr));
  // The backup's name holds the time in seconds, and the second may turn before the rotation, so
  // two names are taken.
  for (long long t = now; t <= now + 1; ++t)
    std::ofstream(path_.string() + ".bak[" + std::to_string(t) + "].gz") << "older backup";
  // If both seconds have already passed, the rotation would find a free name and the test would
  // prove nothing.
  if (time(nullptr) > now + 1) GTEST_SKIP() << "clock moved on";
  EXPECT_FALSE(bsv::RotateLog(log, 1000));
  EXPECT_EQ(ReadFile(path_), content);
  EXPECT_EQ(ReadFile(path_.string() + ".bak[" + std::to_string(now) + "].gz"), "older backup");
}

TEST(TextLogSingleton, OneMainLog) {
  using Main = CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>;
  bsv::CMainLog& first = Main::getIt();
  EXPECT_EQ(&first, &Main::getIt());
  EXPECT_EQ(first.GetMode(), 7u);
  EXPECT_EQ(first.GetPath(), "");

  std::vector<bsv::CMainLog*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the vector needs no lock; it is read after the
  // joins.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &Main::getIt(); });
  for (auto& t : threads) t.join();
  for (bsv::CMainLog* p : seen) EXPECT_EQ(p, &first);

  // reset forgets the object without freeing it; a new one follows.
  Main::reset();
  // Takes over the object that reset let go. It lives until the test ends, so the new log cannot
  // get the same address and the comparison below means something.
  std::unique_ptr<bsv::CMainLog> forgotten(&first);
  bsv::CMainLog& second = Main::getIt();
  EXPECT_NE(&second, &first);
  EXPECT_EQ(&second, &Main::getIt());
  EXPECT_EQ(second.GetPath(), "");
}

// A capture keeps what its own thread writes to the main log: not other threads'
// records, not other logs', and an inner capture takes the records while it lives.
TEST(TextLogSingleton, CaptureKeepsThisThreadsMainLogRecords) {
  using Main = CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>;
  bsv::CMainLog& main = Main::getIt();
  bsv::CTextLog other;
  bsv::CMainLogCapture capture;
  EXPECT_EQ(capture.Last(), "");
  main.Write("first %d", 1);
  // The capture holds the formatted text alone, without the time stamp and line end of mode 7.
  EXPECT_EQ(capture.Last(), "first 1");
  other.WriteText("other log", 9);
  // Joined at once, so the other thread's record is complete before the check.
  std::thread([&main] { main.Write("another thread"); }).join();
  EXPECT_EQ(capture.Last(), "first 1");
  {
    bsv::CMainLogCapture inner;
    main.Write("inner");
    EXPECT_EQ(inner.Last(), "inner");
  }
  // The inner capture did not pass its record on, and from here the outer one receives records
  // again.
  EXPECT_EQ(capture.Last(), "first 1");
  main.Write("after");
  EXPECT_EQ(capture.Last(), "after");
  std::string none;
  std::thread([&none] {
    // A capture on a new thread starts empty, even while the one on this thread holds "after".
    bsv::CMainLogCapture elsewhere;
    none = elsewhere.Last();
  }).join();
  EXPECT_EQ(none, "");
}

}  // namespace
