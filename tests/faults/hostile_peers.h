// Remote senders for the fault tests that announce a name we choose, byte for byte, on the
// simulated line: a YModem header, a ZModem ZFILE, a Kermit F packet, a B+ transfer request. Each
// offers one file of two bytes ("ok") and then ends its batch; it follows the receiver's answers
// far enough that a refused file does not hang the run.
#pragma once
#include <string>

#include "harness/sim_station.h"

namespace tarsel::sim::faults {

enum class Remote { kYModem, kZModem, kKermit, kBPlus };
inline constexpr Remote kRemotes[] = {Remote::kYModem, Remote::kZModem, Remote::kKermit, Remote::kBPlus};
const char* RemoteName(Remote r);
uint16_t RemoteProtocol(Remote r);
// The receiving engine entry for the remote (B+: the whole engine; the request decides).
EngineEntry RemoteReceiver(Remote r);

// Sends one file named `name` holding "ok", then ends the batch.
void OfferNamedFile(Remote r, ScriptedPeer& peer, const std::string& name);

// B+ only: asks the engine to upload the file `name` (T U B name) and acknowledges what comes;
// returns the file bytes received (the N packets' contents).
std::string RequestUpload(ScriptedPeer& peer, const std::string& name);

}  // namespace tarsel::sim::faults
