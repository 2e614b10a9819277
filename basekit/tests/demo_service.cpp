// demo_service: a service built with the framework, for the life-cycle tests.
// It appends what happens to it to the file that DEMO_TRACE names; with
// DEMO_START_GATE (a FIFO) it stays in start pending until a test opens that
// FIFO for writing.
#include <basekit/ntservice.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

void Trace(const std::string& what) {
  const char* path = getenv("DEMO_TRACE");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string line = what + "\n";
  if (fd >= 0) (void)!write(fd, line.data(), line.size());
  if (fd >= 0) close(fd);
}

class DemoService : public CNTService {
public:
  DemoService()
      : CNTService("rodi-demo", "Rodi Demo", platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_PAUSE_CONTINUE,
                   "The demo of the service framework") {}

  void ServiceMain(int argc, char** argv) override {
    Trace(std::string("main ") + (argc > 0 ? argv[0] : ""));
    ReportStatus(platform::SERVICE_START_PENDING, 1, 3000);
    if (const char* gate = getenv("DEMO_START_GATE")) {
      Trace("held");
      // Opening a FIFO for reading waits for its writer: the test's release.
      int fd;
      while ((fd = open(gate, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
      }
      if (fd >= 0) close(fd);
    }
    Trace("running");  // before the report, which lets a held stop through
    ReportStatus(platform::SERVICE_RUNNING);
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return stop_; });
    Trace("ended");
  }

  void OnStop() override {
    Trace("stop");
    ReportStatus(platform::SERVICE_STOP_PENDING, 1, 2000);
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    cv_.notify_one();
  }

  void OnPause() override {
    Trace("pause");
    ReportStatus(platform::SERVICE_PAUSED);
  }

  void OnContinue() override {
    Trace("continue");
    ReportStatus(platform::SERVICE_RUNNING);
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  DemoService service;
  CNTServiceCommandLineInfo info;
  service.ParseCommandLine(argc, argv, info);
  return static_cast<int>(service.ProcessShellCommand(info));
}
