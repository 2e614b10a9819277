// app/msgloop.cpp: a thread's message loop over an Asio io_context.
#include "app/msgloop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>

struct CMessageLoop::Impl {
  asio::io_context io;
  // Keeps RunOne waiting while nothing is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  CommandHandler handler;
  std::atomic<std::thread::id> thread{};
  bool quit = false;  // loop thread only
  int exitCode = 0;

  std::mutex lock;
  std::condition_variable sent;  // a sent command has run, or the loop ended
  bool ended = false;
};

CMessageLoop::CMessageLoop() : impl_(std::make_unique<Impl>()) {}

CMessageLoop::~CMessageLoop() { End(); }

void CMessageLoop::SetHandler(CommandHandler handler) { impl_->handler = std::move(handler); }

asio::io_context& CMessageLoop::Context() { return impl_->io; }

void CMessageLoop::Dispatch(unsigned code, intptr_t param) {
  if (impl_->handler) impl_->handler(code, param);
}

void CMessageLoop::PostCommand(unsigned code, intptr_t param) {
  asio::post(impl_->io, [this, code, param] { Dispatch(code, param); });
}

bool CMessageLoop::SendCommand(unsigned code, intptr_t param) {
  if (IsLoopThread()) {
    Dispatch(code, param);
    return true;
  }
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->ended) return false;
  }
  asio::post(impl_->io, [this, done, code, param] {
    // Set even when the command throws, so that the sender is not left waiting.
    struct Signal {
      CMessageLoop::Impl* impl;
      std::shared_ptr<bool> done;
      ~Signal() {
        std::lock_guard<std::mutex> guard(impl->lock);
        *done = true;
        impl->sent.notify_all();
      }
    } signal{impl_.get(), done};
    Dispatch(code, param);
  });
  std::unique_lock<std::mutex> guard(impl_->lock);
  impl_->sent.wait(guard, [&] { return *done || impl_->ended; });
  return *done;
}

void CMessageLoop::PostQuit(int exitCode) {
  asio::post(impl_->io, [this, exitCode] {
    impl_->quit = true;
    impl_->exitCode = exitCode;
  });
}

void CMessageLoop::BindToThisThread() { impl_->thread.store(std::this_thread::get_id()); }

bool CMessageLoop::IsLoopThread() const { return impl_->thread.load() == std::this_thread::get_id(); }

bool CMessageLoop::RunOne() {
  BindToThisThread();
  if (impl_->quit) return false;
  if (impl_->io.run_one() == 0) return false;
  return !impl_->quit;
}

bool CMessageLoop::PollOne() {
  BindToThisThread();
  return impl_->io.poll_one() > 0;
}

int CMessageLoop::Run() {
  struct Ender {
    CMessageLoop* loop;
    ~Ender() { loop->End(); }
  } ender{this};
  while (RunOne()) {
  }
  return impl_->exitCode;
}

void CMessageLoop::End() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->ended = true;
  impl_->sent.notify_all();
}
