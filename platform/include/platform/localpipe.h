// platform/localpipe.h: named pipes of the local machine over Unix domain sockets.
//
// A pipe "\\.\PIPE\<name>" is the socket <folder>/<name>, where the folder is
// $RODI_PIPE_DIR when set, else /run/rodi when it exists, else /tmp/rodi-pipes
// (made sticky and world-writable, as /tmp is, so a service and a desktop program
// of different users meet there). Message pipes are SOCK_SEQPACKET, byte pipes
// SOCK_STREAM. Beside the socket, <name>.lock carries a lock for as long as the
// serving process has the pipe, so a crashed server's leftovers read as "no pipe"
// and are taken over by the next server. Names ending in ".lock", names with
// "/" or "\" and "." or ".." are refused. Pipes on another machine are not
// supported: their names fail with EREMOTE.
//
// A PipeHandle is an id in this process's table of pipe ends, not a descriptor.
// Each end has a blocking mode of its own; a blocked call wakes with ECANCELED
// when another thread closes the handle. Apart from that one call, an end is
// used by one thread at a time.
//
// Calls report failure as the Win32 calls did (false or INVALID_PIPE_HANDLE)
// and leave an errno value in errno and as the thread's last error
// (platform/syserror.h): ENOENT no such pipe, EBUSY every instance
// taken, EADDRINUSE served by another process, ENOTCONN no client, EPIPE the
// other end is gone, EMSGSIZE a message longer than the buffer in message read
// mode (the rest stays for the next read), EAGAIN nothing to do in no-wait mode.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <string>

namespace platform {

using PipeHandle = int;
inline constexpr PipeHandle INVALID_PIPE_HANDLE = -1;

// Open mode of a server end: the directions it is used in.
inline constexpr uint32_t PIPE_ACCESS_INBOUND = 0x1;
inline constexpr uint32_t PIPE_ACCESS_OUTBOUND = 0x2;
inline constexpr uint32_t PIPE_ACCESS_DUPLEX = 0x3;
// Pipe mode bits: type, read mode and wait mode.
inline constexpr uint32_t PIPE_WAIT = 0x0;
inline constexpr uint32_t PIPE_NOWAIT = 0x1;
inline constexpr uint32_t PIPE_READMODE_BYTE = 0x0;
inline constexpr uint32_t PIPE_READMODE_MESSAGE = 0x2;
inline constexpr uint32_t PIPE_TYPE_BYTE = 0x0;
inline constexpr uint32_t PIPE_TYPE_MESSAGE = 0x4;
// Flags of GetNamedPipeInfo.
inline constexpr uint32_t PIPE_CLIENT_END = 0x0;
inline constexpr uint32_t PIPE_SERVER_END = 0x1;
inline constexpr uint32_t PIPE_UNLIMITED_INSTANCES = 255;
// Time-outs of WaitNamedPipe.
inline constexpr uint32_t NMPWAIT_USE_DEFAULT_WAIT = 0x0;
inline constexpr uint32_t NMPWAIT_WAIT_FOREVER = 0xffffffff;
// Access of a client end.
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;

/// The folder that holds the sockets, created when missing. Empty, with errno
/// set, when no usable folder exists.
PLATFORM_API std::string PipeFolder();

/// Creates a server end of "\\.\PIPE\<name>" (also "//./pipe/<name>"). Instances
/// of one name in this process share the socket up to maxInstances
/// (PIPE_UNLIMITED_INSTANCES: no limit). Buffer sizes and the default time-out
/// are kept for the getters; security attributes have no counterpart here.
PLATFORM_API PipeHandle CreateNamedPipe(const char* name, uint32_t openMode, uint32_t pipeMode, uint32_t maxInstances,
                                        uint32_t outBufferSize, uint32_t inBufferSize, uint32_t defaultTimeOut);
/// Opens a client end of "\\<server>\PIPE\<name>"; "." and this machine's own name
/// are local. The end starts in byte read mode, blocking.
PLATFORM_API PipeHandle OpenNamedPipe(const char* name, uint32_t desiredAccess);
/// Server end: waits for a client (no-wait mode: EAGAIN when none is waiting).
/// EISCONN while a client is still connected.
PLATFORM_API bool ConnectNamedPipe(PipeHandle pipe);
/// Server end: drops the current client and what it has not read. No client: true.
PLATFORM_API bool DisconnectNamedPipe(PipeHandle pipe);
/// One message on a message pipe; all bytes on a byte pipe (no-wait mode: what
/// fits now). A zero-length write sends nothing.
PLATFORM_API bool WriteNamedPipe(PipeHandle pipe, const void* data, uint32_t count, uint32_t* written);
/// Up to count bytes of one message (byte pipe: what is there). 0 bytes and true
/// when the other end has gone and nothing is left.
PLATFORM_API bool ReadNamedPipe(PipeHandle pipe, void* buffer, uint32_t count, uint32_t* read);
/// Copies without consuming and never waits. available: bytes waiting in all;
/// leftInMessage: bytes of the next message beyond those copied (0 on byte pipes).
PLATFORM_API bool PeekNamedPipe(PipeHandle pipe, void* buffer, uint32_t size, uint32_t* read, uint32_t* available,
                                uint32_t* leftInMessage);
/// Waits until the other end has read everything written to it, or has gone.
PLATFORM_API bool FlushNamedPipe(PipeHandle pipe);
/// Any argument may be null. mode: PIPE_READMODE_* | PIPE_WAIT/PIPE_NOWAIT
/// (message read mode on a byte pipe: EINVAL). The collection values are kept
/// for the getter only; local pipes do not collect.
PLATFORM_API bool SetNamedPipeHandleState(PipeHandle pipe, const uint32_t* mode, const uint32_t* maxCollectionCount,
                                          const uint32_t* collectDataTimeout);
/// A client end knows its type only; it reads 0 for the others.
PLATFORM_API bool GetNamedPipeInfo(PipeHandle pipe, uint32_t* flags, uint32_t* outBufferSize, uint32_t* inBufferSize,
                                   uint32_t* maxInstances);
/// userName (server end with a client only, else EINVAL or ENOTCONN): the
/// account of the connected process, its numeric id when it has no name.
/// curInstances: server instances of this process (0 on a client end).
PLATFORM_API bool GetNamedPipeHandleState(PipeHandle pipe, uint32_t* state, uint32_t* curInstances,
                                          uint32_t* maxCollectionCount, uint32_t* collectDataTimeout,
                                          std::string* userName);
/// True when the pipe is served. ENOENT at once when nobody serves it; false with
/// ETIMEDOUT when its server is still setting it up after timeOut ms
/// (NMPWAIT_USE_DEFAULT_WAIT: 50 ms). A served pipe takes clients at any time
/// (they queue), so "free" means "served".
PLATFORM_API bool WaitNamedPipe(const char* name, uint32_t timeOut);
/// Ends a pipe end; the last server instance of a name removes its socket.
PLATFORM_API bool CloseNamedPipe(PipeHandle pipe);
/// True while the handle is open.
PLATFORM_API bool IsNamedPipeHandle(PipeHandle pipe);

}  // namespace platform
