// Reads a terminal's line settings straight from the kernel (termios2), for the serial
// tests: the C library's tcgetattr cannot report rates without a Bnnn constant.
#pragma once

namespace rodi_test {

struct ProbedLine {
  unsigned outSpeed = 0;  // the rate in baud
  bool other = false;     // set through BOTHER
  bool parEnb = false, parOdd = false, cmsPar = false;
  bool cstopb = false, crtscts = false, ixon = false, ixoff = false;
  unsigned csizeBits = 0;  // 5 to 8
  bool ok = false;
};

ProbedLine ProbeTermios(int fd);

}  // namespace rodi_test
