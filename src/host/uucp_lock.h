// UUCP lock files: the way minicom and other terminal programs say that they hold a serial line.
// The file LCK..NAME in the lock directory (NAME: the device's file name, ttyUSB0 for
// /dev/ttyUSB0) holds the PID of the holder as ten ASCII digits and a newline. A lock whose PID is
// alive means the line is taken; one whose process is gone is stale and may be replaced.
//
// The lock directory is /run/lock, or $TARSEL_LOCK_DIR when set (tests, systems that keep locks
// elsewhere).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarsel::host {

std::string UucpLockDir();

// The lock file names for a device: LCK.. and the file name of the path as given, then of the
// device it resolves to when that differs (a symlink such as /dev/serial/by-id/...).
std::vector<std::string> UucpLockNames(const std::string& device);

// The PID a lock file names, or 0 when there is none (no file, empty, not a number).
pid_t ReadUucpLock(const std::string& path);

class UucpLock {
 public:
  UucpLock() = default;
  ~UucpLock() { Release(); }
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;

  // Takes the line's lock for this process, replacing stale ones. False, with a one-line `error`
  // naming the holder ("/dev/ttyUSB0 is in use by minicom (PID 1234, ...)"), when a live process
  // holds it. A lock directory that is missing or not writable is no reason to refuse the line:
  // it is then used without a lock file of ours.
  [[nodiscard]] bool Take(const std::string& device, std::string& error);
  // Removes our lock file, if it still names us.
  void Release();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;  // our lock file, "" when we hold none
};

}  // namespace tarsel::host
