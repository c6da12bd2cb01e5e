// ZModem against the browser-terminal implementation from npm (tests/zmodem/js), driven through
// its Sentry as a web terminal drives it: `tarsel send --stdio` / `tarsel receive --stdio` run on
// a pty of their own as on a remote shell, stderr included, with tarsel's defaults. Each case is a
// 3-file batch (300 KB, 33 B, empty) checked byte for byte, with the terminal's user answering at
// once or only after the remote program has waited past its first timeout and repeated its
// opening header.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/e2e_support.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"

namespace tarsel::zmtest {
namespace {

namespace fs = std::filesystem;
using e2e::ProcessResult;
using e2e::RunProgram;
using e2e::TarselBin;

const std::string kPeerScript = std::string(ZMJS_DIR) + "/zmjs_peer.js";

bool PeerInstalled(std::string& why) {
  if (std::system("command -v node >/dev/null 2>&1 && command -v socat >/dev/null 2>&1") != 0) {
    why = "node or socat is missing";
    return false;
  }
  if (!fs::exists(std::string(ZMJS_DIR) + "/node_modules/zmodem.js/package.json")) {
    why = "the npm peer is not installed (tests/zmodem/js/install.sh)";
    return false;
  }
  return true;
}

struct Order {
  const char* name;
  int confirmAfterMs;  // when the terminal's user answers the detected session
};

enum class Direction { kTarselSends, kTarselReceives };

class ZmJsInterop : public ::testing::TestWithParam<std::tuple<Direction, Order>> {
 protected:
  void SetUp() override {
    std::string why;
    if (!PeerInstalled(why)) {
      if (std::getenv("CI")) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
};

TEST_P(ZmJsInterop, BatchByteForByte) {
  const auto [direction, order] = GetParam();
  sim::TempDir top;
  const std::string snd = top.path + "/snd", rcv = top.path + "/rcv";
  fs::create_directories(snd);
  fs::create_directories(rcv);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"big.bin", sim::RandomBytes(300000, 21)}, {"small.bin", sim::RandomBytes(33, 22)}, {"empty.bin", ""}};
  for (const auto& [name, content] : files) sim::WriteFile(snd + "/" + name, content);

  std::vector<std::string> args = {"/usr/bin/env", "node", kPeerScript};
  if (direction == Direction::kTarselSends) {
    args.insert(args.end(), {"receive", rcv, "--confirm-after", std::to_string(order.confirmAfterMs), "--", TarselBin(),
                             "send", "--stdio", "-p", "zmodem"});
    for (const auto& f : files) args.push_back(snd + "/" + f.first);
  } else {
    args.insert(args.end(), {"send", "--confirm-after", std::to_string(order.confirmAfterMs)});
    for (const auto& f : files) args.push_back(snd + "/" + f.first);
    args.insert(args.end(), {"--", TarselBin(), "receive", "--stdio", "-p", "zmodem", "-d", rcv});
  }
  ProcessResult r = RunProgram(args, 60000);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.ExitCode(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"event\":\"session_end\""), std::string::npos) << r.out;
  // tarsel's own summary reached the terminal once the session was over.
  EXPECT_NE(r.out.find("3 files ok, 0 failed"), std::string::npos) << r.out;
  for (const auto& [name, content] : files) {
    ASSERT_TRUE(fs::exists(rcv + "/" + name)) << name << "\n" << r.out << r.err;
    EXPECT_TRUE(sim::ReadFile(rcv + "/" + name) == content) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothWaysBothOrders, ZmJsInterop,
    ::testing::Combine(::testing::Values(Direction::kTarselSends, Direction::kTarselReceives),
                       ::testing::Values(Order{"PeerAnswersAtOnce", 0}, Order{"TarselWaitsForThePeer", 12000})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == Direction::kTarselSends ? "TarselSends_" : "TarselReceives_") +
             std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace tarsel::zmtest
