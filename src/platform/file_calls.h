// File calls of the original platform over POSIX: the existence test and the handle-based calls.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarsel {

// True if the name is taken: anything exists under it, a dangling symlink included (relative
// names against the current directory). A name that cannot be looked up counts as taken.
bool FileExists(const char* path);

// Opens a received file read/write (mode 0666 less umask), never through a symlink in its last
// component. Unless `mayExist` it is created new and fails on anything already there; otherwise an
// existing file is opened as it is, and emptied if `truncate`. -1 on error.
int LCreateReceived(const char* path, bool mayExist, bool truncate);

// Handle-based file calls: -1 is the error handle / result.
enum LOpenMode { kReadOnly = 0, kWriteOnly = 1, kReadWrite = 2 };
int LOpen(const char* path, int mode);
int LCreat(const char* path);  // create or empty, read/write, mode 0666 less umask
long LRead(int handle, void* buf, size_t n);
long LWrite(int handle, const void* buf, size_t n);
enum LSeekOrigin { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };
long LLseek(int handle, long offset, int origin);
int LClose(int handle);
// True if the handle is open on a regular file (not a device, FIFO or socket).
bool LIsRegular(int handle);

}  // namespace tarsel
