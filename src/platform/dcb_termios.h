// The pure conversion between the device control record and a termios image: only the POSIX
// serial device sees termios.
#pragma once
#include <termios.h>

#include <cstdint>

#include "platform/dcb.h"

namespace tarsel {

// Baud rate <-> termios speed constant. Unknown rates give 0 / B0.
uint32_t SpeedToBaud(speed_t speed);
speed_t BaudToSpeed(uint32_t baud);

// Reads the fields of a termios image into a Dcb (fields that termios does not hold keep the
// values already in `dcb`). CRTSCTS sets both fOutxCtsFlow and fRtsflow; termios has no DSR flow.
void TermiosToDcb(const termios& tio, Dcb& dcb);

// Writes the Dcb into a termios image and makes the line raw (no echo, no line editing, no output
// processing, no signals from input bytes), since the transfer needs every byte as it is: on this
// platform a terminal left in cooked mode would otherwise rewrite the data. Output hardware flow
// control (CRTSCTS) follows fOutxCtsFlow; a line whose CTS handshake is off must never stall.
// A received break then reads as a 0x00 byte, and carrier loss goes unnoticed (CLOCAL).
void DcbToTermios(const Dcb& dcb, termios& tio);

}  // namespace tarsel
