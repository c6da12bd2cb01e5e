// The POSIX serial device on real kernel objects: a pty pair and a socketpair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix_serial.h"

namespace tarsel {
namespace {

// Runs the serial device over descriptors that the tests open and close themselves. Pty supplies a
// raw line at 9600 with hardware flow control on: the device works on the slave while the test
// plays the far end through the master. A socket pair stands for a line without terminal settings.
struct Pty {
  Pty() {
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= CRTSCTS;
    cfsetospeed(&t, B9600);
    cfsetispeed(&t, B9600);
    // Both ends become -1 on failure, which the tests' check of slave catches before any use.
    if (openpty(&master, &slave, nullptr, &t, nullptr) != 0) master = slave = -1;
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  int master = -1, slave = -1;
};

TEST(PosixSerial, SettingsAreAppliedAndRestoredExactly) {
  Pty p;
  ASSERT_GE(p.slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(p.slave, &before), 0);
  int flagsBefore = fcntl(p.slave, F_GETFL);
  {
    // The inner scope destroys the device before the final checks, which still need the descriptor
    // open.
    auto dev = OpenPosixSerial(p.slave);
    ASSERT_TRUE(dev);
    EXPECT_TRUE(fcntl(p.slave, F_GETFL) & O_NONBLOCK);
    Dcb saved;
    ASSERT_TRUE(dev->SaveState(saved));
    EXPECT_EQ(saved.BaudRate, 9600u);
    Dcb d = saved;
    d.BaudRate = 115200;
    d.StopBits = kTwoStopBits;
    d.flags &= kFlowControlMask;
    ASSERT_TRUE(dev->SetState(d));
    termios now{};
    tcgetattr(p.slave, &now);
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B115200));
    EXPECT_EQ(now.c_cflag & CRTSCTS, 0u);
    EXPECT_TRUE(now.c_cflag & CSTOPB);
    ASSERT_TRUE(dev->RestoreState());
  }
  termios after{};
  ASSERT_EQ(tcgetattr(p.slave, &after), 0);
  // Both structures start zeroed, so bytes that tcgetattr does not fill cannot differ.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(fcntl(p.slave, F_GETFL), flagsBefore) << "the host's file status flags come back";
}

TEST(PosixSerial, ReadsAndWritesWithoutBlocking) {
  Pty p;
  ASSERT_GE(p.slave, 0);
  auto dev = OpenPosixSerial(p.slave);
  uint8_t buf[64];
  // An idle line reads as 0, unlike the -1 of a closed peer.
  EXPECT_EQ(dev->Read(buf, sizeof buf), 0);
  ASSERT_EQ(write(p.master, "\xFF\x00z", 3), 3);
  usleep(20000);
  // Exactly three bytes: 0xFF is not doubled and the NUL is not dropped, as input marking or
  // stripping could do.
  ASSERT_EQ(dev->Read(buf, sizeof buf), 3);
  EXPECT_EQ(buf[0], 0xFF);
  // Fill the pty until it refuses: Write must return 0, never block.
  std::vector<uint8_t> big(1 << 16, 'x');
  long total = 0, w;
  while ((w = dev->Write(big.data(), big.size())) > 0) total += w;
  // An error would end the loop too, so the last result must be 0 and not negative.
  EXPECT_EQ(w, 0);
  EXPECT_GT(total, 0);
}

TEST(PosixSerial, SocketHasNoSettingsAndReportsTheNominalRate) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto dev = OpenPosixSerial(sv[0]);
  Dcb st;
  ASSERT_TRUE(dev->SaveState(st));
  EXPECT_FALSE(dev->KeepsSettingsImage());
  EXPECT_EQ(st.BaudRate, kNominalBaudRate);
  EXPECT_TRUE(dev->SetState(st));
  EXPECT_EQ(dev->Write(reinterpret_cast<const uint8_t*>("ab"), 2), 2);
  close(sv[1]);
  uint8_t b[4];
  EXPECT_EQ(dev->Read(b, 4), -1);
  EXPECT_TRUE(dev->Gone());
  // The device goes first, while its descriptor is still open.
  dev.reset();
  close(sv[0]);
}

}  // namespace
}  // namespace tarsel
