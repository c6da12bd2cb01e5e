// Our Kermit sender and receiver (the real tarsel and tarsel-xfer) against gkermit and C-Kermit,
// run as black boxes over fresh ptys: both directions, several files, binary content.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "kermit_interop_support.h"

namespace tarsel::e2e {
namespace {

// Basic Kermit for C-Kermit on a raw 8-bit pty (94-byte packets, no windows, attributes, repeats or
// streaming, every control character prefixed), with the block check given: the one a C-Kermit
// sender asks for (a C-Kermit receiver answers with what the sender asked for).
std::string CKermitBasic(int blockCheck = 1) {
  return "set carrier-watch off, set flow none, set parity none, set block-check " + std::to_string(blockCheck) +
         ", set receive packet-length 94, "
         "set send packet-length 94, set window-size 1, set attributes off, set repeat counts off, set streaming off, "
         "set reliable off, set clear-channel off, set prefixing all, set control-character prefixed all, "
         "set file type binary, set transfer mode manual, set file names literal, set file collision overwrite, "
         "set transfer locking-shift off, set delay 0, set protocol kermit {} {} {}";
}


// Files with binary content: empty, every byte value, random bytes, a text with CR LF.
std::vector<std::string> MakeFiles(const std::string& dir) {
  std::mt19937 rng(11);
  std::string all;
  for (int i = 0; i < 3000; ++i) all.push_back(static_cast<char>(i < 256 ? i : rng() & 0xFF));
  std::string random(12000, '\0');
  for (char& c : random) c = static_cast<char>(rng() & 0xFF);
  const std::pair<std::string, std::string> files[] = {
      {"empty.bin", ""}, {"all.bin", all}, {"random.bin", random}, {"text.txt", "one\r\ntwo #~&\r\n"}};
  std::vector<std::string> names;
  for (auto& [name, data] : files) {
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    names.push_back(name);
  }
  return names;
}

void ExpectSameFiles(const Dir& d, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    struct stat st;
    ASSERT_EQ(stat((d.path + "/r/" + n).c_str(), &st), 0) << n << " was not received";
    EXPECT_TRUE(ReadAll(d.path + "/s/" + n) == ReadAll(d.path + "/r/" + n)) << n << " differs";
  }
}

// Source files get an old modification time, which a receiver with attributes keeps.
constexpr time_t kSourceTime = 1588748889;  // 2020-05-06 07:08:09 UTC

void SetSourceTimes(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    struct timeval tv[2] = {{kSourceTime, 0}, {kSourceTime, 0}};
    utimes((dir + "/" + n).c_str(), tv);
  }
}

time_t MTime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// gkermit with its defaults (long packets, attributes) and with long packets and streaming off;
// without -P it sends converted (upper-case) names, which we store in lower case.
TEST(KermitInterop, GkermitBothWays) {
  struct Case {
    const char* name;
    std::string options;
    bool oursSends;
  };
  const Case cases[] = {{"ours -> gkermit, defaults", "-P", true},
                        {"ours -> gkermit, -e 94 -S", "-P -e 94 -S", true},
                        {"gkermit -> ours, defaults", "-P", false},
                        {"gkermit -> ours, -e 94 -S", "-P -e 94 -S", false},
                        {"gkermit -> ours, converted names", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    std::vector<std::string> names = MakeFiles(d.path + "/s");
    std::string link = d.path + "/gk";
    std::string cmd = "EXEC:gkermit " + c.options + (c.oursSends ? " -r" : " -s");
    if (!c.oursSends)
      for (auto& n : names) cmd += " " + n;
    Background peer({"socat", "pty,raw,echo=0,link=" + link, cmd}, d.path + (c.oursSends ? "/r" : "/s"),
                    d.path + "/peer.log");
    ASSERT_TRUE(WaitForPath(link, 5000));
    std::vector<std::string> args = {TarselBin(), c.oursSends ? "send" : "receive", "-p", "kermit", "-l", link};
    if (c.oursSends) {
      for (auto& n : names) args.push_back(d.path + "/s/" + n);
    } else {
      args.push_back("-d");
      args.push_back(d.path + "/r");
    }
    ProcessResult r = RunProgram(args, 60000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << Show(r);
    EXPECT_EQ(peer.Wait(10000), 0) << ReadAll(d.path + "/peer.log");
    ExpectSameFiles(d, names);
  }
}

// C-Kermit both ways in the configurations a user meets: its defaults (long packets, a window of
// 30, attributes, streaming where it would), each window size, small and large packets, the three
// block checks in basic Kermit, streaming off. Receiving with attributes keeps the sender's time.
struct CKermitCase {
  const char* name;
  std::string settings;
  bool attributes;  // its attribute packets give us the length and the time
  bool arrivalTime = false;  // tarsel --arrival-time: the stored file keeps the time it arrived
};

std::vector<CKermitCase> CKermitCases() {
  const std::string base = "set carrier-watch off, set flow none, set parity none, set file type binary, "
                           "set transfer mode manual, set file names literal, set file collision overwrite, set delay 0";
  std::vector<CKermitCase> cases = {{"defaults", base, true},
                                    {"defaults, tarsel --arrival-time", base, true, true},
                                    {"window 1", base + ", set window-size 1", true},
                                    {"window 2", base + ", set window-size 2", true},
                                    {"window 8", base + ", set window-size 8", true},
                                    {"window 31", base + ", set window-size 31", true},
                                    {"packets of 200", base + ", set send packet-length 200, set receive packet-length 200", true},
                                    {"packets of 9024", base + ", set send packet-length 9024, set receive packet-length 9024", true},
                                    {"streaming off", base + ", set streaming off", true},
                                    // C-Kermit then sends with "!" and announces it; ours still sends with "#".
                                    {"its control prefix !", base + ", set send control-prefix 33", true}};
  for (int check : {1, 2, 3})
    cases.push_back({check == 1 ? "basic, block check 1" : check == 2 ? "basic, block check 2" : "basic, block check 3",
                     CKermitBasic(check), false});
  return cases;
}

TEST(KermitInterop, OursSendsToCKermit) {
  for (const CKermitCase& c : CKermitCases()) {
    SCOPED_TRACE(c.name);
    Dir d;
    std::vector<std::string> names = MakeFiles(d.path + "/s");
    PtyPair pty(d);
    ASSERT_TRUE(pty.Ready());
    Background peer({"kermit", "-Y", "-B", "-q", "-C", "set line " + pty.a + ", " + c.settings + ", receive, exit"},
                    d.path + "/r", d.path + "/peer.log");
    ASSERT_TRUE(WaitForOpen(peer.pid, pty.a, 10000)) << ReadAll(d.path + "/peer.log");
    std::vector<std::string> args = {TarselBin(), "send", "-p", "kermit", "-l", pty.b};
    for (auto& n : names) args.push_back(d.path + "/s/" + n);
    ProcessResult r = RunProgram(args, 60000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << Show(r);
    EXPECT_EQ(peer.Wait(10000), 0) << ReadAll(d.path + "/peer.log");
    ExpectSameFiles(d, names);
  }
}

TEST(KermitInterop, CKermitSendsToOurs) {
  for (const CKermitCase& c : CKermitCases()) {
    SCOPED_TRACE(c.name);
    Dir d;
    std::vector<std::string> names = MakeFiles(d.path + "/s");
    SetSourceTimes(d.path + "/s", names);
    PtyPair pty(d);
    ASSERT_TRUE(pty.Ready());
    std::vector<std::string> args = {TarselBin(), "receive", "-p", "kermit", "-l", pty.b, "-d", d.path + "/r", "--events"};
    if (c.arrivalTime) args.push_back("--arrival-time");
    Background ours(args, d.path, d.path + "/ours.log");
    ASSERT_TRUE(WaitForOpen(ours.pid, pty.b, 10000)) << ReadAll(d.path + "/ours.log");
    std::string send = "msend";
    for (auto& n : names) send += " " + n;
    Background peer({"kermit", "-Y", "-B", "-q", "-C", "set line " + pty.a + ", " + c.settings + ", " + send + ", exit"},
                    d.path + "/s", d.path + "/peer.log");
    EXPECT_EQ(peer.Wait(60000), 0) << ReadAll(d.path + "/peer.log");
    EXPECT_EQ(ours.Wait(10000), 0) << ReadAll(d.path + "/ours.log");
    ExpectSameFiles(d, names);
    const std::string events = ReadAll(d.path + "/ours.log");
    if (c.attributes) {
      for (const std::string& n : names) {
        if (c.arrivalTime) {
          EXPECT_NE(MTime(d.path + "/r/" + n), kSourceTime) << n;
        } else {
          EXPECT_EQ(MTime(d.path + "/r/" + n), kSourceTime) << n;
        }
      }
      EXPECT_NE(events.find("\"event\":\"total_size\",\"value\":12000"), std::string::npos)
          << "the size of random.bin while receiving\n" << events.substr(0, 2000);
    }
  }
}

// C-Kermit's default automatic text mode sends a .txt file as text (type "A"): it arrives with
// the LF line ends it has here, whether or not --binary keeps a text file's bytes as they come
// (our Send-Init answer says Unix, so C-Kermit sends its text as to a Unix peer; before it did,
// the file came with CR LF and was stored so). The CR LF to LF conversion itself is tested with a
// scripted sender.
TEST(KermitInterop, CKermitTextModeIsStoredWithLf) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "--binary" : "default");
    Dir d;
    const std::string text = "line one\nline two\n\nlast, no end";
    std::ofstream(d.path + "/s/notes.txt", std::ios::binary) << text;
    PtyPair pty(d);
    ASSERT_TRUE(pty.Ready());
    std::vector<std::string> args = {TarselBin(), "receive", "-p", "kermit", "-l", pty.b, "-d", d.path + "/r"};
    if (binary) args.push_back("--binary");
    Background ours(args, d.path, d.path + "/ours.log");
    ASSERT_TRUE(WaitForOpen(ours.pid, pty.b, 10000)) << ReadAll(d.path + "/ours.log");
    Background peer({"kermit", "-Y", "-B", "-q", "-C",
                     "set line " + pty.a + ", set carrier-watch off, set flow none, set delay 0, send notes.txt, exit"},
                    d.path + "/s", d.path + "/peer.log");
    EXPECT_EQ(peer.Wait(30000), 0) << ReadAll(d.path + "/peer.log");
    EXPECT_EQ(ours.Wait(10000), 0) << ReadAll(d.path + "/ours.log");
    EXPECT_EQ(ReadAll(d.path + "/r/notes.txt"), text);
  }
}

// C-Kermit with even parity: its 8th bits are parity and it asks for 8th-bit prefixing ("&").
// With tarsel --parity even both directions carry every byte value; a tarsel receiver on 8N1
// recognises the parity in C-Kermit's Send-Init, strips it and goes on as on a 7-bit line.
TEST(KermitInterop, BinaryFilesOverParity) {
  struct Case {
    const char* name;
    bool oursSends;
    bool oursParity;  // tarsel --data-bits 7 --parity even
  };
  const Case cases[] = {{"ours 7E1 -> C-Kermit parity even", true, true},
                        {"C-Kermit parity even -> ours 7E1", false, true},
                        {"C-Kermit parity even -> ours 8N1", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    std::string all;
    for (int i = 0; i < 1200; ++i) all.push_back(static_cast<char>(i * 7 + i / 256));
    std::ofstream(d.path + "/s/all.bin", std::ios::binary) << all;
    PtyPair pty(d);
    ASSERT_TRUE(pty.Ready());
    const std::string settings = "set line " + pty.a + ", set carrier-watch off, set flow none, set parity even, "
                                 "set file type binary, set transfer mode manual, set delay 0, ";
    std::vector<std::string> args = {TarselBin(), c.oursSends ? "send" : "receive", "-p", "kermit", "-l", pty.b};
    if (c.oursParity) args.insert(args.end(), {"--data-bits", "7", "--parity", "even"});
    if (c.oursSends) args.push_back(d.path + "/s/all.bin");
    else args.insert(args.end(), {"-d", d.path + "/r"});
    std::unique_ptr<Background> peer;
    if (c.oursSends) {
      peer = std::make_unique<Background>(std::vector<std::string>{"kermit", "-Y", "-B", "-q", "-C", settings + "receive, exit"},
                                          d.path + "/r", d.path + "/peer.log");
      ASSERT_TRUE(WaitForOpen(peer->pid, pty.a, 10000)) << ReadAll(d.path + "/peer.log");
      ProcessResult r = RunProgram(args, 60000);
      EXPECT_EQ(r.ExitCode(), 0) << Show(r);
      EXPECT_EQ(peer->Wait(10000), 0) << ReadAll(d.path + "/peer.log");
    } else {
      Background ours(args, d.path, d.path + "/ours.log");
      ASSERT_TRUE(WaitForOpen(ours.pid, pty.b, 10000)) << ReadAll(d.path + "/ours.log");
      peer = std::make_unique<Background>(
          std::vector<std::string>{"kermit", "-Y", "-B", "-q", "-C", settings + "send all.bin, exit"}, d.path + "/s",
          d.path + "/peer.log");
      EXPECT_EQ(peer->Wait(60000), 0) << ReadAll(d.path + "/peer.log");
      EXPECT_EQ(ours.Wait(10000), 0) << ReadAll(d.path + "/ours.log");
    }
    EXPECT_TRUE(ReadAll(d.path + "/r/all.bin") == all) << "all.bin differs";
  }
}

// Names from C-Kermit arrive as its user wrote them: it converts names (upper case, spaces to "_")
// for peers of other systems, and our Send-Init answer says Unix; an all-capital name from a Unix
// sender is not lower-cased. Before, "my file.txt" was stored as "my_file.txt", README as "readme".
TEST(KermitInterop, CKermitNamesArriveAsWritten) {
  for (const std::string name : {"my file.txt", "r\xc3\xa9sum\xc3\xa9 \xc3\xbc.bin", "README"}) {
    SCOPED_TRACE(name);
    Dir d;
    std::ofstream(d.path + "/s/" + name, std::ios::binary) << "named";
    PtyPair pty(d);
    ASSERT_TRUE(pty.Ready());
    Background ours({TarselBin(), "receive", "-p", "kermit", "-l", pty.b, "-d", d.path + "/r"}, d.path, d.path + "/ours.log");
    ASSERT_TRUE(WaitForOpen(ours.pid, pty.b, 10000)) << ReadAll(d.path + "/ours.log");
    Background peer({"kermit", "-Y", "-B", "-q", "-C",
                     "set line " + pty.a + ", set carrier-watch off, set flow none, set delay 0, send {" + name + "}, exit"},
                    d.path + "/s", d.path + "/peer.log");
    EXPECT_EQ(peer.Wait(30000), 0) << ReadAll(d.path + "/peer.log");
    EXPECT_EQ(ours.Wait(10000), 0) << ReadAll(d.path + "/ours.log");
    EXPECT_EQ(ReadAll(d.path + "/r/" + name), "named");
  }
}

// Our attributes carry the file's permission bits (Unix system id, protection ','): C-Kermit stores
// the file with them (it stored 644 for every file before).
TEST(KermitInterop, CKermitKeepsTheModeWeSend) {
  const mode_t old = umask(022);
  for (mode_t mode : {0755, 0640}) {
    SCOPED_TRACE(mode);
    Dir d;
    std::ofstream(d.path + "/s/m.bin", std::ios::binary) << "mode";
    ASSERT_EQ(chmod((d.path + "/s/m.bin").c_str(), mode), 0);
    PtyPair pty(d);
    ASSERT_TRUE(pty.Ready());
    Background peer({"kermit", "-Y", "-B", "-q", "-C",
                     "set line " + pty.a + ", set carrier-watch off, set flow none, set file type binary, set delay 0, "
                     "receive, exit"},
                    d.path + "/r", d.path + "/peer.log");
    ASSERT_TRUE(WaitForOpen(peer.pid, pty.a, 10000)) << ReadAll(d.path + "/peer.log");
    ProcessResult r = RunProgram({TarselBin(), "send", "-p", "kermit", "-l", pty.b, d.path + "/s/m.bin"}, 30000);
    EXPECT_EQ(r.ExitCode(), 0) << Show(r);
    EXPECT_EQ(peer.Wait(10000), 0) << ReadAll(d.path + "/peer.log");
    struct stat st;
    ASSERT_EQ(stat((d.path + "/r/m.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  umask(old);
}

// Three ^C in a row take gkermit and C-Kermit in remote mode (on their own terminal) out of packet
// mode: a file holding them must still arrive (8 of 300 PNGs under /usr/share do, and libc.so.6).
TEST(KermitInterop, ThreeControlCsReachRemoteModePeers) {
  const std::pair<const char*, std::string> peers[] = {
      {"gkermit -P -r", "EXEC:gkermit -P -r"},
      {"kermit -i -r", "EXEC:kermit -Y -i -r,pty,setsid,ctty,raw,echo=0"}};
  for (const auto& [name, exec] : peers) {
    SCOPED_TRACE(name);
    Dir d;
    std::mt19937 rng(9);
    std::string data = "ab\x03\x03\x03" "cd\x03\x03\x03\x03" "ef";
    for (int i = 0; i < 2000; ++i) data.push_back(static_cast<char>(rng() & 0xFF));
    std::ofstream(d.path + "/s/cc.bin", std::ios::binary) << data;
    const std::string link = d.path + "/line";
    Background peer({"socat", "pty,raw,echo=0,link=" + link, exec}, d.path + "/r", d.path + "/peer.log");
    ASSERT_TRUE(WaitForPath(link, 5000));
    ProcessResult r = RunProgram({TarselBin(), "send", "-p", "kermit", "-l", link, d.path + "/s/cc.bin"}, 40000);
    EXPECT_EQ(r.ExitCode(), 0) << Show(r);
    peer.Wait(5000);
    EXPECT_TRUE(ReadAll(d.path + "/r/cc.bin") == data) << "cc.bin did not arrive intact";
  }
}

// tarsel's summary counts the file's bytes, not the encoded bytes on the line (a 40,000-byte file
// of random bytes takes about 50 KiB of Kermit data fields), on both sides.
TEST(KermitInterop, TheSummaryCountsFileBytes) {
  Dir d;
  std::mt19937 rng(3);
  std::string data(40000, '\0');
  for (char& c : data) c = static_cast<char>(rng() & 0xFF);
  std::ofstream(d.path + "/s/f.bin", std::ios::binary) << data;
  // With the extensions the engines report file bytes; basic Kermit reports what went over the
  // line (prefixes and all), and the host counts a finished file by its size instead.
  for (const char* mode : {"", "--kermit-basic"}) {
    SCOPED_TRACE(*mode ? mode : "extensions");
    std::vector<std::string> args = {TarselBin(), "loop", "-p", "kermit", d.path + "/s/f.bin"};
    if (*mode) args.push_back(mode);
    ProcessResult r = RunProgram(args, 60000);
    EXPECT_EQ(r.ExitCode(), 0) << Show(r);
    const std::string all = Show(r);
    EXPECT_NE(all.find("send: 1 file ok, 0 failed, 39.1 KiB"), std::string::npos) << all;
    EXPECT_NE(all.find("receive: 1 file ok, 0 failed, 39.1 KiB"), std::string::npos) << all;
  }
}

// Ctrl-C in the middle of a transfer: tarsel tells the peer (an error packet) and both sides end
// within moments; without it a Kermit peer waits and resends until its own retry limit.
TEST(KermitInterop, ACancelEndsThePeerPromptly) {
  struct Case {
    const char* name;
    bool ckermit, oursSends;
  };
  const Case cases[] = {{"ours sends to gkermit", false, true},
                        {"gkermit sends to ours", false, false},
                        {"ours sends to C-Kermit", true, true},
                        {"C-Kermit sends to ours", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    {
      std::mt19937 rng(5);
      std::string big(48 << 20, '\0');
      for (size_t i = 0; i + 4 <= big.size(); i += 4) {
        uint32_t x = rng();
        std::memcpy(&big[i], &x, 4);
      }
      std::ofstream(d.path + "/s/big.bin", std::ios::binary) << big;
    }
    const std::string cwd = d.path + (c.oursSends ? "/r" : "/s");
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<Background> peer;
    std::string line;
    if (c.ckermit) {
      pty = std::make_unique<PtyPair>(d);
      ASSERT_TRUE(pty->Ready());
      line = pty->b;
      std::string what = c.oursSends ? "receive" : "send big.bin";
      peer = std::make_unique<Background>(
          std::vector<std::string>{"kermit", "-Y", "-B", "-q", "-C",
                                   "set line " + pty->a + ", set carrier-watch off, set flow none, set file type binary, "
                                   "set file names literal, set delay 0, " + what + ", exit"},
          cwd, d.path + "/peer.log");
      ASSERT_TRUE(WaitForOpen(peer->pid, pty->a, 10000)) << ReadAll(d.path + "/peer.log");
    } else {
      line = d.path + "/gk";
      peer = std::make_unique<Background>(
          std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + line,
                                   c.oursSends ? "EXEC:gkermit -P -r" : "EXEC:gkermit -P -s big.bin"},
          cwd, d.path + "/peer.log");
      ASSERT_TRUE(WaitForPath(line, 5000));
    }
    std::vector<std::string> args = {TarselBin(), c.oursSends ? "send" : "receive", "-p", "kermit", "-l", line};
    if (c.oursSends) args.push_back(d.path + "/s/big.bin");
    else {
      args.push_back("-d");
      args.push_back(d.path + "/r");
    }
    Background ours(args, d.path, d.path + "/ours.log");
    // Cancel once data is flowing.
    uint64_t until = host::MonotonicNs() + 20000000000ull;
    struct stat st;
    while (host::MonotonicNs() < until &&
           !(stat((d.path + "/r/big.bin").c_str(), &st) == 0 && st.st_size > 100000))
      poll(nullptr, 0, 20);
    ASSERT_GT(st.st_size, 100000) << ReadAll(d.path + "/ours.log") << ReadAll(d.path + "/peer.log");
    ASSERT_LT(st.st_size, static_cast<off_t>(48 << 20)) << "the transfer ended before the cancel";
    kill(ours.pid, SIGINT);
    uint64_t cancelAt = host::MonotonicNs();
    EXPECT_EQ(ours.Wait(10000), 130) << ReadAll(d.path + "/ours.log");
    int peerExit = peer->Wait(10000);
    double peerSeconds = (host::MonotonicNs() - cancelAt) / 1e9;
    EXPECT_NE(peerExit, -1) << "the peer had to be killed\n" << ReadAll(d.path + "/peer.log");
    EXPECT_LT(peerSeconds, 5.0) << ReadAll(d.path + "/peer.log");
    std::printf("%s: the peer ended %.2f s after the cancel (exit %d)\n", c.name, peerSeconds, peerExit);
  }
}

}  // namespace
}  // namespace tarsel::e2e
