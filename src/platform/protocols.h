// The protocol table: per host code (HC_PROTOCOL's answer) its names and the facts that the server's
// shell, the host library, the command line and the benches act on. Nothing outside the engines asks
// which protocol it has: it reads a trait here. A new engine is a folder and one row.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/host_codes.h"

namespace tarsel {

struct ProtocolTraits {
  uint16_t code;
  const char* displayName;  // as the server's window and titles show it
  const char* cliName;      // tarsel -p NAME (also the benches' and the summary's name)
  // One file per session, sent without a name: the receiver stores it under a name of its own.
  bool oneFilePerSession;
  // The sender names each file; a receive stores the names the sender gives.
  bool announcesNames;
  // No file length on the wire: the copy keeps the 0x1A padding of the last block.
  bool padsLastBlock;
  // A receive may continue an existing partial file.
  bool canResume;
  // The file's length comes (HC_TOTAL_SIZE) before its file information, so the resume decision
  // can weigh it.
  bool lengthBeforeFileInfo;
  // The receiver chooses where a sent file starts (resume) or skips it at its header: the sender's
  // first progress report is that start, and a file without one was skipped.
  bool receiverPicksStart;
  // A sender's clock start is the receiver's request arriving: the remote side has answered.
  bool senderClockMarksRemote;
  // The remote side decides what moves which way; the session's own result says nothing of it.
  bool remoteChoosesDirection;
  // The engine works with the data bits and parity the host chose instead of forcing 8N1.
  bool keepsHostFraming;
  // Progress counts the bytes on the line (prefixes and all): a finished file counts its size on disk.
  bool countsLineBytes;
  // The sender speaks first: what waits on the line before its first byte is stale (an earlier
  // program's abort sequence, a shell's echo), never the receiver's answer. An X/YModem receiver
  // speaks first, and B+'s remote side decides the direction.
  bool senderSpeaksFirst;
  // The argument that switches on the engine's negotiated extensions; tarsel's options for the engine
  // follow it. Null: none.
  const char* extensionsArg;
};

// In code order; a row left out is a row of nulls, which the check below rejects.
inline constexpr ProtocolTraits kProtocols[kProtocolCount] = {
    // code, display, cli; one file, names, pads, resume, length first, receiver picks, clock marks remote,
    // remote chooses, host framing, line bytes, sender first; extensions argument
    {kXModem, "XModem", "xmodem", true, false, true, false, false, false, true, false, false, false, false, nullptr},
    {kXModemCrc, "XModem CRC", "xmodem-crc", true, false, true, false, false, false, true, false, false, false, false, nullptr},
    {kXModem1K, "XModem 1K", "xmodem-1k", true, false, true, false, false, false, true, false, false, false, false, nullptr},
    {kYModem, "YModem", "ymodem", false, true, false, false, false, false, true, false, false, false, false, nullptr},
    {kYModemG, "YModem-G", "ymodem-g", false, true, false, false, false, false, true, false, false, false, false, nullptr},
    {kZModem, "ZModem", "zmodem", false, true, false, true, true, true, false, false, false, false, true, nullptr},
    {kKermit, "Kermit", "kermit", false, true, false, false, false, false, false, false, true, true, true,
     kArgKermitExtensions},
    {kBPlus, "Compuserve B+", "bplus", false, true, false, true, false, false, false, true, false, false, false, nullptr},
};

// Every row sits at its own code and has both names.
template <size_t N>
constexpr bool ProtocolTableComplete(const ProtocolTraits (&rows)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (rows[i].code != i || !rows[i].displayName || !rows[i].cliName) return false;
    if (!*rows[i].displayName || !*rows[i].cliName) return false;
  }
  return true;
}
static_assert(ProtocolTableComplete(kProtocols), "every protocol code needs a row with its names");

// The row of `code`; nothing for a code outside the table (a host may answer anything).
constexpr const ProtocolTraits* FindProtocol(uint16_t code) {
  return code < kProtocolCount ? &kProtocols[code] : nullptr;
}

// What a code outside the table has: no trait, empty names.
inline constexpr ProtocolTraits kNoProtocol{0xFFFF, "", "", false, false, false, false, false,
                                            false, false, false, false, false, false, nullptr};

// The traits of `code`, kNoProtocol's outside the table.
constexpr const ProtocolTraits& TraitsOf(uint16_t code) {
  return code < kProtocolCount ? kProtocols[code] : kNoProtocol;
}

}  // namespace tarsel
