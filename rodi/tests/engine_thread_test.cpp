// The HTTP engine thread over a fake call storage: start failures, the drain of the
// call queue with other work served between lines, and the stop.
#include "http/engine_thread.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "http/page_fiber.h"
#include "storage/storage.h"

namespace {

using namespace std::chrono_literals;

// A call queue and a record of what the engine did, in order.
struct FakeStorage {
  std::mutex lock;
  std::vector<std::string> events;
  int queued = 0;
  HttpEngineHooks::CommandPoster poster;
  asio::io_context* io = nullptr;
  std::function<void(int counter)> onLine;  // runs on the engine thread per line
  std::chrono::milliseconds lineTime{0};

  void Note(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
  // A port thread: queues lines and tells the engine.
  void Queue(int lines) {
    {
      std::lock_guard<std::mutex> guard(lock);
      queued += lines;
    }
    poster(ID_COMMAND_DATAREADED);
  }

  HttpEngineHooks Hooks(bool initOk = true, bool listenOk = true) {
    HttpEngineHooks hooks;
    hooks.initStorage = [this, initOk](HttpEngineHooks::CommandPoster p) {
      poster = std::move(p);
      Note("init");
      return initOk;
    };
    hooks.idleProcessing = [this](int counter) {
      int left;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (queued == 0) return 0;
        left = --queued;
        events.push_back("line " + std::to_string(counter));
      }
      std::this_thread::sleep_for(lineTime);
      if (onLine) onLine(counter);
      return left;
    };
    hooks.closeStorage = [this] { Note("close"); };
    hooks.openListener = [this, listenOk](asio::io_context& context, bool) {
      io = &context;
      Note("listen");
      return listenOk;
    };
    hooks.closeListener = [this] { Note("unlisten"); };
    hooks.postToMainWindow = [this](unsigned command, intptr_t param) {
      if (command == ID_SET_TRAY_ICON) Note("state " + std::to_string(param));
    };
    return hooks;
  }

  bool WaitFor(const std::string& event, long times = 1) {
    for (int i = 0; i < 6000; ++i) {  // a guard, not a timing assertion
      std::vector<std::string> events = Events();
      if (std::count(events.begin(), events.end(), event) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(HttpEngineTest, FailedStartClosesWhatItOpened) {
  struct Case {
    bool initOk, listenOk;
    std::vector<std::string> events;
  } cases[] = {
      {false, true, {"init", "close"}},
      {true, false, {"init", "listen", "unlisten", "close"}},
  };
  for (const Case& c : cases) {
    FakeStorage storage;
    CHttpEngine engine;
    EXPECT_FALSE(engine.Start(storage.Hooks(c.initOk, c.listenOk)));
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_EQ(storage.Events(), c.events);
  }
}

TEST(HttpEngineTest, DrainsOneLineAtATimeAndServesOtherWorkBetween) {
  FakeStorage storage;
  CHttpEngine engine;
  // Work of the engine thread's sockets, queued while the first line is processed.
  storage.onLine = [&](int counter) {
    if (counter == 0) asio::post(*storage.io, [&] { storage.Note("socket"); });
  };
  ASSERT_TRUE(engine.Start(storage.Hooks()));
  storage.Queue(3);
  ASSERT_TRUE(storage.WaitFor("state 0"));
  ASSERT_TRUE(storage.WaitFor("state 0", 2));
  EXPECT_TRUE(engine.Stop());
  // Serving (1) is shown before processing (2), and again around the socket's work.
  std::vector<std::string> expected = {"init",    "listen",  "state 0", "state 1", "state 2", "line 0",
                                       "socket",  "state 1", "state 2", "line 1",  "line 2",  "state 0",
                                       "unlisten", "close"};
  EXPECT_EQ(storage.Events(), expected);
}

TEST(HttpEngineTest, SocketWorkShowsServingThenIdle) {
  FakeStorage storage;
  CHttpEngine engine;
  ASSERT_TRUE(engine.Start(storage.Hooks()));
  ASSERT_TRUE(storage.WaitFor("state 0"));
  asio::post(*storage.io, [&] { storage.Note("socket"); });
  ASSERT_TRUE(storage.WaitFor("state 0", 2));
  EXPECT_TRUE(engine.Stop());
  std::vector<std::string> expected = {"init",    "listen",  "state 0",  "socket",
                                       "state 1", "state 0", "unlisten", "close"};
  EXPECT_EQ(storage.Events(), expected);
}

TEST(HttpEngineTest, ReopenHasRunWhenItReturns) {
  struct Case {
    const char* name;
    bool fromEngineThread;
  } cases[] = {{"engine thread", true}, {"other thread", false}};
  for (const Case& c : cases) {
    FakeStorage storage;
    CHttpEngine engine;
    EXPECT_FALSE(engine.ReopenListenSocket()) << c.name;  // no thread yet
    ASSERT_TRUE(engine.Start(storage.Hooks()));
    bool reopened;
    if (c.fromEngineThread) {
      std::promise<bool> result;
      engine.RunOnEngineThread([&] { result.set_value(engine.ReopenListenSocket()); });
      reopened = result.get_future().get();
    } else {
      reopened = engine.ReopenListenSocket();
    }
    EXPECT_TRUE(reopened) << c.name;
    std::vector<std::string> events = storage.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "listen"), 2) << c.name;
    EXPECT_TRUE(engine.Stop());
  }
}

TEST(HttpEngineTest, TasksFromOtherThreadsRunOnTheEngineThread) {
  FakeStorage storage;
  CHttpEngine engine;
  EXPECT_FALSE(engine.RunOnEngineThread([] {}));  // no thread yet
  ASSERT_TRUE(engine.Start(storage.Hooks()));
  std::promise<bool> ranThere;
  ASSERT_TRUE(engine.RunOnEngineThread([&] { ranThere.set_value(engine.IsEngineThread()); }));
  EXPECT_TRUE(ranThere.get_future().get());
  EXPECT_TRUE(engine.Stop());
}

TEST(HttpEngineTest, StopDuringDrainTakesEffectOnceTheQueueIsEmpty) {
  FakeStorage storage;
  CHttpEngine engine;
  storage.onLine = [&](int counter) {
    if (counter == 0) engine.PostCommand(ID_ENGINE_STOP);
  };
  ASSERT_TRUE(engine.Start(storage.Hooks()));
  storage.Queue(4);
  ASSERT_TRUE(storage.WaitFor("close"));
  EXPECT_TRUE(engine.Stop());
  std::vector<std::string> events = storage.Events();
  auto line3 = std::find(events.begin(), events.end(), "line 3");
  auto close = std::find(events.begin(), events.end(), "close");
  EXPECT_TRUE(line3 != events.end() && line3 < close);
}

TEST(HttpEngineTest, StopPastItsWaitLeavesTheRestQueued) {
  FakeStorage storage;
  CHttpEngine engine;
  storage.lineTime = 20ms;
  ASSERT_TRUE(engine.Start(storage.Hooks()));
  storage.Queue(1000);
  ASSERT_TRUE(storage.WaitFor("line 0"));
  EXPECT_FALSE(engine.Stop(100ms));
  EXPECT_FALSE(engine.IsRunning());
  // Stopped in order, after the current line: not left running past its wait, nor
  // after the whole queue (20 s of lines).
  std::vector<std::string> events = storage.Events();
  EXPECT_EQ(events.back(), "close");
  std::lock_guard<std::mutex> guard(storage.lock);
  EXPECT_GT(storage.queued, 0);
}

// A page that waits on its fiber when the stop comes is run to its end before the
// listener and the storage close: the work it waits for ends after the stop.
TEST(HttpEngineTest, StopRunsAWaitingPageToItsEnd) {
  FakeStorage storage;
  CHttpEngine engine;
  ASSERT_TRUE(engine.Start(storage.Hooks()));
  std::promise<http::CPageFiber::Wake> waiting;
  engine.RunOnEngineThread([&] {
    http::CPageFiber::Run(storage.io->get_executor(), [&] {
      storage.Note("page waits");
      http::CPageFiber::Await([&](http::CPageFiber::Wake wake) { waiting.set_value(std::move(wake)); });
      storage.Note("page ends");
    });
  });
  http::CPageFiber::Wake wake = waiting.get_future().get();
  engine.PostCommand(ID_ENGINE_STOP);
  asio::post(*storage.io, [wake] { wake(); });
  EXPECT_TRUE(engine.Stop());
  std::vector<std::string> events = storage.Events();
  auto ends = std::find(events.begin(), events.end(), "page ends");
  auto unlisten = std::find(events.begin(), events.end(), "unlisten");
  EXPECT_TRUE(ends != events.end() && ends < unlisten);
  EXPECT_EQ(events.back(), "close");
}

// A page that sleeps steps aside: the thread serves other work meanwhile, and a stop
// cuts the sleep short (Sleep answers false) rather than waiting out its hour.
TEST(HttpEngineTest, ASleepingPageHoldsNeitherTheThreadNorTheStop) {
  FakeStorage storage;
  CHttpEngine engine;
  ASSERT_TRUE(engine.Start(storage.Hooks()));
  engine.RunOnEngineThread([&] {
    http::CPageFiber::Run(storage.io->get_executor(), [&] {
      storage.Note("page sleeps");
      const bool whole = http::CPageFiber::Sleep(1h);
      storage.Note(whole ? "page slept" : "page woken");
    });
  });
  ASSERT_TRUE(storage.WaitFor("page sleeps"));
  engine.RunOnEngineThread([&] { storage.Note("served"); });
  ASSERT_TRUE(storage.WaitFor("served"));
  EXPECT_TRUE(engine.Stop());
  std::vector<std::string> events = storage.Events();
  auto woken = std::find(events.begin(), events.end(), "page woken");
  auto unlisten = std::find(events.begin(), events.end(), "unlisten");
  EXPECT_TRUE(woken != events.end() && woken < unlisten);
  // Off a fiber there is nothing to step aside from: no sleep at all.
  EXPECT_FALSE(http::CPageFiber::Sleep(1h));
}

// A page whose client has gone: its cut ends the sleep it is in, and the next sleep of
// the page ends at once.
TEST(HttpEngineTest, ACutEndsAPagesSleepAndTheNext) {
  FakeStorage storage;
  CHttpEngine engine;
  ASSERT_TRUE(engine.Start(storage.Hooks()));
  auto cut = std::make_shared<http::CPageFiber::SleepCut>();
  engine.RunOnEngineThread([&] {
    http::CPageFiber::Run(
        storage.io->get_executor(),
        [&] {
          storage.Note("page sleeps");
          const bool first = http::CPageFiber::Sleep(1h);
          const bool second = http::CPageFiber::Sleep(1h);
          storage.Note(std::string(first ? "slept" : "woken") + (second ? ", slept" : ", woken"));
        },
        cut);
  });
  ASSERT_TRUE(storage.WaitFor("page sleeps"));
  engine.RunOnEngineThread([&] { cut->Cut(); });
  EXPECT_TRUE(storage.WaitFor("woken, woken"));
  EXPECT_TRUE(engine.Stop());
}

}  // namespace
