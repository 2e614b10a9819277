// app/rodiapp_startup.cpp: CRodiApp's start-up (InitInstance), message loop (Run)
// and shut-down (ExitInstance), the restart and the application's own commands.
#include "app/rodiapp_startup.h"

#include <basekit/textlog.h>
#include <platform/browser.h>
#include <platform/msgbox.h>
#include <platform/process.h>
#include <platform/profile.h>
#include <platform/service.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <thread>

#include "app/commands.h"
#include "app/patchwell_lib.h"
#include "app/rodi_app.h"
#include "app/service.h"
#include "app/tray_wnd.h"
#include "app/utils.h"
#include "app/warden_pipe.h"
#include "http/engine_thread.h"
#include "maint/leftovers.h"
#include "maint/maint_paths.h"
#include "ports/drivers.h"
#include "sched/sys_scheduler.h"
#include "som/report_runner.h"
#include "som/progid/script_objects.h"

namespace {

constexpr unsigned long kDefaultLogLimit = 5242880;
constexpr const char* kErrorCaption = "Rodi";

std::string CurrentDir() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

// What patchwell needs of the application: its profile, main log and identity.
class AppPatchHost final : public IPatchHost {
public:
  AppPatchHost(CRodiApp* app, const CAppInfo* info) : app_(app), info_(info) {}
  std::string GetProfileString(const char* section, const char* key, const char* def) override {
    return platform::GetProfileString(section, key, def ? def : "");
  }
  void WriteLog(const char* text) override { app_->WriteLog(text); }
  const CAppInfo* GetAppInfo() override { return info_; }

private:
  CRodiApp* app_;
  const CAppInfo* info_;
};

// Runs one shut-down step; a failure is noted and the next step still runs.
template <class Step>
void Guarded(bool& failed, Step step) {
  try {
    step();
  } catch (...) {
    failed = true;
  }
}

// Key RunBrowser of section Settings: whether a start shows the home page.
bool BrowserWanted() {
  const std::string runBrowser = platform::GetProfileString("Settings", "RunBrowser", "1");
  return !runBrowser.empty() && runBrowser[0] == '1';
}

// Profile paths carry backslashes where a page wrote them.
std::string Slashed(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string SmdrLogSetting() {
  std::string smdrLog = platform::GetProfileString("Comm", "LogFile", "");
  return Slashed(smdrLog.empty() ? "smdrlog.txt" : smdrLog);
}

// What the server makes, as an earlier version may have left it: readable to every
// account. The data files that this start opens, the profile, the logs and their
// rotated copies, and the folders below the working folder that it fills (backups,
// report files, the data folder) with all they hold are made their owner's alone
// where this user owns them. The input folder of a File port is not among them: who
// may drop files there is the administrator's choice, and so is a file with another
// link: the change would reach its other name. Paths as the profile gives them,
// relative to the working folder.
Tightened KeepDataFilesPrivate(const std::string& workDir, const std::string& label) {
  std::string data = platform::GetProfileString("Storage", "DataPath", "");
  if (data.empty()) data = "calls.dat";
  const std::string smdrLog = SmdrLogSetting();
  const std::string mainLog = platform::GetProfileString("Main", "LogPath", "billlog.txt");
  Tightened done;
  for (std::string path : {label, mainLog, data, data + "-wal", data + "-shm", data + "-journal",
                           std::string("weblog.txt"), smdrLog, std::string("rodi.ini")}) {
    path = Slashed(path);
    if (!path.empty()) KeepOwnerOnly(path, done);
  }
  for (const std::string& log : {mainLog, std::string("weblog.txt"), smdrLog})
    if (!log.empty()) KeepRotatedLogsOwnerOnly(Slashed(log), done);
  std::string dataFolder = platform::GetProfileString("Storage", "DataFold", "");
  if (dataFolder.empty()) dataFolder = "usr";
  for (const std::string& folder : {maint::BackupFolderSetting(), maint::WebRoot() + "/Reports", Slashed(dataFolder)})
    KeepTreeOwnerOnly(workDir, folder, done);
  return done;
}

// The temporary files a run killed half-way left below the working folder (a backup's
// dump, a restore's scratch copy, a file cut off before it took its name): room the
// calls need. Only the shapes the server's own writers give their names.
Removed RemoveLeftoverTemporaries(const std::string& workDir) {
  const maint::CLeftovers leftovers(
      workDir, {Slashed(platform::GetProfileString("Main", "LogPath", "billlog.txt")), "weblog.txt", SmdrLogSetting()});
  Removed done;
  RemoveOwnFilesBelow(workDir, std::cref(leftovers), done);
  return done;
}

}  // namespace

std::shared_ptr<CRodiStartup> MakeRodiStartup(CRodiApp* app) { return std::make_shared<CRodiStartup>(app); }

CRodiStartup::CRodiStartup(CRodiApp* app) : app_(app) {
  mainLoop_.SetHandler([this](unsigned code, intptr_t param) { OnMainMessage(code, param); });
}

CRodiStartup::~CRodiStartup() = default;

// ---- Start-up ------------------------------------------------------------------

bool CRodiStartup::InitInstance() {
  setupOnly_ = IsSetupOnlyCommandLine();
  silent_ = IsSilentCommandLine();
  startResult_ = 0;
  try {
    // 1
    ReportServiceStatus(platform::SERVICE_START_PENDING);
    restart_ = false;

    // 2: every profile access of the program goes to the working folder's rodi.ini.
    std::string dir = CurrentDir();
    app_->SetWorkingDir(dir);
    platform::SetProfilePath(dir + "/rodi.ini");

    // 3, 4
    std::string label = platform::GetProfileString("Settings", "Label", ".\\vadu.ptl");
    appInfo_.LoadTechInfo(label.c_str());
    {
      std::lock_guard<std::mutex> guard(restartLock_);
      restartCommand_.clear();
    }

    // 5: the technical id as the label file gives it, before any platform prefix.
    appInfo_.LoadAppInfo(label.c_str(), false);
    appInfo_.SetAt("VersionString", versionString_);
    std::string id = appInfo_.GetExeInfo("__OrigAppID");
    if (!id.empty()) appId_ = id;

    // 6: the lock is seen by every user and session, so that a service and a tray
    // program of the same application never run side by side.
    if (!instanceLock_.LockInstance(("Global\\" + appId_).c_str())) {
      if (IsServiceMode()) throw "Another instance of application is already running";
      // Said whatever "-silent" asks: a script that started this run must learn that
      // it did nothing. Only a tray start that nobody silenced shows the running one.
      std::fprintf(stderr, "Another instance of application is already running\n");
      if (!setupOnly_ && !silent_ && BrowserWanted()) platform::OpenBrowser(platform::GetProfileInt("Web", "Port", 80));
      startResult_ = 1;
      return false;
    }

    // Before any of them is opened: the database's journals take its mode.
    const Tightened madePrivate = KeepDataFilesPrivate(dir, label);

    // 7
    std::string logPath = platform::GetProfileString("Main", "LogPath", "billlog.txt");
    if (!MainLog().Open(logPath.c_str())) throw "Unable intialize main log.";
    int limit = platform::GetProfileInt("Main", "LogLimit", static_cast<int>(kDefaultLogLimit));
    app_->RotateMainLog(limit > 0 ? static_cast<unsigned long>(limit) : kDefaultLogLimit);
    platform::WriteProfileString("Current_Session", "LogPath", MainLog().GetPath().c_str());
    for (const std::string& path : madePrivate.changed)
      LogMain("%.512s was readable by other accounts; it is now its owner's alone.", path.c_str());
    for (const std::string& path : madePrivate.linked)
      LogMain("%.512s is readable by other accounts but has other links; it is left as it is.", path.c_str());
    const Removed leftovers = RemoveLeftoverTemporaries(dir);
    for (const std::string& path : leftovers.removed)
      LogMain("Removed %.512s, a temporary file an earlier run left behind.", path.c_str());
    for (const std::string& failed : leftovers.failed)
      LogMain("Unable to remove the temporary file %.512s", failed.c_str());

    // 8
    if (setupOnly_) {
      RunSetupOnly();
      return false;
    }

    // 9
    LogMain("Starting...");
    LogMain("%s", versionString_.c_str());
    LogMain("%s", appId_.c_str());
    srand(static_cast<unsigned>(time(nullptr)));

    // 10
    platform::WriteProfileString("Current_Session", "ExePath", platform::GetModuleFileName().c_str());
    platform::WriteProfileString("Current_Session", "WorkDir", dir.c_str());

    // 11: a peer that closes its socket must cost an error result, not the process.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) throw "Unable to initalize Windows sockets.";

    // 12
    {
      // In service mode the window's monitor channel may ask for the shut-down.
      auto wnd = std::make_unique<CTrayWnd>(mainLoop_, IsServiceMode(), appInfo_.GetExeInfo("LegalShortName"),
                                            versionString_, [this] { RequestShutdown(); });
      if (!wnd->Create()) throw "Unable to create main window.";
      std::lock_guard<std::mutex> guard(wndLock_);
      mainWnd_ = std::move(wnd);
    }

    // 13
    CSmdrLib* smdr = app_->CreateSmdrLib();
    if (smdr == nullptr || !smdr->IsLoaded()) throw "Unable to initialize SMDR library.";
    LogMain("SMDR library has been loaded successfully.");
    ReportServiceStatus(platform::SERVICE_START_PENDING);

    // 14: the port drivers and the script objects must be known before the storage
    // starts its listeners and the first page or parser runs.
    RegisterPortDrivers();
    RegisterScriptObjects();
    if (!StartHttpEngine()) throw "Unable to start web service.";
    LogMain("Web service has been started successfully.");
    LogMain("Intialization has been done.");

    // 15: the browser opens once the message loop runs.
    if (!IsServiceMode() && !silent_ && BrowserWanted()) mainLoop_.PostCommand(ID_FILE_OPEN);

    // 16
    ReportServiceStatus(platform::SERVICE_RUNNING);
    if (IsServiceMode()) NotifyWarden();
    return true;
  } catch (const char* text) {
    ShowStartupError(text);
  } catch (const CWSError& e) {
    ShowStartupError(e.getDescription());
  } catch (...) {
    ShowStartupError("Unknown error while application startup");
  }
  startResult_ = 1;
  return false;
}

void CRodiStartup::RunSetupOnly() {
  try {
    const PatchwellLib& lib = PatchwellLib::Get();
    int32_t created = 0;
    CUpgradeMonitor* monitor = lib.monitorCreate(&created);
    if (created < 0) LogMain("Unable to create upgrade monitor");
    AppPatchHost host(app_, &appInfo_);
    bool patched = lib.patchMainDB(&host, monitor);
    lib.monitorComplete(monitor);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lib.monitorDelete(monitor);
    // An installer that runs the setup learns from the result whether it worked.
    startResult_ = patched ? 0 : 1;
  } catch (const std::exception& e) {
    LogMain("%s", e.what());  // why the library would not load
    throw "Failed to check the database: patchwell.dll is missing or incorrect.";
  } catch (...) {
    throw "Failed to check the database: patchwell.dll is missing or incorrect.";
  }
}

void CRodiStartup::ShowStartupError(const char* text) {
  if (!MainLog().GetPath().empty()) LogMain("%s", text);
  if (IsServiceMode()) {
    ReportServiceEvent(text);
  } else if (!silent_) {
    platform::MessageBox(text, kErrorCaption, platform::MB_OK | platform::MB_ICONERROR);
  }
}

int CRodiStartup::RunApplication() {
  if (InitInstance()) return Run();
  DestroyMainWindow();
  int result = ExitInstance();
  mainLoop_.End();
  return startResult_ != 0 ? startResult_ : result;
}

// ---- Running --------------------------------------------------------------------

int CRodiStartup::Run() {
  mainLoop_.Run();
  return ExitInstance();
}

bool CRodiStartup::HasMainWindow() {
  std::lock_guard<std::mutex> guard(wndLock_);
  return mainWnd_ != nullptr;
}

void CRodiStartup::DestroyMainWindow() {
  std::unique_ptr<CTrayWnd> wnd;
  {
    std::lock_guard<std::mutex> guard(wndLock_);
    wnd = std::move(mainWnd_);
  }
  if (wnd) wnd->Destroy();
}

void CRodiStartup::OnMainMessage(unsigned code, intptr_t param) {
  {
    std::lock_guard<std::mutex> guard(wndLock_);
    if (mainWnd_ && mainWnd_->OnMessage(code, param)) return;
  }
  switch (code) {
    case ID_APP_ABOUT:
      ShowAbout();
      break;
    case ID_FILE_OPEN:
      OpenBrowserOnWebPort();
      break;
    case ID_VIEW_LOG:
      platform::ShellOpenAsync(app_->GetWorkingDir() + "/weblog.txt");
      break;
    case ID_APP_EXIT:
      if (HasMainWindow()) {
        DestroyMainWindow();
      } else {
        mainLoop_.PostQuit(0);
      }
      break;
    default:
      break;
  }
}

void CRodiStartup::OpenBrowserOnWebPort() {
  std::string port = platform::GetProfileString("Web", "Port", "");
  if (port.empty()) port = "80";
  platform::OpenBrowserAsync(atoi(port.c_str()));
}

void CRodiStartup::ShowAbout() {
  std::string text = appInfo_.GetExeInfo("LegalAppName") + "\n" + appInfo_.GetExeInfo("LegalCopyright");
  std::string caption = "About " + appInfo_.GetExeInfo("LegalShortName");
  platform::MessageBox(text.c_str(), caption.c_str(), platform::MB_OK | platform::MB_ICONINFORMATION);
}

// ---- Shut-down ------------------------------------------------------------------

int CRodiStartup::ExitInstance() {
  bool failed = false;
  Guarded(failed, [&] { DestroyMainWindow(); });
  bool locked = instanceLock_.IsLocked();
  if (locked && !setupOnly_) {
    Guarded(failed, [] { ReportServiceStatus(platform::SERVICE_STOP_PENDING); });
    // The scheduler first: its tasks use the call storage that the engine thread closes.
    Guarded(failed, [] { CSysScheduler::Shutdown(); });
    Guarded(failed, [] { StopHttpEngine(); });
    if (GetHttpEngine().LeftRunning()) {
      // The engine thread still processes lines with the rating library: it stays, and
      // the storage was not closed in order, which the exit code tells.
      failed = true;
      threadsLeft_ = true;
    } else {
      Guarded(failed, [&] { app_->FreeSmdrLib(); });
    }
    if (const size_t reports = CReportRunner::Get().Running(); reports > 0) {
      Guarded(failed, [&] {
        LogMain("%zu reports were still being made at the stop; they are left unfinished.", reports);
      });
      threadsLeft_ = true;
    }
    Guarded(failed, [] {
      if (IsServiceMode()) NotifyWarden();
    });
  }
  // The lock and the log go whatever failed before, setup-only run included: a
  // restart must find the lock free.
  if (locked) {
    Guarded(failed, [&] { instanceLock_.Close(); });
    if (!setupOnly_) Guarded(failed, [] { LogMain("System has been halted."); });
  }
  Guarded(failed, [] { MainLog().Close(); });
  if (restart_) Guarded(failed, [&] { Restart(); });
  return failed ? -1 : 0;
}

// ---- Restart and stop -------------------------------------------------------------

void CRodiStartup::RequestRestart(const std::vector<std::string>& commandLine) {
  {
    std::lock_guard<std::mutex> guard(restartLock_);
    restartCommand_ = commandLine;
  }
  restart_ = true;
  RequestShutdown();
}

void CRodiStartup::RequestShutdown() {
  if (IsServiceMode()) {
    StartStopCommand();
  } else {
    mainLoop_.PostCommand(ID_APP_EXIT);
  }
}

void CRodiStartup::StartStopCommand() {
  pid_t pid = platform::StartProcess({platform::GetModuleFileName(), "-stop", "-silent"});
  // Reaped aside: the service is being stopped meanwhile.
  if (pid > 0) std::thread([pid] { platform::WaitProcess(pid); }).detach();
}

void CRodiStartup::Restart() {
  std::vector<std::string> argv;
  {
    std::lock_guard<std::mutex> guard(restartLock_);
    argv = restartCommand_;
  }
  if (argv.empty()) argv.push_back(platform::GetModuleFileName());
  argv.push_back("/Silent");
  if (IsServiceMode()) {
    argv.push_back("/StartSVC");
    // Under systemd the stopping service takes every process of its unit with it, the
    // new instance included: it is started as a transient unit of its own instead.
    const char* invocation = std::getenv("INVOCATION_ID");
    if (invocation && *invocation && access("/usr/bin/systemd-run", X_OK) == 0)
      argv.insert(argv.begin(), {"/usr/bin/systemd-run", "--no-block", "--collect", "--quiet", "--same-dir", "--"});
  }
  platform::StartProcess(argv);
}

// ---- CRodiApp ---------------------------------------------------------------------

bool CRodiApp::InitInstance() { return startup_->InitInstance(); }
int CRodiApp::Run() { return startup_->Run(); }
int CRodiApp::ExitInstance() { return startup_->ExitInstance(); }
void CRodiApp::RequestRestart(const std::vector<std::string>& commandLine) { startup_->RequestRestart(commandLine); }
