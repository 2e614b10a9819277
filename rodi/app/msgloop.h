// app/msgloop.h: the message loop of one thread of the main program.
//
// The main thread and the HTTP engine thread each run one. Other threads talk to
// them only by queueing commands (a code and one parameter, as WM_COMMAND carried
// them). The loop is an Asio io_context, so sockets that belong to the thread (the
// web server's acceptor and connections, the service-monitor socket) run their
// handlers on the same thread, in between the commands.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace asio {
class io_context;
}

class CMessageLoop {
public:
  /// Runs each command on the loop's thread.
  using CommandHandler = std::function<void(unsigned code, intptr_t param)>;

  CMessageLoop();
  /// Ends the loop for waiting senders; queued commands are dropped.
  ~CMessageLoop();
  CMessageLoop(const CMessageLoop&) = delete;
  CMessageLoop& operator=(const CMessageLoop&) = delete;

  /// Set before the loop runs.
  void SetHandler(CommandHandler handler);
  /// For sockets of the loop's thread: their handlers run in between the commands.
  asio::io_context& Context();

  /// Queues a command; any thread. Commands run in the order queued.
  void PostCommand(unsigned code, intptr_t param = 0);
  /// Runs the command on the loop's thread and waits until it has run. On the
  /// loop's own thread it runs at once. False, without waiting any longer, when the
  /// loop ends before running it.
  bool SendCommand(unsigned code, intptr_t param = 0);
  /// Queues the quit message: Run returns exitCode once the commands queued before
  /// it have run.
  void PostQuit(int exitCode);

  /// Runs commands and socket handlers until the quit message; its exit code.
  int Run();
  /// Waits for the next command or handler and runs it. False once the quit
  /// message has come.
  bool RunOne();
  /// Runs at most one command or handler that is ready, without waiting. False when
  /// none was ready.
  bool PollOne();
  /// Makes the loop's thread the calling one (Run and RunOne do it too).
  void BindToThisThread();
  bool IsLoopThread() const;
  /// Marks the loop ended: senders waiting for it return false. Run does it when it
  /// returns; a loop that never runs is ended by its owner.
  void End();

private:
  void Dispatch(unsigned code, intptr_t param);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
