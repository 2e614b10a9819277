// command_output.h: what a shell command prints, for tests that read results back with
// outside tools.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <string>

/// The command's standard output; exitCode (when given) gets its exit status, -1 when
/// it did not exit normally. Throws when the command cannot be started.
inline std::string CommandOutput(const std::string& command, int* exitCode = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}
