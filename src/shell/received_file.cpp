#include "shell/received_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_calls.h"

namespace tarsel {
namespace {

// Forgets the file before: its outcome was never reported (basic Kermit reports none).
void ForgetReceivedFile(Session::ReceivedFileNote& note) {
  if (note.fd >= 0) close(note.fd);
  note.fd = -1;
  note.created = false;
}

// Opens as the host's answer and the engine's way of opening say, and keeps a second handle on
// the file for what is done to it once complete.
int OpenNoted(Session& s, const char* path, ReceivedOpen keptAs, ReceiveCreate create) {
  ForgetReceivedFile(s.receivedFile);
  bool existed = false;
  int fd = LOpenReceived(path, create == ReceiveCreate::kMustBeNew ? ReceivedOpen::kCreateNew : keptAs, &existed);
  if (fd < 0) return -1;
  s.receivedFile.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  s.receivedFile.created = !existed;
  return fd;
}

}  // namespace

std::FILE* OpenReceivedFile(Session& s, const char* path, bool append, ReceiveCreate create) {
  int fd = OpenNoted(s, path, append ? ReceivedOpen::kKeep : ReceivedOpen::kEmpty, create);
  if (fd < 0) return nullptr;
  if (append && LLseek(fd, 0, kSeekEnd) < 0) {
    LClose(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, append ? "a+b" : "wb");
  if (!f) LClose(fd);
  return f;
}

int OpenReceivedHandle(Session& s, const char* path, int noResume, ReceiveCreate create, int* resuming) {
  *resuming = 0;
  int h = OpenNoted(s, path, noResume ? ReceivedOpen::kEmpty : ReceivedOpen::kKeep, create);
  if (h >= 0 && !s.receivedFile.created && noResume == 0) *resuming = 1;
  return h;
}

void NoteAnnouncedMode(Session& s, unsigned mode) { s.receivedFile.mode = static_cast<int>(mode & 07777); }

void SettleReceivedFile(Session& s, bool complete) {
  Session::ReceivedFileNote& note = s.receivedFile;
  if (complete && s.options.receivedModes && note.mode >= 0 && note.fd >= 0 && note.created) {
    struct stat st;
    // Permission bits only, less what the umask takes away: a sender never makes a file setuid.
    if (fstat(note.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
      (void)fchmod(note.fd, static_cast<mode_t>(note.mode) & 0777 & ~CurrentUmask());
  }
  ForgetReceivedFile(note);
  note.mode = -1;
}

}  // namespace tarsel
