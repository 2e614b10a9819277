// warden/main_loop.h: the main thread's loop, GLib's default main context, and
// the hand-over of commands to it from other threads.
//
// The loop thread is the thread that made the object. Post queues a command
// from any thread. Send runs it: at once on the loop thread, else it waits until
// the loop has run it, and returns false without waiting once the loop has
// ended, so a thread that hands over a line never blocks a program that exits.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "line_parser.h"

class CMainLoop {
public:
  using Handler = std::function<void(const WardenCommand&)>;

  CMainLoop();
  /// Ends the loop and removes what it still has queued from the context.
  ~CMainLoop();
  CMainLoop(const CMainLoop&) = delete;
  CMainLoop& operator=(const CMainLoop&) = delete;

  void SetHandler(Handler handler);
  bool IsLoopThread() const { return std::this_thread::get_id() == thread_; }

  void Post(WardenCommand command);
  bool Send(WardenCommand command);

  /// Runs the default main context until Quit: gtk_main with a display, else a
  /// GMainLoop. Then the loop has ended. The exit code given to Quit.
  int Run(bool gtk);
  /// Ends Run (on the loop thread).
  void Quit(int code = 0);
  bool QuitRequested() const;
  int ExitCode() const;
  /// Marks the loop ended: Sends waiting now and later return false, and queued
  /// commands are dropped.
  void End();

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
  std::thread::id thread_;
};
