// The service-monitor channel of the real program run as a service (through a
// fake systemctl): warden's "register" and "gethint" get the hint with the bound
// web port, and a "shutdown" stops the service through the service manager,
// after which the peer hears "refreshstate".
#include <platform/profile.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tray_peer.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class TrayServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/rodi tray service XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    fs::create_directories(root_ / "pipes");
    fs::create_directories(root_ / "units");
    // Service commands run in the executable's folder, where rodi.ini must be.
    rodi_ = root_ / "rodi";
    fs::copy_file(RODI_PATH, rodi_);
    env_ = {"RODI_PIPE_DIR=" + (root_ / "pipes").string(), "RODI_SYSTEMD_UNIT_DIR=" + (root_ / "units").string(),
            "PATH=" + std::string(FAKEBIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            "TZ=UTC", "LC_ALL=C"};
    for (const char* name : {"ASAN_OPTIONS", "GLIBC_TUNABLES"})
      if (const char* value = getenv(name)) env_.push_back(std::string(name) + "=" + value);
    if (const char* locks = getenv("RODI_LOCK_DIR")) env_.push_back(std::string("RODI_LOCK_DIR=") + locks);
  }

  void TearDown() override {
    if (installed_) {
      Run({rodi_.string(), "-stop", "-silent"});
      Run({rodi_.string(), "-uninstall", "-silent"});
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs a program in the working folder and waits for it; its exit code, or -1.
  int Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "output").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (ReadFile(root_ / "billlog.txt").find("\t" + text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string Ini(const char* section, const char* key) {
    return platform::GetPrivateProfileString(section, key, "", (root_ / "rodi.ini").string());
  }

  std::string Diagnostics() {
    return ReadFile(root_ / "output") + ReadFile(root_ / "billlog.txt");
  }

  fs::path root_, rodi_;
  std::vector<std::string> env_;
  bool installed_ = false;
};

TEST_F(TrayServiceTest, WardenGetsTheHintAndCanStopTheService) {
  std::ofstream(root_ / "rodi.ini") << "[Web]\nPort=0\n[Storage]\nDataPath=calls.dat\n[Settings]\nRunBrowser=0\n"
                                       "[ServiceMon]\nPort=0\n";
  std::string name = "rodi-tray-test-" + std::to_string(getpid());
  ASSERT_EQ(Run({MKLABEL_PATH, "-o", "vadu.ptl", "AppID={" + name + "}", "ServiceName=" + name,
                 "LegalShortName=Calls"}),
            0);
  // A service does not patch the database: the setup run does.
  ASSERT_EQ(Run({RODI_PATH, "setup"}), 0) << Diagnostics();
  ASSERT_EQ(Run({rodi_.string(), "-install", "-silent"}), 0) << Diagnostics();
  installed_ = true;
  ASSERT_EQ(Run({rodi_.string(), "-start", "-silent"}), 0) << Diagnostics();
  ASSERT_TRUE(WaitForLog("Intialization has been done.")) << Diagnostics();

  // The port that the service bound is in the profile for warden.
  int port = atoi(Ini("ServiceMon", "Port").c_str());
  ASSERT_GT(port, 0) << Diagnostics();
  FakePeer warden;
  ASSERT_TRUE(warden.Send(port, "register"));
  ASSERT_TRUE(warden.Send(port, "gethint"));
  std::string hint = warden.Receive();
  EXPECT_EQ(hint.rfind("hint:Calls V2.6.1.97.6 (http://", 0), 0u) << hint;
  EXPECT_EQ(hint.substr(hint.find_last_of(':')), std::string(":").append(Ini("Web", "Port")) + ")\n") << hint;

  ASSERT_TRUE(warden.Send(port, "shutdown"));
  EXPECT_TRUE(WaitForLog("System has been halted.")) << Diagnostics();
  // States may come first; the window's last word is "refreshstate".
  std::string datagram;
  do {
    datagram = warden.Receive();
  } while (datagram.rfind("state:", 0) == 0);
  EXPECT_EQ(datagram, "refreshstate\n");
  std::string calls = ReadFile(root_ / "units" / ".fake" / "calls.log");
  EXPECT_NE(calls.find("stop"), std::string::npos) << calls;
}

}  // namespace
