// File calls of the original platform over POSIX: the existence test and the handle-based calls.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarsel {

// True if the name is taken: anything exists under it, a dangling symlink included (relative
// names against the current directory). A name that cannot be looked up counts as taken.
bool FileExists(const char* path);

// How a received file meets one already at its path.
enum class ReceivedOpen {
  kCreateNew,  // created new; anything already there fails the open (EEXIST)
  kKeep,       // an existing regular file is opened as it is (appended to, resumed)
  kEmpty,      // an existing regular file is opened and emptied
};
// Opens a received file read/write, created with mode 0666 less umask when missing. Never through
// a symlink in its last component (ELOOP), and what exists there is used only if it is a regular
// file: a device, FIFO or socket is refused (EINVAL) without being opened. `existed` (may be null)
// says whether the file was there already. -1 on error.
[[nodiscard]] int LOpenReceived(const char* path, ReceivedOpen how, bool* existed);

// The process's umask, read without changing it where the system can show it (another thread
// may be creating a file meanwhile); otherwise set and put back at once.
unsigned CurrentUmask();

// Handle-based file calls: -1 is the error handle / result.
enum LOpenMode { kReadOnly = 0, kWriteOnly = 1, kReadWrite = 2 };
[[nodiscard]] int LOpen(const char* path, int mode);
[[nodiscard]] int LCreat(const char* path);  // create or empty, read/write, mode 0666 less umask
long LRead(int handle, void* buf, size_t n);
long LWrite(int handle, const void* buf, size_t n);
enum LSeekOrigin { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };
long LLseek(int handle, long offset, int origin);
int LClose(int handle);
// True if the handle is open on a regular file (not a device, FIFO or socket).
bool LIsRegular(int handle);

}  // namespace tarsel
