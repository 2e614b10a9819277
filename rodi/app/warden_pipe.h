// app/warden_pipe.h: the note to the service manager program warden, through its
// named pipe, that the service has started or is stopping.
#pragma once

/// The pipe that warden serves on the local machine.
inline constexpr const char* kWardenPipeName = "38C5E9A7_4A5A_8393_46E8_1A6AD1861E08";

/// Writes "refreshstate" and a line feed into warden's pipe. Waits at most 100 ms
/// for the pipe; nothing is retried. A pipe failure goes to the main log with the
/// pipe's error text; nothing else happens when warden is not there.
void NotifyWarden();
