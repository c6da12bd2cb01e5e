// The relay of the virtual cable: everything arrives in order, and pacing holds the line rate
// while handing bytes over in batches.
#include "host/byte_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tarsel::host {
namespace {

// Relays `data` from one socketpair to another at `rate`; returns what arrived and the seconds
// taken, and counts the writes the relay made in `deliveries`.
std::pair<std::string, double> Relay(const std::string& data, uint32_t rate, int* deliveries = nullptr) {
  int in[2], out[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, in), 0);
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, out), 0);
  ByteRelay relay(in[1], out[0], rate);
  std::string got;
  size_t written = 0;
  uint64_t start = MonotonicNs();
  int turns = 0;
  while (got.size() < data.size() && MonotonicNs() - start < 10000000000ull) {
    if (written < data.size()) {
      ssize_t w = write(in[0], data.data() + written, std::min<size_t>(data.size() - written, 8192));
      if (w > 0) written += static_cast<size_t>(w);
    }
    pollfd fds[3];
    int timeout = relay.Prepare(fds[0], fds[1], MonotonicNs());
    fds[2] = {out[1], POLLIN, 0};
    poll(fds, 3, timeout < 0 ? 100 : timeout);
    uint64_t before = relay.Delivered();
    relay.Service(fds[0], fds[1], MonotonicNs());
    if (relay.Delivered() > before && deliveries) ++*deliveries;
    char buf[65536];
    ssize_t n = read(out[1], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    ++turns;
  }
  double secs = (MonotonicNs() - start) / 1e9;
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
  // Pacing works by waiting, not by turning: far fewer turns than bytes.
  if (rate && data.size() > 100) {
    EXPECT_LT(turns, static_cast<int>(data.size()));
  }
  return {got, secs};
}

TEST(ByteRelay, UnpacedDeliversEverythingInOrder) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 7);
  auto [got, secs] = Relay(data, 0);
  EXPECT_EQ(got, data);
}

TEST(ByteRelay, PacedAtTheRateInBatches) {
  std::string data(2000, 'p');
  int deliveries = 0;
  auto [got, secs] = Relay(data, 10000, &deliveries);  // 2000 bytes at 10,000 B/s: 0.2 s at the least
  EXPECT_EQ(got, data);
  EXPECT_GE(secs, 0.19);
  EXPECT_LT(secs, 2.0);
  // About 10 ms of line time (100 bytes) a batch: some 20 writes, not one per byte or two, nor
  // the ~100 of 2 ms pieces, which cost a machine carrying hundreds of lines most of its time.
  EXPECT_LE(deliveries, 30);
  // A lone byte is not held back for a batch.
  auto [one, oneSecs] = Relay("x", 10000);
  EXPECT_EQ(one, "x");
  EXPECT_LT(oneSecs, 0.05);
}

}  // namespace
}  // namespace tarsel::host
