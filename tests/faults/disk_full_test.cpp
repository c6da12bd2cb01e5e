// A full disk and unwritable targets on the receiving side, our sender against our receiver on the
// simulated line. A file whose write fails must end as failed (HC_FILE_FAILED, never done), keep
// what was written, and the batch go on where the protocol can skip a file.
//
// The full disk is a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) set in a forked child that
// runs the whole transfer; the unwritable targets fail for root too: a device (/dev/full: only a
// regular file is ever opened as a received file), a path below a regular file, a name taken by a
// directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "harness/sim_station.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "bplus_remote/bplus_host.h"
#include "server/engine_table.h"
#include "shell/host_link.h"
#include "tests/bplus/sim_host_io.h"
#include "platform/protocols.h"

namespace tarsel::sim {
namespace {

namespace fs = std::filesystem;


std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// How each file of a batch ended on the receiving side.
struct FileEnd {
  std::string outcome;  // "done", "failed", or "none" (no outcome reported)
  size_t stored = 0;    // bytes on disk at the chosen path
  bool prefix = false;  // what is on disk is a prefix of the source (or all of it)
};

struct BatchResult {
  std::vector<FileEnd> files;        // one per file the receiver announced, in order
  std::vector<std::string> statuses; // the receiver's status texts
  uint16_t receiverCompletion = 0, senderCompletion = 0;
  int receiverRestores = 0, senderRestores = 0;
  bool Has(const std::string& start) const {  // a status text that begins so
    for (const std::string& t : statuses)
      if (t.rfind(start, 0) == 0) return true;
    return false;
  }
};

// Where the receiver's host puts file `index` (announced as `name`) in directory `dir`.
using Target = std::function<std::string(const std::string& dir, size_t index, const std::string& name)>;

std::string InDir(const std::string& dir, size_t, const std::string& name) { return dir + "/" + name; }

// One batch, engine against engine (B+: our server receiving from the B+ host peer).
BatchResult RunBatch(uint16_t protocol, const std::vector<std::string>& contents, const Target& target,
                     rlim_t sizeLimit = 0) {
  TempDir src, dst;
  std::vector<std::string> sources;
  for (size_t i = 0; i < contents.size(); ++i) {
    sources.push_back(src / ("f" + std::to_string(i) + ".bin"));
    WriteFile(sources.back(), contents[i]);
  }
  if (sizeLimit) {  // the sources are written: from here on no file grows past the limit
    rlimit lim;
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = sizeLimit;
    setrlimit(RLIMIT_FSIZE, &lim);
    signal(SIGXFSZ, SIG_IGN);
  }
  SimWorld world;
  SimLine line(world);
  SimStation sender(world, line.a()), receiver(world, line.b());
  sender.host.protocol = receiver.host.protocol = protocol;
  sender.host.direction = kDirectionSend;
  receiver.host.direction = kDirectionReceive;
  sender.host.sendPaths = sources;
  sender.view.CancelAt(3600 * 1000);
  receiver.view.CancelAt(3600 * 1000);
  std::vector<std::pair<std::string, size_t>> chosen;  // path, source index
  receiver.host.choosePath = [&](const std::string& name) {
    size_t index = chosen.size();
    std::string path = target(dst.path, index, name.rfind("UNTITLED", 0) == 0 ? "xmodem.bin" : name);
    chosen.emplace_back(path, index);
    return path;
  };
  std::thread a, b;
  host::BPlusHostResult hostResult;
  {
    SimWorld::Party hold(world);
    b = SpawnParty(world, [&] { RunSession(receiver.session, ServerEngineTable()); });
    if (protocol == kBPlus) {
      a = SpawnParty(world, [&] {
        SimHostIo io(world, line.a());
        host::BPlusHostRequest q;
        q.direction = 'D';
        q.remoteName = "f0.bin";
        q.localPath = sources[0];
        hostResult = host::RunBPlusHost(io, host::BPlusHostOptions{}, q);
      });
    } else {
      a = SpawnParty(world, [&] { RunSession(sender.session, ServerEngineTable()); });
    }
  }
  a.join();
  b.join();
  BatchResult r;
  r.statuses = receiver.host.StatusTexts();
  r.receiverCompletion = receiver.host.Completion();
  r.senderCompletion = sender.host.Completion();
  if (protocol == kBPlus) r.senderCompletion = hostResult.ok ? uint16_t{HC_SESSION_OK} : uint16_t{HC_SESSION_FAILED};
  r.receiverRestores = line.b().restoreCount;
  r.senderRestores = line.a().restoreCount;
  // The outcome of each announced file: the DONE or FAILED that follows its announcement.
  size_t announced = 0;
  for (const HostMessage& e : receiver.host.events) {
    if (e.code == HC_FILE_INFO) {
      ++announced;
      r.files.push_back({"none", 0, false});
    }
    if ((e.code == HC_FILE_DONE || e.code == HC_FILE_FAILED) && announced && r.files.back().outcome == "none")
      r.files.back().outcome = e.code == HC_FILE_DONE ? "done" : "failed";
  }
  for (size_t i = 0; i < r.files.size() && i < chosen.size(); ++i) {
    std::error_code ec;
    if (!fs::is_regular_file(chosen[i].first, ec)) continue;
    std::string got = ReadFile(chosen[i].first);
    const std::string& source = contents[chosen[i].second];
    r.files[i].stored = got.size();
    r.files[i].prefix = got.size() <= source.size() && source.compare(0, got.size(), got) == 0;
  }
  return r;
}

// Runs RunBatch in a forked child (the size limit stays there) and brings its result back.
BatchResult RunBatchLimited(uint16_t protocol, const std::vector<std::string>& contents, rlim_t sizeLimit) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    BatchResult r = RunBatch(protocol, contents, InDir, sizeLimit);
    std::ostringstream out;
    out << r.receiverCompletion << ' ' << r.senderCompletion << ' ' << r.receiverRestores << ' ' << r.senderRestores
        << ' ' << r.files.size() << '\n';
    for (const FileEnd& f : r.files) out << f.outcome << ' ' << f.stored << ' ' << f.prefix << '\n';
    for (const std::string& t : r.statuses) out << t.size() << ':' << t << '\n';
    std::string s = out.str();
    for (size_t done = 0; done < s.size();) {
      ssize_t w = write(p[1], s.data() + done, s.size() - done);
      if (w <= 0) _exit(3);
      done += static_cast<size_t>(w);
    }
    _exit(0);
  }
  close(p[1]);
  std::string text;
  text += sim::ReadUntilNone(p[0]);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
  BatchResult r;
  std::istringstream in(text);
  size_t files = 0;
  in >> r.receiverCompletion >> r.senderCompletion >> r.receiverRestores >> r.senderRestores >> files;
  for (size_t i = 0; i < files; ++i) {
    FileEnd f;
    in >> f.outcome >> f.stored >> f.prefix;
    r.files.push_back(f);
  }
  in.get();
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) r.statuses.push_back(line.substr(colon + 1));
  }
  return r;
}

const char* Name(uint16_t protocol) { return kProtocols[protocol].displayName; }

constexpr rlim_t kLimit = 20000;

// [a file bigger than the limit, a small file]: the first fails with a prefix kept. ZModem and
// Kermit skip it and take the second; YModem cannot skip a file and the session fails.
TEST(DiskFull, BigFileFailsWithItsPrefixAndTheBatchGoesOnWhereItCan) {
  const std::vector<std::string> batch = {Pattern(60000, 1), Pattern(3000, 2)};
  struct Case {
    uint16_t protocol;
    bool goesOn;            // the second file arrives
    const char* status;     // the receiver's status text for the failed write ("" none)
  } cases[] = {
      {kXModem1K, false, ""}, {kYModem, false, ""}, {kYModemG, false, ""},
      {kZModem, true, "Write error"}, {kKermit, true, "Cannot write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.protocol));
    bool single = c.protocol < kYModem;
    BatchResult r = RunBatchLimited(c.protocol, single ? std::vector<std::string>{batch[0]} : batch, kLimit);
    ASSERT_GE(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].outcome, "failed");
    EXPECT_TRUE(r.files[0].prefix);
    EXPECT_GT(r.files[0].stored, 0u);
    EXPECT_LE(r.files[0].stored, kLimit);
    if (*c.status) {
      EXPECT_TRUE(r.Has(c.status)) << (r.statuses.empty() ? "" : r.statuses.back());
    }
    EXPECT_EQ(r.receiverRestores, 1);
    EXPECT_EQ(r.senderRestores, 1);
    if (single) {
      EXPECT_EQ(r.receiverCompletion, HC_SESSION_FAILED);
    } else if (c.goesOn) {
      ASSERT_EQ(r.files.size(), 2u);
      EXPECT_EQ(r.files[1].outcome == "done" || r.files[1].outcome == "none", true) << r.files[1].outcome;
      EXPECT_EQ(r.files[1].stored, batch[1].size());
      EXPECT_TRUE(r.files[1].prefix);
      EXPECT_EQ(r.receiverCompletion, HC_SESSION_OK);
    } else {
      EXPECT_EQ(r.files.size(), 1u);
      EXPECT_EQ(r.receiverCompletion, HC_SESSION_FAILED);
      EXPECT_EQ(r.senderCompletion, HC_SESSION_FAILED);
    }
  }
}

// B+ moves one file per session: it fails with "Disk write error", the prefix stays, and the
// host peer is told.
TEST(DiskFull, BPlusDownloadFailsWithDiskWriteError) {
  BatchResult r = RunBatchLimited(kBPlus, {Pattern(60000, 3)}, kLimit);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].outcome, "failed");
  EXPECT_TRUE(r.files[0].prefix);
  EXPECT_GT(r.files[0].stored, 0u);
  EXPECT_TRUE(r.Has("Disk write error"));
  EXPECT_EQ(r.senderCompletion, HC_SESSION_FAILED) << "the host peer saw the failure";
  EXPECT_EQ(r.receiverRestores, 1);
}

// Targets that fail for root too, for the first file of a batch of two: the file fails, never
// done, and the batch goes on where the protocol can skip a file.
TEST(DiskFull, UnwritableTargetsFailTheFile) {
  struct TargetCase {
    const char* label;
    Target target;
  } targets[] = {
      {"/dev/full", [](const std::string& d, size_t i, const std::string& n) { return i == 0 ? "/dev/full" : d + "/" + n; }},
      {"below a regular file",
       [](const std::string& d, size_t i, const std::string& n) {
         std::ofstream(d + "/plain") << "x";
         return i == 0 ? d + "/plain/" + n : d + "/" + n;
       }},
      {"a directory's name",
       [](const std::string& d, size_t i, const std::string& n) {
         fs::create_directories(d + "/taken");
         return i == 0 ? d + "/taken" : d + "/" + n;
       }},
  };
  const std::vector<std::string> batch = {Pattern(5000, 4), Pattern(1500, 5)};
  for (uint16_t protocol : {kXModemCrc, kYModem, kZModem, kKermit, kBPlus}) {
    for (const TargetCase& t : targets) {
      SCOPED_TRACE(std::string(Name(protocol)) + ", " + t.label);
      bool single = protocol < kYModem || protocol == kBPlus;
      BatchResult r = RunBatch(protocol, single ? std::vector<std::string>{batch[0]} : batch, t.target);
      ASSERT_GE(r.files.size(), 1u);
      // Kermit reports no outcome for a file it cannot create: the session's failure settles it.
      if (protocol == kKermit) {
        EXPECT_EQ(r.files[0].outcome, "none");
        EXPECT_EQ(r.receiverCompletion, HC_SESSION_FAILED);
      } else {
        EXPECT_EQ(r.files[0].outcome, "failed");
      }
      bool goesOn = protocol == kZModem;
      if (goesOn) {
        ASSERT_EQ(r.files.size(), 2u);
        EXPECT_NE(r.files[1].outcome, "failed");
        EXPECT_EQ(r.files[1].stored, batch[1].size());
        EXPECT_EQ(r.receiverCompletion, HC_SESSION_OK);
      } else {
        EXPECT_EQ(r.files.size(), 1u);
      }
      if (protocol != kBPlus && !goesOn) {
        EXPECT_EQ(r.receiverCompletion, HC_SESSION_FAILED);
      }
      EXPECT_EQ(r.receiverRestores, 1);
    }
  }
}

}  // namespace
}  // namespace tarsel::sim
