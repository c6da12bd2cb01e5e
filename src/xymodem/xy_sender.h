// The XModem/YModem sender: the files the host names, one after another; for YModem and YModem-G
// each preceded by a header block, the batch ended by an empty header.
//
// Results: entries and operations 0 success, -1 failure. Every block is followed by the pacing
// pause (100 ms) before its reply is awaited; streaming follows it with a 100 ms read for a cancel.
// Both go through the session's pacing calls, so that pacing off removes them in one place.
//
// A start character the receiver sent before the sender looked (the receiver started first, or
// its request for the next header came with the ACK of the last EOT) starts the file; other
// bytes waiting then are dropped. NAK gives the file checksum blocks in every variant, "C" and
// "G" CRC; the block size stays the variant's.
//
// The header's mode is the file mode as the C library's stat reports it here (100644 for an
// ordinary file with the usual permissions), its name the path's part after the last '\', '/' or ':'.
#pragma once
#include <cstdint>

#include "shell/session.h"
#include "xymodem/xy_blocks.h"

namespace tarsel {

uint16_t XModemSend(Session& s);
uint16_t XModemCrcSend(Session& s);
uint16_t XModem1KSend(Session& s);
uint16_t YModemSend(Session& s);
uint16_t YModemGSend(Session& s);

int XySendSession(Session& s, XyState& x);
int XySendFile(Session& s, XyState& x, const char* path, int start);
int XySendHeader(Session& s, XyState& x, const char* path);
int XySendBlock(Session& s, XyState& x, const uint8_t* data, uint16_t number, uint16_t size);

// The block size for the next block of a file: 128 once at most 896 bytes remain.
uint16_t XyNextBlockSize(uint16_t current, uint32_t sent, uint32_t length);

}  // namespace tarsel
