// CNamedPipe and CNamedPipeException over the local pipes of platform/localpipe.h.
#include <basekit/namedpipe.h>
#include <platform/syserror.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace platform;

namespace {

// The failed call's code, read before anything else can change it.
[[noreturn]] void throwLastError() { throw CNamedPipeException(static_cast<int>(platform::GetLastError())); }

std::string clientName(const char* server, const char* name) {
  std::string full = "\\\\";
  full += server ? server : "";
  full += "\\PIPE\\";
  full += name ? name : "";
  return full;
}

}  // namespace

// ---------------------------------------------------------------- exception

CNamedPipeException::CNamedPipeException(int error)
    : error_(error ? error : static_cast<int>(platform::GetLastError())) {
  what_ = GetErrorMessage();
  if (what_.empty()) what_ = "error " + std::to_string(error_);
}

bool CNamedPipeException::GetErrorMessage(char* buffer, unsigned size, unsigned* helpContext) const {
  if (helpContext) *helpContext = 0;
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  // strerror invents "Unknown error <n>" for codes it does not know; such a code
  // has a text only when the platform layer has one of its own.
  std::string text = platform::ErrorText(static_cast<uint32_t>(error_));
  if (!strerrorname_np(error_)) {
    char generic[256];
    if (text == strerror_r(error_, generic, sizeof generic)) return false;
  }
  std::snprintf(buffer, size, "%s", text.c_str());
  return true;
}

std::string CNamedPipeException::GetErrorMessage() const {
  char buffer[4097];
  return GetErrorMessage(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// ---------------------------------------------------------------- pipe

CNamedPipe::~CNamedPipe() { Close(); }

void CNamedPipe::Create(const char* name, uint32_t openMode, uint32_t pipeMode, uint32_t maxInstances,
                        uint32_t outBufferSize, uint32_t inBufferSize, uint32_t defaultTimeOut, const void*) {
  Close();
  std::string full = clientName(".", name);
  handle_ =
      CreateNamedPipe(full.c_str(), openMode, pipeMode, maxInstances, outBufferSize, inBufferSize, defaultTimeOut);
  owns_ = true;
  if (handle_ == INVALID_PIPE_HANDLE) throwLastError();
}

void CNamedPipe::Open(const char* server, const char* name, uint32_t desiredAccess, uint32_t, const void*, uint32_t) {
  Close();
  handle_ = OpenNamedPipe(clientName(server, name).c_str(), desiredAccess);
  owns_ = true;
  if (handle_ == INVALID_PIPE_HANDLE) throwLastError();
}

void CNamedPipe::ConnectClient(Overlapped* overlapped) {
  if (!ConnectNamedPipe(handle_)) throwLastError();
  if (overlapped) *overlapped = Overlapped{};
}

void CNamedPipe::DisconnectClient() {
  if (!DisconnectNamedPipe(handle_)) throwLastError();
}

uint32_t CNamedPipe::Write(const void* buffer, uint32_t count, Overlapped* overlapped) {
  uint32_t written = 0;
  if (!WriteNamedPipe(handle_, buffer, count, &written)) throwLastError();
  if (overlapped) *overlapped = Overlapped{0, written};
  return written;
}

void CNamedPipe::Write(const void* buffer, uint32_t count, Overlapped* overlapped, CompletionRoutine routine) {
  uint32_t written = Write(buffer, count, overlapped);
  if (routine) routine(0, written, overlapped);
}

uint32_t CNamedPipe::Read(void* buffer, uint32_t count, Overlapped* overlapped) {
  uint32_t read = 0;
  if (!ReadNamedPipe(handle_, buffer, count, &read)) throwLastError();
  if (overlapped) *overlapped = Overlapped{0, read};
  return read;
}

void CNamedPipe::Read(void* buffer, uint32_t count, Overlapped* overlapped, CompletionRoutine routine) {
  uint32_t read = Read(buffer, count, overlapped);
  if (routine) routine(0, read, overlapped);
}

uint32_t CNamedPipe::Peek(void* buffer, uint32_t size, uint32_t* totalAvailable, uint32_t* leftInMessage) {
  uint32_t read = 0;
  if (!PeekNamedPipe(handle_, buffer, size, &read, totalAvailable, leftInMessage)) throwLastError();
  return read;
}

void CNamedPipe::Transact(const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t& bytesRead,
                          Overlapped* overlapped) {
  bytesRead = 0;
  if (!IsMessagePipe() || !(state(0) & PIPE_READMODE_MESSAGE)) throw CNamedPipeException(EINVAL);
  Write(in, inSize);
  bytesRead = Read(out, outSize);
  if (overlapped) *overlapped = Overlapped{0, bytesRead};
}

void CNamedPipe::Flush() {
  if (!FlushNamedPipe(handle_)) throwLastError();
}

void CNamedPipe::SetMode(bool byteMode, bool blocking) {
  uint32_t mode = (byteMode ? PIPE_READMODE_BYTE : PIPE_READMODE_MESSAGE) | (blocking ? PIPE_WAIT : PIPE_NOWAIT);
  if (!SetNamedPipeHandleState(handle_, &mode, nullptr, nullptr)) throwLastError();
}

// which: 0 flags, 1 out buffer, 2 in buffer, 3 maximum instances.
uint32_t CNamedPipe::info(int which) const {
  uint32_t v[4] = {};
  if (!GetNamedPipeInfo(handle_, &v[0], &v[1], &v[2], &v[3])) throwLastError();
  return v[which];
}

// which: 0 state, 1 instances, 2 collection count, 3 collection time-out.
uint32_t CNamedPipe::state(int which) const {
  uint32_t v[4] = {};
  if (!GetNamedPipeHandleState(handle_, &v[0], &v[1], &v[2], &v[3], nullptr)) throwLastError();
  return v[which];
}

bool CNamedPipe::IsBlockingPipe() const { return !(state(0) & PIPE_NOWAIT); }
bool CNamedPipe::IsClientPipe() const { return !(info(0) & PIPE_SERVER_END); }
bool CNamedPipe::IsServerPipe() const { return info(0) & PIPE_SERVER_END; }
bool CNamedPipe::IsMessagePipe() const { return info(0) & PIPE_TYPE_MESSAGE; }
uint32_t CNamedPipe::GetCurrentInstances() const { return state(1); }
uint32_t CNamedPipe::GetMaxInstances() const { return info(3); }
uint32_t CNamedPipe::GetInboundBufferSize() const { return info(2); }
uint32_t CNamedPipe::GetOutboundBufferSize() const { return info(1); }
uint32_t CNamedPipe::GetMaxCollectionCount() const { return state(2); }
uint32_t CNamedPipe::GetCollectionTimeout() const { return state(3); }

void CNamedPipe::SetMaxCollectionCount(uint32_t count) {
  if (!SetNamedPipeHandleState(handle_, nullptr, &count, nullptr)) throwLastError();
}

void CNamedPipe::SetCollectionTimeout(uint32_t milliseconds) {
  if (!SetNamedPipeHandleState(handle_, nullptr, nullptr, &milliseconds)) throwLastError();
}

std::string CNamedPipe::GetClientUserName() const {
  std::string name;
  if (!GetNamedPipeHandleState(handle_, nullptr, nullptr, nullptr, nullptr, &name)) throwLastError();
  return name;
}

void CNamedPipe::Attach(PipeHandle pipe, bool owns) {
  Close();
  handle_ = pipe;
  owns_ = owns;
}

PipeHandle CNamedPipe::Detach() {
  PipeHandle pipe = handle_.exchange(INVALID_PIPE_HANDLE);
  owns_ = true;
  return pipe;
}

void CNamedPipe::Close() {
  PipeHandle pipe = handle_.exchange(INVALID_PIPE_HANDLE);
  if (pipe != INVALID_PIPE_HANDLE && owns_) CloseNamedPipe(pipe);
}

uint32_t CNamedPipe::Call(const char* server, const char* name, const void* in, uint32_t inSize, void* out,
                          uint32_t outSize, uint32_t timeOut) {
  if (!ServerAvailable(server, name, timeOut)) throw CNamedPipeException(ETIMEDOUT);
  CNamedPipe pipe;
  pipe.Open(server, name, GENERIC_READ | GENERIC_WRITE);
  pipe.SetMode(false, true);
  uint32_t read = 0;
  pipe.Transact(in, inSize, out, outSize, read);
  return read;
}

bool CNamedPipe::ServerAvailable(const char* server, const char* name, uint32_t timeOut) {
  if (WaitNamedPipe(clientName(server, name).c_str(), timeOut)) return true;
  if (errno == ETIMEDOUT) return false;
  throwLastError();
}
