// warden/pipe_server.cpp: the pipe-server thread.
#include "pipe_server.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "line_parser.h"

std::string CurrentAccountName() {
  uid_t uid = geteuid();
  passwd pw;
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found)
    return std::string(found->pw_name).substr(0, 260);
  return std::to_string(uid);
}

CPipeServer::CPipeServer(std::string name, LineCallback onLine, ClientFilter filter)
    : name_(std::move(name)), onLine_(std::move(onLine)), filter_(std::move(filter)) {}

CPipeServer::~CPipeServer() { Stop(); }

bool CPipeServer::Start() {
  if (thread_.joinable()) return true;
  error_.clear();
  try {
    pipe_.Create(name_.c_str(), platform::PIPE_ACCESS_DUPLEX, platform::PIPE_TYPE_MESSAGE, 1, 0, 0, 1);
    pipe_.SetMode(false, true);
  } catch (CNamedPipeException& e) {
    error_ = e.what();
    pipe_.Close();
    return false;
  }
  stop_ = false;
  threadEnded_ = false;
  thread_ = std::thread([this] {
    Serve();
    std::lock_guard<std::mutex> lock(mutex_);
    threadEnded_ = true;
    ended_.notify_all();
  });
  return true;
}

void CPipeServer::Serve() {
  while (!stop_) {
    try {
      pipe_.ConnectClient();
    } catch (CNamedPipeException&) {
      // Closed by Stop, or a pipe that no longer works: the channel ends.
      return;
    }
    if (!ServeClient()) return;
  }
}

bool CPipeServer::ServeClient() {
  CLineBuffer lines;
  bool closeClient = false;
  bool allowed = true;
  if (filter_) {
    try {
      allowed = filter_(pipe_.GetClientUserName());
    } catch (CNamedPipeException&) {
      allowed = false;
    }
  }
  auto onLine = [&](const std::string& line) {
    if (closeClient) return;
    if (IsClosePipeLine(line)) {
      closeClient = true;
      return;
    }
    onLine_(line);
  };
  char buffer[kReadSize];
  while (allowed && !closeClient) {
    uint32_t n = 0;
    try {
      n = pipe_.Read(buffer, sizeof buffer);
    } catch (CNamedPipeException& e) {
      if (stop_) return false;
      // The first part of a longer message fills the buffer; the rest follows.
      if (e.GetError() != EMSGSIZE) break;
      n = sizeof buffer;
    }
    if (stop_) return false;
    if (n == 0) break;  // the client has gone
    lines.Feed(std::string_view(buffer, n), onLine);
  }
  // An unterminated tail is not glued to the next client's first line.
  lines.Clear();
  try {
    pipe_.DisconnectClient();
  } catch (CNamedPipeException&) {
    return !stop_ && pipe_.IsOpen();
  }
  return !stop_;
}

void CPipeServer::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  try {
    if (CNamedPipe::ServerAvailable(".", name_.c_str(), kStopWaitMs)) {
      CNamedPipe client;
      client.Open(".", name_.c_str(), platform::GENERIC_WRITE);
      static const char kNote[] = "closepipe\n";
      client.Write(kNote, sizeof kNote - 1);
    }
  } catch (CNamedPipeException&) {
    // The thread is woken below all the same.
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ended_.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [this] { return threadEnded_; })) {
      lock.unlock();
      // A blocked call on the pipe wakes with ECANCELED once the handle closes.
      pipe_.Close();
    }
  }
  thread_.join();
  pipe_.Close();
}
