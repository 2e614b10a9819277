// warden/main_loop.cpp: the command queue on GLib's default main context.
#include "main_loop.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// Carries commands from any thread to one handler on the loop thread, through a queue guarded by a
// mutex. Post and Send append to it and attach an idle source, whose Drain takes the commands in
// order and runs them with the mutex released. A Send from another thread sleeps until its command
// has run or End marks the loop ended. The handler is read without the lock, so it must be set
// before commands arrive.
struct Pending {
  WardenCommand command;
  // Set for a Send: the sender waits for done.
  std::shared_ptr<bool> done;
};

}  // namespace

struct CMainLoop::Impl {
  std::mutex mutex;
  std::condition_variable sent;
  std::deque<Pending> queue;
  GSource* idle = nullptr;  // attached while commands wait
  bool ended = false;
  bool quit = false;
  bool gtk = false;
  int code = 0;
  GMainLoop* loop = nullptr;
  Handler handler;

  static gboolean Drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (;;) {
      Pending next;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->queue.empty() || self->ended) {
          // Reset under the same lock that saw the queue empty, so a Post just after it attaches a
          // new source and its command is not left waiting.
          self->idle = nullptr;
          return G_SOURCE_REMOVE;
        }
        next = std::move(self->queue.front());
        self->queue.pop_front();
      }
      // Wakes the sender even when the handler throws.
      struct Signal {
        Impl* impl;
        std::shared_ptr<bool> done;
        ~Signal() {
          if (!done) return;
          std::lock_guard<std::mutex> lock(impl->mutex);
          *done = true;
          impl->sent.notify_all();
        }
      } signal{self, next.done};
      // The mutex is free here, so the handler may itself call Post; this loop then picks up the
      // new command.
      if (self->handler) self->handler(next.command);
    }
  }

  // REQUIRES: mutex held.
  void WakeLocked() {
    if (idle != nullptr) return;
    idle = g_idle_source_new();
    g_source_set_callback(idle, &Impl::Drain, this, nullptr);
    g_source_attach(idle, nullptr);
    g_source_unref(idle);  // the context holds it until it is removed
  }
};

CMainLoop::CMainLoop() : impl_(std::make_shared<Impl>()), thread_(std::this_thread::get_id()) {}

CMainLoop::~CMainLoop() {
  End();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->idle) g_source_destroy(impl_->idle);
  impl_->idle = nullptr;
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

void CMainLoop::SetHandler(Handler handler) { impl_->handler = std::move(handler); }

void CMainLoop::Post(WardenCommand command) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->ended) return;
  impl_->queue.push_back({std::move(command), nullptr});
  impl_->WakeLocked();
}

bool CMainLoop::Send(WardenCommand command) {
  // Waiting would block the very thread that has to run the command, so the handler is called
  // directly, ahead of anything queued.
  if (IsLoopThread()) {
    if (impl_->handler) impl_->handler(command);
    return true;
  }
  auto done = std::make_shared<bool>(false);
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (impl_->ended) return false;
  impl_->queue.push_back({std::move(command), done});
  impl_->WakeLocked();
  // A wakeup may be meant for another sender, hence the test of this command's own flag.
  impl_->sent.wait(lock, [&] { return *done || impl_->ended; });
  return *done;
}

int CMainLoop::Run(bool gtk) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->gtk = gtk;
    if (!gtk && impl_->loop == nullptr) impl_->loop = g_main_loop_new(nullptr, FALSE);
  }
  // A Quit before Run finds no loop to stop; the flag makes Run return its code without starting
  // one.
  if (!impl_->quit) {
    if (gtk)
      gtk_main();
    else
      g_main_loop_run(impl_->loop);
  }
  End();
  return impl_->code;
}

void CMainLoop::Quit(int code) {
  impl_->code = code;
  impl_->quit = true;
  if (impl_->gtk && gtk_main_level() > 0)
    gtk_main_quit();
  else if (impl_->loop)
    g_main_loop_quit(impl_->loop);
}

bool CMainLoop::QuitRequested() const { return impl_->quit; }

int CMainLoop::ExitCode() const { return impl_->code; }

void CMainLoop::End() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->ended = true;
  impl_->queue.clear();
  impl_->sent.notify_all();
}
