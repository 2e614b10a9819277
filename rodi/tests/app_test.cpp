// The application's maps, log helpers, logo file and small utilities.
#include <dirent.h>
#include <strings.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>
#include <sstream>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "app/rodi_app.h"
#include "app/utils.h"
#include "storage_fixture.h"

namespace fs = std::filesystem;
using rodi_test::ReadFile;

namespace {

// Each test makes its own directory and loses it with everything in it at scope end, so log,
// archive and logo names cannot clash between tests.
class TempDir {
public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/rodi_app_XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string File(const std::string& name, const std::string& text) const {
    std::string file = path + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when its path is returned. An existing file is replaced, and binary mode
    // keeps line ends as given.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::string path;
};

// One table drives both forms of UrlDecode. The last row shows that a decoded plus is not turned
// into a blank afterwards: "x+%2B+" gives x, blank, plus, blank.
TEST(UtilsTest, UrlDecode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b%41", "a bA"},
      {"%00", "%00"},            // a zero byte is never produced
      {"%zz1", "%zz1"},          // no hexadecimal digit: value 0, unchanged
      {"%4G", "\x04"},           // one leading digit gives the byte, both characters go
      {"%2541", "%41"},          // decoded bytes are not decoded again
      {"%e9t", "\xe9t"},
      {"100%", "100%"},          // short tails are left alone, not read past
      {"%4", "%4"},
      {"%", "%"},
      {"x+%2B+", "x + "},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    UrlDecode(text);
    EXPECT_EQ(text, c.out) << c.in;
    // The pointer form gets a fresh copy and is compared as a C string, since buffer keeps its old
    // length whatever the call writes into it.
    std::string buffer = c.in;
    EXPECT_STREQ(UrlDecode(buffer.data()), c.out.c_str()) << c.in;
  }
  EXPECT_EQ(UrlDecode(static_cast<char*>(nullptr)), nullptr);
}

TEST(UtilsTest, SafeAtoiAndGuid) {
  EXPECT_EQ(SafeAtoi(nullptr), 0);
  EXPECT_EQ(SafeAtoi(" -12x"), -12);
  EXPECT_EQ(SafeAtoi(""), 0);

  // The whole string must match: lower-case digits without braces, a 4 opening the third group,
  // and 8, 9, a or b opening the fourth.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string guid = CreateGuidString();
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  // The set drops duplicates, so 50 entries mean that no two calls gave the same string.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(UtilsTest, GzipRoundTripDeletesOnlyAfterSuccess) {
  TempDir dir;
  std::string text;
  // 7919 and 10007 are primes, so no number repeats within the 5000 lines (i = 2 gives 15838 -
  // 10007 = 5831); a block lost, repeated or swapped would change the text.
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";  // > 2 blocks
  std::string path = dir.File("data.txt", text);

  ASSERT_TRUE(gzip_file(path.c_str(), "wb9"));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(fs::exists(path + ".gz"));
  ASSERT_TRUE(gunzip_file(path.c_str()));  // the plain name finds name.gz
  EXPECT_FALSE(fs::exists(path + ".gz"));
  EXPECT_EQ(ReadFile(path), text);

  ASSERT_TRUE(gzip_file(path.c_str(), "wb1"));
  ASSERT_TRUE(gunzip_file((path + ".gz").c_str()));
  EXPECT_EQ(ReadFile(path), text);

  // The target cannot be created: the source stays.
  fs::create_directory(path + ".gz");
  // A directory holding the archive's name blocks its creation even for root, whom permission bits
  // would not stop.
  EXPECT_FALSE(gzip_file(path.c_str(), "wb9"));
  EXPECT_EQ(ReadFile(path), text);
  fs::remove(path + ".gz");

  // A truncated archive: the archive stays, and no half output is left behind.
  ASSERT_TRUE(gzip_file(path.c_str(), "wb9"));
  std::string archive = ReadFile(path + ".gz");
  // Overwrites the good archive with its first half. The plain file went when gzip_file succeeded
  // just before, so finding one after the failed call could only mean leftover output.
  dir.File("data.txt.gz", archive.substr(0, archive.size() / 2));
  EXPECT_FALSE(gunzip_file(path.c_str()));
  EXPECT_TRUE(fs::exists(path + ".gz"));
  EXPECT_FALSE(fs::exists(path));

  EXPECT_FALSE(gzip_file((dir.path + "/missing").c_str(), "wb9"));
  EXPECT_FALSE(gunzip_file((dir.path + "/missing").c_str()));
}

TEST(AppTest, SyncObjects) {
  CRodiApp app;
  EXPECT_EQ(CRodiApp::SyncKey("All", "Call", "[call]"), "AllCall[type=[call]]");
  EXPECT_EQ(app.GetSyncObj("All", "Call", "[call]"), "");  // unknown: empty, not "0"
  EXPECT_EQ(app.InitSyncObj("All", "Call", "[call]"), 1);
  EXPECT_EQ(app.GetSyncObj("All", "Call", "[call]"), "0");
  // One signal sets both the [call] and the [raw] entry. [raw] was never initialised, so the
  // signal also creates it, while [other] stays unknown.
  app.SetNewCallSignal("17");
  EXPECT_EQ(app.GetSyncObj("All", "Call", "[call]"), "17");
  EXPECT_EQ(app.GetSyncObj("All", "Call", "[raw]"), "17");
  EXPECT_EQ(app.GetSyncObj("All", "Call", "[other]"), "");
  EXPECT_TRUE(app.KillSyncObj("All", "Call", "[raw]"));
  EXPECT_FALSE(app.KillSyncObj("All", "Call", "[raw]"));
  EXPECT_EQ(app.GetSyncObj("All", "Call", "[raw]"), "");

  // Writers and readers on several threads at once (a scheduler and the engine thread).
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while the threads run; app may be captured
  // by reference because all threads are joined before it goes.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&app, t] {
      for (int i = 0; i < 2000; ++i) {
        app.SetSyncObj("T", std::to_string(t), "[x]", std::to_string(i));
        app.SetProgressBar("P", std::to_string(i % 7), "1");
        app.GetSyncObj("T", "0", "[x]");
        app.KillProgressBar("P", std::to_string(i % 5));
      }
    });
  for (auto& th : threads) th.join();
  // Only thread 3 writes this key, so its last value, 1999, must survive whatever the other
  // threads did to the map.
  EXPECT_EQ(app.GetSyncObj("T", "3", "[x]"), "1999");
}

TEST(AppTest, ProgressBars) {
  CRodiApp app;
  EXPECT_EQ(app.GetProgressBar("CALLPROCESSOR", "COUNT"), "");
  EXPECT_EQ(app.InitProgressBar("CALLPROCESSOR", "COUNT"), 1);
  EXPECT_EQ(app.GetProgressBar("CALLPROCESSOR", "COUNT"), "0");
  app.SetProgressBar("CALLPROCESSOR", "COUNT", "12");
  {
    // The map is keyed by the two names joined without a separator, which is why a value set
    // directly under "sess1Report" is found as the pair sess1 and Report.
    CMapStringToString* map = app.GetProgressBarMap();
    std::string value;
    EXPECT_TRUE(map->Lookup("CALLPROCESSORCOUNT", value));
    EXPECT_EQ(value, "12");
    map->SetAt("sess1Report", "40");  // a report library writing its own key
    EXPECT_EQ(app.GetProgressBar("sess1", "Report"), "40");
  }
  EXPECT_TRUE(app.KillProgressBar("CALLPROCESSOR", "COUNT"));
  EXPECT_EQ(app.GetProgressBar("CALLPROCESSOR", "COUNT"), "");
  EXPECT_FALSE(app.KillProgressBar("CALLPROCESSOR", "COUNT"));

  // A report library on a worker writes through the map while pages read its key.
  std::atomic<bool> done{false};
  std::thread report([&] {
    CMapStringToString* progress = app.GetProgressBarMap();
    for (int i = 0; i < 5000; ++i) {
      progress->SetAt("sess2Report", std::to_string(i % 100));
      progress->SetAt("sess2Other" + std::to_string(i % 13), "1");
      // Removes the key set six rounds earlier (key 7 is set at i = 7 and removed at i = 13), so
      // entries keep coming and going around the one being read.
      progress->RemoveKey("sess2Other" + std::to_string((i + 7) % 13));
    }
    // Removed before done is set, so the read after the join must find nothing.
    progress->RemoveKey("sess2Report");
    done = true;
  });
  int reads = 0;
  while (!done) {
    const std::string value = app.GetProgressBar("sess2", "Report");
    // Empty is valid before the first write and after the removal; otherwise the value must be a
    // whole number from 0 to 99.
    EXPECT_TRUE(value.empty() || std::stoi(value) < 100) << value;
    ++reads;
  }
  report.join();
  EXPECT_EQ(app.GetProgressBar("sess2", "Report"), "");
  EXPECT_GT(reads, 0);
}

TEST(AppTest, MainLogRotationKeepsAThirdOfTheLimit) {
  TempDir dir;
  bsv::CTextLog& log = MainLog();
  std::string path = dir.path + "/billlog.txt";
  ASSERT_TRUE(log.Open(path.c_str()));
  std::string text(6000000, 'x');
  // Puts a digit at every hundredth byte, a pattern that repeats after 1000 bytes, so a kept tail
  // that starts a few bytes off does not compare equal.
  for (size_t i = 0; i < text.size(); i += 100) text[i] = static_cast<char>('0' + i / 100 % 10);
  log.SetMode(0);
  ASSERT_TRUE(log.WriteText(text.data(), text.size()));

  // The log holds exactly 6000000 bytes here, so this checks the boundary: a size equal to the
  // limit does not rotate.
  EXPECT_FALSE(GetApp()->RotateMainLog(6000000));  // not above the limit
  ASSERT_TRUE(GetApp()->RotateMainLog(5242880));
  log.Close();
  // A third of the limit, not of the file, rounded down: 5242880 / 3 = 1747626. The bytes kept are
  // the newest ones.
  EXPECT_EQ(fs::file_size(path), 1747626u);
  EXPECT_EQ(ReadFile(path), text.substr(text.size() - 1747626));

  std::string backup;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    std::string name = entry.path().filename().string();
    // The part between the brackets varies, so only the start and the end of the name are checked;
    // the size test keeps the subtraction from wrapping on short names.
    if (name.rfind("billlog.txt.bak[", 0) == 0 && name.size() > 3 && name.substr(name.size() - 4) == "].gz")
      backup = entry.path().string();
  }
  ASSERT_FALSE(backup.empty());
  gzFile in = gzopen(backup.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  // Larger than the text by 1000000 bytes, so surplus data in the backup would show as a longer
  // result.
  std::string restored(7000000, '\0');
  int n = gzread(in, restored.data(), static_cast<unsigned>(restored.size()));
  gzclose(in);
  // gzread gives -1 on error; taking that as length 0 makes the comparison fail instead of
  // converting it to a huge count.
  EXPECT_EQ(restored.substr(0, n > 0 ? n : 0), text);
}

TEST(AppTest, RecreateLog) {
  TempDir dir;
  ASSERT_TRUE(MainLog().Open((dir.path + "/billlog.txt").c_str()));
  CRodiApp app;
  app.WriteLog("old record");
  app.RecreateLog();
  MainLog().Close();
  std::string log = ReadFile(dir.path + "/billlog.txt");
  EXPECT_EQ(log.find("old record"), std::string::npos);
  EXPECT_NE(log.find("\tRecreated log file(s).\r\n"), std::string::npos);
}

TEST(AppTest, ATextOfSeveralLinesIsOneRecordPerLine) {
  TempDir dir;
  ASSERT_TRUE(MainLog().Open((dir.path + "/billlog.txt").c_str()));
  CRodiApp app;
  // Mixes both line ends with a blank line: the blank one must yield no record, and the leading
  // spaces of the others must stay.
  LogMain("%s", "Error: x is not defined\n    at parse_call (csv.js:15)\r\n\r\n    at <eval>");
  app.WriteLog("first\nsecond");
  MainLog().Close();
  std::istringstream in(ReadFile(dir.path + "/billlog.txt"));
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    ASSERT_GE(line.size(), 19u);
    EXPECT_EQ(line[17], '\t') << line;  // "MM/DD/YY HH:MM:SS" and a TAB on every record
    // The stamp takes 17 characters and the TAB is at index 17, so the text starts at 18. getline
    // removes only the line feed, hence the carriage return ending each expected text.
    texts.push_back(line.substr(18));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Error: x is not defined\r", "    at parse_call (csv.js:15)\r",
                                             "    at <eval>\r", "first\r", "second\r"}));
}

TEST(AppTest, LogoNameFollowsTheListingOrder) {
  TempDir dir;
  CRodiApp app;
  app.SetWorkingDir(dir.path);
  dir.File("logo.txt", "");
  // A logo name with another extension does not count, and this empty answer is not kept: the
  // images added next are found.
  EXPECT_EQ(app.GetLogoName(), "");
  dir.File("LOGO.PNG", "");
  dir.File("logo.gif", "");
  // Whichever of the two the directory lists first.
  std::string first;
  // readdir promises no order, so the test lists the directory itself and expects the same first
  // match, spelled as it is on disk.
  DIR* d = opendir(dir.path.c_str());
  while (dirent* e = readdir(d))
    if (first.empty() && (strcasecmp(e->d_name, "logo.png") == 0 || strcasecmp(e->d_name, "logo.gif") == 0))
      first = e->d_name;
  closedir(d);
  EXPECT_EQ(app.GetLogoName(), dir.path + "/" + first);
  fs::remove(dir.path + "/" + first);
  // The file is gone and the other image is still there, yet the name found earlier is returned.
  EXPECT_EQ(app.GetLogoName(), dir.path + "/" + first);  // cached
}

}  // namespace
