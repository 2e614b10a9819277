// http/engine_thread.cpp: the HTTP engine thread, its message loop and the drain of
// the call queue.
#include "http/engine_thread.h"

#include <platform/profile.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "app/commands.h"
#include "app/msgloop.h"
#include "app/rodi_app.h"
#include "app/rodiapp_startup.h"
#include "http/listener.h"
#include "http/page_fiber.h"
#include "http/page_processor.h"
#include "http/request_socket.h"
#include "som/report_files.h"
#include "som/sess_man_obj.h"
#include "maint/backup.h"
#include "sched/sys_scheduler.h"
#include "storage/storage.h"

namespace {

// After the stop wait: how long a thread that was told to abandon the queue gets to
// finish its current line and close the storage in order.
constexpr std::chrono::seconds kAbandonWait{5};

}  // namespace

struct CHttpEngine::State {
  explicit State(HttpEngineHooks h) : hooks(std::move(h)) {
    loop.SetHandler([this](unsigned code, intptr_t) { OnCommand(code); });
  }

  HttpEngineHooks hooks;
  CMessageLoop loop;
  std::thread thread;

  std::mutex lock;
  std::condition_variable changed;
  bool ready = false;   // started and listening
  bool failed = false;  // gave up starting
  bool ended = false;   // the thread function has returned
  std::atomic<bool> abandon{false};

  // Engine thread only.
  bool stop = false;
  bool reopen = false;
  bool dataReaded = false;
  bool draining = false;
  bool sawControl = false;  // the last message run was command 2, 32771 or 32778
  int shownState = -1;
  unsigned reopens = 0;     // reopen steps run so far; guarded by lock

  void Signal(bool& flag) {
    std::lock_guard<std::mutex> guard(lock);
    flag = true;
    changed.notify_all();
  }

  void ShowState(int state) {
    if (state == shownState) return;
    shownState = state;
    if (hooks.postToMainWindow) hooks.postToMainWindow(ID_SET_TRAY_ICON, state);
  }

  void OnCommand(unsigned code) {
    if (code == ID_ENGINE_STOP || code == ID_WEB_RESTART || code == ID_COMMAND_DATAREADED) sawControl = true;
    if (code == ID_ENGINE_STOP) {
      stop = true;
    } else if (code == ID_WEB_RESTART) {
      reopen = true;
    } else if (code == ID_COMMAND_DATAREADED && !draining) {
      // A drain under way sees the line anyway.
      dataReaded = true;
    }
  }

  void Drain() {
    dataReaded = false;
    draining = true;
    ShowState(kActivityProcessing);
    for (int counter = 0;; ++counter) {
      int left = hooks.idleProcessing ? hooks.idleProcessing(counter) : 0;
      if (left <= 0 || abandon.load()) break;
      sawControl = false;
      // A socket handler between two lines shows serving, then processing again.
      if (loop.PollOne() && !sawControl && !stop && !reopen) {
        ShowState(kActivityServing);
        ShowState(kActivityProcessing);
      }
    }
    draining = false;
  }

  void Reopen() {
    reopen = false;
    if (hooks.openListener && !hooks.openListener(loop.Context(), true)) LogMain("Unable to create listen socket.");
    std::lock_guard<std::mutex> guard(lock);
    ++reopens;
    changed.notify_all();
  }

  // What follows one message of the loop.
  void AfterMessage() {
    if (dataReaded) {
      if (shownState == kActivityIdle) ShowState(kActivityServing);
      Drain();
    } else if (!sawControl && shownState == kActivityIdle) {
      ShowState(kActivityServing);
    }
    if (reopen && !stop) Reopen();
  }

  void Loop() {
    ShowState(kActivityIdle);
    try {
      while (!stop && !abandon.load()) {
        sawControl = false;
        if (!loop.RunOne()) break;
        AfterMessage();
        // Messages already waiting follow without an idle state between them.
        for (;;) {
          if (stop || abandon.load()) break;
          sawControl = false;
          if (!loop.PollOne()) break;
          AfterMessage();
        }
        if (!stop && !abandon.load()) ShowState(kActivityIdle);
      }
    } catch (const std::exception& e) {
      LogMain("HTTP engine: %s", e.what());
    } catch (...) {
      LogMain("HTTP engine: unknown exception");
    }
  }

  // Pages that wait for a report hold their connection and script engine on their
  // own stacks: they are run to their end before the storage closes, while the thread
  // goes on serving. A report asked for meanwhile is refused (503), never waited for in
  // place. Pages still waiting when the stop's time is up are answered 503 and left.
  void FinishWaitingPages() {
    http::CPageFiber::FinishScope finishing;
    try {
      while (http::CPageFiber::WaitingOnThisThread() > 0 && !abandon.load())
        if (!loop.RunOne()) break;
    } catch (const std::exception& e) {
      LogMain("HTTP engine: %s", e.what());
    } catch (...) {
      LogMain("HTTP engine: unknown exception");
    }
    if (http::CPageFiber::WaitingOnThisThread() == 0) return;
    const size_t answered = CRequestSocket::AnswerWaitingPages();
    const size_t left = http::CPageFiber::AbandonWaiting();
    LogMain("HTTP engine: %zu pages still waited for their reports at the stop; %zu were answered 503.", left,
            answered);
  }

  static void Main(std::shared_ptr<State> self) { self->Run(); }

  void Run() {
    loop.BindToThisThread();
    LogMain("HTTP engine has been started.");
    bool storageOpen = false;
    try {
      storageOpen = !hooks.initStorage ||
                    hooks.initStorage([this](unsigned command) { loop.PostCommand(command); });
    } catch (...) {
      storageOpen = false;
    }
    if (!storageOpen) {
      LogMain("Unable to initialize database");
      // Whatever Init had started (listeners) must not outlive the failed start.
      if (hooks.closeStorage) hooks.closeStorage();
      Finish(failed);
      return;
    }
    LogMain("Database has been initialized successfully.");
    if (hooks.openListener && !hooks.openListener(loop.Context(), false)) {
      LogMain("Unable to create listen socket.");
      if (hooks.closeListener) hooks.closeListener();
      if (hooks.closeStorage) hooks.closeStorage();
      Finish(failed);
      return;
    }
    Signal(ready);
    if (hooks.onReady) hooks.onReady();
    Loop();
    FinishWaitingPages();
    if (hooks.closeListener) hooks.closeListener();
    if (hooks.closeStorage) hooks.closeStorage();
    LogMain("HTTP engine has been stopped.");
    Finish(ended);
  }

  void Finish(bool& outcome) {
    loop.End();
    std::lock_guard<std::mutex> guard(lock);
    outcome = true;
    ended = true;
    changed.notify_all();
  }
};

CHttpEngine::CHttpEngine() = default;

CHttpEngine::~CHttpEngine() { Stop(); }

std::shared_ptr<CHttpEngine::State> CHttpEngine::Current() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return state_;
}

bool CHttpEngine::Start(HttpEngineHooks hooks) {
  if (Current()) return false;
  auto state = std::make_shared<State>(std::move(hooks));
  try {
    state->thread = std::thread(&State::Main, state);
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock<std::mutex> guard(state->lock);
  state->changed.wait(guard, [&] { return state->ready || state->failed; });
  if (state->failed) {
    guard.unlock();
    state->thread.join();
    return false;
  }
  std::lock_guard<std::mutex> lock(stateLock_);
  state_ = std::move(state);
  return true;
}

bool CHttpEngine::Stop(std::chrono::milliseconds wait) {
  std::shared_ptr<State> state;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    state = std::move(state_);
  }
  if (!state) return true;
  state->loop.PostCommand(ID_ENGINE_STOP);
  auto ended = [&] { return state->ended; };
  std::unique_lock<std::mutex> guard(state->lock);
  bool inTime = state->changed.wait_for(guard, wait, ended);
  if (!inTime) {
    // The stop waits for the queue to drain and for pages that wait for reports; past
    // the wait, the rest of the queue stays queued and those pages are answered 503.
    state->abandon = true;
    state->loop.PostCommand(ID_ENGINE_STOP);
    if (!state->changed.wait_for(guard, kAbandonWait, ended)) {
      guard.unlock();
      LogMain("HTTP engine did not stop in time; it is left to end on its own.");
      state->thread.detach();
      leftRunning_ = true;
      return false;
    }
  }
  guard.unlock();
  state->thread.join();
  return inTime;
}

void CHttpEngine::PostCommand(unsigned command, intptr_t param) {
  if (std::shared_ptr<State> state = Current()) state->loop.PostCommand(command, param);
}

bool CHttpEngine::RunOnEngineThread(std::function<void()> task) {
  std::shared_ptr<State> state = Current();
  if (!state) return false;
  if (IsEngineThread()) {
    task();
    return true;
  }
  asio::post(state->loop.Context(), std::move(task));
  return true;
}

bool CHttpEngine::IsRunning() const { return Current() != nullptr; }

bool CHttpEngine::ReopenListenSocket(std::chrono::milliseconds wait) {
  std::shared_ptr<State> state = Current();
  if (!state) return false;
  if (state->loop.IsLoopThread()) {
    state->Reopen();
    return true;
  }
  std::unique_lock<std::mutex> guard(state->lock);
  const unsigned before = state->reopens;
  state->loop.PostCommand(ID_WEB_RESTART);
  return state->changed.wait_for(guard, wait, [&] { return state->reopens != before || state->ended; }) &&
         state->reopens != before;
}

int CHttpEngine::PumpWaiting(int limit) {
  std::shared_ptr<State> state = Current();
  if (!state || !state->loop.IsLoopThread()) return 0;
  int run = 0;
  while (run < limit && state->loop.PollOne()) ++run;
  return run;
}

bool CHttpEngine::IsEngineThread() const {
  std::shared_ptr<State> state = Current();
  return state && state->loop.IsLoopThread();
}

// ---- The process-wide engine over CStorage ---------------------------------------

CHttpEngine& GetHttpEngine() {
  static CHttpEngine engine;
  return engine;
}

bool StartHttpEngine() {
  // The machine's names are looked up here, once, not while a request waits; names
  // given that can never match are told now, not at the first request.
  http::MachineHostNames();
  LogUnusableHostNames(platform::GetProfileString("Web", "HostNames"));
  // Script pages, and the stop that a page can ask for once its connection has ended.
  std::shared_ptr<CHttpServices> services = DefaultHttpServices();
  services->makePageProcessor = CPageProcessor::Make;
  services->onShutdownRequested = [] { GetApp()->Startup().RequestShutdown(); };
  services->checkFullRights = [](const std::string& cookies) { return CSessManObj::CookiesHaveFullRights(cookies); };
  services->mayReadReportFile = [](const std::string& cookies, const std::string& fileName) {
    return reportfiles::MayReadReportFile(cookies, fileName);
  };
  services->reportFileSaveAs = [](const std::string& fileName) { return reportfiles::ReportFileSaveAs(fileName); };
  HttpEngineHooks hooks;
  hooks.initStorage = [](HttpEngineHooks::CommandPoster poster) {
    if (!CStorage::GetInstance()->Init(std::move(poster))) return false;
    CSessManObj::ClearFormerRun();
    return true;
  };
  hooks.idleProcessing = [](int counter) { return CStorage::GetInstance()->IdleProcessing(counter); };
  hooks.closeStorage = [] {
    CStorage::GetInstance()->Close();
    CStorage::FreeInstance();
  };
  auto postToMainWindow = [](unsigned command, intptr_t param) {
    GetApp()->Startup().MainLoop().PostCommand(command, param);
  };
  hooks.openListener = [postToMainWindow](asio::io_context& io, bool reopen) {
    // Bodies of a run that was killed mid-upload.
    if (!reopen) http::RemoveLeftoverBodyFiles(GetApp()->GetWorkingDir());
    ListenSocketOptions options;
    options.reopen = reopen;
    options.onPortOpened = [postToMainWindow](int port) { postToMainWindow(ID_SETHINT_PORT, port); };
    return OpenListenSocket(io, options);
  };
  hooks.closeListener = [] {
    CloseListenSocket();
    // Connections still open at the stop may never be freed: their bodies' files go now.
    http::RemoveBodyFiles();
  };
  hooks.postToMainWindow = postToMainWindow;
  hooks.onReady = [] {
    ConnectMaintenanceToScheduler();
    CSysScheduler* scheduler = CSysScheduler::GetInstance();
    scheduler->LoadSettings();
    scheduler->Start();
  };
  return GetHttpEngine().Start(std::move(hooks));
}

bool StopHttpEngine() { return GetHttpEngine().Stop(); }
