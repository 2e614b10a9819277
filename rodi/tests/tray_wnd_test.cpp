// The main window on the headless tray backend: its icon, hint and activity
// icons, the pop-up menu and where its commands go, and in service mode the
// monitor channel in place of the icon.
#include <platform/profile.h>
#include <platform/shellicon.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "app/commands.h"
#include "app/msgloop.h"
#include "app/tray_wnd.h"
#include "tray_peer.h"

namespace fs = std::filesystem;

namespace {

class TrayWndTest : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/rodi tray XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    platform::SetProfilePath((root_ / "rodi.ini").string());
    platform::UseHeadlessTray();
    platform::ClearHeadlessTray();
    // As the application routes them: the window first, then the application.
    loop_.SetHandler([this](unsigned code, intptr_t param) {
      if (!wnd_->OnMessage(code, param)) appCommands_.push_back(code);
    });
    loop_.BindToThisThread();
  }

  void TearDown() override {
    wnd_.reset();
    platform::ClearHeadlessTray();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Make(bool serviceMode) {
    wnd_ = std::make_unique<CTrayWnd>(loop_, serviceMode, "Rodi Test", "2.6.1.97.6", [this] { ++shutdowns_; });
    ASSERT_TRUE(wnd_->Create());
  }

  // Runs whatever the loop has ready.
  void Drain() {
    while (loop_.PollOne()) {
    }
  }

  const platform::NotifyIconData* Icon() {
    icons_ = platform::HeadlessTrayIcons();
    return icons_.size() == 1 ? &icons_[0] : nullptr;
  }

  fs::path root_;
  CMessageLoop loop_;
  std::unique_ptr<CTrayWnd> wnd_;
  std::vector<unsigned> appCommands_;
  std::vector<platform::NotifyIconData> icons_;
  int shutdowns_ = 0;
};

TEST_F(TrayWndTest, IconHintAndActivity) {
  Make(false);
  ASSERT_NE(Icon(), nullptr);
  EXPECT_EQ(Icon()->id, 128u);
  EXPECT_EQ(Icon()->callbackMessage, 33769u);
  EXPECT_EQ(Icon()->tip, "Rodi Test - Starting ...");
  EXPECT_EQ(Icon()->icon, CTrayWnd::kIdleIcon);

  std::string hint = wnd_->MakeHint(8080);
  EXPECT_EQ(hint.rfind("Rodi Test V2.6.1.97.6 (http://", 0), 0u) << hint;
  EXPECT_EQ(hint.substr(hint.size() - 6), ":8080)") << hint;
  loop_.PostCommand(ID_SETHINT_PORT, 8080);
  Drain();
  EXPECT_EQ(Icon()->tip, hint.substr(0, 62));  // the notification area keeps 62 characters
  EXPECT_EQ(wnd_->ServiceMon().GetHint(), hint);

  struct Case {
    intptr_t state;
    const char* icon;
  } cases[] = {{1, CTrayWnd::kServingIcon},
               {2, CTrayWnd::kProcessingIcon},
               {0, CTrayWnd::kIdleIcon},
               {2, CTrayWnd::kProcessingIcon},
               {7, CTrayWnd::kIdleIcon}};
  for (const Case& c : cases) {
    loop_.PostCommand(ID_SET_TRAY_ICON, c.state);
    Drain();
    EXPECT_EQ(Icon()->icon, c.icon) << c.state;
  }
  EXPECT_TRUE(appCommands_.empty());

  // Tray mode has no monitor channel and leaves its profile key alone.
  EXPECT_FALSE(wnd_->ServiceMon().IsOpen());
  EXPECT_EQ(platform::GetProfileString("ServiceMon", "Port", "none"), "none");

  // Destroyed: the icon goes and the loop is told to quit.
  wnd_->Destroy();
  EXPECT_EQ(Icon(), nullptr);
  EXPECT_FALSE(loop_.RunOne());
}

// The hint under another host name, from a child in a UTS namespace of its own;
// empty when the namespace cannot be made.
std::string HintUnderHostName(const CTrayWnd& wnd, const std::string& host) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(host.data(), host.size()) != 0) _exit(1);
    std::string hint = wnd.MakeHint(8080);
    _exit(write(fds[1], hint.data(), hint.size()) == static_cast<ssize_t>(hint.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string hint;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) hint.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? hint : "";
}

TEST_F(TrayWndTest, HintNamesAtMost30CharactersOfTheHostName) {
  Make(false);
  struct Case {
    std::string host;
    std::string shown;
  } cases[] = {
      {"pbx", "pbx"},
      {std::string(30, 'h'), std::string(30, 'h')},
      {"a-host-name-longer-than-thirty-characters", "a-host-name-longer-than-thirty"},
  };
  for (const Case& c : cases) {
    std::string hint = HintUnderHostName(*wnd_, c.host);
    if (hint.empty()) GTEST_SKIP() << "no UTS namespace here";
    EXPECT_EQ(hint, "Rodi Test V2.6.1.97.6 (http://" + c.shown + ":8080)") << c.host;
  }
}

TEST_F(TrayWndTest, MenuCommandsGoToTheApplication) {
  Make(false);
  using platform::MenuItem;
  auto texts = [](const std::vector<MenuItem>& menu) {
    std::vector<std::pair<unsigned, std::string>> lines;
    for (const MenuItem& item : menu) lines.emplace_back(item.command, item.text);
    return lines;
  };
  const std::vector<std::pair<unsigned, std::string>> expected = {
      {57601, "&Open"}, {32776, "&View Log"}, {0, ""}, {57664, "&About"}, {0, ""}, {57665, "E&xit"}};

  for (unsigned command : {ID_FILE_OPEN, ID_VIEW_LOG, ID_APP_ABOUT, ID_APP_EXIT}) {
    appCommands_.clear();
    ASSERT_TRUE(platform::HeadlessTrayClick(wnd_.get(), 128, platform::WM_RBUTTONDOWN));
    Drain();
    EXPECT_EQ(texts(platform::HeadlessTrayMenu()), expected);
    ASSERT_TRUE(platform::HeadlessTrayMenuChoose(command));
    EXPECT_TRUE(platform::HeadlessTrayMenu().empty());  // chosen: the menu closed
    Drain();
    EXPECT_EQ(appCommands_, std::vector<unsigned>{command});
  }

  // The double click opens the browser; other clicks do nothing.
  struct Case {
    unsigned mouse;
    std::vector<unsigned> commands;
  } clicks[] = {{platform::WM_LBUTTONDBLCLK, {ID_FILE_OPEN}},
                {platform::WM_LBUTTONDOWN, {}},
                {platform::WM_LBUTTONUP, {}},
                {platform::WM_RBUTTONUP, {}}};
  for (const Case& c : clicks) {
    appCommands_.clear();
    ASSERT_TRUE(platform::HeadlessTrayClick(wnd_.get(), 128, c.mouse));
    Drain();
    EXPECT_EQ(appCommands_, c.commands) << c.mouse;
    EXPECT_TRUE(platform::HeadlessTrayMenu().empty()) << c.mouse;
  }
  // Another icon's messages are not this window's.
  wnd_->OnTrayMessage(WM_TRAY_NOTIFY, 129, platform::WM_RBUTTONDOWN);
  Drain();
  EXPECT_TRUE(platform::HeadlessTrayMenu().empty());

  // A menu still open when the window goes is closed with the icon.
  ASSERT_TRUE(platform::HeadlessTrayClick(wnd_.get(), 128, platform::WM_RBUTTONDOWN));
  Drain();
  ASSERT_FALSE(platform::HeadlessTrayMenu().empty());
  wnd_->Destroy();
  EXPECT_TRUE(platform::HeadlessTrayMenu().empty());
  EXPECT_FALSE(platform::HeadlessTrayMenuChoose(ID_APP_EXIT));
}

TEST_F(TrayWndTest, ServiceModeTalksToPeersInsteadOfAnIcon) {
  ASSERT_TRUE(platform::WriteProfileInt("ServiceMon", "Port", 0));
  Make(true);
  EXPECT_TRUE(platform::HeadlessTrayCalls().empty());
  ASSERT_TRUE(wnd_->ServiceMon().IsOpen());
  int port = wnd_->ServiceMon().GetPort();
  EXPECT_EQ(platform::GetProfileInt("ServiceMon", "Port", 0), port);

  FakePeer warden;
  auto send = [&](const std::string& text) {
    ASSERT_TRUE(warden.Send(port, text));
    ASSERT_TRUE(loop_.RunOne());
  };
  send("register");
  loop_.PostCommand(ID_SETHINT_PORT, 8080);
  Drain();
  send("gethint");
  EXPECT_EQ(warden.Pending(), "hint:" + wnd_->MakeHint(8080) + "\n");

  loop_.PostCommand(ID_SET_TRAY_ICON, 1);
  loop_.PostCommand(ID_SET_TRAY_ICON, 0);
  Drain();
  EXPECT_EQ(warden.Pending(), "state:1\n");
  EXPECT_EQ(warden.Pending(), "state:0\n");

  send("shutdown");
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(appCommands_.empty());

  wnd_->Destroy();
  EXPECT_EQ(warden.Pending(), "refreshstate\n");
  EXPECT_FALSE(wnd_->ServiceMon().IsOpen());
  EXPECT_TRUE(platform::HeadlessTrayCalls().empty());
}

}  // namespace
