// warden_fixture.h: the service manager in process, headless, in a working
// folder of the test's own: a fake service control, a scripted UI, a fake
// clock, a fake server socket and a browser that records its address.
#pragma once

#include <basekit/instancelock.h>
#include <platform/profile.h>
#include <platform/shellicon.h>
#include <platform/syserror.h>

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "service_control.h"
#include "test_files.h"
#include "ui.h"
#include "warden_app.h"

/// Stands in for the service manager: states and results as the test sets them.
class FakeService : public CServiceControl {
public:
  // The name equals the ServiceName that WardenTest::SetUp writes into the label.
  FakeService() : CServiceControl("DVNService") {}
  bool installed = true;
  bool running = false;
  bool mayControl = true;
  bool startWorks = true;
  bool stopWorks = true;
  uint32_t startType = 3;
  int starts = 0, stops = 0, checks = 0;
  std::function<void()> onCheck;  // runs in each status query, as the time a real one takes

  bool IsInstalled() override {
    ClearError();
    // Fail runs, and records its text, only when the left side is false.
    return installed || Fail(platform::ErrorText(platform::ERROR_SERVICE_DOES_NOT_EXIST));
  }
  bool CanControl() override {
    ClearError();
    return mayControl || Fail(platform::ErrorText(EACCES), EACCES);
  }
  bool QueryStatus(platform::ServiceStatus& status) override {
    ClearError();
    // Counted before the callback, so onCheck can tell by the number which query it is in.
    // IsRunning comes through here too and counts as a check.
    ++checks;
    if (onCheck) onCheck();
    // Read after onCheck, so a callback that changes running or installed alters the answer of
    // this same query. A service that is not installed reports as stopped, with false as the
    // result.
    status.currentState = installed && running ? platform::SERVICE_RUNNING : platform::SERVICE_STOPPED;
    return installed;
  }
  bool IsRunning() override {
    platform::ServiceStatus status;
    return QueryStatus(status) && status.currentState == platform::SERVICE_RUNNING;
  }
  bool Start() override {
    ClearError();
    // Failed attempts count as well, and they leave running as it was. Neither installed nor
    // mayControl is looked at here or in Stop; a test that wants a failure clears startWorks or
    // stopWorks.
    ++starts;
    if (!startWorks) return Fail("Couldn't start the service.");
    running = true;
    return true;
  }
  bool Stop() override {
    ClearError();
    ++stops;
    if (!stopWorks) return Fail("Couldn't stop the service.\nSee application event log for further details.");
    running = false;
    return true;
  }
  bool GetStartType(uint32_t& type) override {
    ClearError();
    type = startType;
    return true;
  }
  bool SetStartType(uint32_t type) override {
    ClearError();
    if (!mayControl) return Fail(platform::ErrorText(EACCES), EACCES);
    startType = type;
    return true;
  }
};

/// Records boxes and answers them from a script (then as nobody would).
class ScriptedUI : public CHeadlessUI {
public:
  struct Box {
    std::string text, title;
    unsigned type;
  };
  // Used up from the front, one for each box. Once empty, boxes get UnattendedAnswer for their
  // type, so a test need only script the answers that differ from it.
  std::deque<int> answers;
  std::vector<Box> boxes;
  std::vector<std::string> statuses;
  int shows = 0;

  void SetStatus(const std::string& text) override {
    statuses.push_back(text);
    // The base class is still called, so its own handling of the text goes on behind the record.
    CHeadlessUI::SetStatus(text);
  }

  int MessageBox(const std::string& text, const std::string& title, unsigned type) override {
    boxes.push_back({text, title, type});
    if (answers.empty()) return UnattendedAnswer(type);
    int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void ShowWindow() override {
    ++shows;
    CHeadlessUI::ShowWindow();
  }
};

/// A UDP socket on 127.0.0.1 that stands in for the server's monitor socket.
class FakeServer {
public:
  FakeServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in local is left at 0, so the kernel picks a free one, and Port() asks for it
    // afterwards. Tests running side by side do not collide.
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~FakeServer() { close(fd_); }
  int Port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }
  /// The next datagram within the deadline, else "<none>"; its sender's port in from.
  std::string Receive(int* from = nullptr, int ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "<none>";
    // A datagram longer than 2048 bytes is cut to that length and the rest is lost.
    char buffer[2048];
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &size);
    if (from) *from = ntohs(peer.sin_port);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
  }
  bool SendTo(int port, const std::string& datagram) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<uint16_t>(port));
    // Sent from the bound socket, so the receiver sees Port() as the sender's port, the same one
    // the ini file names.
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) ==
           static_cast<ssize_t>(datagram.size());
  }

private:
  int fd_ = -1;
};

/// Runs what the default main context has ready.
inline void Pump() {
  // FALSE keeps the call from blocking; it returns false once nothing was ready to dispatch. A
  // source that is always ready would keep this loop from ending.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

/// Pumps until the condition holds; false when it never did within 10 seconds.
inline bool PumpUntil(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // Pumped before the check, so the condition sees the effects of events that are already
    // waiting.
    Pump();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class WardenTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Icon() reads this tray, so it is switched on and emptied before a test starts its app.
    platform::UseHeadlessTray();
    platform::ClearHeadlessTray();
    char dir[] = "/tmp/warden app XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    for (const char* sub : {"pipes", "run", "xdg", "work"}) std::filesystem::create_directories(root_ / sub);
    // Kept before the change, since TearDown has to leave the folder it removes. The label and
    // rodi.ini both go into the new current folder.
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "work");
    setenv("RODI_PIPE_DIR", (root_ / "pipes").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "xdg").c_str(), 1);
    // The browser and the server program: scripts that record how they were started.
    WriteScript(root_ / "browser", "printf '%s\\n' \"$@\" >> '" + (root_ / "browser.out").string() + "'");
    std::string out = (root_ / "program.out").string();
    // The first line is the folder the program ran in, then one line for each argument: two
    // arguments give three lines. The move at the end makes the file appear complete.
    WriteScript(root_ / "rodi-program",
                "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'");
    setenv("BROWSER", (root_ / "browser").c_str(), 1);
    // The process id in the id keeps test programs that run at the same time from sharing one
    // AppID.
    appId_ = "{warden-test-" + std::to_string(getpid()) + "}";
    // The command passes through a shell, so words that contain blanks or come from a path are in
    // single quotes.
    std::string label = std::string("'") + MKLABEL_PATH + "' -o vadu.ptl 'AppID=" + appId_ +
                        "' ServiceName=DVNService LegalShortName=Calls 'LegalAppName=Calls Accounting'";
    ASSERT_EQ(system(label.c_str()), 0);
    WriteIni(8080);
  }

  void TearDown() override {
    // The app holds pointers to the fixture's UI and service, so it goes first. The pump then runs
    // what is still queued, while the folder and the environment are in place.
    app_.reset();
    Pump();
    std::filesystem::current_path(oldDir_);
    for (const char* name : {"RODI_PIPE_DIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_DIRS", "BROWSER"}) unsetenv(name);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static void WriteScript(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  void WriteIni(int webPort) {
    // Opening truncates the file, so a test may call this again with another port before Start.
    // The ServiceMon port is that of server_, which lets datagrams sent there arrive at Receive.
    std::ofstream(root_ / "work" / "rodi.ini")
        << "[Web]\nPort=" << webPort << "\n[ServiceMon]\nPort=" << server_.Port()
        << "\n[Current_Session]\nExePath=" << (root_ / "rodi-program").string() << "\n";
  }

  /// Starts the app in process; true when its loop is to run.
  bool Start(std::vector<std::string> args) {
    CWardenApp::Setup setup;
    setup.ui = &ui_;
    setup.service = &service_;
    // Reads now_ at each call, so a test moves the app's time on by changing the member, without
    // waiting.
    setup.clock = [this] { return now_; };
    setup.handOverWaitMs = 200;
    // On a second call the new app is built before the assignment destroys the old one, so for a
    // moment both exist.
    app_ = std::make_unique<CWardenApp>(setup);
    return app_->InitInstance(args);
  }

  std::string Browser() { return ReadFile(root_ / "browser.out"); }
  std::string Program() { return ReadFile(root_ / "program.out"); }
  platform::NotifyIconData Icon() {
    auto icons = platform::HeadlessTrayIcons();
    // Without an icon the caller gets a default-made record instead of an access past the end;
    // with several, the first.
    return icons.empty() ? platform::NotifyIconData{} : icons[0];
  }

  std::filesystem::path root_, oldDir_;
  std::string appId_;
  FakeService service_;
  ScriptedUI ui_;
  FakeServer server_;
  int64_t now_ = 1000;  // milliseconds
  // Declared last and so destroyed first, before the service, UI and clock value it refers to,
  // even when TearDown did not reset it.
  std::unique_ptr<CWardenApp> app_;
};
