// Our Kermit sender against C-Kermit on a noisy simulated line (linesim: 11,520 B/s, seeded byte
// corruption). A run that ends in success must have delivered the identical file; at the noise of
// a poor but usable line every run must complete.
#include <gtest/gtest.h>

#include <random>

#include "kermit_interop_support.h"

namespace tarsel::e2e {
namespace {

// linesim between two fresh ptys; ours opens `a`, the peer `b`.
struct NoisyLine {
  std::string a, b;
  std::unique_ptr<Background> sim;
  NoisyLine(const Dir& d, double corrupt, int seed, int skip) : a(d.path + "/la"), b(d.path + "/lb") {
    sim = std::make_unique<Background>(
        std::vector<std::string>{"python3", TARSEL_LINESIM, "--a", a, "--b", b, "--rate", "11520", "--corrupt",
                                 std::to_string(corrupt), "--seed", std::to_string(seed), "--skip", std::to_string(skip)},
        d.path, d.path + "/line.log");
  }
  bool Ready() { return WaitForPath(a, 10000) && WaitForPath(b, 10000); }
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(rng() & 0xFF);
  return data;
}

const std::string kCKermitReceive = "set carrier-watch off, set flow none, set parity none, set file type binary, "
                                    "set transfer mode manual, set file collision overwrite, set delay 0";

struct Outcome {
  int ours = -1, peer = -1;
  bool identical = false;
  std::string log;
};

// tarsel sends `size` random bytes to a C-Kermit receiver (its defaults) over the noisy line.
Outcome SendToCKermit(double corrupt, int seed, int skip, size_t size, int timeoutMs) {
  Outcome o;
  Dir d;
  const std::string data = RandomBytes(size, static_cast<uint32_t>(seed));
  std::ofstream(d.path + "/s/b.bin", std::ios::binary) << data;
  NoisyLine line(d, corrupt, seed, skip);
  EXPECT_TRUE(std::filesystem::exists(TARSEL_LINESIM)) << TARSEL_LINESIM << " is missing";
  if (!line.Ready()) {
    o.log = "linesim did not come up: " + ReadAll(d.path + "/line.log");
    return o;
  }
  Background peer({"kermit", "-Y", "-B", "-q", "-C", "set line " + line.b + ", " + kCKermitReceive + ", receive, exit"},
                  d.path + "/r", d.path + "/peer.log");
  if (!WaitForOpen(peer.pid, line.b, 10000)) {
    o.log = "C-Kermit did not open the line: " + ReadAll(d.path + "/peer.log");
    return o;
  }
  ProcessResult r = RunProgram({TarselBin(), "send", "-p", "kermit", "-l", line.a, d.path + "/s/b.bin"}, timeoutMs);
  o.ours = r.timedOut ? -1 : r.ExitCode();
  o.peer = peer.Wait(o.ours == 0 ? 10000 : 1000);
  o.identical = ReadAll(d.path + "/r/b.bin") == data;
  o.log = Show(r) + "\n--- C-Kermit:\n" + ReadAll(d.path + "/peer.log");
  return o;
}

// At 1 % of the bytes damaged (the Send-Init exchange spared) a run may well fail, but it must never
// say it succeeded unless C-Kermit holds the identical file (it once reported "complete" with
// nothing stored).
class KermitNoisyFailure : public ::testing::TestWithParam<std::pair<double, int>> {};

TEST_P(KermitNoisyFailure, SuccessOnlyWithTheIdenticalFile) {
  const auto [corrupt, seed] = GetParam();
  Outcome o = SendToCKermit(corrupt, seed, 600, 60000, 200000);
  ASSERT_NE(o.ours, -1) << "tarsel did not end\n" << o.log;
  if (o.ours == 0) {
    EXPECT_TRUE(o.identical) << "tarsel reported success, C-Kermit does not hold the file\n" << o.log;
  }
  std::printf("corrupt %g seed %d: tarsel exit %d, C-Kermit exit %d, file %s\n", corrupt, seed, o.ours, o.peer,
              o.identical ? "identical" : "not identical");
}

INSTANTIATE_TEST_SUITE_P(Seeds, KermitNoisyFailure,
                         ::testing::Values(std::pair{0.01, 1}, std::pair{0.01, 2}, std::pair{0.003, 1}));

// 1e-4 of the bytes damaged: a 9,024-byte packet is hit more often than not, so the packets must
// shrink; every run completes with the identical file.
class KermitNoisyLine : public ::testing::TestWithParam<int> {};

TEST_P(KermitNoisyLine, Completes) {
  Outcome o = SendToCKermit(1e-4, GetParam(), 0, 256 * 1024, 200000);
  EXPECT_EQ(o.ours, 0) << o.log;
  EXPECT_EQ(o.peer, 0) << o.log;
  EXPECT_TRUE(o.identical) << o.log;
}

INSTANTIATE_TEST_SUITE_P(Seeds, KermitNoisyLine, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace tarsel::e2e
