// patchwell/upgrade_monitor.h: the window that shows an upgrade under way.
//
// While the patcher runs its SQL on the caller's thread, the monitor's own thread keeps a
// small window alive: the operation under way and a bar that keeps moving by itself, slower
// as it fills. Reports are queued to that thread, so any thread may send them. With a
// display the window is drawn by GTK (a plugin loaded with dlopen, so that nothing here
// links GTK); without one the texts go to the main log.
#pragma once

#include <patchwell/export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace patchwell {
struct MonitorThread;
}

/// What draws the monitor. Every call comes from the monitor's thread: Open first, Close
/// last, then the view is deleted.
class IUpgradeView {
public:
  virtual ~IUpgradeView() = default;
  /// Shows the window with its caption; false when there is none to show.
  virtual bool Open(const char* caption) = 0;
  /// The operation under way.
  virtual void SetText(const char* text) = 0;
  /// The bar, from 1 (empty) to 100 (full).
  virtual void SetPos(int pos) = 0;
  virtual void Close() = 0;
};

class PATCHWELL_API CUpgradeMonitor {
public:
  /// Makes the view on the monitor's thread; a null view counts as one without a window.
  using ViewFactory = std::function<std::unique_ptr<IUpgradeView>()>;

  /// Results of Create, in the HRESULT form the main program checks (negative: failure).
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
  static constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000E);
  static constexpr const char* kCaption = "Checking & upgrading system database";

  /// The window of the display when there is one, else the main log.
  CUpgradeMonitor();
  explicit CUpgradeMonitor(ViewFactory factory);
  /// Destroy.
  ~CUpgradeMonitor();
  // One thread has one owner: a copy would end it twice.
  CUpgradeMonitor(const CUpgradeMonitor&) = delete;
  CUpgradeMonitor& operator=(const CUpgradeMonitor&) = delete;

  /// Starts the thread and waits up to 60 seconds for its window. 0 when the window is
  /// shown; it then shows "Checking database integrity..." and one step of the bar. kFail
  /// when no window came (the thread is ended again); when the thread cannot be started, the
  /// system's error as an HRESULT (facility Win32). A running monitor answers 0 at once.
  int32_t Create();
  /// operation: a title number (patchwell::OperationTitle); state 1 shows the title, 3
  /// "Checking " and 4 "Processing " before it; 3 also advances the bar by 1. Ignored
  /// without a running window, as are the calls below.
  void ReportUpgradeOperation(unsigned operation, unsigned state);
  /// Advances the bar by amount, unless it is above 95 already.
  void BoostProgress(unsigned amount);
  /// Fills the bar.
  void Complete();
  /// Ends the thread after the reports queued before, waiting up to 60 seconds; returns at
  /// once when it has ended already or never ran. A thread that does not end in time is left
  /// to end by itself (a thread cannot be killed safely).
  void Destroy();

private:
  void Post(int kind, unsigned first, unsigned second);

  ViewFactory factory_;
  std::mutex lock_;  // thread_: reports may come from any thread
  std::shared_ptr<patchwell::MonitorThread> thread_;
};

extern "C" {

/// For a caller that loads the library with dlopen. A new monitor with Create run, its
/// result in *result (when given); the monitor is returned even when Create failed, and its
/// reports are then ignored. Free it with UpgradeMonitorDelete.
PATCHWELL_API CUpgradeMonitor* UpgradeMonitorCreate(int32_t* result);
PATCHWELL_API void UpgradeMonitorComplete(CUpgradeMonitor* monitor);
/// Destroy and free; null is ignored.
PATCHWELL_API void UpgradeMonitorDelete(CUpgradeMonitor* monitor);

}  // extern "C"
