// The upgrade monitor: its thread, the queue of reports to it, and the two views (the GTK
// plugin's window and the main log).
#include <patchwell/upgrade_monitor.h>

#include <basekit/textlog.h>

#include "monitor_plugin.h"
#include "upgrade_dialog.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Log = CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>;

constexpr std::chrono::milliseconds kWait(60000);

enum Kind { kReport, kCommand, kExit };

struct Message {
  int kind;
  unsigned first, second;
};

// Without a display the texts go to the main log, one line each.
class LogView final : public IUpgradeView {
public:
  bool Open(const char* caption) override {
    Log::getIt().Write("%s", caption);
    return true;
  }
  void SetText(const char* text) override { Log::getIt().Write("%s", text); }
  void SetPos(int) override {}
  void Close() override {}
};

// The plugin lives beside the library that holds this code; loaded and started once, and
// kept for the life of the process, since its GTK thread runs until the process ends.
const PatchwellMonitorPlugin* GtkPlugin() {
  static const PatchwellMonitorPlugin* plugin = []() -> const PatchwellMonitorPlugin* {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!(x && *x) && !(wayland && *wayland)) return nullptr;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&GtkPlugin), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/libpatchwell_gtkmon.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    auto entry = reinterpret_cast<PatchwellMonitorPluginEntry>(dlsym(lib, "patchwell_monitor_plugin"));
    const PatchwellMonitorPlugin* p = entry ? entry() : nullptr;
    if (p == nullptr || p->version != kMonitorPluginVersion || !p->start()) {
      dlclose(lib);
      return nullptr;
    }
    return p;
  }();
  return plugin;
}

// The plugin's window; the main log when the display gives none.
class GtkView final : public IUpgradeView {
public:
  explicit GtkView(const PatchwellMonitorPlugin* plugin) : plugin_(plugin) {}
  bool Open(const char* caption) override {
    window_ = plugin_->open(caption);
    return window_ ? true : fallback_.Open(caption);
  }
  void SetText(const char* text) override {
    if (window_)
      plugin_->set_text(window_, text);
    else
      fallback_.SetText(text);
  }
  void SetPos(int pos) override {
    if (window_) plugin_->set_pos(window_, pos);
  }
  void Close() override {
    if (window_) plugin_->close(window_);
    window_ = nullptr;
  }

private:
  const PatchwellMonitorPlugin* plugin_;
  void* window_ = nullptr;
  LogView fallback_;
};

std::unique_ptr<IUpgradeView> DefaultView() {
  if (const PatchwellMonitorPlugin* plugin = GtkPlugin()) return std::make_unique<GtkView>(plugin);
  return std::make_unique<LogView>();
}

int32_t FromErrno(int code) { return code ? static_cast<int32_t>(0x80070000u | (code & 0xFFFF)) : 0; }

}  // namespace

// Shared by the monitor and its thread, which may outlive the monitor when it does not end
// in time.
struct patchwell::MonitorThread {
  std::mutex mutex;
  std::condition_variable cv;  // queue, ready and ended
  std::deque<Message> queue;
  bool ready = false;
  bool ended = false;
  int32_t result = 0;  // of the window, once ready
  std::thread thread;
};

namespace {

using patchwell::MonitorThread;

// The message loop: reports and commands in their order, the timer in between.
void RunDialog(MonitorThread& t, IUpgradeView& view) {
  patchwell::CDBUpgradeDialog dialog(&view);
  auto next = Clock::now() + std::chrono::milliseconds(dialog.TimerDelay());
  for (;;) {
    Message m{-1, 0, 0};
    {
      std::unique_lock<std::mutex> lock(t.mutex);
      if (t.cv.wait_until(lock, next, [&] { return !t.queue.empty(); })) {
        m = t.queue.front();
        t.queue.pop_front();
      }
    }
    if (m.kind == kExit) return;
    if (m.kind == kReport) dialog.Report(m.first, m.second);
    if (m.kind == kCommand) dialog.OnCommand(m.first, m.second);
    // A steady stream of reports must not hold the bar back.
    if (Clock::now() >= next) {
      dialog.OnTimer();
      next = Clock::now() + std::chrono::milliseconds(dialog.TimerDelay());
    }
  }
}

void MonitorThreadProc(std::shared_ptr<MonitorThread> t, CUpgradeMonitor::ViewFactory factory) {
  int32_t result = CUpgradeMonitor::kOk;
  std::unique_ptr<IUpgradeView> view;
  try {
    view = factory ? factory() : nullptr;
    if (!view || !view->Open(CUpgradeMonitor::kCaption)) result = CUpgradeMonitor::kFail;
  } catch (const std::bad_alloc&) {
    result = CUpgradeMonitor::kOutOfMemory;
  } catch (...) {
    result = CUpgradeMonitor::kFail;
  }
  if (result != CUpgradeMonitor::kOk) view.reset();
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->ready = true;
    t->result = result;
    t->cv.notify_all();
  }
  if (view) {
    try {
      RunDialog(*t, *view);
      view->Close();
    } catch (...) {
      // A view that fails ends the window; the upgrade goes on without it.
    }
  }
  std::lock_guard<std::mutex> lock(t->mutex);
  t->ended = true;
  t->queue.clear();
  t->cv.notify_all();
}

}  // namespace

CUpgradeMonitor::CUpgradeMonitor() : factory_(DefaultView) {}

CUpgradeMonitor::CUpgradeMonitor(ViewFactory factory) : factory_(std::move(factory)) {}

CUpgradeMonitor::~CUpgradeMonitor() { Destroy(); }

int32_t CUpgradeMonitor::Create() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (thread_) return kOk;
  }
  std::shared_ptr<MonitorThread> t;
  try {
    t = std::make_shared<MonitorThread>();
    t->thread = std::thread(MonitorThreadProc, t, factory_);
  } catch (const std::system_error& e) {
    return FromErrno(e.code().value());
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  bool ready;
  {
    std::unique_lock<std::mutex> lock(t->mutex);
    ready = t->cv.wait_for(lock, kWait, [&] { return t->ready; });
    ready = ready && t->result == kOk;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    thread_ = std::move(t);
  }
  if (!ready) {
    Destroy();
    return kFail;
  }
  Post(kCommand, patchwell::CDBUpgradeDialog::kShowTitle, 129);
  Post(kCommand, patchwell::CDBUpgradeDialog::kBoost, 1);
  return kOk;
}

void CUpgradeMonitor::Post(int kind, unsigned first, unsigned second) {
  std::shared_ptr<MonitorThread> t;
  {
    std::lock_guard<std::mutex> lock(lock_);
    t = thread_;
  }
  if (!t) return;
  std::lock_guard<std::mutex> lock(t->mutex);
  // A thread that has ended takes nothing more.
  if (t->ended) return;
  t->queue.push_back({kind, first, second});
  t->cv.notify_all();
}

void CUpgradeMonitor::ReportUpgradeOperation(unsigned operation, unsigned state) { Post(kReport, operation, state); }

void CUpgradeMonitor::BoostProgress(unsigned amount) { Post(kCommand, patchwell::CDBUpgradeDialog::kBoost, amount); }

void CUpgradeMonitor::Complete() {
  Post(kCommand, patchwell::CDBUpgradeDialog::kSetPos, patchwell::CDBUpgradeDialog::kMaxPos);
}

void CUpgradeMonitor::Destroy() {
  std::shared_ptr<MonitorThread> t;
  {
    std::lock_guard<std::mutex> lock(lock_);
    t = std::move(thread_);
  }
  if (!t) return;
  bool ended;
  {
    std::unique_lock<std::mutex> lock(t->mutex);
    if (!t->ended) {
      t->queue.push_back({kExit, 0, 0});
      t->cv.notify_all();
    }
    ended = t->cv.wait_for(lock, kWait, [&] { return t->ended; });
  }
  if (!t->thread.joinable()) return;
  if (ended)
    t->thread.join();
  else
    t->thread.detach();  // it keeps its own share of the state
}

extern "C" {

CUpgradeMonitor* UpgradeMonitorCreate(int32_t* result) {
  CUpgradeMonitor* monitor = new (std::nothrow) CUpgradeMonitor;
  const int32_t r = monitor ? monitor->Create() : CUpgradeMonitor::kOutOfMemory;
  if (result) *result = r;
  return monitor;
}

void UpgradeMonitorComplete(CUpgradeMonitor* monitor) {
  if (monitor) monitor->Complete();
}

void UpgradeMonitorDelete(CUpgradeMonitor* monitor) { delete monitor; }

}  // extern "C"
