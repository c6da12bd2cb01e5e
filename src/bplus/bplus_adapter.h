// The B+ host adapter: the engine's entry for protocol 7 and both callback tables, supplied from
// the serial port layer, the status operations, the host link and the handle-based file calls.
#pragma once
#include <cstdint>

#include "shell/session.h"

namespace tarsel::bplus {

// Runs one B+ session in either direction (the remote host's request decides): answers the host's
// ENQ, waits for its first packet (10 one-second attempts) and serves it. Returns 0 when a file
// was transferred, 1 otherwise; the session does not use the result for protocol 7, so the file
// outcome reaches the host as HC_FILE_DONE / HC_FILE_FAILED.
uint16_t RunBPlusSession(Session& s);

// The marker texts sent to a host that asked for them (Session::bplusMarks) just before the
// file-information exchange: which way the remote asked to transfer.
inline constexpr const char* kMarkUpload = "bplusUpload";
inline constexpr const char* kMarkDownload = "bplusDownload";

}  // namespace tarsel::bplus
