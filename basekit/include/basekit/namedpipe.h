// basekit/namedpipe.h: one end of a named pipe (CNamedPipe) and its exception.
//
// Pipes of the local machine only (platform/localpipe.h has the mechanics and
// the error codes); a pipe on another machine fails with EREMOTE. Every
// operation but IsOpen, Attach, Detach and Close throws CNamedPipeException by
// value (catch it by reference) when the platform call fails.
//
// A CNamedPipe is used by one thread at a time; only Close may come from
// another thread, and it wakes a call blocked on the pipe (ECANCELED).
#pragma once

#include <basekit/export.h>
#include <platform/localpipe.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

class BASEKIT_API CNamedPipeException : public std::exception {
 public:
  /// error: an errno value; 0 takes the thread's last error (platform::GetLastError).
  explicit CNamedPipeException(int error = 0);

  int GetError() const { return error_; }
  /// The system's text of the error, cut to size; false and an empty buffer when
  /// the system has no text for it. helpContext, when given, is set to 0.
  bool GetErrorMessage(char* buffer, unsigned size, unsigned* helpContext = nullptr) const;
  /// The same text, at most 4096 characters; empty when there is none.
  std::string GetErrorMessage() const;
  /// The text, or "error <n>" when there is none.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int error_;
  std::string what_;
};

class BASEKIT_API CNamedPipe {
 public:
  /// Stand-in for an OVERLAPPED: the calls that take one run to their end before
  /// they return and leave the outcome here.
  struct Overlapped {
    uint32_t error = 0;
    uint32_t bytes = 0;
  };
  /// Called before the completion-routine forms of Read and Write return.
  using CompletionRoutine = void (*)(uint32_t error, uint32_t bytes, Overlapped* overlapped);

  CNamedPipe() = default;
  /// Closes an owned handle.
  virtual ~CNamedPipe();
  CNamedPipe(const CNamedPipe&) = delete;
  CNamedPipe& operator=(const CNamedPipe&) = delete;

  /// Creates the server end "\\.\PIPE\<name>" (platform::PIPE_* modes). A handle
  /// held before is closed first; on failure the object stays closed.
  void Create(const char* name, uint32_t openMode, uint32_t pipeMode, uint32_t maxInstances, uint32_t outBufferSize,
              uint32_t inBufferSize, uint32_t defaultTimeOut, const void* security = nullptr);
  /// Opens the client end "\\<server>\PIPE\<name>" with platform::GENERIC_READ
  /// and/or GENERIC_WRITE. Share mode, security and flags have no meaning here.
  void Open(const char* server, const char* name, uint32_t desiredAccess, uint32_t shareMode = 0,
            const void* security = nullptr, uint32_t flagsAndAttributes = 0);

  /// Server end: waits for a client.
  void ConnectClient(Overlapped* overlapped = nullptr);
  /// Server end: ends the connection with the current client, if any.
  void DisconnectClient();
  /// The number of bytes written (a message pipe sends one message per call).
  uint32_t Write(const void* buffer, uint32_t count, Overlapped* overlapped = nullptr);
  void Write(const void* buffer, uint32_t count, Overlapped* overlapped, CompletionRoutine routine);
  /// The number of bytes read; 0 when the other end has closed. In message read
  /// mode a message longer than count throws EMSGSIZE after filling the buffer,
  /// and the rest of it comes with the next Read.
  uint32_t Read(void* buffer, uint32_t count, Overlapped* overlapped = nullptr);
  void Read(void* buffer, uint32_t count, Overlapped* overlapped, CompletionRoutine routine);
  /// Copies without consuming and never waits; returns the bytes copied.
  uint32_t Peek(void* buffer, uint32_t size, uint32_t* totalAvailable, uint32_t* leftInMessage);
  /// One message written, one message read (message read mode only, else EINVAL).
  void Transact(const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t& bytesRead,
                Overlapped* overlapped = nullptr);
  /// Waits until the other end has read everything written.
  void Flush();
  /// byteMode false selects message read mode; blocking false returns at once
  /// (EAGAIN) where a call would wait.
  void SetMode(bool byteMode, bool blocking);

  bool IsOpen() const { return handle_ != platform::INVALID_PIPE_HANDLE; }
  bool IsBlockingPipe() const;
  bool IsClientPipe() const;
  bool IsServerPipe() const;
  bool IsMessagePipe() const;
  /// Server instances of this name in this process; 0 on a client end.
  uint32_t GetCurrentInstances() const;
  /// The values given to Create; a client end reads 0.
  uint32_t GetMaxInstances() const;
  uint32_t GetInboundBufferSize() const;
  uint32_t GetOutboundBufferSize() const;
  /// Kept and given back only: local pipes do not collect writes.
  uint32_t GetMaxCollectionCount() const;
  uint32_t GetCollectionTimeout() const;
  void SetMaxCollectionCount(uint32_t count);
  void SetCollectionTimeout(uint32_t milliseconds);
  /// Server end with a client: the client's account name (at most 260 characters).
  std::string GetClientUserName() const;

  /// Takes pipe; an owned handle held before is closed first.
  void Attach(platform::PipeHandle pipe, bool owns = true);
  /// Returns the handle without closing it; the object becomes closed.
  platform::PipeHandle Detach();
  /// Closes an owned handle; the object becomes closed. Never fails.
  void Close();
  platform::PipeHandle GetHandle() const { return handle_; }

  /// Waits for the pipe, connects, writes in as one message, reads one message
  /// into out and closes; returns the bytes read.
  static uint32_t Call(const char* server, const char* name, const void* in, uint32_t inSize, void* out,
                       uint32_t outSize, uint32_t timeOut);
  /// True when the pipe is served; false when it did not become ready within
  /// timeOut ms. A pipe that nobody serves throws ENOENT at once.
  static bool ServerAvailable(const char* server, const char* name, uint32_t timeOut);

 private:
  uint32_t info(int which) const;
  uint32_t state(int which) const;

  // Atomic: Close may come from another thread while a call waits on the pipe.
  std::atomic<platform::PipeHandle> handle_{platform::INVALID_PIPE_HANDLE};
  bool owns_ = true;
};
