// Tests of the application identity (label files), the instance lock and the
// notification-area icon calls on the headless backend.
#include <basekit/appinfo.h>
#include <basekit/instancelock.h>
#include <basekit/taskbar.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command_output.h"

namespace fs = std::filesystem;

namespace {

using Fields = std::map<unsigned, std::optional<std::string>>;  // nullopt: not written

// Every field, as a strict load wants them.
Fields FullLabel() {
  Fields f;
  size_t count = 0;
  const CAppInfo::LabelField* fields = CAppInfo::GetLabelFields(&count);
  for (size_t i = 0; i < count; ++i) f[fields[i].id] = std::string("value of ") + fields[i].key;
  f[1018] = "{11111111-2222-3333-4444-555555555555}";
  f[CAppInfo::kFormatMarkId] = CAppInfo::kFormatMark;
  return f;
}

class LabelTest : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/appinfo_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = (dir_ / "vadu.ptl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const Fields& fields) {
    platform::ResourceFileUpdate update;
    ASSERT_TRUE(update.Begin(path_, true));
    for (const auto& [id, value] : fields) {
      if (!value) continue;
      std::vector<unsigned char> bytes(value->begin(), value->end());
      ASSERT_TRUE(CAppInfo::UpdateAppRes(update, "L1", std::to_string(id).c_str(), bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(update.End(false));
  }

  // The message of the CWSError that loading throws, or "" when it loads.
  std::string LoadError(bool strict, CAppInfo* info = nullptr) {
    CAppInfo own;
    try {
      (info ? *info : own).LoadAppInfo(path_.c_str(), strict);
    } catch (const CWSError& e) {
      return e.getDescription();
    }
    return "";
  }

  fs::path dir_;
  std::string path_;
};

// mklabel -u says what it changed, the password without its value, and the label
// holds the change.
TEST_F(LabelTest, MklabelUpdateSaysWhatItChanged) {
  const auto run = [&](const std::string& args) {
    const std::string command = "'" MKLABEL_PATH "' " + args + " 2>&1";
    int code = -1;
    const std::string output = CommandOutput(command, &code);
    EXPECT_EQ(code, 0) << command << "\n" << output;
    return output;
  };
  EXPECT_EQ(run("-o '" + path_ + "' LegalShortName=Rodi"), "");
  EXPECT_EQ(run("-u '" + path_ + "' LegalRootPassw='s3cret word' LegalShortName=Acme LegalAppName='Rodi Call Accounting'"),
            path_ + ":\n"
            "  LegalAppName unchanged\n"
            "  LegalShortName changed from \"Rodi\" to \"Acme\"\n"
            "  LegalRootPassw changed\n"
            "rodi reads the label file when it starts: start it again to use the change.\n");
  CAppInfo info;
  ASSERT_EQ(LoadError(false, &info), "");
  EXPECT_EQ(info.GetExeInfo("LegalShortName"), "Acme");
  EXPECT_EQ(info.GetExeInfo("LegalRootPassw"), "s3cret word");
}

TEST_F(LabelTest, LoadsEveryField) {
  Fields f = FullLabel();
  Write(f);
  CAppInfo info;
  ASSERT_EQ(LoadError(true, &info), "");
  size_t count = 0;
  const CAppInfo::LabelField* fields = CAppInfo::GetLabelFields(&count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(info.GetExeInfo(fields[i].key), *f[fields[i].id]) << fields[i].key;
  // The scrambled bytes are not the text.
  std::ifstream in(path_, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw.find("value of LegalAppName"), std::string::npos);
}

TEST_F(LabelTest, Errors) {
  struct Case {
    const char* name;
    std::optional<std::string> rawFile;  // written as it is instead of a label
    unsigned dropField;                  // 0: none
    std::optional<std::string> mark;
    bool strict;
    const char* want;
  } cases[] = {
      {"no file", std::nullopt, 0, CAppInfo::kFormatMark, false, "Label file is not found"},
      {"text file", std::string("[Label]\nAppID=x\n"), 0, CAppInfo::kFormatMark, false, "Label file is not found"},
      {"entry cut short", std::string("RDRS\r\n\x1a\n\x01\x00\x00\x00\x02\x00L1", 16), 0, CAppInfo::kFormatMark, false,
       "Label file is not found"},
      {"other mark", std::nullopt, 0, std::string("{00000000-0000-0000-0000-000000000000}"), false,
       "Label file is invalid"},
      {"no mark", std::nullopt, 0, std::nullopt, false, "Unable to load data field"},
      {"no LegalAppName", std::nullopt, 1000, CAppInfo::kFormatMark, false, "Unable to load data field"},
      {"no LegalRootPassw", std::nullopt, 1011, CAppInfo::kFormatMark, false, "Unable to load data field"},
      {"no LegalURL, strict", std::nullopt, 1004, CAppInfo::kFormatMark, true, "Unable to load data field"},
      {"no LegalURL", std::nullopt, 1004, CAppInfo::kFormatMark, false, ""},
      {"no SupportPort", std::nullopt, 1021, CAppInfo::kFormatMark, false, ""},
      {"no AppID, strict", std::nullopt, 1018, CAppInfo::kFormatMark, true, ""},
  };
  for (const Case& c : cases) {
    fs::remove(path_);
    if (c.rawFile) {
      std::ofstream(path_, std::ios::binary) << *c.rawFile;
    } else if (std::string(c.name) != "no file") {
      Fields f = FullLabel();
      f[CAppInfo::kFormatMarkId] = c.mark;
      if (c.dropField) f[c.dropField] = std::nullopt;
      Write(f);
    }
    CAppInfo info;
    EXPECT_EQ(LoadError(c.strict, &info), c.want) << c.name;
    if (std::string(c.name) == "no LegalURL") {
      std::string out = "x";
      EXPECT_TRUE(info.GetExeInfo("LegalURL", out));
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(LabelTest, EmptyMarkerAndMissingTechnicalFields) {
  Fields f = FullLabel();
  f[1001] = "";            // LegalShortName: the empty-value marker
  f[1018] = "";            // AppID: marker too
  f[1019] = std::nullopt;  // ServiceName: missing
  Write(f);
  auto file = platform::ResourceFile::Load(path_);
  ASSERT_TRUE(file);
  const platform::ResourceEntry* e = platform::FindResource(file->Module(), "L1", "1001");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->size, 15u);
  EXPECT_EQ(memcmp(e->data, "~!@#$%^&*()_+|", 15), 0);

  CAppInfo info;
  info.SetAt("LegalShortName", "before");
  ASSERT_EQ(LoadError(true, &info), "");
  EXPECT_EQ(info.GetExeInfo("LegalShortName"), "");
  // Empty or missing technical fields keep the identity's defaults.
  EXPECT_EQ(info.GetExeInfo("AppID"), CAppInfo::kDefaultAppID);
  EXPECT_EQ(info.GetExeInfo("ServiceName"), "DVNService");
  EXPECT_EQ(info.GetExeInfo("ServiceDesc"), "value of ServiceDesc");
}

TEST_F(LabelTest, TechInfo) {
  struct Case {
    const char* name;
    std::optional<std::string> appId;  // nullopt: no label file at all
    std::string wantOrig, wantAlt, wantServiceName;
  } cases[] = {
      {"no file", std::nullopt, CAppInfo::kDefaultAppID, "FALSE", "DVNService"},
      {"empty id", std::string(), CAppInfo::kDefaultAppID, "FALSE", "value of ServiceName"},
      {"default id", std::string(CAppInfo::kDefaultAppID), CAppInfo::kDefaultAppID, "FALSE", "value of ServiceName"},
      {"other id", std::string("{A}"), "{A}", "TRUE", "value of ServiceName"},
      {"long id", std::string(300, 'x'), std::string(300, 'x'), "TRUE", "value of ServiceName"},
  };
  for (const Case& c : cases) {
    fs::remove(path_);
    if (c.appId) {
      Fields f = FullLabel();
      f[1018] = *c.appId;
      Write(f);
    }
    CAppInfo info;
    info.LoadTechInfo(path_.c_str());
    EXPECT_EQ(info.GetExeInfo("__OrigAppID"), c.wantOrig) << c.name;
    EXPECT_EQ(info.GetExeInfo("IsAltAppID"), c.wantAlt) << c.name;
    EXPECT_EQ(info.GetExeInfo("AppID"), ("Global\\" + c.wantOrig).substr(0, 255)) << c.name;
    EXPECT_EQ(info.GetExeInfo("ServiceName"), c.wantServiceName) << c.name;
    info.LoadTechInfo(path_.c_str());  // twice: still one prefix
    EXPECT_EQ(info.GetExeInfo("AppID"), ("Global\\" + c.wantOrig).substr(0, 255)) << c.name;
  }
}

TEST(AppInfoTest, CodeTwiceRestores) {
  std::string text = "LegalAppName: a text longer than the forty-three bytes of the key";
  std::vector<unsigned char> bytes(text.begin(), text.end());
  CAppInfo::Code(bytes.data(), bytes.size());
  EXPECT_NE(std::string(bytes.begin(), bytes.end()), text);
  CAppInfo::Code(bytes.data(), bytes.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);

  CAppInfo info;
  std::string out = "stale";
  EXPECT_FALSE(info.GetExeInfo("NoSuchKey", out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(info.GetExeInfo("ServiceDesc"), "Dorvane Service");
}

// 1 when a child process takes the lock, 0 when it is refused.
int LockInChild(const std::string& name) {
  pid_t pid = fork();
  if (pid == 0) {
    CInstanceLock lock;
    _exit(lock.LockInstance(name.c_str()) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLockTest, SecondProcessIsRefused) {
  for (std::string prefix : {"Global\\", "", "Local\\"}) {
    std::string name = prefix + "{rodi-lock-test-" + std::to_string(getpid()) + "}";
    CInstanceLock lock;
    ASSERT_TRUE(lock.LockInstance(name.c_str())) << name;
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_EQ(LockInChild(name), 0) << name;
    CInstanceLock second;
    EXPECT_FALSE(second.LockInstance(name.c_str())) << name;
    EXPECT_FALSE(second.IsLocked());
    EXPECT_EQ(LockInChild(name + "x"), 1) << name;
    lock.Close();
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_EQ(LockInChild(name), 1) << name;
    unlink(platform::NamedMutex::PathFor(name).c_str());
    unlink(platform::NamedMutex::PathFor(name + "x").c_str());
  }
  // Names that differ only where the file name cannot follow them stay apart.
  std::string a = "Global\\a/b" + std::to_string(getpid()), b = "Global\\a_b" + std::to_string(getpid());
  CInstanceLock lockA, lockB;
  EXPECT_TRUE(lockA.LockInstance(a.c_str()));
  EXPECT_TRUE(lockB.LockInstance(b.c_str()));
  unlink(platform::NamedMutex::PathFor(a).c_str());
  unlink(platform::NamedMutex::PathFor(b).c_str());
}

struct Window : platform::ITrayWindow {
  void OnTrayMessage(unsigned message, unsigned id, unsigned mouse) override {
    got.push_back({message, id, mouse});
  }
  std::vector<std::vector<unsigned>> got;
};

TEST(TaskBarTest, HeadlessIconLife) {
  platform::UseHeadlessTray();
  platform::ClearHeadlessTray();
  EXPECT_EQ(platform::TrayBackendName(), "headless");
  Window w, other;
  std::string tip70(70, 't');
  ASSERT_TRUE(TaskBarAddIcon(&w, 128, "/icons/idle.png", tip70.c_str(), 33769));
  EXPECT_FALSE(TaskBarAddIcon(&w, 128, "/icons/idle.png", "again", 33769));
  EXPECT_TRUE(TaskBarAddIcon(&other, 128, nullptr, nullptr, 1));
  auto icons = platform::HeadlessTrayIcons();
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].tip, std::string(63, 't'));
  EXPECT_EQ(icons[0].icon, "/icons/idle.png");
  EXPECT_EQ(icons[1].tip, "");

  ASSERT_TRUE(TaskBarSetHint(&w, 128, tip70.c_str()));
  EXPECT_EQ(platform::HeadlessTrayIcons()[0].tip, std::string(62, 't'));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xC3\xA9";  // é: cut by characters, never inside one
  ASSERT_TRUE(TaskBarSetHint(&w, 128, wide.c_str()));
  EXPECT_EQ(platform::HeadlessTrayIcons()[0].tip, wide.substr(0, 124));
  EXPECT_FALSE(TaskBarSetHint(&w, 129, "no such icon"));

  ASSERT_TRUE(TaskBarReplaceIcon(&w, 128, "/icons/busy.png"));
  EXPECT_EQ(platform::HeadlessTrayIcons()[0].icon, "/icons/busy.png");
  EXPECT_EQ(platform::HeadlessTrayIcons()[0].tip, wide.substr(0, 124));

  ASSERT_TRUE(platform::HeadlessTrayClick(&w, 128, platform::WM_LBUTTONDBLCLK));
  EXPECT_EQ(w.got, (std::vector<std::vector<unsigned>>{{33769, 128, 515}}));

  EXPECT_TRUE(TaskBarDeleteIcon(&w, 128));
  EXPECT_FALSE(TaskBarDeleteIcon(&w, 128));
  EXPECT_FALSE(platform::HeadlessTrayClick(&w, 128, platform::WM_RBUTTONDOWN));
  EXPECT_TRUE(TaskBarDeleteIcon(&other, 128));
  EXPECT_TRUE(platform::HeadlessTrayIcons().empty());
  auto calls = platform::HeadlessTrayCalls();
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[1].message, platform::NIM_ADD);
  EXPECT_FALSE(calls[1].result);
}

}  // namespace
