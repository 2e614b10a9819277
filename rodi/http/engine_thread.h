// http/engine_thread.h: the HTTP engine thread.
//
// One thread owns the web server (its acceptor and connections run on the thread's
// Asio io_context) and is the only consumer of the call queue of CStorage. Start-up
// starts it and waits until it is ready or has failed; shut-down stops it.
//
// Its message loop takes commands from other threads: ID_ENGINE_STOP (2) ends it,
// ID_WEB_RESTART (32771) reopens the listening socket, ID_COMMAND_DATAREADED
// (32778) says that a call line was queued. On 32778 it processes queued lines one
// at a time, and between two lines runs at most one other waiting command or socket
// handler, so connections stay served while lines are processed. A stop or reopen
// that comes meanwhile is noted and carried out once the queue is drained; further
// 32778 commands are dropped, since the drain sees their lines anyway.
//
// Script pages run on fibers of their own (http/page_fiber.h): a page that waits for a
// report steps aside and the loop goes on. At the stop, pages that still wait are run
// to their end (their work done) before the listener and the storage close; a report
// asked for meanwhile is answered 503 at once, and pages still waiting when the stop's
// wait is over are answered 503 and left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace asio {
class io_context;
}

/// What the engine thread runs. Every hook but postToMainWindow runs on the engine
/// thread; an empty hook is skipped.
struct HttpEngineHooks {
  /// Posts a command to this engine thread; any thread may call it.
  using CommandPoster = std::function<void(unsigned command)>;

  /// Opens the call storage; poster is how it tells the thread that a line was
  /// queued. False: the database cannot be used, and the start fails.
  std::function<bool(CommandPoster poster)> initStorage;
  /// Processes at most one queued line; the number of lines still queued.
  /// counter starts at 0 for each drain and grows by one per call.
  std::function<int(int counter)> idleProcessing;
  /// Closes the call storage (also after a failed start).
  std::function<void()> closeStorage;
  /// Opens the listening socket on the thread's io_context, closing one that is
  /// open; false when it could not listen. At the start (reopen false) a failure
  /// fails the start; ID_WEB_RESTART runs it with reopen true.
  std::function<bool(asio::io_context& io, bool reopen)> openListener;
  /// Closes the listening socket (at the end, and after a failed start).
  std::function<void()> closeListener;
  /// Runs once the thread is ready, before its loop (the scheduler starts here).
  std::function<void()> onReady;
  /// Posts a command to the main window (ID_SETHINT_PORT, ID_SET_TRAY_ICON).
  std::function<void(unsigned command, intptr_t param)> postToMainWindow;
};

class CHttpEngine {
public:
  static constexpr std::chrono::milliseconds kStopWait{30000};

  CHttpEngine();
  /// Stops a running thread.
  ~CHttpEngine();
  CHttpEngine(const CHttpEngine&) = delete;
  CHttpEngine& operator=(const CHttpEngine&) = delete;

  /// Starts the thread and waits, without a time limit, until it is ready or has
  /// failed. False when it failed or could not be started, or one runs already.
  bool Start(HttpEngineHooks hooks);
  /// Sends ID_ENGINE_STOP and waits up to wait for the thread to end. A thread that
  /// has not ended by then stops processing lines after the current one; when it
  /// still has not ended a few seconds later it is left to end on its own (a thread
  /// cannot be killed safely) and this is logged. True when it ended in time; also
  /// true when no thread runs.
  bool Stop(std::chrono::milliseconds wait = kStopWait);
  /// True once a stop left the thread to end on its own: it may still use the call
  /// storage and whatever the process holds, so the process must end without tearing
  /// them down.
  bool LeftRunning() const { return leftRunning_; }
  /// Queues a command for the thread; ignored when none runs. Any thread.
  void PostCommand(unsigned command, intptr_t param = 0);
  /// Runs task on the engine thread: at once when called there, else queued. False
  /// (and task not run) when no thread runs. Any thread.
  bool RunOnEngineThread(std::function<void()> task);
  bool IsRunning() const;
  /// Closes and reopens the listening socket: at once on the engine thread (true);
  /// from another thread through ID_WEB_RESTART, waiting up to wait for the open step
  /// to have run (true when it ran in time, whether or not it could listen). False
  /// when no thread runs.
  bool ReopenListenSocket(std::chrono::milliseconds wait = kStopWait);
  /// On the engine thread, inside a long call of a page (a re-parse): runs the
  /// commands and socket handlers that are ready, at most limit of them, without
  /// waiting, so that other connections are served meanwhile. Elsewhere nothing. The
  /// number run. What the caller uses must be held alive across it: a handler may
  /// restart the listeners or end connections. Pages that are run meanwhile run on
  /// their own fibers; only the handlers themselves nest on the caller's stack.
  int PumpWaiting(int limit = 1000);
  /// True on the engine thread itself. Any thread.
  bool IsEngineThread() const;

private:
  struct State;
  std::shared_ptr<State> Current() const;

  // Start and Stop run on one thread; the lock is for the other threads' commands.
  mutable std::mutex stateLock_;
  std::shared_ptr<State> state_;
  std::atomic<bool> leftRunning_{false};
};

/// The process-wide engine.
CHttpEngine& GetHttpEngine();
/// Starts the process-wide engine over CStorage, reporting to the application's
/// main window. False when the thread failed (the database could not be opened,
/// or the listening socket could not be created).
bool StartHttpEngine();
/// Stops the process-wide engine: the queue is drained and CStorage closed on that
/// thread. True when it ended in time.
bool StopHttpEngine();
