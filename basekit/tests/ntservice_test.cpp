// Tests of the service framework's own logic: the command-line words, the
// status reports and their sd_notify datagrams, error texts, and the unit-file
// quoting of a service's command.
#include <basekit/ntservice.h>

#include <platform/service.h>
#include <platform/syserror.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

using platform::ServiceStatus;

namespace {

constexpr uint32_t K = CNTService::kKeep;

TEST(CommandLineTest, Words) {
  using I = CNTServiceCommandLineInfo;
  struct Case {
    std::vector<const char*> args;
    I::ECommand command;
    I::EMessageLevel level;
    uint32_t timeout;
    bool setupOnly;
  } cases[] = {
      {{"-INSTALL"}, I::CMD_INSTALL, I::MSG_ALL, 30000, false},
      {{"/install"}, I::CMD_INSTALL, I::MSG_ALL, 30000, false},
      {{"install"}, I::CMD_INSTALL, I::MSG_ALL, 30000, false},
      {{"-RegServer"}, I::CMD_INSTALL, I::MSG_ALL, 30000, false},
      {{"/service"}, I::CMD_INSTALL, I::MSG_ALL, 30000, false},
      {{"-silent", "-install"}, I::CMD_INSTALL, I::MSG_SILENT, 30000, false},
      {{"-UnregServer"}, I::CMD_UNINSTALL, I::MSG_SILENT, 30000, false},
      {{"Remove"}, I::CMD_UNINSTALL, I::MSG_ALL, 30000, false},
      {{"-quiet", "-uninstall"}, I::CMD_UNINSTALL, I::MSG_QUIET, 30000, false},
      {{"-start", "/STOP"}, I::CMD_STOP, I::MSG_ALL, 30000, false},  // the later word wins
      {{"-pause"}, I::CMD_PAUSE, I::MSG_ALL, 30000, false},
      {{"-Continue"}, I::CMD_CONTINUE, I::MSG_ALL, 30000, false},
      {{"/SCM"}, I::CMD_RUN_AS_SERVICE, I::MSG_ALL, 30000, false},
      {{"-debug"}, I::CMD_DEBUG, I::MSG_ALL, 30000, false},
      {{"-?"}, I::CMD_HELP, I::MSG_ALL, 30000, false},
      {{"HELP"}, I::CMD_HELP, I::MSG_ALL, 30000, false},
      {{"-setup"}, I::CMD_SETUP, I::MSG_ALL, 30000, true},
      {{"t:5000"}, I::CMD_NONE, I::MSG_ALL, 5000, false},
      {{"/T:250", "-uninstall"}, I::CMD_UNINSTALL, I::MSG_ALL, 250, false},
      {{"T:"}, I::CMD_NONE, I::MSG_ALL, 30000, false},
      {{"-T:abc"}, I::CMD_NONE, I::MSG_ALL, 30000, false},
      {{"-T:12x"}, I::CMD_NONE, I::MSG_ALL, 30000, false},
      {{"--install"}, I::CMD_NONE, I::MSG_ALL, 30000, false},  // one prefix only
      {{"-bogus", "/tmp/file"}, I::CMD_NONE, I::MSG_ALL, 30000, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"rodi"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string label = c.args.front();
    CNTService service("svc", "Svc", 1);
    I info;
    service.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), info);
    EXPECT_EQ(info.GetCommand(), c.command) << label;
    EXPECT_EQ(info.GetMessageLevel(), c.level) << label;
    EXPECT_EQ(info.IsSilent(), c.level == I::MSG_SILENT) << label;
    EXPECT_EQ(info.GetTimeout(), c.timeout) << label;
    EXPECT_EQ(info.IsSetupOnly(), c.setupOnly) << label;
  }
}

// A service whose message styles the tests may set.
class TestService : public CNTService {
public:
  TestService() : CNTService("rodi-test", "Rodi Test", platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_PAUSE_CONTINUE) {}
  void SetStyles(EMessageStyle user, EMessageStyle event) {
    userMessageStyle_ = user;
    eventMessageStyle_ = event;
  }
};

class StatusTest : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/ntservice_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // The datagram sent by the last report, or "" when none came.
  std::string Datagram() {
    char buffer[1024];
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    std::string last = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) last.assign(buffer, static_cast<size_t>(n));
    return last;
  }
  std::string dir_, path_;
  int fd_ = -1;
};

TEST_F(StatusTest, ReportsByState) {
  TestService service;
  // Before the handler is registered nothing is reported, but the state is kept.
  EXPECT_FALSE(service.ReportStatus(platform::SERVICE_START_PENDING, 1, 3000));
  EXPECT_EQ(service.GetServiceStatus().currentState, platform::SERVICE_START_PENDING);
  EXPECT_EQ(Datagram(), "");
  ASSERT_TRUE(service.RegisterCtrlHandler());

  struct Case {
    uint32_t state, checkPoint, waitHint, controls;  // the call
    uint32_t wantCheckPoint, wantWaitHint, wantControls;
    std::vector<std::string> wantLines;  // besides STATUS=
    std::vector<std::string> unwantedKeys;
  } cases[] = {
      {2, 1, 3000, K, 1, 3000, 0, {"EXTEND_TIMEOUT_USEC=3000000"}, {"READY=", "STOPPING="}},
      {2, K, K, K, 1, 3000, 0, {"EXTEND_TIMEOUT_USEC=3000000"}, {}},
      // Pending states accept nothing, whatever is stored for later.
      {2, 2, 5000, 1, 2, 5000, 0, {"EXTEND_TIMEOUT_USEC=5000000"}, {}},
      {4, 7, 3000, K, 0, 0, 1, {"READY=1", "MAINPID=" + std::to_string(getpid())}, {"EXTEND_TIMEOUT_USEC="}},
      {6, 1, K, 3, 1, 0, 0, {}, {"EXTEND_TIMEOUT_USEC=", "READY="}},
      {7, 5, 5, K, 0, 0, 3, {}, {"READY="}},
      {3, 1, 2000, K, 1, 2000, 0, {"STOPPING=1", "EXTEND_TIMEOUT_USEC=2000000"}, {"READY="}},
  };
  for (const Case& c : cases) {
    std::string label = "state " + std::to_string(c.state) + " cp " + std::to_string(c.checkPoint);
    EXPECT_TRUE(service.ReportStatus(c.state, c.checkPoint, c.waitHint, c.controls)) << label;
    ServiceStatus s = service.GetServiceStatus();
    EXPECT_EQ(s.currentState, c.state) << label;
    EXPECT_EQ(s.checkPoint, c.wantCheckPoint) << label;
    EXPECT_EQ(s.waitHint, c.wantWaitHint) << label;
    EXPECT_EQ(s.controlsAccepted, c.wantControls) << label;
    EXPECT_EQ(s.serviceType, platform::SERVICE_WIN32_OWN_PROCESS) << label;
    std::string datagram = Datagram();
    ServiceStatus sent;
    ASSERT_EQ(datagram.rfind("STATUS=", 0), 0u) << label << ": " << datagram;
    ASSERT_TRUE(platform::ParseServiceStatusText(datagram.substr(7, datagram.find('\n') - 7), &sent)) << label;
    EXPECT_EQ(sent.currentState, c.state) << label;
    EXPECT_EQ(sent.controlsAccepted, c.wantControls) << label;
    for (const std::string& line : c.wantLines)
      EXPECT_NE(datagram.find("\n" + line + "\n"), std::string::npos) << label << ": " << datagram;
    for (const std::string& key : c.unwantedKeys)
      EXPECT_EQ(datagram.find("\n" + key), std::string::npos) << label << ": " << datagram;
  }

  // Stopped carries the exit codes, and re-reporting it keeps them.
  EXPECT_TRUE(service._ReportStatus(platform::SERVICE_STOPPED, 9, 9, K, 1066, 42));
  service.ServiceCtrlHandler(platform::SERVICE_CONTROL_INTERROGATE);
  ServiceStatus s = service.GetServiceStatus();
  EXPECT_EQ(s.currentState, platform::SERVICE_STOPPED);
  EXPECT_EQ(s.checkPoint, 0u);
  EXPECT_EQ(s.win32ExitCode, 1066u);
  EXPECT_EQ(s.serviceSpecificExitCode, 42u);
  EXPECT_NE(Datagram().find("exit=1066/42]"), std::string::npos);
}

TEST(ServiceProfileTest, ValuesRoundTrip) {
  char dir[] = "/tmp/ntservice_profileXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("RODI_SYSTEMD_UNIT_DIR", dir, 1);
  TestService service;
  EXPECT_EQ(service.GetServiceRegistryKey(), std::string(dir) + "/rodi-test.parameters.ini");
  uint32_t error = 0;
  EXPECT_EQ(service.GetProfileString("Main", "Name", "def", &error), "def");
  EXPECT_EQ(error, static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(service.GetProfileInt("Main", "Count", -5), -5);

  ASSERT_TRUE(service.WriteProfileString("Main", "Name", "value"));
  ASSERT_TRUE(service.WriteProfileInt("Main", "Count", -42));
  const unsigned char bytes[] = {0, 1, 0x7f, 0x80, 0xff};
  ASSERT_TRUE(service.WriteProfileBinary("Main", "Bytes", bytes, sizeof bytes));
  std::vector<std::string> items = {"one", "", "two words"};
  ASSERT_TRUE(service.WriteProfileStringArray("Main", "List", items));
  ASSERT_TRUE(service.WriteProfileString("Other", "Key", "x"));

  EXPECT_EQ(service.GetProfileString("main", "name", "def", &error), "value");
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(service.GetProfileInt("Main", "Count", 0), -42);
  std::vector<unsigned char> back;
  ASSERT_TRUE(service.GetProfileBinary("Main", "Bytes", back));
  EXPECT_EQ(back, std::vector<unsigned char>(bytes, bytes + sizeof bytes));
  std::vector<std::string> list;
  ASSERT_TRUE(service.GetProfileStringArray("Main", "List", list));
  EXPECT_EQ(list, items);
  EXPECT_FALSE(service.GetProfileBinary("Main", "Name", back, &error));  // not hexadecimal
  EXPECT_EQ(error, static_cast<uint32_t>(EINVAL));

  ASSERT_TRUE(service.WriteProfileString("Main", "Name", nullptr));
  EXPECT_EQ(service.GetProfileString("Main", "Name", "gone"), "gone");
  ASSERT_TRUE(service.WriteProfileString("Main", nullptr, nullptr));
  EXPECT_EQ(service.GetProfileInt("Main", "Count", 7), 7);
  EXPECT_EQ(service.GetProfileString("Other", "Key"), "x");
  unsetenv("RODI_SYSTEMD_UNIT_DIR");
  unlink((std::string(dir) + "/rodi-test.parameters.ini").c_str());
  rmdir(dir);
}

TEST(ServiceTextTest, ErrorStyles) {
  TestService service;
  const char* format = "Failed to start the service:\n%s";
  std::string text = platform::ErrorText(platform::ERROR_SERVICE_DOES_NOT_EXIST);
  ASSERT_EQ(text, "The specified service does not exist as an installed service.");
  struct Case {
    CNTService::EMessageStyle style;
    std::string want;
  } cases[] = {
      {CNTService::MsgNumber, "1060"},
      {CNTService::MsgNumberAndText, "1060, " + text},
      {CNTService::MsgText, text},
      {CNTService::MsgFormatNumber, "Failed to start the service:\n1060"},
      {CNTService::MsgFormatNumberAndText, "Failed to start the service:\n1060, " + text},
      {CNTService::MsgFormatText, "Failed to start the service:\n" + text},
  };
  for (const Case& c : cases) {
    service.SetStyles(c.style, CNTService::MsgNumber);
    EXPECT_EQ(service.Win32ErrorToString(format, 1060, false), c.want) << c.style;
    service.SetStyles(CNTService::MsgNumber, c.style);
    EXPECT_EQ(service.Win32ErrorToString(format, 1060, true), c.want) << c.style;
  }
  // The defaults: users get the format with the text, the event log number and text.
  TestService defaults;
  EXPECT_EQ(defaults.Win32ErrorToString(format, 1060, false), "Failed to start the service:\n" + text);
  EXPECT_EQ(defaults.Win32ErrorToString(format, 1060, true), "1060, " + text);
}

TEST(ServiceTextTest, CommandQuotingKeepsEveryWord) {
  std::vector<std::string> words = {"/opt/my app/rodi", "/SCM", "50%", "$HOME", "say \"hi\"", "back\\slash", ""};
  std::string text = platform::QuoteExecStart(words);
  EXPECT_EQ(text.rfind("\"/opt/my app/rodi\" \"/SCM\" \"50%%\" \"$$HOME\"", 0), 0u) << text;
  std::vector<std::string> back;
  ASSERT_TRUE(platform::ParseExecStart(text, &back));
  EXPECT_EQ(back, words);
  ASSERT_TRUE(platform::ParseExecStart("/bin/x  -a b", &back));
  EXPECT_EQ(back, (std::vector<std::string>{"/bin/x", "-a", "b"}));
  EXPECT_FALSE(platform::ParseExecStart("\"/bin/x", &back));
}

TEST(ServiceTextTest, StatusTextRoundTrip) {
  ServiceStatus s;
  s.currentState = platform::SERVICE_PAUSED;
  s.controlsAccepted = 3;
  s.checkPoint = 4;
  s.waitHint = 5;
  s.win32ExitCode = 6;
  s.serviceSpecificExitCode = 7;
  ServiceStatus back;
  ASSERT_TRUE(platform::ParseServiceStatusText(platform::ServiceStatusText(s), &back));
  EXPECT_EQ(back.currentState, 7u);
  EXPECT_EQ(back.controlsAccepted, 3u);
  EXPECT_EQ(back.checkPoint, 4u);
  EXPECT_EQ(back.waitHint, 5u);
  EXPECT_EQ(back.win32ExitCode, 6u);
  EXPECT_EQ(back.serviceSpecificExitCode, 7u);
  for (const char* bad : {"", "Running", "Running [state=9 checkpoint=0 waithint=0 controls=0 exit=0/0]",
                          "Running [state=4 checkpoint=0]"})
    EXPECT_FALSE(platform::ParseServiceStatusText(bad, &back)) << bad;
}

}  // namespace
