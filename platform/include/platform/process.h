// platform/process.h: starting other programs (the browser, the shell's opener,
// this program again for a restart or a stop, the server from its manager).
#pragma once

#include <platform/export.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

/// The full path of this program; empty when it cannot be read.
PLATFORM_API std::string GetModuleFileName();

/// How StartProcess sets up the child beyond the defaults.
struct ProcessOptions {
  /// Its own process group, so that the whole group can be ended together.
  bool ownProcessGroup = false;
  /// Standard streams on /dev/null instead of ours.
  bool nullStdio = false;
};

/// Starts argv[0] (a path, or a name searched on PATH) with argv as its argument
/// vector, so that blanks and quotes in the words reach it as they are. The child
/// gets default signal handling, an empty signal mask (the main program blocks its
/// control signals) and only descriptors 0 to 2. Not waited for. The child's id, or
/// -1 with errno set.
PLATFORM_API pid_t StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

/// Waits for a child that StartProcess made; its exit status, or -1.
PLATFORM_API int WaitProcess(pid_t pid);

}  // namespace platform
