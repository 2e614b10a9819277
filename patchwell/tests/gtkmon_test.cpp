// One look at the monitor's real window, on the virtual display the test is run under: the
// screen is saved as a PNG (PATCHWELL_SCREENSHOT) for a person to look at. Skipped without
// that display.
#include <patchwell/patch.h>
#include <patchwell/upgrade_monitor.h>

#include "../src/monitor_plugin.h"

#include <basekit/textlog.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

TEST(GtkMonitorTest, WindowShowsOnTheDisplay) {
  const char* shot = std::getenv("PATCHWELL_SCREENSHOT");
  const char* display = std::getenv("DISPLAY");
  if (!shot || !*shot || !display || !*display) GTEST_SKIP() << "no virtual display (xvfb-run)";

  char logName[] = "/tmp/patchwell_gtklogXXXXXX";
  const int fd = mkstemp(logName);
  ASSERT_GE(fd, 0);
  close(fd);
  auto& log = CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt();
  ASSERT_TRUE(log.Open(logName));

  CUpgradeMonitor monitor;
  ASSERT_EQ(monitor.Create(), CUpgradeMonitor::kOk);
  monitor.ReportUpgradeOperation(145, 4);
  monitor.BoostProgress(40);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The plugin the monitor loaded, beside the library.
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&PatchMainDB), &info), 0);
  std::string path = info.dli_fname;
  path = path.substr(0, path.rfind('/')) + "/libpatchwell_gtkmon.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << "the monitor did not load " << path;
  auto entry = reinterpret_cast<PatchwellMonitorPluginEntry>(dlsym(lib, "patchwell_monitor_plugin"));
  ASSERT_NE(entry, nullptr);
  std::remove(shot);
  EXPECT_EQ(entry()->screenshot(shot), 1);
  monitor.Complete();
  monitor.Destroy();
  log.Close();

  std::ifstream png(shot, std::ios::binary);
  std::stringstream bytes;
  bytes << png.rdbuf();
  EXPECT_EQ(bytes.str().substr(1, 3), "PNG");
  // The window drew the texts; the headless view would have logged them.
  std::ifstream in(logName);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(logName);
  EXPECT_EQ(text.str().find("Checking database integrity..."), std::string::npos) << text.str();
  dlclose(lib);
}

}  // namespace
