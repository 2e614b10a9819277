// ports/serial_port.cpp: the serial worker: device naming, line settings through termios2,
// the read loop and the device control block read back from the port.
//
// This file talks to the kernel's termios2 directly (asm/termbits.h), which cannot be
// mixed with the C library's <termios.h>: nothing here includes it.
#include "ports/serial_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <platform/profile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "app/rodi_app.h"
#include "ports/thread_worker.h"
#include "ports/worker_frame.h"

namespace ports {

namespace {

// The listener gets the bytes in pieces of at most this size, as they were always read.
constexpr size_t kReadPiece = 80;
// A line that has hung up (adapter unplugged) keeps poll readable; wait this long before
// looking again, so that the loop does not spin.
constexpr int64_t kHangupPauseMs = 1000;
constexpr unsigned char kXonChar = 17;
constexpr unsigned char kXoffChar = 19;
constexpr long kXonXoffLimit = 100;

// Parity codes of the line (the listener's), as the device control block numbers them.
enum Parity { kNone = 0, kOdd = 1, kEven = 2, kMark = 3, kSpace = 4 };
const char* const kParityNames[] = {"none", "odd", "even", "mark", "space"};

struct StandardRate {
  int baud;
  unsigned code;
};
// Rates with a Bnnn constant; every other accepted rate goes through BOTHER.
constexpr StandardRate kStandardRates[] = {
    {110, B110},     {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},   {4800, B4800},
    {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

/// The line as the driver asks for it, and as it is read back from the device.
struct LineSettings {
  int baud = 0;
  int byteSize = 8;
  int parity = kNone;
  bool twoStopBits = false;
  bool rtsCts = false;
  bool xonXoff = false;
};

void ApplyLine(termios2& t, const LineSettings& line) {
  // Raw bytes: no echo, no line editing, no translation. A break is ignored, as a
  // received break never became a character before; read as a zero byte it would cut a line.
  t.c_iflag &= ~(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IMAXBEL);
  t.c_iflag |= IGNBRK;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | HUPCL);
  t.c_cflag |= CREAD | CLOCAL;

  static const unsigned kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[std::clamp(line.byteSize, 5, 8) - 5];

  unsigned code = BOTHER;
  for (const StandardRate& rate : kStandardRates)
    if (rate.baud == line.baud) code = rate.code;
  t.c_cflag |= code;
  t.c_ispeed = t.c_ospeed = static_cast<speed_t>(line.baud);

  switch (line.parity) {
    case kOdd: t.c_cflag |= PARENB | PARODD; break;
    case kEven: t.c_cflag |= PARENB; break;
    case kMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case kSpace: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (line.twoStopBits) t.c_cflag |= CSTOPB;
  if (line.rtsCts) t.c_cflag |= CRTSCTS;
  if (line.xonXoff) t.c_iflag |= IXON | IXOFF;
  t.c_cc[VSTART] = kXonChar;
  t.c_cc[VSTOP] = kXoffChar;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

LineSettings ReadLine(const termios2& t) {
  LineSettings line;
  const unsigned code = t.c_cflag & CBAUD;
  line.baud = static_cast<int>(t.c_ospeed);
  for (const StandardRate& rate : kStandardRates)
    if (rate.code == code) line.baud = rate.baud;
  switch (t.c_cflag & CSIZE) {
    case CS5: line.byteSize = 5; break;
    case CS6: line.byteSize = 6; break;
    case CS7: line.byteSize = 7; break;
    default: line.byteSize = 8; break;
  }
  if (t.c_cflag & PARENB) {
    const bool odd = t.c_cflag & PARODD;
    if (t.c_cflag & CMSPAR)
      line.parity = odd ? kMark : kSpace;
    else
      line.parity = odd ? kOdd : kEven;
  }
  line.twoStopBits = t.c_cflag & CSTOPB;
  line.rtsCts = t.c_cflag & CRTSCTS;
  line.xonXoff = (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF);
  return line;
}

/// The settings the device did not take, for the log; empty when it took them all.
std::string Differences(const LineSettings& asked, const LineSettings& has) {
  std::string text;
  auto add = [&](const std::string& what, const std::string& a, const std::string& h) {
    if (a == h) return;
    if (!text.empty()) text += ", ";
    text += what + " " + a + " (has " + h + ")";
  };
  add("baud rate", std::to_string(asked.baud), std::to_string(has.baud));
  add("data bits", std::to_string(asked.byteSize), std::to_string(has.byteSize));
  add("parity", kParityNames[asked.parity], kParityNames[has.parity]);
  add("stop bits", asked.twoStopBits ? "2" : "1", has.twoStopBits ? "2" : "1");
  add("RTS/CTS", asked.rtsCts ? "on" : "off", has.rtsCts ? "on" : "off");
  add("XON/XOFF", asked.xonXoff ? "on" : "off", has.xonXoff ? "on" : "off");
  return text;
}

/// One open serial port and its read loop, on the worker's thread.
class CSerialJob : public CWorkerJob {
public:
  explicit CSerialJob(CWorkerFrame& frame) : CWorkerJob(frame, "CommWatchProc"), commPort_(frame.GetCommPort()) {
    line_.baud = frame.GetBaudRate();
    line_.byteSize = frame.GetByteSize();
    line_.parity = frame.GetParity();
    line_.twoStopBits = frame.GetStopBits() == 2;
    line_.rtsCts = frame.GetFlowControl() & kFlowRtsCts;
    line_.xonXoff = frame.GetFlowControl() & kFlowXonXoff;
    oneAndHalfStopBits_ = frame.GetStopBits() == 1;
    dtrDsr_ = frame.GetFlowControl() & kFlowDtrDsr;
  }
  ~CSerialJob() override { ClosePort(); }

  /// The control block of the open port; false when it is not open.
  bool GetDcb(CDcbInfo& dcb);

protected:
  void Run() override;

private:
  bool OpenPort();
  bool FailOpen(const std::string& path, int error);
  /// Reads what waits, in pieces of at most 80 bytes; the number of bytes read.
  size_t ReadAvailable();
  void ClosePort();

  const std::string commPort_;
  LineSettings line_;
  bool oneAndHalfStopBits_ = false;
  bool dtrDsr_ = false;
  std::mutex portLock_;  // the descriptor, which GetDcb reads from the listener's thread
  int fd_ = -1;
  bool exclusive_ = false;  // TIOCEXCL set by us, to be cleared at close
};

bool CSerialJob::FailOpen(const std::string& path, int error) {
  // The device is named in the text: "COM1" alone would not say which one was tried.
  Fail(path + ": " + SystemText(error));
  ClosePort();
  return false;
}

bool CSerialJob::OpenPort() {
  const std::string path = SerialDevicePath(commPort_);
  if (path.empty()) return FailOpen(commPort_, ENOENT);
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FailOpen(path, errno);
  {
    std::lock_guard<std::mutex> guard(portLock_);
    fd_ = fd;
  }
  // Without sharing: another reader would take half of every line.
  if (flock(fd, LOCK_EX | LOCK_NB) < 0) return FailOpen(path, errno == EWOULDBLOCK ? EBUSY : errno);
  exclusive_ = ioctl(fd, TIOCEXCL) == 0;

  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) < 0) return FailOpen(path, errno);
  ApplyLine(t, line_);
  if (ioctl(fd, TCSETS2, &t) < 0) return FailOpen(path, errno);
  (void)ioctl(fd, TCFLSH, TCIOFLUSH);

  const char* port = commPort_.c_str();
  if (oneAndHalfStopBits_)
    LogMain("Serial port %.32s: 1.5 stop bits are not available on Linux; the port reads with 1 stop bit.", port);
  if (dtrDsr_)
    LogMain("Serial port %.32s: DTR/DSR flow control is not available on Linux; DTR stays raised and DSR is not "
            "watched.",
            port);
  termios2 has{};
  if (ioctl(fd, TCGETS2, &has) == 0) {
    // A device may drop what it cannot do (a pty keeps 8 data bits and no parity) without failing.
    const std::string missing = Differences(line_, ReadLine(has));
    if (!missing.empty()) LogMain("Serial port %.32s (%s) did not take: %s.", port, path.c_str(), missing.c_str());
  }
  // A pty has no modem lines; that is no reason to refuse it.
  int dtr = TIOCM_DTR;
  (void)ioctl(fd, TIOCMBIS, &dtr);
  return true;
}

void CSerialJob::ClosePort() {
  std::lock_guard<std::mutex> guard(portLock_);
  if (fd_ < 0) return;
  int dtr = TIOCM_DTR;
  (void)ioctl(fd_, TIOCMBIC, &dtr);
  (void)ioctl(fd_, TCFLSH, TCIOFLUSH);
  // The exclusive mode outlives our descriptor while anyone else keeps the device open.
  if (exclusive_) (void)ioctl(fd_, TIOCNXCL);
  exclusive_ = false;
  close(fd_);
  fd_ = -1;
}

size_t CSerialJob::ReadAvailable() {
  size_t total = 0;
  char piece[kReadPiece];
  // What the queue cannot keep stays in the line's buffers (with flow control, the PBX's).
  while (KeepRunning() && link_.MayRead()) {
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) < 0) waiting = 0;
    const size_t want = waiting > 0 ? std::min(static_cast<size_t>(waiting), kReadPiece) : kReadPiece;
    const ssize_t n = read(fd_, piece, want);
    // Nothing more (EAGAIN) or a read error: errors are not reported, the next event is awaited.
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (!link_.OnData(piece, static_cast<size_t>(n), nullptr)) break;
  }
  return total;
}

void CSerialJob::Run() {
  if (!OpenPort()) return;
  Ready();
  while (KeepRunning()) {
    if (!WaitForRoom()) break;
    pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    const int n = poll(waits, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string text = SystemText(errno);
      ClosePort();
      link_.SetRunning(false);
      link_.OnThreadStopped(false, text.c_str());
      return;
    }
    if (waits[1].revents) break;
    size_t got = 0;
    if (waits[0].revents & POLLIN) got = ReadAvailable();
    if (got == 0 && (waits[0].revents & (POLLHUP | POLLERR | POLLNVAL))) stop_.Wait(kHangupPauseMs);
  }
  ClosePort();
  Finish();
}

bool CSerialJob::GetDcb(CDcbInfo& dcb) {
  std::lock_guard<std::mutex> guard(portLock_);
  if (fd_ < 0) return false;
  termios2 t{};
  if (ioctl(fd_, TCGETS2, &t) < 0) return false;
  const LineSettings line = ReadLine(t);
  int modem = 0;
  const bool haveModem = ioctl(fd_, TIOCMGET, &modem) == 0;

  dcb = CDcbInfo();
  dcb.BaudRate = line.baud;
  dcb.ByteSize = line.byteSize;
  dcb.Parity = line.parity;
  dcb.StopBits = line.twoStopBits ? 2 : 0;
  dcb.fBinary = 1;
  // Parity errors are not checked (INPCK off): a byte with a bad parity bit reaches the
  // line as received instead of as a zero byte, which would cut the line in two.
  dcb.fParity = (t.c_iflag & INPCK) ? 1 : 0;
  dcb.fOutxCtsFlow = line.rtsCts ? 1 : 0;
  dcb.fRtsControl = line.rtsCts ? 2 : 1;  // handshake, else enabled
  // DTR enabled (1) while raised; a port without modem lines reports what was asked.
  dcb.fDtrControl = !haveModem || (modem & TIOCM_DTR) ? 1 : 0;
  dcb.fOutX = (t.c_iflag & IXON) ? 1 : 0;
  dcb.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
  dcb.XonChar = t.c_cc[VSTART];
  dcb.XoffChar = t.c_cc[VSTOP];
  // Linux keeps fixed flow-control thresholds; these are the ones the port was asked for.
  dcb.XonLim = kXonXoffLimit;
  dcb.XoffLim = kXonXoffLimit;
  return true;
}

class CSerialWorker : public CThreadWorker {
public:
  CSerialWorker()
      : CThreadWorker([this](CWorkerFrame& frame) {
          frame.SetXonXoffState(false);
          if (!frame.MayOpen()) return std::shared_ptr<CSerialJob>();
          auto job = std::make_shared<CSerialJob>(frame);
          job_ = job;
          return job;
        }) {}

  bool GetDcb(CDcbInfo& dcb) override {
    std::shared_ptr<CSerialJob> job = job_.lock();
    return job && job->GetDcb(dcb);
  }

private:
  std::weak_ptr<CSerialJob> job_;
};

bool IsComName(const std::string& name, int& number) {
  if (name.size() < 4 || strncasecmp(name.c_str(), "COM", 3) != 0) return false;
  if (!std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  if (name.size() > 9) return false;
  number = std::stoi(name.substr(3));
  return number >= 1;
}

std::string Slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

std::string SerialDevicePath(const std::string& commPort) {
  if (commPort.empty()) return "";
  const std::string mapped = platform::GetProfileString("SerialDevices", commPort, "");
  if (!mapped.empty()) return Slashes(mapped);
  std::string name = Slashes(commPort);
  if (name.rfind("//./", 0) == 0) name = name.substr(4);  // "\\.\COM10", the Windows device form
  if (name[0] == '/') return name;
  int number = 0;
  if (IsComName(name, number)) return "/dev/ttyS" + std::to_string(number - 1);
  // A plain device name only: nothing that walks out of /dev.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return "";
  return "/dev/" + name;
}

std::unique_ptr<CPortWorker> MakeSerialWorker() { return std::make_unique<CSerialWorker>(); }

}  // namespace ports
