// Creating the files the engines receive. The remote side names them and the host chooses where
// they go. An existing file at that path is opened as each engine is designed to open it (ZModem
// appends and resumes after its length, B+ keeps it for its resume scan, X/YModem and Kermit empty
// it), unless the host's answer to the announcement asked for a file created new
// (ReceiveCreate::kMustBeNew, from AnnounceIncomingFile). Either way the server never writes through a symlink it finds at the
// path and never opens anything there but a regular file; a file that cannot be opened so fails
// like any file that cannot be created.
//
// A complete file takes the permission mode its sender announced when the host asked for modes
// (ServerOptions::receivedModes): the engines hand the mode over with NoteAnnouncedMode, and
// ReportFileDone applies it.
#pragma once
#include <cstdio>

#include "shell/host_link.h"
#include "shell/session.h"

namespace tarsel {

// A stream for a received file, for the engines that write through stdio. `append`: appended to
// and readable, an existing file kept as it is (ZModem resumes after its length); otherwise
// write-only from the start, an existing file emptied. `create`: what AnnounceIncomingFile returned
// for the file. Null on error.
std::FILE* OpenReceivedFile(Session& s, const char* path, bool append, ReceiveCreate create);

// A read/write handle for a received file, for the B+ engine: an existing regular file is kept
// (`resuming` 1) unless `noResume`, then emptied; a host that asked for a new file gets one or an
// error (`create`, as AnnounceIncomingFile returned it). -1 on error.
[[nodiscard]] int OpenReceivedHandle(Session& s, const char* path, int noResume, ReceiveCreate create, int* resuming);

// The sender announced the permission mode of the file being received (the octal mode of the
// YModem and ZModem file information, Kermit's attribute). Call it any time between the file's
// announcement and its outcome. When the file is reported done the permission bits are applied
// under the umask, never setuid, setgid or sticky, and only to a file this receive created (an
// existing file keeps its mode and owner), if the host asked for modes.
void NoteAnnouncedMode(Session& s, unsigned mode);

// The outcome of the file being received is known (ReportFileDone / ReportFileFailed call it):
// a complete one takes its announced mode; the record is cleared for the next file.
void SettleReceivedFile(Session& s, bool complete);

}  // namespace tarsel
