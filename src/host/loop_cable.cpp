/*
 * Opens and configures the pty pairs one at a time, reporting the first failure through errno.
 */
#include "host/loop_cable.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/command_session.h"
#include "host/line_open.h"

namespace tarsel::host {
namespace {

bool OpenPair(int& master, int& slave, uint32_t baud) {
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  termios tio;
  LineSettings s;  // raw from the start, so nothing is echoed before the server sets it
  // A rate SpeedFor does not accept leaves the LineSettings default in place.
  if (SpeedFor(baud)) s.baud = baud;
  if (tcgetattr(slave, &tio) == 0 && ApplyLineSettings(s, tio)) tcsetattr(slave, TCSANOW, &tio);
  return true;
}

// Reads errno, so call it straight after the failing openpty.
bool Failed() {
  CommandError(std::string("cannot open a pty: ") + std::strerror(errno));
  return false;
}

}  // namespace

bool Cable::Open(uint32_t baud) {
  int m, s;
  if (!OpenPair(m, s, baud)) return Failed();
  // Owned at once, so the first pair is closed with the Cable if the second cannot open.
  masterA.fd = m;
  slaveA.fd = s;
  if (!OpenPair(m, s, baud)) return Failed();
  masterB.fd = m;
  slaveB.fd = s;
  return true;
}

}  // namespace tarsel::host
