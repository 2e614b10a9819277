// The main window's icon and menu through the GTK backend, on the virtual display
// of xvfb-run with trayer as the notification area: the icon docks in the tray, a
// right click pops up the menu, a screenshot of the screen is kept
// (RODI_TRAY_SHOT) for people to look at, and a key chooses from the menu. Skipped elsewhere, so that no icon
// flashes up on a developer's desktop.
#include <platform/shellicon.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/msgloop.h"
#include "app/tray_wnd.h"
#include "x11_probe.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the loop (if any) until the condition holds; the loop of a real program
// would be running all along. False when it never held.
template <class Condition>
bool RunUntil(CMessageLoop* loop, Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    while (loop && loop->PollOne()) {
    }
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(TrayOnDisplayTest, IconDocksAndMenuPopsUp) {
  if (getenv("RODI_XVFB") == nullptr || getenv("DISPLAY") == nullptr) GTEST_SKIP() << "not under xvfb-run";
  for (const char* program : {"trayer", "import", "xwininfo", "xdotool"})
    if (!OnPath(program)) GTEST_SKIP() << program << " is not installed";
  ASSERT_EQ(platform::TrayBackendName(), "gtk");

  // The notification area: trayer's panel in the top left corner.
  pid_t trayer = StartTrayer();
  ASSERT_GT(trayer, 0);
  ASSERT_TRUE(RunUntil(nullptr, [] { return PanelWidth() > 0; }));
  int emptyWidth = PanelWidth();

  CMessageLoop loop;
  std::vector<unsigned> appCommands;
  CTrayWnd wnd(loop, false, "Rodi", "2.6.1.97.6");
  loop.SetHandler([&](unsigned code, intptr_t param) {
    if (!wnd.OnMessage(code, param)) appCommands.push_back(code);
  });
  ASSERT_TRUE(wnd.Create());
  loop.PostCommand(ID_SETHINT_PORT, 8080);
  loop.PostCommand(ID_SET_TRAY_ICON, kActivityServing);
  EXPECT_TRUE(RunUntil(&loop, [&] { return PanelWidth() > emptyWidth; })) << "the icon did not dock";

  // A right click on the icon, the panel's first.
  std::vector<std::string> before = TopLevelWindows();
  EXPECT_EQ(system("xdotool mousemove 16 16 click 3"), 0);
  EXPECT_TRUE(RunUntil(&loop, [&] { return TopLevelWindows().size() > before.size(); })) << "no menu window";

  if (const char* shot = getenv("RODI_TRAY_SHOT")) {
    fs::remove(shot);
    EXPECT_EQ(system(("import -window root '" + std::string(shot) + "'").c_str()), 0);
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 0u);
  }

  // The menu's mnemonic "x" chooses "E&xit", which goes to the application.
  EXPECT_TRUE(appCommands.empty());
  EXPECT_EQ(system("xdotool key x"), 0);
  EXPECT_TRUE(RunUntil(&loop, [&] { return !appCommands.empty(); }));
  EXPECT_EQ(appCommands, std::vector<unsigned>{ID_APP_EXIT});
  EXPECT_TRUE(RunUntil(&loop, [&] { return TopLevelWindows().size() == before.size(); })) << "the menu stayed";

  wnd.Destroy();
  kill(trayer, SIGTERM);
  waitpid(trayer, nullptr, 0);
}

}  // namespace
