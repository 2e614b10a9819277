// ports/thread_worker.cpp: the stop event, the frame link and the start and stop of a worker thread.
#include "ports/thread_worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/syserror.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "app/rodi_app.h"

namespace ports {

CStopEvent::CStopEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CStopEvent::~CStopEvent() {
  if (fd_ >= 0) close(fd_);
}

void CStopEvent::Set() {
  uint64_t one = 1;
  if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
}

void CStopEvent::Reset() {
  uint64_t value;
  if (fd_ >= 0) (void)!read(fd_, &value, sizeof value);
}

bool CStopEvent::IsSet() const { return Wait(0) == 1; }

int CStopEvent::Wait(int64_t ms) const {
  if (fd_ < 0) return -1;
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  while (true) {
    int timeout = -1;
    if (ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left < 0) left = 0;
      // poll takes an int; long periods (days) are waited for in pieces.
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd p{fd_, POLLIN, 0};
    int n = poll(&p, 1, timeout);
    if (n > 0) return (p.revents & POLLIN) ? 1 : -1;
    if (n < 0 && errno != EINTR) return -1;
    if (n == 0 && ms >= 0 && Clock::now() >= end) return 0;
  }
}

void CFrameLink::OnThreadStarted() {
  std::lock_guard<std::mutex> guard(lock_);
  if (frame_) frame_->OnThreadStarted();
}

void CFrameLink::OnThreadStopped(bool success, const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (frame_) frame_->OnThreadStopped(success, text);
}

bool CFrameLink::OnData(const char* bytes, size_t count, CDataSource* source) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!frame_) return false;
  frame_->OnData(bytes, count, source);
  return true;
}

bool CFrameLink::OnEndOfData(CDataSource* source) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!frame_) return false;
  frame_->OnEndOfData(source);
  return true;
}

void CFrameLink::DropPartialLine(CDataSource* source) {
  std::lock_guard<std::mutex> guard(lock_);
  if (frame_) frame_->DropPartialLine(source);
}

bool CFrameLink::MarkFile(CFileMark& mark) {
  std::lock_guard<std::mutex> guard(lock_);
  return frame_ && frame_->MarkFile(mark);
}

bool CFrameLink::ReadFileMark(const std::string& port, const std::string& path, CFileMark& mark) {
  std::lock_guard<std::mutex> guard(lock_);
  return frame_ && frame_->ReadFileMark(port, path, mark);
}

std::vector<std::string> CFrameLink::FileMarkPaths(const std::string& port) {
  std::lock_guard<std::mutex> guard(lock_);
  return frame_ ? frame_->FileMarkPaths(port) : std::vector<std::string>();
}

void CFrameLink::ForgetFile(const std::string& port, const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (frame_) frame_->ForgetFile(port, path);
}

void CFrameLink::SetRunning(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  if (frame_) frame_->SetRunning(on);
}

bool CFrameLink::MayRead() {
  std::lock_guard<std::mutex> guard(lock_);
  return !frame_ || frame_->MayRead();
}

bool CFrameLink::MayReadDatagrams() {
  std::lock_guard<std::mutex> guard(lock_);
  return !frame_ || frame_->MayReadDatagrams();
}

bool CFrameLink::MayKeepAtStop() {
  std::lock_guard<std::mutex> guard(lock_);
  return !frame_ || frame_->MayKeepAtStop();
}

bool CFrameLink::IsRunning() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frame_ && frame_->IsRunning();
}

void CFrameLink::SetLastErrorText(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (frame_) frame_->SetLastErrorText(text);
}

void CFrameLink::Cut() {
  std::lock_guard<std::mutex> guard(lock_);
  frame_ = nullptr;
}

CWorkerJob::CWorkerJob(CWorkerFrame& frame, const char* procName) : link_(frame), procName_(procName) {
  link_.SetPortName(frame.GetCommPort());
}

void CWorkerJob::Main() {
  try {
    Run();
  } catch (...) {
    link_.SetRunning(false);
    std::string text = std::string("Unknown exception in ") + procName_;
    link_.OnThreadStopped(false, text.c_str());
  }
  // A job that ended before it was ready must not leave its starter waiting.
  SignalStarted();
  std::lock_guard<std::mutex> guard(stateLock_);
  done_ = true;
  stateChanged_.notify_all();
}

void CWorkerJob::SignalStarted() {
  std::lock_guard<std::mutex> guard(stateLock_);
  started_ = true;
  stateChanged_.notify_all();
}

bool CWorkerJob::WaitStarted(int64_t ms) {
  std::unique_lock<std::mutex> guard(stateLock_);
  return stateChanged_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return started_; });
}

bool CWorkerJob::WaitDone(int64_t ms) {
  std::unique_lock<std::mutex> guard(stateLock_);
  return stateChanged_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return done_; });
}

void CWorkerJob::Ready() {
  link_.OnThreadStarted();
  link_.SetRunning(true);
  SignalStarted();
}

void CWorkerJob::Fail(const std::string& text) {
  link_.SetLastErrorText(text);
  link_.SetRunning(false);
  SignalStarted();
}

void CWorkerJob::Finish() {
  link_.SetRunning(false);
  link_.OnThreadStopped(true, nullptr);
}

bool CWorkerJob::KeepRunning() const { return !stop_.IsSet() && link_.IsRunning(); }

bool CWorkerJob::WaitForRoom() {
  while (!link_.MayRead())
    if (stop_.Wait(kRoomPollMs) != 0 || !link_.IsRunning()) return false;
  return true;
}

uint64_t CWorkerJob::DrainAtStop(int fd, const std::function<void(const char* bytes, size_t count)>& take) {
  char buffer[1024];
  for (size_t taken = 0; taken < kMaxStopDrain && link_.MayKeepAtStop();) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    take(buffer, static_cast<size_t>(got));
    taken += static_cast<size_t>(got);
  }
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 ? static_cast<uint64_t>(unread) : 0;
}

CThreadWorker::~CThreadWorker() { Release(); }

bool CThreadWorker::Start(CWorkerFrame& frame) {
  if (job_) Stop(frame);
  frame.SetRunning(false);
  frame.SetLastErrorText("");
  std::shared_ptr<CWorkerJob> job = maker_(frame);
  if (!job) return false;
  if (!job->StopEvent().IsValid()) {
    frame.SetLastErrorText(SystemText(errno));
    return false;
  }
  job_ = job;
  // The thread owns its job, so that it may outlive this worker after a stop gives up.
  thread_ = std::thread([job] { job->Main(); });
  job_->WaitStarted(kStartWaitMs);
  return frame.IsRunning();
}

bool CThreadWorker::Stop(CWorkerFrame& frame) {
  if (!job_) return !frame.IsRunning();
  frame.SetRunning(false);
  Release();
  frame.SetRunning(false);
  return true;
}

void CThreadWorker::Release() {
  if (!job_) return;
  job_->StopEvent().Set();
  if (job_->WaitDone(kStopWaitMs)) {
    thread_.join();
  } else {
    LogMain("Communication thread for %.32s did not end in time; it is left to end alone.",
            job_->Link().PortName().c_str());
    job_->Link().Cut();
    thread_.detach();
  }
  job_.reset();
}

bool PeriodOf(int64_t count, const std::string& timeBase, int64_t& ms) {
  int64_t unit;
  if (timeBase == "Min")
    unit = 60000;
  else if (timeBase == "Hour")
    unit = 3600000;
  else if (timeBase == "Day")
    unit = 86400000;
  else
    return false;
  ms = count * unit;
  return true;
}

std::string SettingOf(const CWorkerFrame& frame, const char* key) {
  std::string value;
  frame.GetSettings().Lookup(key, value);
  return value;
}

std::string SystemText(int error) { return platform::ErrorText(static_cast<uint32_t>(error)); }

}  // namespace ports
