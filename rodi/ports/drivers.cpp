// ports/drivers.cpp: the worker factory, port type to driver.
#include "ports/drivers.h"

namespace {

std::unique_ptr<CPortWorker> MakeWorker(int portType) {
  switch (portType) {
    case ports::kPortTelnet:
      return ports::MakeTelnetWorker();
    case ports::kPortSyslog:
    case ports::kPortTcp:
    case ports::kPortUdp:
      return ports::MakeSyslogWorker();
    case ports::kPortOdbc:
      return ports::MakeOdbcWorker();
    case ports::kPortSerial:
      return ports::MakeSerialWorker();
    case ports::kPortFile:
      return ports::MakeFileWorker();
    default:
      return nullptr;
  }
}

}  // namespace

void RegisterPortDrivers() { SetPortWorkerFactory(MakeWorker); }
