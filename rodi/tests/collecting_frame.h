// A worker frame for the port driver tests: it keeps what a worker hands it (the
// bytes and the size of each piece, the thread notices) and lets a test wait for a
// condition on them without timing assumptions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ports/worker_frame.h"

namespace rodi_test {

class CCollectingFrame : public CWorkerFrame {
public:
  CCollectingFrame(const std::string& port, const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    commPort_ = port;
    for (const auto& [key, value] : settings) settings_.SetAt(key, value);
  }

  /// The serial line parameters as the listener would have set them.
  void SetLine(int baud, int byteSize, int parity, int stopBits, int flow) {
    baudRate_ = baud;
    byteSize_ = byteSize;
    parity_ = parity;
    stopBits_ = stopBits;
    flowControl_ = flow;
  }

  void OnThreadStarted() override {
    std::lock_guard<std::mutex> guard(lock_);
    ++started_;
    changed_.notify_all();
  }
  void OnThreadStopped(bool success, const char* text) override {
    std::lock_guard<std::mutex> guard(lock_);
    stops_.emplace_back(success, text ? text : "");
    changed_.notify_all();
  }
  void OnData(const char* bytes, size_t count, CDataSource* source) override {
    std::function<void(CCollectingFrame&)> after;
    {
      std::lock_guard<std::mutex> guard(lock_);
      data_.append(bytes, count);
      pieces_.push_back(count);
      changed_.notify_all();
      after = onData_;
    }
    if (after) after(*this);
  }

  /// The end of a file: shown as a CR where the data do not end a line already.
  void OnEndOfData(CDataSource*) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!data_.empty() && data_.back() != '\r' && data_.back() != '\n') data_ += '\r';
    changed_.notify_all();
  }

  /// Runs on the worker's thread after each piece.
  void SetOnData(std::function<void(CCollectingFrame&)> fn) {
    std::lock_guard<std::mutex> guard(lock_);
    onData_ = std::move(fn);
  }

  /// Waits (generously) until done(data) holds; false when it never did.
  bool WaitData(const std::function<bool(const std::string&)>& done, int seconds = 30) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(seconds), [&] { return done(data_); });
  }
  bool WaitStops(size_t n, int seconds = 30) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(seconds), [&] { return stops_.size() >= n; });
  }

  std::string Data() {
    std::lock_guard<std::mutex> guard(lock_);
    return data_;
  }
  std::vector<size_t> Pieces() {
    std::lock_guard<std::mutex> guard(lock_);
    return pieces_;
  }
  int Started() {
    std::lock_guard<std::mutex> guard(lock_);
    return started_;
  }
  std::vector<std::pair<bool, std::string>> Stops() {
    std::lock_guard<std::mutex> guard(lock_);
    return stops_;
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string data_;
  std::vector<size_t> pieces_;
  int started_ = 0;
  std::vector<std::pair<bool, std::string>> stops_;
  std::function<void(CCollectingFrame&)> onData_;
};

/// Whether text contains every one of the parts.
inline bool HasAll(const std::string& text, const std::vector<std::string>& parts) {
  for (const auto& part : parts)
    if (text.find(part) == std::string::npos) return false;
  return true;
}

/// How often part occurs in text.
inline int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace rodi_test
