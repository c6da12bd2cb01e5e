/*
 * Translates serial line settings between a Dcb and a termios image, in both directions. Both
 * directions look speeds up in one shared table and otherwise keep no state, so each result
 * depends only on the arguments. Each conversion edits its target in place: whatever it does not
 * set keeps the caller's value, so the target must be initialised beforehand. Nothing here touches
 * a device; the caller has to apply the finished image.
 */
#include "platform/dcb.h"

namespace tarsel {
namespace {

struct SpeedRow {
  speed_t speed;
  uint32_t baud;
};
constexpr SpeedRow kSpeeds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

uint32_t SpeedToBaud(speed_t speed) {
  for (const SpeedRow& r : kSpeeds)
    if (r.speed == speed) return r.baud;
  return 0;
}

speed_t BaudToSpeed(uint32_t baud) {
  for (const SpeedRow& r : kSpeeds)
    if (r.baud == baud) return r.speed;
  return B0;
}

void TermiosToDcb(const termios& tio, Dcb& dcb) {
  // Only the output speed is read, so a line with split speeds is reported by its output rate.
  dcb.BaudRate = SpeedToBaud(cfgetospeed(&tio));
  switch (tio.c_cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
  }
  if (!(tio.c_cflag & PARENB)) {
    // With CMSPAR set, PARODD selects mark or space instead of odd or even: PARENB and CMSPAR
    // without PARODD give kSpaceParity.
    dcb.Parity = kNoParity;
  } else if (tio.c_cflag & CMSPAR) {
    dcb.Parity = (tio.c_cflag & PARODD) ? kMarkParity : kSpaceParity;
  } else {
    dcb.Parity = (tio.c_cflag & PARODD) ? kOddParity : kEvenParity;
  }
  dcb.StopBits = (tio.c_cflag & CSTOPB) ? kTwoStopBits : kOneStopBit;

  // Changes one flag and leaves the others alone: flags 0x0001 with CRTSCTS on becomes 0x4009
  // (bits 0, 3 and 14).
  auto set = [&dcb](uint16_t bit, bool on) { dcb.flags = on ? (dcb.flags | bit) : (dcb.flags & ~bit); };
  set(kFBinary, true);
  set(kFParity, tio.c_iflag & INPCK);
  set(kFOutxCtsFlow, tio.c_cflag & CRTSCTS);
  set(kFRtsFlow, tio.c_cflag & CRTSCTS);
  set(kFOutX, tio.c_iflag & IXON);
  set(kFInX, tio.c_iflag & IXOFF);
  dcb.XonChar = static_cast<char>(tio.c_cc[VSTART]);
  dcb.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
}

void DcbToTermios(const Dcb& dcb, termios& tio) {
  // Raw line: every byte passes untouched in both directions. With IGNBRK, BRKINT and PARMRK off a
  // received break reads as one 0x00 byte, which the engines take as data (or noise). CLOCAL makes
  // the line ignore the modem lines: a carrier loss is not noticed (no hang-up, no end of input),
  // so a dropped call shows only as a remote side that has gone quiet and times out.
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY | IMAXBEL | IUCLC);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | ICANON | ISIG | IEXTEN);
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;

  // A zero or unlisted rate leaves both speeds as they were. B0 must not be set, since in termios
  // it means hang up.
  if (dcb.BaudRate != 0) {
    speed_t s = BaudToSpeed(dcb.BaudRate);
    if (s != B0) {
      cfsetospeed(&tio, s);
      cfsetispeed(&tio, s);
    }
  }
  // The size is a multi-bit field, so it is cleared first; OR-ing CS6 onto CS8 would leave CS8.
  tio.c_cflag &= ~CSIZE;
  switch (dcb.ByteSize) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  // Clearing all three bits keeps an old mode from leaking in: going from mark to even would
  // otherwise keep PARODD and CMSPAR.
  tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (dcb.Parity) {
    case kOddParity: tio.c_cflag |= PARENB | PARODD; break;
    case kEvenParity: tio.c_cflag |= PARENB; break;
    case kMarkParity: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case kSpaceParity: tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  // kOne5StopBits also sets CSTOPB, so it reads back as kTwoStopBits.
  if (dcb.StopBits == kOneStopBit) tio.c_cflag &= ~CSTOPB; else tio.c_cflag |= CSTOPB;

  if (dcb.flags & kFParity) tio.c_iflag |= INPCK; else tio.c_iflag &= ~INPCK;
  // kFRtsFlow is not consulted: set alone, it leaves CRTSCTS off and is cleared by the next
  // TermiosToDcb.
  if (dcb.flags & kFOutxCtsFlow) tio.c_cflag |= CRTSCTS; else tio.c_cflag &= ~CRTSCTS;
  if (dcb.flags & kFOutX) tio.c_iflag |= IXON; else tio.c_iflag &= ~IXON;
  if (dcb.flags & kFInX) tio.c_iflag |= IXOFF; else tio.c_iflag &= ~IXOFF;
  tio.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
}

}  // namespace tarsel
