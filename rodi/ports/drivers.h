// ports/drivers.h: the port drivers and the one place that registers them.
//
// RegisterPortDrivers sets the frame's worker factory (ports/worker_frame.h), which
// makes the worker of a port type with the maker below. Types without a maker here
// fail to start with "no driver for this port type".
#pragma once

#include <memory>

#include "ports/worker_frame.h"

/// Sets the process-wide worker factory to the drivers below.
void RegisterPortDrivers();

namespace ports {

/// "Telnet..." ports: a Telnet client (ports/telnet_worker.h).
std::unique_ptr<CPortWorker> MakeTelnetWorker();
/// "Syslog...", "TCP..." and "UDP..." ports: a TCP or UDP receiver (ports/syslog_worker.h).
std::unique_ptr<CPortWorker> MakeSyslogWorker();
/// "ODBC..." and "Asterisk-MySQL..." ports: a poll through ODBC (ports/odbc_worker.h).
std::unique_ptr<CPortWorker> MakeOdbcWorker();
/// Serial ports (any CommPort of no other type): ports/serial_port.h.
std::unique_ptr<CPortWorker> MakeSerialWorker();
/// "File..." ports: files a PBX writes into a folder (ports/file_port.h).
std::unique_ptr<CPortWorker> MakeFileWorker();

}  // namespace ports
