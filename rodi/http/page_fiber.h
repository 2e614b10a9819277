// http/page_fiber.h: script pages on stacks of their own, so that a page can wait for
// long work without holding up its thread.
//
// A connection runs each chunk of a script page on a fiber (Run). When the page waits
// for work done elsewhere (a report on a worker thread), the fiber steps aside (Await):
// its stack is kept as it stands, and the thread goes back to its io_context, serving
// other connections and processing call lines. When the work is done, a handler posted
// to the page's io_context switches back into the fiber, and the page goes on where it
// stopped. Each page waits on its own stack, so pages never nest: a page served during
// another's wait answers as soon as its own work is done, and the earlier page as soon
// as its work is.
//
// Everything of a fiber runs on the thread that started it: a page's script engine
// never moves between threads. Fibers are annotated for AddressSanitizer, which then
// follows each switch.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace http {

class CPageFiber {
public:
  /// Called once, from any thread, when the awaited work is done.
  using Wake = std::function<void()>;

  /// Ends the sleeps of the fibers run with it: once cut, a Sleep in progress ends at
  /// once and any later one does not begin (both answer false). For a page whose client
  /// has gone, so that a wait for time holds nothing for nobody. Used on the fibers'
  /// thread only.
  class SleepCut {
  public:
    void Cut();
    bool IsCut() const { return cut_; }

  private:
    friend class CPageFiber;
    bool cut_ = false;
    std::function<void()> endSleep_;  // set while a fiber sleeps
  };

  /// Runs body on a fiber of its own on this thread; returns when body has ended or
  /// waits in Await. The fiber's wake-up runs on executor, which must be run by this
  /// thread. Already on a fiber, body runs right there (under that fiber's cut). body
  /// must not throw: an exception that escapes it is logged and dropped. cut, when
  /// given, ends the fiber's sleeps early.
  static void Run(const asio::any_io_executor& executor, std::function<void()> body,
                  std::shared_ptr<SleepCut> cut = nullptr);
  /// On a fiber: calls start with the wake-up and steps aside until it is called (at
  /// once when start calls it itself); true once the fiber runs again. Off a fiber,
  /// or while the thread finishes its fibers (FinishScope), false, and start is not
  /// called: the caller waits in its own way.
  static bool Await(const std::function<void(Wake wake)>& start);
  /// On a fiber: steps aside for wait (the thread serves others meanwhile); true when
  /// the whole wait has passed. False at once off a fiber or while the thread finishes
  /// its fibers, and early when the thread begins to finish them: a stop is not held
  /// up by a page that only waits for time. Likewise false, at once or early, when the
  /// fiber's SleepCut is cut.
  static bool Sleep(std::chrono::steady_clock::duration wait);
  /// True on a fiber.
  static bool OnFiber();
  /// The fibers of this thread that wait in Await.
  static size_t WaitingOnThisThread();
  /// True while this thread finishes its fibers (a FinishScope lives): work that a page
  /// asks for now is refused rather than waited for in place.
  static bool Finishing();
  /// For a thread that ends while fibers still wait (their work outlives the stop): the
  /// wake-ups that come later are dropped, since the io_context they would post to is
  /// about to go. The fibers stay as they are, never run again. The number abandoned.
  static size_t AbandonWaiting();

  /// While one lives, Await on this thread answers false: a thread that stops runs
  /// its waiting fibers to their end, and what they wait for next they wait for in
  /// place.
  class FinishScope {
  public:
    FinishScope();
    ~FinishScope();
    FinishScope(const FinishScope&) = delete;
    FinishScope& operator=(const FinishScope&) = delete;

  private:
    bool previous_;
  };
};

}  // namespace http
