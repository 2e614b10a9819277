// ports/thread_worker.h: what the threaded network and database workers share.
//
// A CThreadWorker runs one CWorkerJob on a thread of its own. The job copies the
// settings it needs from the frame before its thread starts and reaches the frame
// afterwards only through its CFrameLink. A stop sets the job's stop event, which
// every blocking wait of a job polls together with its socket, and waits 10 s for the
// thread. A thread cannot be killed: when it has not ended by then, the link is cut,
// so that the thread can no longer touch the frame, and the thread is left to finish
// alone (it owns everything else it uses).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ports/worker_frame.h"

namespace ports {

/// A manual-reset event that poll can wait on: an eventfd that stays readable once set.
class CStopEvent {
public:
  CStopEvent();
  ~CStopEvent();
  CStopEvent(const CStopEvent&) = delete;
  CStopEvent& operator=(const CStopEvent&) = delete;

  /// False when the eventfd could not be made (errno tells why).
  bool IsValid() const { return fd_ >= 0; }
  void Set();
  void Reset();
  bool IsSet() const;
  /// The descriptor to poll for POLLIN.
  int Fd() const { return fd_; }
  /// Waits at most ms (negative: without end) for the event. 1 when set, 0 on time-out,
  /// -1 when the wait failed.
  int Wait(int64_t ms) const;

private:
  int fd_;
};

/// The worker thread's way into its frame. Every call does nothing once the link is cut.
class CFrameLink {
public:
  explicit CFrameLink(CWorkerFrame& frame) : frame_(&frame) {}

  void OnThreadStarted();
  void OnThreadStopped(bool success, const char* text);
  /// Hands data to the frame; false when the link is cut and the data went nowhere.
  bool OnData(const char* bytes, size_t count, CDataSource* source);
  /// The frame's end-of-data, file marks and their records; false (or nothing) once cut.
  bool OnEndOfData(CDataSource* source);
  void DropPartialLine(CDataSource* source);
  /// The frame's MayRead, MayReadDatagrams and MayKeepAtStop; true once cut (the data
  /// then goes nowhere anyway).
  bool MayRead();
  bool MayReadDatagrams();
  bool MayKeepAtStop();
  bool MarkFile(CFileMark& mark);
  bool ReadFileMark(const std::string& port, const std::string& path, CFileMark& mark);
  void ForgetFile(const std::string& port, const std::string& path);
  std::vector<std::string> FileMarkPaths(const std::string& port);
  void SetRunning(bool on);
  /// The frame's running flag; false once cut.
  bool IsRunning() const;
  void SetLastErrorText(const std::string& text);
  /// The frame's port name, for the worker's own log lines.
  std::string PortName() const { return portName_; }
  void SetPortName(const std::string& name) { portName_ = name; }
  /// Cuts the link; waits for a call that is under way.
  void Cut();

private:
  mutable std::mutex lock_;
  CWorkerFrame* frame_;
  std::string portName_;
};

/// The body of one worker thread. A job is made on the starting thread (where it reads
/// the frame's settings) and then lives as long as its thread.
class CWorkerJob {
public:
  /// procName names the job in "Unknown exception in %s".
  CWorkerJob(CWorkerFrame& frame, const char* procName);
  virtual ~CWorkerJob() = default;

  /// The thread: Run, with any exception reported as "Unknown exception in <procName>".
  void Main();
  /// Waits at most ms for the started signal; true when it came.
  bool WaitStarted(int64_t ms);
  /// Waits at most ms for the end of Main; true when it ended.
  bool WaitDone(int64_t ms);

  CFrameLink& Link() { return link_; }
  CStopEvent& StopEvent() { return stop_; }

protected:
  /// Checks, sets up, calls Ready (or Fail) and serves until stopped.
  virtual void Run() = 0;
  /// Declares the job ready: OnThreadStarted, running flag, started signal.
  void Ready();
  /// Declares a failed start: the text becomes the last error text.
  void Fail(const std::string& text);
  /// The orderly end: running flag cleared, OnThreadStopped with success.
  void Finish();
  /// True while neither the stop event is set nor the running flag cleared.
  bool KeepRunning() const;
  /// Waits until the frame may take more data (MayRead), looking again every
  /// kRoomPollMs; false when the job is to end meanwhile.
  bool WaitForRoom();
  static constexpr int64_t kRoomPollMs = 50;
  /// At a stop: hands take what the system still holds for the stream connection fd,
  /// while the frame may keep it (MayKeepAtStop) and at most kMaxStopDrain bytes, so that
  /// a sender that never pauses cannot hold the stop up. The bytes left unread.
  uint64_t DrainAtStop(int fd, const std::function<void(const char* bytes, size_t count)>& take);
  static constexpr size_t kMaxStopDrain = 1 << 20;

  CFrameLink link_;
  CStopEvent stop_;

private:
  void SignalStarted();

  const char* procName_;
  std::mutex stateLock_;
  std::condition_variable stateChanged_;
  bool started_ = false;
  bool done_ = false;
};

/// A CPortWorker that runs the jobs a maker function makes.
class CThreadWorker : public ::CPortWorker {
public:
  using JobMaker = std::function<std::shared_ptr<CWorkerJob>(CWorkerFrame& frame)>;
  static constexpr int64_t kStartWaitMs = 30000;
  static constexpr int64_t kStopWaitMs = 10000;

  explicit CThreadWorker(JobMaker maker) : maker_(std::move(maker)) {}
  ~CThreadWorker() override;

  /// Makes the job, starts its thread and waits at most 30 s for it to be ready.
  bool Start(CWorkerFrame& frame) override;
  /// Clears the running flag, sets the stop event and waits at most 10 s for the thread;
  /// a thread still running then is cut off from the frame and left to end alone.
  bool Stop(CWorkerFrame& frame) override;

private:
  void Release();

  JobMaker maker_;
  std::shared_ptr<CWorkerJob> job_;
  std::thread thread_;
};

/// The reconnect or poll period of a schedule number and a time base "Min", "Hour" or
/// "Day" (exact case), in ms; false for another time base.
bool PeriodOf(int64_t count, const std::string& timeBase, int64_t& ms);

/// A setting of the frame (column name in lower case), empty when missing.
std::string SettingOf(const CWorkerFrame& frame, const char* key);

/// The system's text of an errno value.
std::string SystemText(int error);

}  // namespace ports
