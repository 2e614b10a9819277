// ports/serial_port.h: the serial port driver (any CommPort that names no other port type).
//
// The worker opens the device that CommPort names, read only in effect (nothing is
// ever written to the PBX), exclusively, with the line parameters that the listener
// validated, raises DTR and hands every received byte to the listener in pieces of
// at most 80 bytes. It waits in poll together with its stop event, so a stop wakes it.
//
// Which device a CommPort names (SerialDevicePath):
//   1. key <CommPort> of profile section "SerialDevices", when set ("COM3=/dev/ttyUSB0");
//   2. an absolute path, as it is ("/dev/ttyUSB0");
//   3. "COMn" or "\\.\COMn", without regard to case: /dev/ttyS<n-1> ("COM1" is /dev/ttyS0);
//   4. another plain name below /dev ("ttyACM0" is /dev/ttyACM0).
//
// What Linux lacks: 1.5 stop bits (the port reads with one; a receiver checks only the
// first stop bit) and DTR/DSR flow control (DTR stays raised, DSR is not watched). Both
// are logged when the port opens. Rates without a Bnnn constant (14400, 56000, 128000,
// 256000) go through termios2 with BOTHER; mark and space parity through CMSPAR. After
// the settings are applied they are read back, and any the device did not take is logged.
#pragma once

#include <memory>
#include <string>

class CPortWorker;

namespace ports {

/// The device path of a CommPort value (rules above); empty when it names none.
std::string SerialDevicePath(const std::string& commPort);

/// The worker of a serial port.
std::unique_ptr<CPortWorker> MakeSerialWorker();

}  // namespace ports
