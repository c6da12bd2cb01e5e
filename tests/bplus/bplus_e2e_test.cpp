// End to end: the real tarsel and tarsel-xfer against the B+ host peer over a pty, as plain B and
// as B Plus (window 2, CRC): downloads, uploads, a resumed download, injected faults, failures.
#include <gtest/gtest.h>
#include <termios.h>

#include <filesystem>
#include <thread>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"
#include "e2e_support.h"
#include "faulty_host_io.h"
#include "bplus_remote/bplus_host.h"

namespace tarsel::e2e {
namespace {

namespace fs = std::filesystem;

using sim::RandomBytes;
using sim::ReadFile;
using sim::TempDir;
using sim::WriteFile;

// Used in place of EXPECT_EQ on whole files: a mismatch prints both sizes and the first differing
// offset rather than dumping 100000 random bytes.
testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  // If one string is a prefix of the other, the loop stops at the shorter length: "ab" against
  // "abc" gives 2.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << got.size() << " bytes instead of " << want.size() << ", first difference at "
                                     << at;
}

// Both ends of one transfer. The tests check them separately, since the program's exit code and
// the host's own verdict are independent evidence.
struct PeerRun {
  ProcessResult tarsel;
  host::BPlusHostResult host;
};

// tarsel with `args` on the slave of a fresh pty (-l, or with `stdio` its stdin and stdout), the
// peer host on its master.
PeerRun WithPeer(std::vector<std::string> args, const host::BPlusHostOptions& o, const host::BPlusHostRequest& q,
                 bool stdio = false, const host::BPlusLineFaults& faults = {}) {
  Pty pty;
  PeerRun r;
  // ADD_FAILURE rather than an ASSERT_ macro: those return void, which a function returning
  // PeerRun cannot do.
  if (!pty.Open()) {
    ADD_FAILURE() << "no pty";
    return r;
  }
  termios tio;
  tcgetattr(pty.slave, &tio);
  cfmakeraw(&tio);  // raw before tarsel opens it, so that nothing the host sends is echoed
  tcsetattr(pty.slave, TCSANOW, &tio);
  // Index 2 is just after the program and its subcommand, so `args` must hold at least those two.
  // This has to come before the shell wrapper below is put in front, which would shift the index.
  args.insert(args.begin() + 2, "-q");
  if (stdio) {
    args.push_back("--stdio");
    // The shell opens the slave read-write as stdin and duplicates it to stdout, leaving stderr
    // apart so that messages can still be checked. The trailing "sh" becomes $0, so "$@" is
    // exactly the tarsel command, and exec makes the exit code tarsel's own.
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" <>" + pty.slaveName + " >&0", "sh"});
  } else {
    args.push_back("-l");
    args.push_back(pty.slaveName);
  }
  // The host needs its own thread because RunProgram returns only when tarsel is finished, and the
  // two must talk meanwhile. The faults are applied in a wrapper around the pty, so RunBPlusHost
  // itself is the same with and without them.
  std::thread peer([&] {
    host::FdBPlusHostIo line(pty.master);
    host::FaultyBPlusHostIo io(line, faults);
    r.host = host::RunBPlusHost(io, o, q);
  });
  r.tarsel = RunProgram(args, 60000);
  // The thread writes r.host and uses `pty`, `o`, `q` and `faults` by reference, so it must have
  // ended before this function returns.
  peer.join();
  return r;
}

// Only `plus` varies. Window and CRC are requested in plain mode too, where the test still expects
// plusSpoken to be false.
host::BPlusHostOptions Mode(bool plus) {
  host::BPlusHostOptions o;
  o.plus = plus;
  o.window = 2;
  o.crc = true;
  return o;
}

// Each test gets fresh directories and the same 100000 bytes as the source file. `src` must stay
// declared before `file`, whose initializer uses its path.
struct Fixture : testing::Test {
  TempDir src, dst;
  std::string data = RandomBytes(100000, 21);
  std::string file = src.path + "/data.bin";
  void SetUp() override { WriteFile(file, data); }
};

using TarselBPlus = Fixture;

TEST_F(TarselBPlus, DownloadAndUploadAsPlainBAndBPlus) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "B Plus, window 2, CRC" : "plain B");
    // New directories for each mode, so that files left by the plain B pass cannot make the B Plus
    // pass succeed.
    TempDir in, up;
    // The third field is the path on the host's side: the file it reads for 'D', and the one it
    // writes for 'U' further down.
    host::BPlusHostRequest down{'D', "data.bin", file};
    PeerRun d = WithPeer({TarselBin(), "receive", "-p", "bplus", "-d", in.path}, Mode(plus), down);
    ASSERT_FALSE(d.tarsel.timedOut);
    EXPECT_EQ(d.tarsel.ExitCode(), 0) << d.tarsel.err;
    EXPECT_TRUE(d.host.ok) << d.host.error;
    EXPECT_EQ(d.host.plusSpoken, plus);
    EXPECT_TRUE(SameBytes(ReadFile(in.path + "/data.bin"), data));

    host::BPlusHostRequest upq{'U', "data.bin", up.path + "/got.bin"};
    PeerRun u = WithPeer({TarselBin(), "send", "-p", "bplus", file}, Mode(plus), upq);
    ASSERT_FALSE(u.tarsel.timedOut);
    EXPECT_EQ(u.tarsel.ExitCode(), 0) << u.tarsel.err;
    EXPECT_TRUE(u.host.ok) << u.host.error;
    EXPECT_TRUE(SameBytes(ReadFile(up.path + "/got.bin"), data));
  }
}

TEST_F(TarselBPlus, ResumedDownload) {
  // The partial file is a true prefix of the source. Resuming at 30000 must therefore send just
  // the other 70000 bytes, and the final comparison covers the join between old and new data.
  WriteFile(dst.path + "/data.bin", data.substr(0, 30000));
  host::BPlusHostRequest q{'D', "data.bin", file};
  PeerRun r = WithPeer({TarselBin(), "receive", "-p", "bplus", "-d", dst.path, "--existing", "resume"}, Mode(true), q);
  ASSERT_FALSE(r.tarsel.timedOut);
  EXPECT_EQ(r.tarsel.ExitCode(), 0) << r.tarsel.err;
  EXPECT_TRUE(r.host.ok) << r.host.error;
  EXPECT_EQ(r.host.resumedFrom, 30000u);
  EXPECT_EQ(r.host.fileBytes, data.size() - 30000);
  EXPECT_TRUE(SameBytes(ReadFile(dst.path + "/data.bin"), data));
}

TEST_F(TarselBPlus, FaultsInjectedOnBothDirections) {
  struct Case {
    const char* name;
    char direction;
    bool plus;
    host::BPlusLineFaults faults;
  } cases[] = {
      {"download: bad checks, a lost packet, a stale repeat", 'D', true,
       host::Faults([](auto& f) {
         f.corruptData = {2, 40};
         f.dropData = {17};
         f.repeatData = {5};
       })},
      {"download, plain B: bad checks", 'D', false, host::Faults([](auto& f) { f.corruptData = {0, 9, 100}; })},
      {"resumed download with a bad check", 'D', true, host::Faults([](auto& f) { f.corruptData = {3}; })},
      {"upload: NAK of good packets, a lost ack", 'U', true,
       host::Faults([](auto& f) {
         // In the upload cases the host is the receiver, so the faults hit its answers: it rejects
         // good packets or loses an acknowledgment, and tarsel has to send again.
         f.dropAck = {10};
         f.nakData = {3, 60};
       })},
      {"upload, plain B: NAK", 'U', false, host::Faults([](auto& f) { f.nakData = {1}; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir in;
    host::BPlusHostOptions o = Mode(c.plus);
    // The case name decides this: a case whose name lacks "resumed" runs without the partial file
    // and without --existing resume. Renaming a case can change what it tests.
    bool resume = std::string(c.name).find("resumed") != std::string::npos;
    // 5000 is not a multiple of 512, so the resume starts inside what would be a packet of a full
    // download.
    if (resume) WriteFile(in.path + "/data.bin", data.substr(0, 5000));
    PeerRun r;
    std::string got;
    if (c.direction == 'D') {
      std::vector<std::string> args = {TarselBin(), "receive", "-p", "bplus", "-d", in.path};
      if (resume) args.insert(args.end(), {"--existing", "resume"});
      r = WithPeer(args, o, {'D', "data.bin", file}, false, c.faults);
      got = ReadFile(in.path + "/data.bin");
    } else {
      r = WithPeer({TarselBin(), "send", "-p", "bplus", file}, o, {'U', "data.bin", in.path + "/got.bin"}, false,
                   c.faults);
      got = ReadFile(in.path + "/got.bin");
    }
    ASSERT_FALSE(r.tarsel.timedOut);
    EXPECT_EQ(r.tarsel.ExitCode(), 0) << r.tarsel.err;
    EXPECT_TRUE(r.host.ok) << r.host.error;
    if (resume) {
      EXPECT_EQ(r.host.resumedFrom, 5000u);
    }
    EXPECT_TRUE(SameBytes(got, data));
    // Guards against a case that passes because its faults never took effect. Different faults
    // raise different counters, hence the sum.
    EXPECT_GT(r.host.naksReceived + r.host.enquiriesReceived + r.host.resends, 0) << "the faults were noticed";
  }
}

TEST_F(TarselBPlus, FailuresAreReportedAsFailures) {
  // The remote asks for a file the user did not offer: refused, and nothing else is read.
  host::BPlusHostRequest q{'U', "passwd", dst.path + "/stolen"};
  // Only data.bin is offered, so the host's request for "passwd" matches nothing on the command
  // line.
  PeerRun u = WithPeer({TarselBin(), "send", "-p", "bplus", file}, Mode(true), q);
  ASSERT_FALSE(u.tarsel.timedOut);
  EXPECT_EQ(u.tarsel.ExitCode(), 1) << u.tarsel.err;
  EXPECT_FALSE(u.host.ok);
  // The refusal must reach the host as a message, not merely end the session on tarsel's side.
  EXPECT_NE(u.host.error.find("Cannot access file"), std::string::npos) << u.host.error;
  EXPECT_FALSE(fs::exists(dst.path + "/stolen"));

  // The host gives up part way: the session fails and the file keeps what arrived.
  host::BPlusHostOptions o = Mode(true);
  // Ten data packets of 512 bytes get through before the abort, which is why the file is compared
  // with the first 5120 bytes below.
  o.failAfterData = 10;
  PeerRun d = WithPeer({TarselBin(), "receive", "-p", "bplus", "-d", dst.path}, o, {'D', "part.bin", file});
  ASSERT_FALSE(d.tarsel.timedOut);
  EXPECT_EQ(d.tarsel.ExitCode(), 1) << d.tarsel.err;
  EXPECT_NE(d.tarsel.err.find("B protocol Failure: Host abort"), std::string::npos) << d.tarsel.err;
  EXPECT_TRUE(SameBytes(ReadFile(dst.path + "/part.bin"), data.substr(0, 10 * 512)));
}

// send and receive serve their own direction only: the other one is refused by the host, which
// says so, and nothing is read or written.
TEST_F(TarselBPlus, RequestsForTheOtherDirectionAreRefused) {
  const std::string kept = "already here";
  // The receive directory does hold a data.bin, so the first case cannot be refused merely because
  // the file is missing. The same contents also show at the end that nothing overwrote it.
  WriteFile(dst.path + "/data.bin", kept);
  // `hostSees` differs by direction because the host is told that a file cannot be read or cannot
  // be created, while tarsel's own message is the same in both cases.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    host::BPlusHostRequest q;
    const char* hostSees;
  } cases[] = {
      {"upload asked of a receive session",
       {TarselBin(), "receive", "-p", "bplus", "-d", dst.path, "--existing", "overwrite"},
       {'U', "data.bin", src.path + "/stolen"},
       "Cannot access file"},
      {"download sent to a send session", {TarselBin(), "send", "-p", "bplus", file}, {'D', "data.bin", file},
       "Cannot create file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // WithPeer takes the arguments by value, so the options it inserts do not alter the case
    // table.
    PeerRun r = WithPeer(c.args, Mode(true), c.q);
    ASSERT_FALSE(r.tarsel.timedOut);
    EXPECT_EQ(r.tarsel.ExitCode(), 1) << r.tarsel.err;
    EXPECT_NE(r.tarsel.err.find("the other direction"), std::string::npos) << r.tarsel.err;
    EXPECT_FALSE(r.host.ok);
    EXPECT_NE(r.host.error.find(c.hostSees), std::string::npos) << r.host.error;
    EXPECT_EQ(ReadFile(dst.path + "/data.bin"), kept);
    // In the second case this file is both the host's source and the offered file, so a download
    // wrongly accepted onto it would show here.
    EXPECT_TRUE(SameBytes(ReadFile(file), data));
    EXPECT_FALSE(fs::exists(src.path + "/stolen"));
  }
}

// tarsel bplus offers both directions, with the same options each time: the remote may fetch an
// offered file or send one into the directory, and nothing else. The offered file sits in the
// receive directory itself, so a download of its name shows that it is never written.
TEST_F(TarselBPlus, BPlusCommandServesTheDirectionTheRemoteAsks) {
  const std::string offered = dst.path + "/data.bin";
  WriteFile(offered, data);
  // A different length from `data`, so that sending the wrong file is noticed at once.
  const std::string other = RandomBytes(3000, 5);
  const std::string otherFile = src.path + "/other.bin";
  WriteFile(otherFile, other);
  // The cases share the directories and run in order, so each stores under a name of its own. A
  // null `want` marks a case in which nothing may be written.
  struct Case {
    const char* name;
    host::BPlusHostRequest q;
    bool stdio;
    int exit;
    std::string stored;      // where the file ends up ("" = nowhere)
    const std::string* want;
    const char* says;        // in tarsel's output
  } cases[] = {
      {"upload of the offered file", {'U', "data.bin", src.path + "/up.bin"}, false, 0, src.path + "/up.bin", &data, ""},
      {"upload over stdin/stdout", {'U', "data.bin", src.path + "/up2.bin"}, true, 0, src.path + "/up2.bin", &data, ""},
      {"download of a new file", {'D', "new.bin", otherFile}, false, 0, dst.path + "/new.bin", &other, ""},
      {"download named like the offered file", {'D', "data.bin", otherFile}, false, 0, dst.path + "/data.bin.1", &other,
       ""},
      {"upload of a file not offered", {'U', "other.bin", src.path + "/no.bin"}, false, 1, "", nullptr,
       "not among the files to send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No --existing option is given, so a download whose name is taken is expected under a new
    // name, data.bin.1.
    PeerRun r = WithPeer({TarselBin(), "bplus", "-d", dst.path, offered}, Mode(true), c.q, c.stdio);
    ASSERT_FALSE(r.tarsel.timedOut);
    EXPECT_EQ(r.tarsel.ExitCode(), c.exit) << r.tarsel.err;
    // Both ends must agree: the host reports success exactly when tarsel is expected to exit with
    // 0.
    EXPECT_EQ(r.host.ok, c.exit == 0) << r.host.error;
    if (c.want) EXPECT_TRUE(SameBytes(ReadFile(c.stored), *c.want));
    else EXPECT_FALSE(fs::exists(c.q.localPath));
    EXPECT_NE(r.tarsel.err.find(c.says), std::string::npos) << r.tarsel.err;
    EXPECT_TRUE(SameBytes(ReadFile(offered), data)) << "the offered file is only read";
  }
}

// Here tarsel plays both ends itself, so no pty or peer thread is needed. The first run uses its
// built-in sample, the second real files.
TEST(TarselLoopBPlus, SampleAndFilesThroughTheBuiltInHost) {
  ProcessResult r = RunProgram({TarselBin(), "loop", "-q", "-p", "bplus"}, 60000);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.ExitCode(), 0) << r.err;
  EXPECT_NE(r.err.find("sample.bin: identical"), std::string::npos) << r.err;
  TempDir d;
  // Reads two files of the system the test runs on, so both must exist and be readable there. The
  // copies go to the temporary directory.
  ProcessResult f = RunProgram({TarselBin(), "loop", "-q", "-p", "bplus", "--rate", "20000", "-d", d.path,
                                "/etc/hostname", "/etc/passwd"},
                               60000);
  ASSERT_FALSE(f.timedOut);
  EXPECT_EQ(f.ExitCode(), 0) << f.err;
  EXPECT_EQ(ReadFile(d.path + "/passwd"), ReadFile("/etc/passwd"));
  EXPECT_EQ(ReadFile(d.path + "/hostname"), ReadFile("/etc/hostname"));
}

}  // namespace
}  // namespace tarsel::e2e
