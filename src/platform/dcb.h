// The device control record of the original comm API, and its pure conversion to and from termios.
#pragma once
#include <termios.h>

#include <cstdint>

namespace tarsel {

// Bits of the 16-bit flag word, numbered as in the original record, so that masking the word with
// 0xFCE7 clears exactly the four output/input flow-control switches (bits 3, 4, 8 and 9).
enum DcbFlag : uint16_t {
  kFBinary = 1u << 0,
  kFRtsDisable = 1u << 1,
  kFParity = 1u << 2,     // parity checking on input
  kFOutxCtsFlow = 1u << 3,
  kFOutxDsrFlow = 1u << 4,
  kFDtrDisable = 1u << 7,
  kFOutX = 1u << 8,       // XON/XOFF on output
  kFInX = 1u << 9,        // XON/XOFF on input
  kFPeChar = 1u << 10,
  kFNull = 1u << 11,
  kFChEvt = 1u << 12,
  kFDtrFlow = 1u << 13,
  kFRtsFlow = 1u << 14,
};
inline constexpr uint16_t kFlowControlMask = 0xFCE7;
static_assert((kFlowControlMask & (kFOutxCtsFlow | kFOutxDsrFlow | kFOutX | kFInX)) == 0);
static_assert((kFlowControlMask | kFOutxCtsFlow | kFOutxDsrFlow | kFOutX | kFInX) == 0xFFFF);

enum DcbParity : uint8_t { kNoParity = 0, kOddParity = 1, kEvenParity = 2, kMarkParity = 3, kSpaceParity = 4 };
enum DcbStopBits : uint8_t { kOneStopBit = 0, kOne5StopBits = 1, kTwoStopBits = 2 };

// Field for field the original record. BaudRate is 32 bits here: a real line can run faster than
// 65,535 baud.
struct Dcb {
  uint8_t Id = 0;
  uint32_t BaudRate = 0;
  uint8_t ByteSize = 8;
  uint8_t Parity = kNoParity;
  uint8_t StopBits = kOneStopBit;
  uint16_t RlsTimeout = 0;
  uint16_t CtsTimeout = 0;
  uint16_t DsrTimeout = 0;
  uint16_t flags = kFBinary;
  char XonChar = 0x11;
  char XoffChar = 0x13;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  char PeChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  uint16_t TxDelay = 0;
};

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
