// Creating the files the engines receive. The remote side names them and the host chooses where
// they go, but neither may make the server write through a symlink it finds at that path, nor
// empty or append to a file already there unless the host said so for this file (its answer to
// the announcement, Session::hostKeepsExisting: its overwrite or resume policy). A file that
// cannot be created that way fails like any file that cannot be created.
#pragma once
#include <cstdio>

#include "shell/session.h"

namespace tarsel {

// A stream for a received file, for the engines that write through stdio. `append`: appended to
// and readable, an existing file kept as it is (ZModem resumes after its length); otherwise
// write-only from the start, an existing file emptied. Null on error.
std::FILE* OpenReceivedFile(Session& s, const char* path, bool append);

// A read/write handle for a received file, for the B+ engine: an existing regular file the host let
// be opened is kept (`resuming` 1) unless `noResume`, then emptied; anything else is created new.
// -1 on error.
int OpenReceivedHandle(Session& s, const char* path, int noResume, int* resuming);

}  // namespace tarsel
