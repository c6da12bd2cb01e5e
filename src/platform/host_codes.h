// The host-link vocabulary: what the server and a host say to each other through the one registered
// transfer message, besides the frame format of host_wire.h. Both ends and the test harness use these
// names; docs/host-link.md describes the same values for people writing their own host.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarsel {

// The registered message through which everything below travels.
inline constexpr const char* kTransferMessageName = "TarselTransfer";

// wParam of the transfer message: what the server asks (a send, answered) or reports.
enum HostCode : uint16_t {
  HC_WINDOW_MODE = 1,
  HC_PORT = 2,
  HC_OWNER_WINDOW = 3,
  HC_PROTOCOL = 4,
  HC_SESSION_OK = 5,
  HC_TOTAL_SIZE = 6,
  HC_BYTES_DONE = 7,
  HC_STATUS = 8,
  HC_FILE_INFO = 9,
  HC_FILE_DONE = 10,
  HC_DIRECTION = 12,
  HC_SESSION_FAILED = 13,
  HC_FILE_FAILED = 14,
};

// The host's answer to HC_PROTOCOL.
enum TransferProtocol : uint16_t {
  kXModem = 0,
  kXModemCrc = 1,
  kXModem1K = 2,
  kYModem = 3,
  kYModemG = 4,
  kZModem = 5,
  kKermit = 6,
  kBPlus = 7,
};
inline constexpr int kProtocolCount = 8;  // platform/protocols.h has a row for each

// The host's answer to HC_DIRECTION.
enum TransferDirection : uint16_t { kDirectionSend = 1, kDirectionReceive = 2 };

// Status texts (HC_STATUS) that are markers for the host, never shown.
inline constexpr const char* kMarkClockStart = "cpsStart";  // the file's clock started
// One more error counted; sent directly before the text naming the error.
inline constexpr const char* kMarkErrorCount = "errorCount++";
// "filetime: N": the sender's modification time of the file being received (seconds since 1970).
// A host reads the prefix; an engine formats the marker with the format (a long).
inline constexpr const char* kMarkFileTimePrefix = "filetime: ";
inline constexpr const char* kMarkFileTimeFormat = "filetime: %ld";
static_assert(std::string_view(kMarkFileTimeFormat).starts_with(kMarkFileTimePrefix));
// B+ with --bplus-marks: sent before each file-information exchange, saying which way the remote
// asked to transfer (upload: the remote asks for a file; download: it sends one).
inline constexpr const char* kBPlusMarkUpload = "bplusUpload";
inline constexpr const char* kBPlusMarkDownload = "bplusDownload";
// With --cancel-mark: sent just before the completion code of a session that was cancelled (the
// window's Cancel button, Escape or close, a quit signal, the host's quit), so that a host can tell
// a cancel from a failure: both post HC_SESSION_FAILED.
inline constexpr const char* kMarkCancelled = "sessionCancelled";

// Server arguments after the handle, each an extension a host switches on. A server ignores words
// it does not know, so a host that passes only the handle gets the designed behaviour.
inline constexpr const char* kArgPacingOff = "--pacing=off";                        // no protocol pauses
inline constexpr const char* kArgFileModeOn = "--file-mode=on";                     // ZModem header carries the mode
inline constexpr const char* kArgReceivedModes = "--received-modes=on";  // received files take the announced mode
inline constexpr const char* kArgBPlusMarks = "--bplus-marks";                      // the marks above
inline constexpr const char* kArgZModemWindowReceiver = "--zmodem-window=receiver";  // no forced sync points
inline constexpr const char* kArgZModemExtensions = "--zmodem-extensions";  // one ZRQINIT, 8 KiB subpackets, ...
inline constexpr const char* kArgProgressInterval = "--progress-interval=";          // + MS, 1..60000
inline constexpr const char* kArgCancelMark = "--cancel-mark";                      // kMarkCancelled
inline constexpr const char* kArgKermitExtensions = "--kermit-extensions";    // long packets, windows, attributes
inline constexpr const char* kArgKermitNamesLiteral = "--kermit-names=literal";  // upper-case names kept as sent
inline constexpr const char* kArgKermitPrefixAll = "--kermit-prefix=all";        // every control character prefixed
inline constexpr const char* kArgKermitPacketLength = "--kermit-packet-length=";  // + N, 95..9024
inline constexpr const char* kArgStartTimeout = "--start-timeout=";  // + S: a receive waits S s for the sender (0: for ever)
inline constexpr const char* kArgKermitWindow = "--kermit-window=";                // + N, 1..31
inline constexpr const char* kArgKermitTextAsIs = "--kermit-text=binary";  // text-mode files keep CR LF

}  // namespace tarsel
