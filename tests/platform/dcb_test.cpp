// The Dcb <-> termios conversion as a table, without a tty.
#include <gtest/gtest.h>

#include "platform/dcb.h"

namespace tarsel {
namespace {

termios Cooked() {
  termios t{};
  t.c_iflag = ICRNL | IXON | ISTRIP | INPCK;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  t.c_cflag = CS7 | PARENB | CRTSCTS | CSTOPB;
  cfsetospeed(&t, B38400);
  cfsetispeed(&t, B38400);
  return t;
}

TEST(Dcb, ReadsTermiosFields) {
  Dcb d;
  TermiosToDcb(Cooked(), d);
  EXPECT_EQ(d.BaudRate, 38400u);
  EXPECT_EQ(d.ByteSize, 7);
  EXPECT_EQ(d.Parity, kEvenParity);
  EXPECT_EQ(d.StopBits, kTwoStopBits);
  EXPECT_TRUE(d.flags & kFOutxCtsFlow);
  EXPECT_TRUE(d.flags & kFOutX);
  EXPECT_FALSE(d.flags & kFInX);
  EXPECT_TRUE(d.flags & kFParity);
}

TEST(Dcb, WritesEachSettingAndMakesTheLineRaw) {
  struct Case {
    uint32_t baud;
    uint8_t bits, parity, stop;
    uint16_t flags;
    tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
  };
  const Case cases[] = {
      {9600, 8, kNoParity, kOneStopBit, kFBinary, CS8, PARENB | CSTOPB | CRTSCTS, 0, IXON | IXOFF},
      {115200, 7, kEvenParity, kTwoStopBits, kFBinary | kFOutxCtsFlow, CS7 | PARENB | CSTOPB | CRTSCTS, PARODD, 0, 0},
      {2400, 8, kOddParity, kOneStopBit, kFBinary | kFOutX | kFInX, PARENB | PARODD, CMSPAR, IXON | IXOFF, 0},
      {1200, 7, kMarkParity, kOneStopBit, kFBinary, PARENB | PARODD | CMSPAR, 0, 0, 0},
      {1200, 7, kSpaceParity, kOneStopBit, kFBinary, PARENB | CMSPAR, PARODD, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    Dcb d;
    d.BaudRate = c.baud;
    d.ByteSize = c.bits;
    d.Parity = c.parity;
    d.StopBits = c.stop;
    d.flags = c.flags;
    termios t = Cooked();
    DcbToTermios(d, t);
    EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet);
    EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
    EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
    EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
    EXPECT_EQ(SpeedToBaud(cfgetospeed(&t)), c.baud);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "raw line";
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | ISTRIP), 0u);
    Dcb back;
    TermiosToDcb(t, back);
    EXPECT_EQ(back.ByteSize, c.bits);
    EXPECT_EQ(back.Parity, c.parity);
    EXPECT_EQ(back.StopBits, c.stop);
  }
}

// What the raw set-up does to the line's signals, as tarsel-xfer(1) states it: a received break
// reads as one 0x00 byte (neither ignored, nor a signal, nor marked), and the modem lines are
// ignored (CLOCAL), so a carrier loss is not noticed; a host that had them otherwise gets them back.
TEST(Dcb, BreakReadsAsANulByteAndCarrierIsIgnored) {
  termios t = Cooked();
  t.c_iflag |= IGNBRK | BRKINT | PARMRK;
  t.c_cflag &= ~CLOCAL;
  t.c_cflag |= HUPCL;
  DcbToTermios(Dcb{}, t);
  EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK), 0u);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_TRUE(t.c_cflag & HUPCL) << "hang-up on close stays as the host set it";
}

TEST(Dcb, FlowControlMaskClearsExactlyTheFourSwitches) {
  Dcb d;
  d.flags = 0xFFFF;
  d.flags &= kFlowControlMask;
  EXPECT_EQ(d.flags & (kFOutxCtsFlow | kFOutxDsrFlow | kFOutX | kFInX), 0);
  EXPECT_EQ(d.flags | kFOutxCtsFlow | kFOutxDsrFlow | kFOutX | kFInX, 0xFFFF);
  termios t = Cooked();
  DcbToTermios(d, t);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
}

TEST(Dcb, UnknownRateLeavesTheSpeedAlone) {
  Dcb d;
  d.BaudRate = 12345;
  termios t = Cooked();
  DcbToTermios(d, t);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
}

}  // namespace
}  // namespace tarsel
