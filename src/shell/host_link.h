// The host link: the one registered message "TarselTransfer" through which the server asks the host
// for its parameters, reports every event, exchanges file names and posts its completion code.
#pragma once
#include <cstdint>

#include "shell/session.h"

namespace tarsel {

// The size a receiver reports when no length was announced; the window and host then see nothing.
inline constexpr uint32_t unannouncedSize = 2000000000u;

inline constexpr size_t kTitleBufferSize = 170;

// Sends the code with parameter 0 and returns the low 16 bits of the host's answer.
uint16_t QueryHost(Session& s, uint16_t code);
// A notification: code and 32-bit value, the answer ignored.
void NotifyHost(Session& s, uint16_t code, uint32_t value);
// HC_STATUS with the text (its bytes and the NUL travel as the payload).
void SendStatusText(Session& s, const char* text);
// Coalesced progress (see ReportCoalescing): hands the waiting bytes-done report to the host now,
// or only if its time has come; the ms until it is due (UINT32_MAX: none waits).
void ReleaseHeldProgress(Session& s);
void ReleaseDueProgress(Session& s);
uint32_t MsUntilHeldProgress(Session& s);
// Posts the completion code (5 or 13): the last thing a session does.
void PostCompletion(Session& s, uint16_t code);
// Forwards EnableWindow on a host window to the host (a WM_ENABLE post for that window).
void EnableHostWindow(Session& s, uint16_t window, bool enable);

// Receive side, once per incoming file, before it is created. `name` holds the remote side's name
// (possibly empty) within `nameCapacity`; `path` receives the path to create, within `pathCapacity`.
// `path` == `name` means one buffer serves as both; either buffer may be rewritten at its full
// capacity, so take what else the buffer holds before the call. The name is first reduced to its last component
// (after the last '\', '/' or ':'); an empty name, ".", or ".." gets a generated UNTITLED name.
// A host that answers without an image leaves the buffers as they are (the file is stored under the
// announced name); an image the buffers cannot take back empties both: that answer names no file.
// Returns how the host wants the file created: the engine hands it to OpenReceivedFile or
// OpenReceivedHandle (shell/received_file.h).
enum class ReceiveCreate {
  kAsEngineOpens,  // an existing regular file is opened as the engine opens it
  kMustBeNew,      // the host answered kFileInfoMustBeNew: the file is created new, or fails
};
[[nodiscard]] ReceiveCreate AnnounceIncomingFile(Session& s, char* name, uint16_t nameCapacity, char* path,
                                                 uint16_t pathCapacity);
// Writes the first free "UNTITLED.%03d" (000..999, looked up relative to the current directory);
// if all thousand exist, leaves the buffer empty so the file fails unless the host picks a path.
void MakeUntitledName(char* buffer, size_t capacity);
// Send side, once per file and once more to learn the batch is over: the host fills the buffers
// (empty = no more files). The callers empty them first, except the one-buffer form. A host that
// answers without the image, or with one the buffers cannot take back (or is gone), names no file:
// the buffers come back empty.
void GetNextOutgoingFile(Session& s, char* name, uint16_t nameCapacity, char* path, uint16_t pathCapacity);
void ReportFileDone(Session& s);
void ReportFileFailed(Session& s);

// "Receiving %s (%s)" / "Sending %s (%s)" cut to the 170-byte title buffer: a long file part
// loses its start (shown as "...") so that the protocol name stays visible.
std::string FormatTitle(const char* verb, const char* file, const char* protocol);

// Cuts a NUL-terminated name to at most `max` bytes from the middle of its stem, so that its start
// and its extension stay (platform/file_names.h).
void FitNameInPlace(char* name, size_t max);

// The last component of a path: the text after its last '\', '/' or ':'.
const char* LastPathComponent(const char* name);

}  // namespace tarsel
