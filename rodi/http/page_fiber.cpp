// http/page_fiber.cpp: fibers for script pages over ucontext, their stacks, and the
// AddressSanitizer annotations of each switch.
#include "http/page_fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "app/rodi_app.h"

#if defined(__SANITIZE_ADDRESS__)
#define RODI_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RODI_FIBER_ASAN 1
#endif
#endif
#ifdef RODI_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace http {
namespace {

// As large as a thread's default stack, on which pages ran before; a page's stack takes
// memory only for the pages of it that are touched.
constexpr size_t kStackSize = size_t{8} << 20;
// Stacks kept for the next pages rather than unmapped.
constexpr size_t kKeptStacks = 8;

struct Stack {
  char* base = nullptr;  // the lowest usable byte
  size_t size = 0;
};

class StackPool {
public:
  static StackPool& Get() {
    static StackPool* pool = new StackPool;  // used by fibers until the process ends
    return *pool;
  }

  Stack Take() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!kept_.empty()) {
        Stack stack = kept_.back();
        kept_.pop_back();
        return stack;
      }
    }
    const size_t guardSize = Guard();
    void* memory = ::mmap(nullptr, kStackSize + guardSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return Stack();
    // The lowest page stays out of reach: an overflow faults instead of writing over
    // whatever lies below.
    if (::mprotect(memory, guardSize, PROT_NONE) != 0) {
      ::munmap(memory, kStackSize + guardSize);
      return Stack();
    }
    return Stack{static_cast<char*>(memory) + guardSize, kStackSize};
  }

  void Give(Stack stack) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (kept_.size() < kKeptStacks) {
        kept_.push_back(stack);
        return;
      }
    }
    ::munmap(stack.base - Guard(), stack.size + Guard());
  }

private:
  static size_t Guard() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

  std::mutex lock_;
  std::vector<Stack> kept_;
};

struct Fiber {
  ucontext_t context{};        // the fiber's own registers while it is switched out
  ucontext_t callerContext{};  // where it goes when it waits or ends
  Stack stack;
  std::function<void()> body;
  asio::any_io_executor executor;
  std::shared_ptr<CPageFiber::SleepCut> cut;
  bool done = false;       // body has returned: the fiber never runs again
  bool suspended = false;  // switched out in Await
  bool woken = false;      // the awaited work is done
  // For AddressSanitizer: the fiber's fake stack while it is switched out, and the
  // stack of whoever switched into it last.
  void* fakeStack = nullptr;
  const void* callerBottom = nullptr;
  size_t callerSize = 0;
};

// Where a thread's wake-ups go: closed once the thread abandons its waiting fibers,
// after which a wake-up from a worker posts nothing.
struct WakeGate {
  std::mutex lock;
  bool open = true;
};

thread_local Fiber* t_current = nullptr;
thread_local std::shared_ptr<WakeGate> t_gate;
thread_local size_t t_waiting = 0;
thread_local bool t_finishing = false;
// The timers of the fibers of this thread that sleep: a finish cuts them short.
thread_local std::set<asio::steady_timer*> t_sleeping;

// From the caller into the fiber; returns when the fiber waits or has ended.
void SwitchIn(Fiber* fiber) {
  Fiber* previous = t_current;
  t_current = fiber;
#ifdef RODI_FIBER_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, fiber->stack.base, fiber->stack.size);
#endif
  ::swapcontext(&fiber->callerContext, &fiber->context);
#ifdef RODI_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
  t_current = previous;
}

// From the fiber back to whoever switched into it last.
void SwitchOut(Fiber* fiber) {
#ifdef RODI_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fiber->fakeStack, fiber->callerBottom, fiber->callerSize);
#endif
  ::swapcontext(&fiber->context, &fiber->callerContext);
#ifdef RODI_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fiber->fakeStack, &fiber->callerBottom, &fiber->callerSize);
#endif
}

void Free(Fiber* fiber) {
  StackPool::Get().Give(fiber->stack);
  delete fiber;
}

void Entry() {
  Fiber* fiber = t_current;
#ifdef RODI_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &fiber->callerBottom, &fiber->callerSize);
#endif
  try {
    fiber->body();
  } catch (const std::exception& e) {
    LogMain("Script page: %s", e.what());
  } catch (...) {
    LogMain("Script page: unknown exception");
  }
  // What the page held (its connection, its engine) goes here, on its own stack.
  fiber->body = nullptr;
  fiber->done = true;
#ifdef RODI_FIBER_ASAN
  // No fake stack to keep: the fiber is gone.
  __sanitizer_start_switch_fiber(nullptr, fiber->callerBottom, fiber->callerSize);
#endif
  ::setcontext(&fiber->callerContext);
}

// On the fiber's thread, once its work is done.
void Resume(Fiber* fiber) {
  fiber->woken = true;
  if (!fiber->suspended) return;  // woken before it stepped aside: Await goes straight on
  fiber->suspended = false;
  SwitchIn(fiber);
  if (fiber->done) Free(fiber);
}

}  // namespace

void CPageFiber::SleepCut::Cut() {
  cut_ = true;
  if (endSleep_) endSleep_();
}

void CPageFiber::Run(const asio::any_io_executor& executor, std::function<void()> body,
                     std::shared_ptr<SleepCut> cut) {
  if (t_current) {
    body();
    return;
  }
  Stack stack = StackPool::Get().Take();
  if (!stack.base) {
    // Without a stack of its own the page runs in place; it then waits in place too.
    LogMain("No stack for a script page: %s", std::strerror(errno));
    body();
    return;
  }
  auto* fiber = new Fiber;
  fiber->stack = stack;
  fiber->body = std::move(body);
  fiber->executor = executor;
  fiber->cut = std::move(cut);
  ::getcontext(&fiber->context);
  fiber->context.uc_stack.ss_sp = stack.base;
  fiber->context.uc_stack.ss_size = stack.size;
  fiber->context.uc_link = nullptr;
  ::makecontext(&fiber->context, Entry, 0);
#ifdef RODI_FIBER_ASAN
  // A stack used before may still carry the poison of the frame that never returned.
  ASAN_UNPOISON_MEMORY_REGION(stack.base, stack.size);
  // makecontext has placed the stack pointer; without the stack's size in the context,
  // AddressSanitizer's own swapcontext hook leaves the shadow of a waiting page's
  // frames alone, which the annotations above keep exact.
  fiber->context.uc_stack.ss_size = 0;
#endif
  SwitchIn(fiber);
  if (fiber->done) Free(fiber);
}

bool CPageFiber::Await(const std::function<void(Wake wake)>& start) {
  Fiber* fiber = t_current;
  if (!fiber || t_finishing) return false;
  fiber->woken = false;
  ++t_waiting;
  asio::any_io_executor executor = fiber->executor;
  if (!t_gate) t_gate = std::make_shared<WakeGate>();
  start([executor, fiber, gate = t_gate] {
    std::lock_guard<std::mutex> guard(gate->lock);
    if (gate->open) asio::post(executor, [fiber] { Resume(fiber); });
  });
  if (!fiber->woken) {
    fiber->suspended = true;
    SwitchOut(fiber);
  }
  --t_waiting;
  return true;
}

bool CPageFiber::Sleep(std::chrono::steady_clock::duration wait) {
  Fiber* fiber = t_current;
  if (!fiber || t_finishing) return false;
  // Held here: the fiber's cut outlives the sleep whatever its owner does meanwhile.
  const std::shared_ptr<SleepCut> cut = fiber->cut;
  if (cut && cut->cut_) return false;
  asio::steady_timer timer(fiber->executor, wait);
  bool whole = false;
  t_sleeping.insert(&timer);
  if (cut) cut->endSleep_ = [&timer] { timer.cancel(); };
  Await([&](Wake wake) {
    timer.async_wait([&whole, wake = std::move(wake)](const std::error_code& error) {
      whole = !error;
      wake();
    });
  });
  if (cut) cut->endSleep_ = nullptr;
  t_sleeping.erase(&timer);
  return whole;
}

bool CPageFiber::OnFiber() { return t_current != nullptr; }

size_t CPageFiber::WaitingOnThisThread() { return t_waiting; }

bool CPageFiber::Finishing() { return t_finishing; }

size_t CPageFiber::AbandonWaiting() {
  if (t_gate) {
    std::lock_guard<std::mutex> guard(t_gate->lock);
    t_gate->open = false;
  }
  t_gate.reset();
  const size_t abandoned = t_waiting;
  t_waiting = 0;
  return abandoned;
}

CPageFiber::FinishScope::FinishScope() : previous_(t_finishing) {
  t_finishing = true;
  for (asio::steady_timer* timer : t_sleeping) timer->cancel();
}

CPageFiber::FinishScope::~FinishScope() { t_finishing = previous_; }

}  // namespace http
