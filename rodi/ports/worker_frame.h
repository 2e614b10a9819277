// ports/worker_frame.h: the frame every PBX port driver shares.
//
// A CWorkerFrame is one PBX connection as the port drivers see it: the port type
// that its CommPort value selects, the worker state (running flag, last error text),
// the settings the drivers read, and six operations a worker calls back: thread
// started, thread stopped, data received, may-open check, add and release a
// reference. CPBXListener (storage/pbx_listener.h) derives from it.
//
// The drivers themselves (serial, File, Telnet, Syslog/TCP/UDP, ODBC) register a
// factory with SetPortWorkerFactory; until one makes a worker for a port type,
// starting such a port fails with "no driver for this port type". An "Asterisk"
// connection has no worker at all and always starts.
//
// Workers call OnData on their own thread; a worker must be stoppable while blocked
// (poll on an eventfd, or Asio cancellation), since a thread cannot be killed.
#pragma once

#include <platform/strmap.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ports {

/// Port types, decided by the start of CommPort (PortTypeOf). Stored in settings
/// and compared by drivers: the numbers cannot change.
enum PortType : int {
  kPortUnknown = 0,  // not computed yet
  kPortSerial = 1,
  kPortAsterisk = 2,
  kPortSyslog = 3,
  kPortTcp = 4,
  kPortUdp = 5,
  kPortFile = 6,
  kPortTelnet = 7,
  kPortOdbc = 8,
};

/// Socket kinds of the Syslog, TCP and UDP workers.
enum SocketKind : int { kSocketUnset = 0, kSocketStream = 1, kSocketDatagram = 2 };

/// The type of a CommPort value, its start compared without case: "ODBC" or
/// "Asterisk-MySQL" 8, "Asterisk" 2, "Syslog" 3, "TCP" 4, "Telnet" 7, "UDP" 5,
/// "File" 6, anything else (an empty value too) 1.
int PortTypeOf(const std::string& commPort);

/// Flow-control bits of a serial line.
enum FlowBits : int { kFlowDtrDsr = 1, kFlowRtsCts = 2, kFlowXonXoff = 4 };

}  // namespace ports

/// Size of a line buffer: 4095 bytes of a line, one byte to see the overflow, a terminator.
inline constexpr size_t kLineBufferSize = 4096;

/// A line being gathered: bytes and their count.
struct CLineBuffer {
  char data[kLineBufferSize + 1];
  size_t count = 0;
  /// The line outgrew the buffer: the rest of it, up to its delimiter, is dropped.
  bool overflowed = false;
  /// Bytes of the line dropped so far by the overflow: with count, how far back the
  /// line began.
  uint64_t dropped = 0;
};

/// The start of a TCP connection, which a web browser could have opened: its first
/// bytes are held back until they show whether they begin a web request, which is
/// never passed on, or anything else, which passes as it came.
struct CStreamStart {
  enum Verdict { kJudging, kPassed, kRefused };
  Verdict verdict = kJudging;
  std::string held;
};

/// Where received bytes came from: the sender's address and, for a stream
/// connection of its own, the buffer in which that sender's partial line is kept.
class CDataSource {
public:
  virtual ~CDataSource() = default;
  /// The sender's address (dotted IPv4), at most 32 characters; "unknown" when not known.
  virtual std::string GetAddress() const = 0;
  /// The source's own line buffer, or null when the listener's buffer serves.
  virtual CLineBuffer* GetLineBuffer() { return nullptr; }
  /// The start of the TCP connection the source stands for; null for other sources.
  /// Once its verdict is kRefused the worker closes the connection.
  virtual CStreamStart* GetStreamStart() { return nullptr; }
  /// Set (from the engine thread) once the driver has taken a line of the source as a
  /// call; null for a source that keeps no such record. Each queued line holds it.
  virtual std::shared_ptr<std::atomic<bool>> GetCallsTaken() const { return nullptr; }
};

/// The serial device control block as the "DCB" dump prints it.
struct CDcbInfo {
  long BaudRate = 0, ByteSize = 0, DCBlength = 28, EofChar = 0, ErrorChar = 0, EvtChar = 0, fAbortOnError = 0,
       fBinary = 0, fDsrSensitivity = 0, fDtrControl = 0, fDummy2 = 0, fErrorChar = 0, fInX = 0, fNull = 0,
       fOutX = 0, fOutxCtsFlow = 0, fOutxDsrFlow = 0, fParity = 0, fRtsControl = 0, fTXContinueOnXoff = 0,
       Parity = 0, StopBits = 0, wReserved = 0, wReserved1 = 0, XoffChar = 0, XoffLim = 0, XonChar = 0,
       XonLim = 0;
};

class CWorkerFrame;

/// How far a File port has taken one file.
struct CFileMark {
  std::string port;     // the port's watermark key ("PBX<pbxid>")
  std::string path;
  std::string key;      // the file's key as it was read
  uint64_t offset = 0;  // bytes taken, up to the end of the last whole line
  bool done = false;    // every line of the file is queued
};

/// One port driver's worker. Made per start by the registered factory.
class CPortWorker {
public:
  virtual ~CPortWorker() = default;
  /// Starts the worker for frame and waits (at most 30 s) until it is ready or has
  /// failed. True when it runs; on failure frame.SetLastErrorText says why.
  virtual bool Start(CWorkerFrame& frame) = 0;
  /// Stops the worker and waits for it to end; true when it has ended.
  virtual bool Stop(CWorkerFrame& frame) = 0;
  /// The serial port's control block; false when the worker has no serial port.
  virtual bool GetDcb(CDcbInfo& dcb) { return false; }
};

/// Makes the worker of a port type, or null when no driver serves that type.
using PortWorkerFactory = std::function<std::unique_ptr<CPortWorker>(int portType)>;
/// Sets the process-wide factory (the drivers); an empty one removes it.
void SetPortWorkerFactory(PortWorkerFactory factory);

class CWorkerFrame {
public:
  static constexpr char kMsgNoDriver[] = "no driver for this port type";
  /// Longest last error text kept.
  static constexpr size_t kMaxErrorText = 255;

  CWorkerFrame();
  virtual ~CWorkerFrame();
  CWorkerFrame(const CWorkerFrame&) = delete;
  CWorkerFrame& operator=(const CWorkerFrame&) = delete;

  // ---- What a worker calls, in slot order.
  /// Once, before the worker says it is ready.
  virtual void OnThreadStarted() = 0;
  /// When the worker ends: success and no text after an orderly end, else false and why.
  virtual void OnThreadStopped(bool success, const char* text) = 0;
  /// Every piece of received data, on the worker's thread; source may be null.
  virtual void OnData(const char* bytes, size_t count, CDataSource* source) = 0;
  /// Asked by the serial worker before it opens the port.
  virtual bool MayOpen() { return true; }
  /// References that queued lines hold on the connection; PBX connections do not count.
  virtual long AddRef() { return 0; }
  virtual long Release() { return 0; }
  /// The peer of source (null: the worker's only peer) has ended its data: a last line
  /// without its line end is complete.
  virtual void OnEndOfData(CDataSource* source) {}
  /// Forgets the line gathered so far for source (null: the worker's only peer) without
  /// queuing it: its bytes are handed again, or belong to no line (a file read afresh).
  virtual void DropPartialLine(CDataSource* source) {}
  /// Whether the queue can keep more lines now, and a stop could keep them. A worker that
  /// can leave data with its sender (a stream, a serial line) reads no more until it
  /// can: what it read it hands on, and nothing read is dropped.
  virtual bool MayRead() { return true; }
  /// The same for datagrams, whose sender cannot wait: only whether the queue keeps more
  /// now (they wait in the system's buffer meanwhile).
  virtual bool MayReadDatagrams() { return MayRead(); }
  /// At a stop: whether what the system still holds for a stream connection may be taken.
  virtual bool MayKeepAtStop() { return MayRead(); }
  /// Records, with every line queued before, how far a file was taken (the offset is
  /// brought back to the end of the last whole line, also from inside an overlong line
  /// being dropped); false when it could not be.
  virtual bool MarkFile(CFileMark& mark) { return true; }
  /// The recorded progress of a file; false when there is none.
  virtual bool ReadFileMark(const std::string& port, const std::string& path, CFileMark& mark) { return false; }
  /// Drops the record of a file that is gone.
  virtual void ForgetFile(const std::string& port, const std::string& path) {}
  /// The paths of the files that have a record.
  virtual std::vector<std::string> FileMarkPaths(const std::string& port) { return {}; }

  /// The port type of the CommPort value (computed once).
  int GetPortType();
  /// Starts the worker by port type; true when it runs. Type 2 (Asterisk) has none
  /// and succeeds; a type without a registered driver fails with kMsgNoDriver.
  virtual bool StartWorker();
  /// Stops the worker; true when it has ended (or there was none).
  virtual bool StopWorker();

  bool IsRunning() const { return running_.load(); }
  /// The running flag; a worker sets it once ready and clears it when it ends.
  void SetRunning(bool on) { running_.store(on); }
  std::string GetLastErrorText() const;
  /// Keeps at most 255 characters.
  void SetLastErrorText(const std::string& text);

  /// "TTYINFO {bByteSize:%d;bFlowCtrl:%d;...}" of the serial line parameters.
  std::string DumpTTYInfo() const;
  /// "DCB {BaudRate:%d;...}" of the open serial port, all 0 but DCBlength without one.
  std::string DumpDCB();

  // ---- Settings the drivers read (set by CPBXListener::OnCreate).
  const std::string& GetCommPort() const { return commPort_; }
  /// The connection's settings as read: column names in lower case, defaults filled in.
  const CMapStringToString& GetSettings() const { return settings_; }
  int GetSocketPort() const { return socketPort_; }
  int GetSocketKind() const { return socketKind_; }
  int GetByteSize() const { return byteSize_; }
  int GetFlowControl() const { return flowControl_; }
  int GetParity() const { return parity_; }
  int GetStopBits() const { return stopBits_; }
  int GetBaudRate() const { return baudRate_; }
  bool GetXonXoffState() const { return xonXoff_.load(); }
  void SetXonXoffState(bool on) { xonXoff_.store(on); }

protected:
  /// Guards what a stop must reach while the worker is blocked (its socket).
  std::recursive_mutex frameLock_;

  std::string commPort_;
  CMapStringToString settings_;
  int socketPort_ = 0;
  int socketKind_ = ports::kSocketUnset;
  // Serial line parameters, as the device control block takes them.
  int byteSize_ = 0;
  int flowControl_ = 0;
  int parity_ = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stopBits_ = 0;  // 0 one, 1 one and a half, 2 two
  int baudRate_ = 0;

private:
  int portType_ = ports::kPortUnknown;
  std::atomic<bool> running_{false};
  std::atomic<bool> xonXoff_{false};
  mutable std::mutex errorLock_;
  std::string lastError_;
  std::unique_ptr<CPortWorker> worker_;
};
