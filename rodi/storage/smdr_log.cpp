// storage/smdr_log.cpp: the SMDR log.
#include "storage/smdr_log.h"

#include <platform/profile.h>

#include <algorithm>

namespace {

constexpr int kDefaultLimit = 5242880;
constexpr unsigned long kCheckEvery = 64 * 1024;

// Zero or a negative setting yields the default: -1 gives 5242880, where a bare cast to unsigned
// would give a huge limit.
unsigned long Limit() {
  int limit = platform::GetProfileInt("SMDR", "LogLimit", kDefaultLimit);
  return limit > 0 ? static_cast<unsigned long>(limit) : static_cast<unsigned long>(kDefaultLimit);
}

}  // namespace

CSmdrLog& CSmdrLog::Get() {
  static CSmdrLog log;
  return log;
}

// An empty LogFile setting gets the default name, which is stored back. Rotation runs once here,
// before any write is counted.
bool CSmdrLog::Open() {
  std::lock_guard<std::mutex> guard(lock_);
  std::string file = platform::GetProfileString("Comm", "LogFile", "");
  if (file.empty()) {
    file = "smdrlog.txt";
    platform::WriteProfileString("Comm", "LogFile", file.c_str());
  }
  if (!log_.Open(file.c_str())) return false;
  log_.SetMode(0);
  limit_ = Limit();
  written_ = 0;
  bsv::RotateLog(log_, limit_, 0);
  platform::WriteProfileString("Current_Session", "SMDRLogPath", log_.GetPath().c_str());
  return true;
}

void CSmdrLog::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  log_.Close();
}

bool CSmdrLog::IsOpen() {
  std::lock_guard<std::mutex> guard(lock_);
  return !log_.GetPath().empty();
}

// Bytes count towards the next check even when the write failed, and the result is the write's
// own, whatever rotation does.
bool CSmdrLog::Write(const char* bytes, size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  const bool ok = log_.WriteText(bytes, count);
  // The size is looked at every so often, not at every write: a few blocks past the
  // limit do no harm.
  written_ += static_cast<unsigned long>(count);
  // With the default limit, 5242880 / 8 + 1 = 655361, so the 65536 cap applies; a limit of 80000
  // checks after 10001 bytes.
  if (limit_ > 0 && written_ >= std::min<unsigned long>(limit_ / 8 + 1, kCheckEvery)) {
    written_ = 0;
    // Calling Rotate() here would deadlock, since it takes the lock already held.
    bsv::RotateLog(log_, limit_, 0);
  }
  return ok;
}

bool CSmdrLog::Flush() {
  std::lock_guard<std::mutex> guard(lock_);
  return log_.Flush();
}

bool CSmdrLog::Truncate() {
  std::lock_guard<std::mutex> guard(lock_);
  return log_.Truncate(0, false);
}

void CSmdrLog::Suspend() {
  std::lock_guard<std::mutex> guard(lock_);
  log_.Suspend();
}

bool CSmdrLog::Resume() {
  std::lock_guard<std::mutex> guard(lock_);
  return log_.Resume();
}

// Reads the limit afresh but leaves limit_ alone, so Write keeps the value from Open.
bool CSmdrLog::Rotate() {
  std::lock_guard<std::mutex> guard(lock_);
  return bsv::RotateLog(log_, Limit(), 0);
}

std::string CSmdrLog::GetPath() {
  std::lock_guard<std::mutex> guard(lock_);
  return log_.GetPath();
}
