#include "platform/posix_serial.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dcb_termios.h"

namespace tarsel {
namespace {

class PosixSerial final : public SerialDevice {
 public:
  PosixSerial(int fd, bool owned) : fd_(fd), owned_(owned) {
    isTty_ = isatty(fd_) == 1;
    struct stat st{};
    bool statted = fstat(fd_, &st) == 0;
    isSocket_ = statted && S_ISSOCK(st.st_mode);
    // A pseudo-terminal (slave majors 136-143, or the old 3) has no transmitter: its output count
    // reads 0 whatever waits, so it is not asked (one system call per flush saved).
    unsigned major = statted && S_ISCHR(st.st_mode) ? gnu_dev_major(st.st_rdev) : 0;
    isPty_ = isTty_ && (major == 3 || (major >= 136 && major <= 143));
    savedFlags_ = fcntl(fd_, F_GETFL);
    // Non-blocking I/O so that a write never stalls the only thread; restored in the destructor.
    if (savedFlags_ != -1 && !(savedFlags_ & O_NONBLOCK)) changedFlags_ = fcntl(fd_, F_SETFL, savedFlags_ | O_NONBLOCK) == 0;
  }
  ~PosixSerial() override {
    if (changedFlags_) fcntl(fd_, F_SETFL, savedFlags_);
    if (owned_) close(fd_);
  }

  bool SaveState(Dcb& out) override {
    out = Dcb{};
    hasImage_ = false;
    if (!isTty_) {
      out.BaudRate = kNominalBaudRate;
      return fcntl(fd_, F_GETFD) != -1;
    }
    if (tcgetattr(fd_, &image_) != 0) return false;
    hasImage_ = true;
    TermiosToDcb(image_, out);
    return true;
  }

  bool SetState(const Dcb& dcb) override {
    if (!isTty_) return true;
    termios tio = image_;
    if (!hasImage_ && tcgetattr(fd_, &tio) != 0) return false;  // nothing kept: on top of what is set now
    DcbToTermios(dcb, tio);
    // tcsetattr succeeds when any one change was taken; a pty, for one, always stays 8 bits without
    // parity. The line still works, so only a refusal of the whole call counts as failure.
    return tcsetattr(fd_, TCSANOW, &tio) == 0;
  }

  bool RestoreState() override {
    if (!isTty_ || !hasImage_) return true;
    return tcsetattr(fd_, TCSANOW, &image_) == 0;
  }

  bool KeepsSettingsImage() const override { return hasImage_; }

  long Read(uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t r = read(fd_, buf, n);
      if (r > 0) return r;
      if (r == 0) {  // end of file: the other side closed (socket, pipe)
        gone_ = true;
        return -1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      gone_ = true;  // EIO after a pty hang-up, and the like
      return -1;
    }
  }

  long Write(const uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t r = isSocket_ ? send(fd_, buf, n, MSG_NOSIGNAL) : write(fd_, buf, n);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  size_t KernelInQueue() override {
    int n = 0;
    return ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }
  bool HasTransmitter() const override { return !isPty_ && (isTty_ || isSocket_); }
  size_t KernelOutQueue() override {
    if (isPty_) return 0;
    int n = 0;  // TIOCOUTQ on a tty, SIOCOUTQ (the same request) on a socket
    return ioctl(fd_, TIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }

  void PurgeInput() override {
    if (isTty_) {
      tcflush(fd_, TCIFLUSH);
      return;
    }
    uint8_t sink[4096];  // no kernel flush for sockets and pipes: read what is there
    while (read(fd_, sink, sizeof sink) > 0) {
    }
  }
  void PurgeOutput() override {
    if (isTty_) tcflush(fd_, TCOFLUSH);
  }
  void SetBreak(bool on) override {
    if (isTty_) ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
  }
  void ReleaseExclusive() override {
    if (isTty_) ioctl(fd_, TIOCNXCL);
  }

  int PollFd() const override { return fd_; }
  bool Gone() const override { return gone_; }

 private:
  int fd_;
  bool owned_;
  bool isTty_ = false;
  bool isSocket_ = false;
  bool isPty_ = false;
  int savedFlags_ = -1;
  bool changedFlags_ = false;
  bool gone_ = false;
  termios image_{};        // the settings SaveState read, put back by RestoreState
  bool hasImage_ = false;
};

}  // namespace

std::unique_ptr<SerialDevice> OpenPosixSerial(int fd, bool owned) {
  if (fd < 0 || fcntl(fd, F_GETFD) == -1) return nullptr;
  return std::make_unique<PosixSerial>(fd, owned);
}

std::unique_ptr<SerialDevice> OpenSerialPath(const char* path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixSerial>(fd, true);
}

}  // namespace tarsel
