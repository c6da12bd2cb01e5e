// The words after the handle, read once into the options records.
#include "shell/server_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tarsel {
namespace {

// Every field, so that a word that sets the wrong one (or one too many) shows in the diff.
std::string Fields(const ServerOptions& o) {
  std::ostringstream t;
  t << "pacingOff=" << o.pacingOff << " receivedModes=" << o.receivedModes << " cancelMark=" << o.cancelMark
    << " progressIntervalMs=" << o.progressIntervalMs << " | xy startWaitSet=" << o.xy.startWaitSet
    << " never=" << o.xy.startWaitNever << " ms=" << o.xy.startWaitMs << " | zm extensions=" << o.zm.extensions
    << " startTimeoutS=" << o.zm.startTimeoutS << " sendFileMode=" << o.zm.sendFileMode
    << " windowFromReceiver=" << o.zm.windowFromReceiver << " | kermit extensions=" << o.kermit.extensions
    << " literalNames=" << o.kermit.literalNames << " prefixAll=" << o.kermit.prefixAll
    << " textAsIs=" << o.kermit.textAsIs << " maxPacket=" << o.kermit.maxPacket
    << " maxWindow=" << o.kermit.maxWindow << " | bplus marks=" << o.bplus.marks;
  return t.str();
}

TEST(ServerOptions, NoWordsGiveTheDesignedBehaviour) {
  const ServerOptions o = ParseServerArguments({});
  EXPECT_FALSE(o.pacingOff || o.receivedModes || o.cancelMark || o.xy.startWaitSet || o.zm.extensions ||
               o.zm.sendFileMode || o.zm.windowFromReceiver || o.kermit.extensions || o.kermit.literalNames ||
               o.kermit.prefixAll || o.kermit.textAsIs || o.bplus.marks);
  EXPECT_EQ(o.progressIntervalMs, 0u);
  EXPECT_EQ(o.zm.startTimeoutS, -1);
  EXPECT_EQ(o.kermit.maxPacket, 9024);
  EXPECT_EQ(o.kermit.maxWindow, 31);
}

TEST(ServerOptions, EachWordSetsItsFieldOnly) {
  struct Case {
    std::vector<std::string> words;
    std::function<void(ServerOptions&)> expect;  // applied to the defaults
  } cases[] = {
      {{"--pacing=off"}, [](ServerOptions& o) { o.pacingOff = true; }},
      {{"--received-modes=on"}, [](ServerOptions& o) { o.receivedModes = true; }},
      {{"--cancel-mark"}, [](ServerOptions& o) { o.cancelMark = true; }},
      {{"--bplus-marks"}, [](ServerOptions& o) { o.bplus.marks = true; }},
      {{"--file-mode=on"}, [](ServerOptions& o) { o.zm.sendFileMode = true; }},
      {{"--zmodem-window=receiver"}, [](ServerOptions& o) { o.zm.windowFromReceiver = true; }},
      {{"--zmodem-extensions"}, [](ServerOptions& o) { o.zm.extensions = true; }},
      {{"--kermit-extensions"}, [](ServerOptions& o) { o.kermit.extensions = true; }},
      {{"--kermit-names=literal"}, [](ServerOptions& o) { o.kermit.literalNames = true; }},
      {{"--kermit-prefix=all"}, [](ServerOptions& o) { o.kermit.prefixAll = true; }},
      {{"--kermit-text=binary"}, [](ServerOptions& o) { o.kermit.textAsIs = true; }},
      // Progress interval: digits only, 1..60000; the last valid one counts.
      {{"--progress-interval=100"}, [](ServerOptions& o) { o.progressIntervalMs = 100; }},
      {{"--progress-interval=60000"}, [](ServerOptions& o) { o.progressIntervalMs = 60000; }},
      {{"--progress-interval=0"}, [](ServerOptions&) {}},
      {{"--progress-interval=60001"}, [](ServerOptions&) {}},
      {{"--progress-interval=-5"}, [](ServerOptions&) {}},
      {{"--progress-interval= 5"}, [](ServerOptions&) {}},
      {{"--progress-interval=5ms"}, [](ServerOptions&) {}},
      {{"--progress-interval="}, [](ServerOptions&) {}},
      {{"--progress-interval=100", "--progress-interval=bad"}, [](ServerOptions& o) { o.progressIntervalMs = 100; }},
      {{"--progress-interval=100", "--progress-interval=250"}, [](ServerOptions& o) { o.progressIntervalMs = 250; }},
      // Start timeout: both the X/YModem receivers' wait and ZModem's start-up.
      {{"--start-timeout=5"},
       [](ServerOptions& o) {
         o.xy.startWaitSet = true;
         o.xy.startWaitMs = 5000;
         o.zm.startTimeoutS = 5;
       }},
      {{"--start-timeout=0"},
       [](ServerOptions& o) {
         o.xy.startWaitSet = o.xy.startWaitNever = true;
         o.zm.startTimeoutS = 0;
       }},
      // The longest wait a ZModem millisecond count holds, and one second more: ZModem keeps its tries.
      {{"--start-timeout=2147483"},
       [](ServerOptions& o) {
         o.xy.startWaitSet = true;
         o.xy.startWaitMs = 2147483000u;
         o.zm.startTimeoutS = 2147483;
       }},
      {{"--start-timeout=2147484"},
       [](ServerOptions& o) {
         o.xy.startWaitSet = true;
         o.xy.startWaitMs = 2147484000u;
       }},
      // Longer than a deadline holds: the X/YModem wait has no limit.
      {{"--start-timeout=4294968"}, [](ServerOptions& o) { o.xy.startWaitSet = o.xy.startWaitNever = true; }},
      {{"--start-timeout=99999999999999999999999"}, [](ServerOptions& o) { o.xy.startWaitSet = o.xy.startWaitNever = true; }},
      {{"--start-timeout=-1"}, [](ServerOptions&) {}},
      {{"--start-timeout=5s"}, [](ServerOptions&) {}},
      {{"--start-timeout=7", "--start-timeout=x"},
       [](ServerOptions& o) {
         o.xy.startWaitSet = true;
         o.xy.startWaitMs = 7000;
         o.zm.startTimeoutS = 7;
       }},
      // Kermit's sizes are clamped into their ranges (text that is no number counts as 0).
      {{"--kermit-packet-length=500"}, [](ServerOptions& o) { o.kermit.maxPacket = 500; }},
      {{"--kermit-packet-length=50"}, [](ServerOptions& o) { o.kermit.maxPacket = 95; }},
      {{"--kermit-packet-length=20000"}, [](ServerOptions& o) { o.kermit.maxPacket = 9024; }},
      {{"--kermit-packet-length=x"}, [](ServerOptions& o) { o.kermit.maxPacket = 95; }},
      {{"--kermit-window=4"}, [](ServerOptions& o) { o.kermit.maxWindow = 4; }},
      {{"--kermit-window=0"}, [](ServerOptions& o) { o.kermit.maxWindow = 1; }},
      {{"--kermit-window=40"}, [](ServerOptions& o) { o.kermit.maxWindow = 31; }},
      // Words the server does not know, or that only look like one it knows, change nothing.
      {{"--pacing=on", "--pacing", "pacing=off", "--PACING=OFF", "--cancel-mark=yes", "--kermit-extensions2", "", "-"},
       [](ServerOptions&) {}},
      // Several at once, as tarsel passes them.
      {{"--pacing=off", "--progress-interval=100", "--cancel-mark", "--kermit-extensions", "--kermit-window=8"},
       [](ServerOptions& o) {
         o.pacingOff = o.cancelMark = o.kermit.extensions = true;
         o.progressIntervalMs = 100;
         o.kermit.maxWindow = 8;
       }},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += "'" + w + "' ";
    SCOPED_TRACE(shown);
    ServerOptions expected;
    c.expect(expected);
    EXPECT_EQ(Fields(ParseServerArguments(c.words)), Fields(expected));
  }
}

}  // namespace
}  // namespace tarsel
