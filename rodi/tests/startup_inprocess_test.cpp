// The application object's start-up and shut-down run in this process: a setup-only
// run must leave the instance lock free and the main log closed, and a restart
// starts the kept argument vector, words with blanks intact, followed by "/Silent".
#include <basekit/instancelock.h>
#include <platform/shellicon.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/rodi_app.h"
#include "app/rodiapp_startup.h"
#include "app/service.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(InProcessStartupTest, SetupFreesTheLockAndRestartKeepsTheArguments) {
  char dir[] = "/tmp/rodi inprocess XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  fs::path root = dir;
  std::string appId = "{rodi-inprocess-" + std::to_string(getpid()) + "}";
  std::ofstream(root / "rodi.ini") << "[Web]\nPort=0\n[Storage]\nDataPath=calls.dat\n[Settings]\nRunBrowser=0\n";
  std::string label = std::string(MKLABEL_PATH) + " -o '" + (root / "vadu.ptl").string() + "' AppID=" + appId;
  ASSERT_EQ(system(label.c_str()), 0);
  fs::path home = fs::current_path();
  fs::current_path(root);
  platform::UseHeadlessTray();
  CRodiStartup& startup = GetApp()->Startup();
  auto lockIsFree = [&] {
    CInstanceLock probe;
    return probe.LockInstance(("Global\\" + appId).c_str());
  };

  // Setup only: the database is patched, and nothing of the run stays held.
  GetCommandLineInfo()->ParseParam("setup", true, true);
  EXPECT_EQ(startup.RunApplication(), 0) << ReadFile(root / "billlog.txt");
  EXPECT_TRUE(fs::exists(root / "calls.dat"));
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(MainLog().GetPath(), "");
  FreeCommandLineInfo();

  // A run that is asked to restart.
  ASSERT_TRUE(startup.InitInstance()) << ReadFile(root / "billlog.txt");
  EXPECT_FALSE(lockIsFree());
  startup.RequestRestart({"/bin/sh", "-c", "printf '%s|' \"$@\" > part && mv part restarted", "sh", "a b", "\"c\""});
  EXPECT_EQ(startup.Run(), 0);
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(MainLog().GetPath(), "");
  for (int i = 0; i < 3000 && ReadFile(root / "restarted").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ReadFile(root / "restarted"), "a b|\"c\"|/Silent|");

  fs::current_path(home);
  FreeCommandLineInfo();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
