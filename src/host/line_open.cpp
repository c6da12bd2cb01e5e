#include "host/line_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dcb_termios.h"

namespace tarsel::host {

std::optional<LineParity> ParseParity(std::string_view text) {
  if (text == "none") return LineParity::kNone;
  if (text == "even") return LineParity::kEven;
  if (text == "odd") return LineParity::kOdd;
  return std::nullopt;
}

std::optional<speed_t> SpeedFor(uint32_t baud) {
  speed_t speed = BaudToSpeed(baud);
  if (speed == B0) return std::nullopt;  // a rate the table does not hold
  return speed;
}

bool ApplyLineSettings(const LineSettings& s, termios& tio) {
  std::optional<speed_t> speed = SpeedFor(s.baud);
  if (!speed || (s.dataBits != 7 && s.dataBits != 8)) return false;
  cfmakeraw(&tio);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= (s.dataBits == 7 ? CS7 : CS8) | CLOCAL | CREAD;
  if (s.parity != LineParity::kNone) tio.c_cflag |= PARENB | (s.parity == LineParity::kOdd ? PARODD : 0);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, *speed);
  cfsetospeed(&tio, *speed);
  return true;
}

bool SerialLine::Open(const std::string& device, const LineSettings& settings, std::string& error) {
  Close();
  // A program that holds the line by a lock file (minicom does) keeps it: not even opened.
  if (!lock_.Take(device, error)) return false;
  bool opened = OpenLocked(device, settings, error);
  if (!opened) lock_.Release();
  return opened;
}

bool SerialLine::OpenLocked(const std::string& device, const LineSettings& settings, std::string& error) {
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A tty another program holds with TIOCEXCL refuses every further open with EBUSY.
    error = errno == EBUSY ? device + " is in use by another program (opened exclusively); close that program first"
                           : "cannot open " + device + ": " + std::strerror(errno);
    return false;
  }
  termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    error = device + " is not a serial line: " + std::strerror(errno);
    close(fd);
    return false;
  }
  // The lock terminal programs take on a line they use (an advisory flock on the device): a held
  // line is refused rather than shared, since two programs reading one line both fail.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK
                ? device + " is in use by another program (it holds the line's lock); close that program first"
                : "cannot lock " + device + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  // Further opens fail while we hold the line (root excepted). Not every tty driver offers it.
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
    error = "cannot take " + device + " exclusively: " + std::strerror(errno);
    close(fd);
    return false;
  }
  exclusive_ = true;
  saved_ = tio;
  if (!ApplyLineSettings(settings, tio)) {
    error = "unsupported line settings for " + device + " (rate " + std::to_string(settings.baud) + ")";
    close(fd);
    return false;
  }
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    error = "cannot set up " + device + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  return true;
}

void SerialLine::Close() {
  if (fd_ < 0) return;
  tcsetattr(fd_, TCSANOW, &saved_);  // the server drained the line already
  if (exclusive_) ioctl(fd_, TIOCNXCL);  // the close drops the flock
  exclusive_ = false;
  close(fd_);
  fd_ = -1;
  lock_.Release();
}

}  // namespace tarsel::host
