#include <platform/profile.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace platform;

namespace {
struct ProfileTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("profile_test_" + std::to_string(::getpid()));
  std::string file;
  void SetUp() override {
    fs::create_directories(dir);
    file = (dir / "test.ini").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  std::string contents() {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};
}  // namespace

TEST_F(ProfileTest, ReadsCaseInsensitivelyWithDefaults) {
  put("; comment\r\n[Web]\r\nPort = 8080\r\nRoot=\"/srv/html\"\r\n\r\n[Main]\nLogLimit=12abc\n");
  struct Case { const char* section; const char* key; const char* def; const char* want; } cases[] = {
      {"Web", "Port", "80", "8080"},   {"WEB", "port", "80", "8080"},
      {"web", "ROOT", "", "/srv/html"}, {"Web", "Missing", "dflt", "dflt"},
      {"Nope", "Port", "x", "x"},       {"Main", "LogLimit", "", "12abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetPrivateProfileString(c.section, c.key, c.def, file), c.want) << c.section << "/" << c.key;
  EXPECT_EQ(GetPrivateProfileInt("main", "loglimit", 5, file), 12);
  EXPECT_EQ(GetPrivateProfileInt("main", "none", 5, file), 5);
  EXPECT_EQ(GetPrivateProfileString("a", "b", "d", (dir / "missing.ini").string()), "d");
}

TEST_F(ProfileTest, WriteBackKeepsOtherLines) {
  put("; keep me\n[Web]\nPort=80\n\n[Main]\nLogPath=/var/log\n");
  ASSERT_TRUE(WritePrivateProfileString("WEB", "port", "8081", file));
  ASSERT_TRUE(WritePrivateProfileString("Web", "Root", "html", file));
  ASSERT_TRUE(WritePrivateProfileString("Current_Session", "WorkDir", "/tmp/w", file));
  EXPECT_EQ(GetPrivateProfileString("Web", "Port", "", file), "8081");
  EXPECT_EQ(GetPrivateProfileString("Web", "Root", "", file), "html");
  EXPECT_EQ(GetPrivateProfileString("Main", "LogPath", "", file), "/var/log");
  EXPECT_EQ(GetPrivateProfileString("Current_Session", "WorkDir", "", file), "/tmp/w");
  std::string text = contents();
  EXPECT_NE(text.find("; keep me"), std::string::npos);
  // The new key of Web lands inside Web, before Main.
  EXPECT_LT(text.find("Root=html"), text.find("[Main]"));

  ASSERT_TRUE(WritePrivateProfileString("Web", "Port", nullptr, file));
  EXPECT_EQ(GetPrivateProfileString("Web", "Port", "gone", file), "gone");
  ASSERT_TRUE(WritePrivateProfileString("Main", nullptr, nullptr, file));
  EXPECT_EQ(GetPrivateProfileString("Main", "LogPath", "gone", file), "gone");
  EXPECT_EQ(GetPrivateProfileSectionNames(file), (std::vector<std::string>{"Web", "Current_Session"}));
}

TEST_F(ProfileTest, ValuesAreLimitedTo1023Characters) {
  std::string big(2000, 'x');
  ASSERT_TRUE(WritePrivateProfileString("S", "K", big.c_str(), file));
  EXPECT_EQ(GetPrivateProfileString("S", "K", "", file).size(), kProfileValueMax);
}

TEST_F(ProfileTest, ProcessProfileFollowsSetPath) {
  SetProfilePath(file);
  EXPECT_EQ(GetProfilePath(), file);
  ASSERT_TRUE(WriteProfileInt("Web", "Port", 3777));
  EXPECT_EQ(GetProfileInt("web", "port", 0), 3777);
  EXPECT_EQ(GetProfileString("Web", "Nope", "d"), "d");
}
