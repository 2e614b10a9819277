// x11_probe.h: what tests on the virtual display of xvfb-run see of it: the
// top-level windows (xwininfo) and trayer's panel as the notification area.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

inline bool OnPath(const std::string& program) {
  return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

/// A command's standard output.
inline std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

/// The top-level windows of the display as "name WxH+X+Y" lines, the name in
/// double quotes or "(has no name)".
inline std::vector<std::string> TopLevelWindows() {
  std::vector<std::string> windows;
  std::string tree = Output("xwininfo -root -children 2>/dev/null");
  std::regex line(R"re(0x[0-9a-f]+ (\(has no name\)|"[^"]*")[^\n]*?(\d+x\d+\+-?\d+\+-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it)
    windows.push_back((*it)[1].str() + " " + (*it)[2].str());
  return windows;
}

/// The width of trayer's panel, which grows as icons dock; 0 when not found.
inline int PanelWidth() {
  for (const std::string& w : TopLevelWindows()) {
    if (w.rfind("\"panel\" ", 0) == 0) return atoi(w.c_str() + 8);
  }
  return 0;
}

/// Starts trayer's panel in the top left corner, 32 pixels high; its process id,
/// or -1.
inline pid_t StartTrayer() {
  extern char** environ;
  std::vector<std::string> args = {"trayer",      "--edge",        "top",   "--align",  "left",
                                   "--widthtype", "request",       "--height", "32",   "--transparent",
                                   "false",       "--SetDockType", "false", "--tint", "0xd0d0d0"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t trayer = -1;
  if (posix_spawnp(&trayer, "trayer", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return trayer;
}
