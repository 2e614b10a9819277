// warden/pipe_server.h: CPipeServer, a local message pipe served on a thread of
// its own, one client at a time, whose text lines go to a callback.
//
// A client is read until it closes or sends the line "closepipe"; then the
// unterminated tail of its bytes is dropped. A message longer than the read
// buffer is read in parts. Lines longer than CLineBuffer::kMaxLine are dropped.
// The callback runs on the pipe's thread.
#pragma once

#include <basekit/namedpipe.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class CPipeServer {
public:
  using LineCallback = std::function<void(const std::string& line)>;
  /// Whether a client, known by its account name, may talk to the pipe.
  using ClientFilter = std::function<bool(const std::string& account)>;

  static constexpr uint32_t kReadSize = 1023;
  /// Stop's waits: for the pipe, then for the thread after the "closepipe" note.
  static constexpr uint32_t kStopWaitMs = 1000;

  CPipeServer(std::string name, LineCallback onLine, ClientFilter filter = {});
  /// Stops the thread.
  ~CPipeServer();
  CPipeServer(const CPipeServer&) = delete;
  CPipeServer& operator=(const CPipeServer&) = delete;

  /// Creates the pipe and starts the thread. False, with the pipe's error text,
  /// when the pipe cannot be made.
  bool Start();
  /// Sets the stop flag, writes "closepipe" into the pipe as a client and waits
  /// for the thread; a thread that has not ended after kStopWaitMs is woken by
  /// closing the server end (its blocked call fails), then joined.
  void Stop();
  bool IsRunning() const { return thread_.joinable(); }
  const std::string& GetErrorText() const { return error_; }

private:
  void Serve();
  /// Reads one client to its end; false when the thread is to end.
  bool ServeClient();

  std::string name_;
  LineCallback onLine_;
  ClientFilter filter_;
  CNamedPipe pipe_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool threadEnded_ = false;
  std::string error_;
};

/// The account name of this process, as GetClientUserName gives a client's.
std::string CurrentAccountName();
