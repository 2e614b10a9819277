// browser.cpp: the browser and the desktop's opener.
#include <platform/browser.h>

#include <cstdlib>
#include <thread>

#include <platform/process.h>

namespace platform {
namespace {

std::string BrowserProgram() {
  const char* browser = getenv("BROWSER");
  return browser && *browser ? browser : "xdg-open";
}

// Starts and reaps the program on a detached thread: the caller never waits for a
// browser, and no zombie stays behind.
void RunDetached(std::vector<std::string> argv) {
  std::thread([argv = std::move(argv)] {
    pid_t pid = StartProcess(argv);
    if (pid > 0) WaitProcess(pid);
  }).detach();
}

}  // namespace

std::string HomePageUrl(int port) { return "http://localhost:" + std::to_string(port) + "/index.html"; }

bool OpenBrowser(int port) {
  std::string url = HomePageUrl(port);
  return StartProcess({BrowserProgram(), url}) > 0;
}

void OpenBrowserAsync(int port) {
  RunDetached({BrowserProgram(), HomePageUrl(port)});
}

void ShellOpenAsync(const std::string& path) { RunDetached({"xdg-open", path}); }

}  // namespace platform
