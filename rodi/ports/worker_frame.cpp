// ports/worker_frame.cpp: port types, the start and stop by type, the setting dumps.
#include "ports/worker_frame.h"

#include <strings.h>

#include <cstdio>

namespace {

std::mutex g_factoryLock;
PortWorkerFactory g_factory;

bool StartsWith(const std::string& text, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

}  // namespace

namespace ports {

int PortTypeOf(const std::string& commPort) {
  // "Asterisk-MySQL" before "Asterisk"; "TCP" and "Telnet" differ because the whole prefix counts.
  if (StartsWith(commPort, "ODBC") || StartsWith(commPort, "Asterisk-MySQL")) return kPortOdbc;
  if (StartsWith(commPort, "Asterisk")) return kPortAsterisk;
  if (StartsWith(commPort, "Syslog")) return kPortSyslog;
  if (StartsWith(commPort, "TCP")) return kPortTcp;
  if (StartsWith(commPort, "Telnet")) return kPortTelnet;
  if (StartsWith(commPort, "UDP")) return kPortUdp;
  if (StartsWith(commPort, "File")) return kPortFile;
  return kPortSerial;
}

}  // namespace ports

void SetPortWorkerFactory(PortWorkerFactory factory) {
  std::lock_guard<std::mutex> guard(g_factoryLock);
  g_factory = std::move(factory);
}

CWorkerFrame::CWorkerFrame() = default;

CWorkerFrame::~CWorkerFrame() {
  // A worker must not outlive the frame it calls back into.
  if (worker_) worker_->Stop(*this);
}

int CWorkerFrame::GetPortType() {
  if (portType_ == ports::kPortUnknown) portType_ = ports::PortTypeOf(commPort_);
  return portType_;
}

bool CWorkerFrame::StartWorker() {
  SetLastErrorText("");
  if (GetPortType() == ports::kPortAsterisk) {
    SetRunning(false);
    return true;
  }
  if (worker_) StopWorker();
  SetRunning(false);
  {
    std::lock_guard<std::mutex> guard(g_factoryLock);
    if (g_factory) worker_ = g_factory(GetPortType());
  }
  if (!worker_) {
    SetLastErrorText(kMsgNoDriver);
    return false;
  }
  if (!worker_->Start(*this)) SetRunning(false);
  return IsRunning();
}

bool CWorkerFrame::StopWorker() {
  if (worker_) {
    worker_->Stop(*this);
    worker_.reset();
  }
  if (GetPortType() == ports::kPortAsterisk) SetRunning(false);
  return !IsRunning();
}

std::string CWorkerFrame::GetLastErrorText() const {
  std::lock_guard<std::mutex> guard(errorLock_);
  return lastError_;
}

void CWorkerFrame::SetLastErrorText(const std::string& text) {
  std::lock_guard<std::mutex> guard(errorLock_);
  lastError_ = text.substr(0, kMaxErrorText);
}

std::string CWorkerFrame::DumpTTYInfo() const {
  char text[256];
  std::snprintf(text, sizeof text,
                "TTYINFO {bByteSize:%d;bFlowCtrl:%d;bParity:%d;bStopBits:%d;dwBaudRate:%d;fConnected:%d;"
                "fXonXoff:%d;}",
                byteSize_, flowControl_, parity_, stopBits_, baudRate_, IsRunning() ? 1 : 0,
                GetXonXoffState() ? 1 : 0);
  return text;
}

std::string CWorkerFrame::DumpDCB() {
  CDcbInfo d;
  if (worker_ && !worker_->GetDcb(d)) d = CDcbInfo();
  const std::pair<const char*, long> fields[] = {
      {"BaudRate", d.BaudRate},
      {"ByteSize", d.ByteSize},
      {"DCBlength", d.DCBlength},
      {"EofChar", d.EofChar},
      {"ErrorChar", d.ErrorChar},
      {"EvtChar", d.EvtChar},
      {"fAbortOnError", d.fAbortOnError},
      {"fBinary", d.fBinary},
      {"fDsrSensitivity", d.fDsrSensitivity},
      {"fDtrControl", d.fDtrControl},
      {"fDummy2", d.fDummy2},
      {"fErrorChar", d.fErrorChar},
      {"fInX", d.fInX},
      {"fNull", d.fNull},
      {"fOutX", d.fOutX},
      {"fOutxCtsFlow", d.fOutxCtsFlow},
      {"fOutxDsrFlow", d.fOutxDsrFlow},
      {"fParity", d.fParity},
      {"fRtsControl", d.fRtsControl},
      {"fTXContinueOnXoff", d.fTXContinueOnXoff},
      {"Parity", d.Parity},
      {"StopBits", d.StopBits},
      {"wReserved", d.wReserved},
      {"wReserved1", d.wReserved1},
      {"XoffChar", d.XoffChar},
      {"XoffLim", d.XoffLim},
      {"XonChar", d.XonChar},
      {"XonLim", d.XonLim},
  };
  std::string text = "DCB {";
  for (const auto& [name, value] : fields) text += std::string(name) + ":" + std::to_string(value) + ";";
  return text + "}";
}
