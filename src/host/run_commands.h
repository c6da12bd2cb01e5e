// The three tarsel commands as library calls: each runs its sessions to the end and returns the
// exit status (0 success, 1 failure, 2 usage error, 130 interrupted).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/line_open.h"
#include "host/progress_display.h"
#include "host/receive_policy.h"
#include "platform/host_codes.h"

namespace tarsel::host {

inline constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitInterrupted = 130;
// How long send and receive wait for the remote side to start the transfer before they give up.
inline constexpr int kDefaultStartTimeoutS = 60;

struct CommonOptions {
  uint16_t protocol = kZModem;
  std::string device;      // -l
  bool stdio = false;      // --stdio: the line is stdin/stdout
  LineSettings line;       // -b, --parity, --data-bits
  uint16_t windowMode = 0;
  // --paced: the server keeps the protocols' prescribed pauses. tarsel's default is without them
  // (the server is started with --pacing=off), what users of today's fast lines expect.
  bool paced = false;
  bool kermitBasic = false;   // --kermit-basic: Kermit without its extensions, as the server's default
  bool literalNames = false;  // --literal-names: Kermit stores an all-capital name as it came
  bool prefixAll = false;     // --prefix-all: Kermit prefixes every control character
  bool binary = false;        // --binary: a Kermit file sent as text is stored as it came (CR LF)
  int kermitPacketLength = 0;  // --kermit-packet-length (95..9024; 0: the server's longest)
  int kermitWindow = 0;        // --kermit-window (1..31; 0: the server's largest)
  bool quiet = false;
  bool events = false;
  ProgressMode progress = ProgressMode::kAuto;  // --progress
  int startTimeoutS = kDefaultStartTimeoutS;  // --start-timeout (send, receive); 0 = wait for ever
  std::string serverPath;  // empty: FindServerBinary()
};

struct SendOptions : CommonOptions {
  std::vector<std::string> files;
};

struct ReceiveOptions : CommonOptions {
  std::string dir = ".";
  std::string name;  // XModem: store the file under this name (checked by CheckReceiveName)
  bool arrivalTime = false;  // --arrival-time: stored files keep the time they arrived
  ExistingPolicy existing = ExistingPolicy::kRename;
};

struct LoopOptions : CommonOptions {
  std::string dir;         // empty: a temporary directory, removed afterwards
  uint32_t rate = 0;       // bytes/s per direction, 0 = unpaced
  ExistingPolicy existing = ExistingPolicy::kRename;
  std::vector<std::string> files;  // empty: the embedded 64 KiB sample
};

int RunSend(const SendOptions& o);
int RunReceive(const ReceiveOptions& o);
int RunLoop(const LoopOptions& o);

// One server session on the line of `o` (-l or --stdio), served with `config`; the exit status.
struct HostSessionConfig;
int RunLineSession(const CommonOptions& o, const HostSessionConfig& config, const std::string& workDir);

}  // namespace tarsel::host
