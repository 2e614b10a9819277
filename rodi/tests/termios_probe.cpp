// Kernel termios2 apart from every file that includes <termios.h>: the two clash.
#include "termios_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace rodi_test {

ProbedLine ProbeTermios(int fd) {
  ProbedLine line;
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return line;
  line.ok = true;
  line.outSpeed = t.c_ospeed;
  line.other = (t.c_cflag & CBAUD) == BOTHER;
  line.parEnb = t.c_cflag & PARENB;
  line.parOdd = t.c_cflag & PARODD;
  line.cmsPar = t.c_cflag & CMSPAR;
  line.cstopb = t.c_cflag & CSTOPB;
  line.crtscts = t.c_cflag & CRTSCTS;
  line.ixon = t.c_iflag & IXON;
  line.ixoff = t.c_iflag & IXOFF;
  switch (t.c_cflag & CSIZE) {
    case CS5: line.csizeBits = 5; break;
    case CS6: line.csizeBits = 6; break;
    case CS7: line.csizeBits = 7; break;
    default: line.csizeBits = 8; break;
  }
  return line;
}

}  // namespace rodi_test
