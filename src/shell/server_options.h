// The server's options: every argument after the host handle, read once by the program entry
// into one record per engine plus the session's own, and handed to the engines in the Session.
// A host that passes only the handle gets the default of every field: the designed behaviour.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarsel {

inline constexpr int kKermitMaxWindow = 31;
inline constexpr int kKermitMaxLong = 94 * 95 + 94;  // 9024: the largest MAXLX1/MAXLX2 can announce

// The X/YModem receivers' start wait.
struct XyOptions {
  // "--start-timeout=S": the first block is awaited S s, the start character repeated after every
  // quiet try; without it the ten quiet tries of every block.
  bool startWaitSet = false;
  bool startWaitNever = false;  // S is 0, or longer than a deadline can hold
  uint32_t startWaitMs = 0;
};

struct ZmOptions {
  // "--zmodem-extensions": one ZRQINIT a session, long subpackets, ... (ZmState::extensions).
  bool extensions = false;
  // "--start-timeout=S": how long the first start-up waits for the remote side, 0 for ever; -1:
  // none given (or too long), and the start-up has its fixed number of tries.
  int32_t startTimeoutS = -1;
  bool sendFileMode = false;        // "--file-mode=on": the sender's file header carries the mode
  bool windowFromReceiver = false;  // "--zmodem-window=receiver": no forced sync points for a streaming receiver
};

// None switched on: basic Kermit as described.
struct KermitOptions {
  bool extensions = false;     // "--kermit-extensions": long packets, windows, attributes, check 2
  bool literalNames = false;   // "--kermit-names=literal": an all-upper-case name is stored as it is
  bool prefixAll = false;      // "--kermit-prefix=all": every control character prefixed
  bool textAsIs = false;       // "--kermit-text=binary": a file sent as text keeps its CR LF
  // "--kermit-packet-length=N" (95..9024): the longest long packet this side takes and sends.
  int maxPacket = kKermitMaxLong;
  // "--kermit-window=N" (1..31): the most packets this side offers to keep in flight.
  int maxWindow = kKermitMaxWindow;
};

struct BPlusOptions {
  // "--bplus-marks": tell the host which way the remote asked to transfer, before each
  // file-information exchange (the one-buffer image is the same both ways).
  bool marks = false;
};

struct ServerOptions {
  // The session's own.
  bool pacingOff = false;            // "--pacing=off": the prescribed protocol pauses left out
  bool receivedModes = false;        // "--received-modes=on": see shell/received_file.h
  bool cancelMark = false;           // "--cancel-mark": a cancelled session says so (kMarkCancelled)
  uint32_t progressIntervalMs = 0;   // "--progress-interval=MS" (1..60000): coalesced progress reports
  XyOptions xy;
  ZmOptions zm;
  KermitOptions kermit;
  BPlusOptions bplus;
};

// The words after the handle, in order. Words the server does not know, and values out of their
// range or not digits, are ignored: the command line is the host's. Of two words for one option
// the last that is valid counts.
ServerOptions ParseServerArguments(const std::vector<std::string>& words);

}  // namespace tarsel
