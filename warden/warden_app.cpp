// warden/warden_app.cpp: the service manager's start-up and end.
#include "warden_app.h"

#include <basekit/namedpipe.h>
#include <basekit/wserror.h>
#include <platform/browser.h>
#include <platform/process.h>
#include <platform/profile.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands.h"

namespace {

// Decides at start-up whether this process becomes the first instance, with a window and a loop,
// or does one job and ends. InitInstance works in a fixed order, because the identity, the
// service, the options and the locks each feed the choices after them. When it returns true, Run
// drives the loop and then has ExitInstance take everything down. Commands from both pipe threads
// go through loop_ to the frame, while a later instance uses HandOver to write its wishes into the
// first one's pipe.
constexpr const char* kVersion = "2.6.1.97.6";

// Strips at most one leading mark and compares only a prefix, so "/guide" does not match "GUI" but
// "-GUIx" does, and "--GUI" fails because a dash is left over.
bool IsSwitch(const std::string& arg, const char* word, size_t letters) {
  const char* text = arg.c_str();
  if (*text == '-' || *text == '/') ++text;
  return strlen(text) >= letters && strncasecmp(text, word, letters) == 0;
}

std::string CurrentDir() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // The regular-file test is needed because access with X_OK also succeeds on a directory that may
  // be searched.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

WardenOptions ParseWardenCommandLine(const std::vector<std::string>& args) {
  WardenOptions options;
  for (const std::string& arg : args) {
    if (IsSwitch(arg, "Start", 5)) options.start = true;
    if (IsSwitch(arg, "GUI", 3)) options.gui = true;
    if (IsSwitch(arg, "NoBrowser", 9)) options.noBrowser = true;
  }
  return options;
}

std::string HandOverPipeName() { return kHandOverPipePrefix + std::to_string(geteuid()); }

CWardenApp::CWardenApp(Setup setup)
    : setup_(std::move(setup)), ui_(setup_.ui ? setup_.ui : &headless_), service_(setup_.service) {
  // frame_ exists only from late in InitInstance until ExitInstance; a command handled outside
  // that span is dropped.
  loop_.SetHandler([this](const WardenCommand& command) {
    if (frame_) frame_->OnCommand(command);
  });
}

// After Run this is a second call, so ExitInstance tests each pointer before using it.
CWardenApp::~CWardenApp() { ExitInstance(); }

void CWardenApp::LoadIdentity() {
  std::string label = platform::GetProfileString("Settings", "Label", ".\\vadu.ptl");
  appInfo_.LoadTechInfo(label.c_str());
  try {
    appInfo_.LoadAppInfo(label.c_str(), false);
  } catch (CWSError&) {
    // Without a label file the built-in identity stands.
  }
  serviceName_ = appInfo_.GetExeInfo("ServiceName");
  if (serviceName_.empty()) serviceName_ = "DVNService";
}

bool CWardenApp::InitInstance(const std::vector<std::string>& args) {
  exitCode_ = 0;
  // 2
  workDir_ = CurrentDir();
  // Has to come before LoadIdentity, which looks up the label's path in the profile.
  platform::SetProfilePath(workDir_ + "/rodi.ini");
  // 3
  LoadIdentity();
  if (service_ == nullptr) {
    ownService_ = std::make_unique<CServiceControl>(serviceName_);
    service_ = ownService_.get();
  }
  std::string shortName = appInfo_.GetExeInfo("LegalShortName");
  service_->SetAutostartLink({shortName.empty() ? serviceName_ : shortName, workDir_, platform::GetModuleFileName()});
  // 4
  options_ = ParseWardenCommandLine(args);
  // 5
  globalLock_.LockInstance(kGlobalLockName);
  // Only this per-user result steers the start-up; the outcome of the machine-wide lock above is
  // not consulted.
  firstInstance_ = firstLock_.LockInstance(kFirstInstanceLockName);

  // 6
  if (!service_->IsInstalled()) {
    // Without an installed service no switch matters: the server is started as a program and this
    // process ends, with exit code 1 only if that start failed.
    if (!StartApplicationMode()) exitCode_ = 1;
    return false;
  }
  bool running = service_->IsRunning();
  // 7
  if (!running && options_.start) {
    if (service_->Start()) {
      // Asked again rather than assumed, since the hand-over below depends on the state the
      // service really has.
      running = service_->IsRunning();
    } else if (ApplicationModeRuns()) {
      // The running program opens the home page when started again.
      if (!StartApplicationMode()) exitCode_ = 1;
      return false;
    } else {
      int answer = ui_->MessageBox(
          "Could not start " + serviceName_ + ":\n" + service_->GetErrorText() +
              "\nDo you wish to run application mode?\n - press 'Yes' to run application mode\n"
              " - press 'No' to continue with this utility\n - press 'Cancel' to abort the operation",
          "Service startup", MB_YESNOCANCEL | MB_ICONERROR);
      if (answer == IDCANCEL) return false;
      if (answer == IDYES) {
        if (!StartApplicationMode()) exitCode_ = 1;
        return false;
      }
    }
  }
  // 8
  if (!firstInstance_) {
    // Opened by this process itself, as the lines HandOver writes carry no request for the home
    // page.
    if (running && !options_.noBrowser) OpenHomePage();
    HandOver(running);
    return false;
  }

  // 10
  CMainFrame::Identity identity;
  identity.title = shortName.empty() ? serviceName_ : shortName;
  identity.serviceName = serviceName_;
  identity.about = {appInfo_.GetExeInfo("LegalAppName"), kVersion, appInfo_.GetExeInfo("LegalCopyright")};
  frame_ = std::make_unique<CMainFrame>(loop_, *service_, *ui_, identity, setup_.clock);
  if (!frame_->Create()) {
    frame_.reset();
    exitCode_ = 1;
    return false;
  }
  if (options_.gui) loop_.Send({ID_SERVICE, 0, {}});
  if (!options_.noBrowser) loop_.Post({ID_OPEN, 0, {}});
  // A failing pipe leaves the program running without that channel.
  monitorPipe_ = std::make_unique<CPipeServer>(
      kMonitorPipeName, [this](const std::string& line) { loop_.Send({ID_COMMAND_TRANFER, 0, line + "\n"}); });
  monitorPipe_->Start();
  // A third thread where the desktop would have a message-only window: commands
  // of a second instance of this user.
  std::string me = CurrentAccountName();
  // The last argument accepts an account only if its name equals our own. It holds a copy of the
  // name because the server outlives this function; lines that do not parse are ignored.
  handOverPipe_ = std::make_unique<CPipeServer>(
      HandOverPipeName(),
      [this](const std::string& line) {
        if (std::optional<WardenCommand> command = ParseHandOverLine(line)) loop_.Post(*command);
      },
      [me](const std::string& account) { return account == me; });
  handOverPipe_->Start();
  return true;
}

// Returns the loop's own code; exitCode_ covers only the paths on which InitInstance returned
// false.
int CWardenApp::Run() {
  int code = loop_.Run(setup_.gtk);
  ExitInstance();
  return code;
}

void CWardenApp::ExitInstance() {
  // The pipe threads' hand-overs fail from now on, so their joins cannot wait on us.
  loop_.End();
  if (monitorPipe_) monitorPipe_->Stop();
  if (handOverPipe_) handOverPipe_->Stop();
  monitorPipe_.reset();
  handOverPipe_.reset();
  // The frame goes last, after both pipe servers have stopped and can bring in no more commands.
  if (frame_) frame_->Destroy();
  frame_.reset();
}

bool CWardenApp::StartApplicationMode() {
  std::string exe = platform::GetProfileString("Current_Session", "ExePath", "");
  if (!IsExecutableFile(exe)) {
    std::string self = platform::GetModuleFileName();
    // Falls back to the program beside this one: "/opt/app/warden" gives "/opt/app/rodi". Without
    // a slash, npos + 1 wraps to 0 and leaves plain "rodi".
    exe = self.substr(0, self.find_last_of('/') + 1) + "rodi";
  }
  if (platform::StartProcess({exe}) > 0) return true;
  ui_->MessageBox(std::string("Could not start application mode:\n") + strerror(errno), "Error",
                  MB_OK | MB_ICONERROR);
  return false;
}

bool CWardenApp::ApplicationModeRuns() {
  // The very lock the server takes as a program.
  std::string id = appInfo_.GetExeInfo("__OrigAppID");
  if (id.empty()) id = CAppInfo::kDefaultAppID;
  CInstanceLock probe;
  // Failing to take the lock is read as the server holding it, hence the negation.
  return !probe.LockInstance(("Global\\" + id).c_str());
}

void CWardenApp::OpenHomePage() { platform::OpenBrowser(platform::GetProfileInt("Web", "Port", 80)); }

void CWardenApp::HandOver(bool running) {
  std::string text = HandOverLine(ID_RELOADSETTINGS, 0) + HandOverLine(ID_REFRESHSTATE, 0) +
                     HandOverLine(ID_REGISTERONSERVER, 1);
  // The same command InitInstance sends to its own frame for the GUI switch; here a service that
  // is not running also causes it.
  if (!running || options_.gui) text += HandOverLine(ID_SERVICE, 0);
  std::string name = HandOverPipeName();
  try {
    // The first instance serves its pipe once its window stands.
    bool ready = false;
    // Counts rounds of 50 ms, not measured time. With the default 2000 the tries run at 0, 50 and
    // so on up to 2000, so the 41st failure gives up silently; with 0 there is still one try.
    for (unsigned waited = 0; !ready; waited += 50) {
      try {
        ready = CNamedPipe::ServerAvailable(".", name.c_str(), 50);
      } catch (CNamedPipeException&) {
        usleep(50 * 1000);  // not served yet
      }
      if (!ready && waited >= setup_.handOverWaitMs) return;
    }
    CNamedPipe pipe;
    pipe.Open(".", name.c_str(), platform::GENERIC_WRITE);
    // All lines go out in a single write, in the order they were appended.
    pipe.Write(text.data(), static_cast<uint32_t>(text.size()));
  } catch (CNamedPipeException&) {
    // No first instance to wake: it is ending or not up yet.
  }
}
