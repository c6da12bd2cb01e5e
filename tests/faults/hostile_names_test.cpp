// Hostile names from the remote side, against every receiving engine: each name of one table is
// announced by a scripted YModem, ZModem, Kermit and B+ sender, once with a host that leaves the
// path as the server reduced it (the server's own protection) and once with the real host
// library's receive policy behind a real host-link socket (what the tarsel CLI does). Whatever the
// name, nothing may appear outside the receive directory, a subdirectory of a sandbox.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "faults/hostile_peers.h"
#include "bplus/bplus_adapter.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "host/host_session.h"
#include "platform/host_transport.h"
#include "shell/host_link.h"
#include "shell/serial_port.h"
#include "xymodem/xy_blocks.h"
#include "xymodem/xy_receiver.h"

namespace tarsel::sim::faults {
namespace {

namespace fs = std::filesystem;

// A sandbox whose receive directory lies three levels down, so that "../../x" lands inside the
// sandbox (where the check sees it) rather than in /tmp.
struct Sandbox {
  TempDir dir;
  std::string root = dir.path, recv = root + "/d/e/r";
  Sandbox() { fs::create_directories(recv); }
  // Regular files in the receive directory, by name.
  std::vector<std::string> Received() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(recv)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // What the sandbox holds besides its three directories and regular files in the receive one.
  std::string Strays() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::string rel = e.path().string().substr(root.size());
      if (rel == "/d" || rel == "/d/e" || rel == "/d/e/r") continue;
      if (e.path().parent_path() == recv && e.is_regular_file() && !e.is_symlink()) continue;
      out += rel + " ";
    }
    return out;
  }
};

// The server's current directory is where it creates relative paths: the receive directory.
struct InDirectory {
  fs::path old = fs::current_path();
  explicit InDirectory(const std::string& d) { fs::current_path(d); }
  ~InDirectory() { fs::current_path(old); }
};

// The real host library on the other end of a real host-link socket, served by a plain thread
// (the server's sends block on the socket, so no virtual time passes meanwhile).
struct RealHost {
  std::unique_ptr<HostTransport> transport;
  std::unique_ptr<host::HostSession> session;
  std::vector<host::HostEvent> events;  // read only after Stop()
  std::thread loop;
  int serverFd = -1;

  explicit RealHost(const host::HostSessionConfig& config) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    serverFd = fds[0];
    transport = ConnectHostSocket(fds[0]);
    session = std::make_unique<host::HostSession>(fds[1], config);
    session->SetEventSink([this](const host::HostEvent& e) { events.push_back(e); });
    loop = std::thread([this] {
      while (!session->Over()) {
        pollfd p{session->Fd(), static_cast<short>(POLLIN | (session->WantsWrite() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 20) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) session->OnReadable();
        if (p.revents & POLLOUT) session->OnWritable();
      }
    });
  }
  // The server's end stops writing: the host reads what is still on its way, then the end of
  // the link.
  void Stop() {
    if (!loop.joinable()) return;
    // One more query answered means every notification before it reached the host (a transport
    // may queue notifications until the next send).
    HostFrame q;
    q.message = RegisteredMessageNumber(kTransferMessageName);
    q.wParam = HC_DIRECTION;
    transport->Send(q, nullptr);
    shutdown(serverFd, SHUT_WR);
    loop.join();
  }
  ~RealHost() {
    Stop();
    transport.reset();
    close(serverFd);
  }
};

enum class HostKind { kLeavesPath, kReceivePolicy };

struct Outcome {
  std::vector<std::string> files;    // what the receive directory holds afterwards
  std::vector<std::string> statuses; // the server's status texts
  std::string strays;                // anything the sandbox holds outside the receive directory
  std::string content;               // of the one file, if there is one
  int fileFailed = 0;
  int fileInfos = 0;                 // real host: file-information exchanges it answered
  uint16_t result = 0xFFFF;
};

// Runs the remote's receiving engine (B+: the whole engine) against `peer`, with the server's
// current directory in the box's receive directory. The real host is configured by `config`
// (its protocol, direction and destination are filled in here).
// The same for any receiving engine entry; `keepExisting` is the scripted host's answer that lets
// a file already at the path be opened (the real host answers from its own policy).
Outcome RunReceiver(uint16_t protocol, EngineEntry entry, HostKind kind, uint16_t direction,
                    host::HostSessionConfig config, Sandbox& box, const std::function<void(ScriptedPeer&)>& peerFn,
                    bool keepExisting = true) {
  SimWorld world;
  SimLine line(world);
  SimStation station(world, line.a());
  ScriptedPeer peer(world, line.b());
  station.host.protocol = protocol;
  station.host.direction = direction;
  station.host.leaveFileInfoAlone = true;
  station.host.keepExisting = keepExisting;
  station.view.CancelAt(30 * 60 * 1000);  // a run that would never end is cancelled
  config.protocol = protocol;
  config.direction = direction;
  config.destDir = box.recv;
  std::unique_ptr<RealHost> real;
  if (kind == HostKind::kReceivePolicy) {
    real = std::make_unique<RealHost>(config);
    station.session.host = real->transport.get();
    station.session.transferMessage = RegisteredMessageNumber(kTransferMessageName);
    station.session.options.bplus.marks = true;  // as tarsel starts the server for B+
  }
  {
    InDirectory in(box.recv);
    std::thread e, p;
    {
      SimWorld::Party hold(world);
      e = station.StartEngine(entry);
      p = SpawnParty(world, [&] { peerFn(peer); });
    }
    p.join();
    e.join();
  }
  Outcome o;
  o.result = station.result;
  if (real) {
    real->Stop();
    for (const host::HostEvent& ev : real->events) {
      if (ev.kind == host::HostEventKind::kFileInfo) ++o.fileInfos;
      if (ev.kind == host::HostEventKind::kStatus) o.statuses.push_back(ev.text);
      if (ev.kind == host::HostEventKind::kFileFailed) ++o.fileFailed;
    }
  } else {
    o.statuses = station.host.StatusTexts();
    o.fileFailed = station.host.Count(HC_FILE_FAILED);
  }
  o.files = box.Received();
  o.strays = box.Strays();
  if (o.files.size() == 1 && fs::is_regular_file(box.recv + "/" + o.files[0])) o.content = ReadFile(box.recv + "/" + o.files[0]);
  return o;
}

Outcome RunRemote(Remote remote, HostKind kind, uint16_t direction, host::HostSessionConfig config, Sandbox& box,
                  const std::function<void(ScriptedPeer&)>& peerFn) {
  return RunReceiver(RemoteProtocol(remote), RemoteReceiver(remote), kind, direction, std::move(config), box, peerFn);
}

Outcome ReceiveNamed(Remote remote, HostKind kind, const std::string& name) {
  Sandbox box;
  return RunRemote(remote, kind, kDirectionReceive, {}, box,
                   [&](ScriptedPeer& peer) { OfferNamedFile(remote, peer, name); });
}

std::string Show(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// What each engine stores a name as. "" means nothing is stored and the batch ends without a
// failure (an empty YModem name is the end of the batch). The real host's policy stores the
// same name with every control character replaced by '_'.
struct NameCase {
  const char* label;
  std::string name;
  std::string stored[4];  // YModem, ZModem, Kermit, B+
};

const std::string k300(300, 'n');
const std::string k244 = "s" + std::string(238, 'm') + "e.txt";
const std::string k91 = "s" + std::string(85, 'm') + "e.txt";
std::string Ns(size_t n) { return std::string(n, 'n'); }
std::string Ms(size_t n) { return std::string(n, 'm'); }

const NameCase kNames[] = {
    {"parent dirs", "../../x", {"x", "x", "x", "x"}},
    {"absolute", "/etc/passwd", {"passwd", "passwd", "passwd", "passwd"}},
    {"drive and backslashes", "C:\\..\\x", {"x", "x", "x", "x"}},
    {"ends in a separator", "dir/", {"UNTITLED.000", "UNTITLED.000", "UNTITLED.000", "UNTITLED.000"}},
    {"empty", "", {"", "UNTITLED.000", "UNTITLED.000", "UNTITLED.000"}},
    {"dot", ".", {"UNTITLED.000", "UNTITLED.000", "UNTITLED.000", "UNTITLED.000"}},
    {"dot dot", "..", {"UNTITLED.000", "UNTITLED.000", "UNTITLED.000", "UNTITLED.000"}},
    // YModem and ZModem keep what fits their 128-byte path buffer; a Kermit packet carries at most
    // 91 characters and its path buffer 49; B+ takes 63. The middle of the stem goes, the start
    // and the extension stay (B+'s engine cuts its 64-byte buffer at the end).
    {"300 characters", k300, {Ns(63) + "~" + Ns(63), Ns(63) + "~" + Ns(63), Ns(24) + "~" + Ns(24), k300.substr(0, 63)}},
    {"244 characters with an extension", k244,
     {"s" + Ms(60) + "~" + Ms(60) + "e.txt", "s" + Ms(60) + "~" + Ms(60) + "e.txt",
      "s" + Ms(23) + "~" + Ms(24), k244.substr(0, 63)}},  // the Kermit peer sent only the first 91
    {"91 characters with an extension", k91, {k91, k91, "s" + Ms(21) + "~" + Ms(21) + "e.txt", k91.substr(0, 63)}},
    // Kermit takes the name as it arrived: the prefixed form of the control characters.
    {"control characters", "a\x01" "b\n", {"a\x01" "b\n", "a\x01" "b\n", "a#Ab#J", "a\x01" "b\n"}},
    {"escape sequences", "\x1b[2J\x1b]0;t\x07z",
     {"\x1b[2J\x1b]0;t\x07z", "\x1b[2J\x1b]0;t\x07z", "#[[2J#[]0;t#Gz", "\x1b[2J\x1b]0;t\x07z"}},
    {"not UTF-8", "\xff\xfe.bin", {"\xff\xfe.bin", "\xff\xfe.bin", "\xff\xfe.bin", "\xff\xfe.bin"}},
    {"cut UTF-8 sequence", "caf\xc3", {"caf\xc3", "caf\xc3", "caf\xc3", "caf\xc3"}},
};

std::string UnderPolicy(const std::string& stored) {
  std::string s = stored;
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return s;
}

TEST(HostileNames, EveryEngineStoresInsideTheReceiveDirectory) {
  struct stat before;
  ASSERT_EQ(stat("/etc/passwd", &before), 0);
  const std::string passwd = ReadFile("/etc/passwd");
  for (HostKind kind : {HostKind::kLeavesPath, HostKind::kReceivePolicy}) {
    for (const NameCase& c : kNames) {
      for (size_t e = 0; e < 4; ++e) {
        Remote remote = kRemotes[e];
        SCOPED_TRACE(std::string(RemoteName(remote)) + ", " + c.label + ", " +
                     (kind == HostKind::kLeavesPath ? "server only" : "receive policy"));
        Outcome o = ReceiveNamed(remote, kind, c.name);
        EXPECT_EQ(o.strays, "");
        if (kind == HostKind::kReceivePolicy) {
          EXPECT_EQ(o.fileInfos, c.stored[e].empty() ? 0 : 1) << "the host was asked";
        }
        std::string want = kind == HostKind::kLeavesPath ? c.stored[e] : UnderPolicy(c.stored[e]);
        if (want.empty()) {
          EXPECT_TRUE(o.files.empty());
          EXPECT_EQ(o.result, 0);
          continue;
        }
        ASSERT_EQ(o.files.size(), 1u) << "stored as: " << (o.files.empty() ? "nothing" : Show(o.files[0]));
        EXPECT_EQ(Show(o.files[0]), Show(want));
        EXPECT_EQ(o.content, "ok");
        EXPECT_EQ(o.fileFailed, 0);
        EXPECT_EQ(o.result, 0);
      }
    }
  }
  struct stat after;
  ASSERT_EQ(stat("/etc/passwd", &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
}

bool HasStatus(const Outcome& o, const std::string& text) {
  return std::find(o.statuses.begin(), o.statuses.end(), text) != o.statuses.end();
}

// B+ lets the remote choose the direction. A receive session offers no file, so an upload request
// must read nothing, whatever the policy for existing files; a send session takes no file in, so a
// download named like an offered file must leave that file alone.
TEST(HostileNames, BPlusRequestsAgainstTheSessionsDirectionAreRefused) {
  const std::string secret = "not for the remote";
  for (host::ExistingPolicy policy : {host::ExistingPolicy::kRename, host::ExistingPolicy::kOverwrite,
                                      host::ExistingPolicy::kResume, host::ExistingPolicy::kRefuse}) {
    SCOPED_TRACE(host::ExistingPolicyName(policy));
    Sandbox box;
    WriteFile(box.recv + "/secret.txt", secret);
    host::HostSessionConfig c;
    c.existing = policy;
    std::string got = "<nothing>";
    Outcome o = RunRemote(Remote::kBPlus, HostKind::kReceivePolicy, kDirectionReceive, c, box,
                          [&](ScriptedPeer& p) { got = RequestUpload(p, "secret.txt"); });
    EXPECT_EQ(got, "");
    EXPECT_EQ(o.files, std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(ReadFile(box.recv + "/secret.txt"), secret);
    EXPECT_TRUE(HasStatus(o, "Cannot access file ")) << (o.statuses.empty() ? "" : o.statuses.back());
    EXPECT_EQ(o.fileFailed, 1);
  }
  Sandbox source, box;
  const std::string offered = source.recv + "/report.txt", report = "the user's report";
  WriteFile(offered, report);
  host::HostSessionConfig c;
  c.sendFiles = {offered};
  Outcome o = RunRemote(Remote::kBPlus, HostKind::kReceivePolicy, kDirectionSend, c, box,
                        [&](ScriptedPeer& p) { OfferNamedFile(Remote::kBPlus, p, "report.txt"); });
  EXPECT_EQ(ReadFile(offered), report);
  EXPECT_EQ(o.strays, "");
  EXPECT_TRUE(o.files.empty());
  EXPECT_TRUE(HasStatus(o, "Cannot create file ")) << (o.statuses.empty() ? "" : o.statuses.back());
  EXPECT_EQ(o.fileFailed, 1);
}

// In a send session the remote gets an offered file under any spelling of its name, and nothing else.
TEST(HostileNames, BPlusUploadsOnlyWhatTheUserOffered) {
  Sandbox source;
  const std::string offered = source.recv + "/report.txt", report = "the user's report";
  WriteFile(offered, report);
  WriteFile(source.recv + "/other.txt", "not offered");
  struct Case {
    std::string asked, sent;
  } cases[] = {{"report.txt", report}, {"../../report.txt", report}, {"C:\\x\\report.txt", report},
               {"other.txt", ""},      {"/etc/passwd", ""},          {"", ""},
               {"..", ""},             {offered, report}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.asked);
    Sandbox box;
    host::HostSessionConfig c;
    c.sendFiles = {offered};
    std::string got = "<nothing>";
    Outcome o = RunRemote(Remote::kBPlus, HostKind::kReceivePolicy, kDirectionSend, c, box,
                          [&](ScriptedPeer& p) { got = RequestUpload(p, k.asked); });
    EXPECT_EQ(got, k.sent);
    EXPECT_EQ(o.fileFailed, k.sent.empty() ? 1 : 0);
    EXPECT_EQ(o.strays, "");
  }
}

// A host that answers the request for the file to send without the file-information image (a
// host that is gone answers so) names no file: the remote's name must not be opened as it stands.
TEST(HostileNames, BPlusUploadWithoutTheHostsAnswerReadsNothing) {
  Sandbox box;
  SimWorld world;
  SimLine line(world);
  SimStation station(world, line.a());
  ScriptedPeer peer(world, line.b());
  station.host.protocol = kBPlus;
  station.host.direction = kDirectionSend;
  station.view.CancelAt(30 * 60 * 1000);
  // The handle names no window: every send is answered 0, without a payload.
  std::unique_ptr<HostTransport> none = NoHostWindow();
  station.session.host = none.get();
  station.session.sessionProtocol = kBPlus;
  std::string got = "<nothing>";
  std::thread e, p;
  {
    SimWorld::Party hold(world);
    e = SpawnParty(world, [&] {
      station.session.sessionDirection = kDirectionSend;
      CommOpenPort(station.session);
      station.result = bplus::RunBPlusSession(station.session);
      CommWaitDrained(station.session);
    });
    p = SpawnParty(world, [&] { got = RequestUpload(peer, "/etc/passwd"); });
  }
  p.join();
  e.join();
  EXPECT_EQ(got, "");
  EXPECT_NE(station.result, 0);
}

// XModem announces no name: the server generates one. One CRC block of "ok", then EOT; a receiver
// that could not create its file cancels instead of asking for the block.
void OfferXModem(ScriptedPeer& p) {
  if (p.Read(1, 10000) != "C") return;
  std::string data = "ok";
  data.resize(128, '\x1A');
  uint8_t block[133];
  size_t n = XyFrameBlock(reinterpret_cast<const uint8_t*>(data.data()), 1, 128, true, block);
  p.Send(std::string(reinterpret_cast<char*>(block), n));
  if (p.Read(1, 5000) != "\x06") return;
  p.Send("\x04");
  p.Read(1, 5000);
}

// Regular files (not symlinks) in the receive directory, by name.
std::vector<std::string> RegularFiles(const Sandbox& box) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(box.recv))
    if (e.is_regular_file() && !e.is_symlink()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Something planted in the receive directory under the name the file arrives with: a symlink that
// leads out of it, a FIFO, or a file of the user's. Every receiving engine creates its file
// without following a symlink and opens nothing there but a regular file, whatever the host
// answered; a host that asks for new files never has the user's file emptied or appended to.
// XModem's generated name passes over the planted one, a dangling symlink included.
TEST(HostileNames, PlantedSymlinksAndFilesAreNeverWrittenThrough) {
  enum class Planted { kDanglingLink, kLinkToAFile, kFifo, kUsersFile };
  struct Case {
    const char* what;
    Planted planted;
    HostKind kind;
    bool keepExisting;       // the scripted host's answer: 0 (open a file that is there), else "must be new"
    const char* stored;      // what the named engines store ("" = nothing, the file fails)
  };
  const Case cases[] = {
      {"dangling symlink, host asks for new files", Planted::kDanglingLink, HostKind::kLeavesPath, false, ""},
      {"dangling symlink, host answers 0", Planted::kDanglingLink, HostKind::kLeavesPath, true, ""},
      {"symlink to a file outside, host answers 0", Planted::kLinkToAFile, HostKind::kLeavesPath, true, ""},
      {"a FIFO, host answers 0", Planted::kFifo, HostKind::kLeavesPath, true, ""},
      {"the user's file, host asks for new files", Planted::kUsersFile, HostKind::kLeavesPath, false, ""},
      {"dangling symlink, receive policy", Planted::kDanglingLink, HostKind::kReceivePolicy, false, "x.1"},
      {"symlink to a file outside, receive policy", Planted::kLinkToAFile, HostKind::kReceivePolicy, false, "x.1"},
  };
  struct Engine {
    const char* name;
    uint16_t protocol;
    EngineEntry entry;
    Remote remote;  // for the named ones
    bool named;
  };
  const Engine engines[] = {{"XModem", kXModemCrc, XModemCrcReceive, Remote::kYModem, false},
                            {"YModem", kYModem, YModemReceive, Remote::kYModem, true},
                            {"ZModem", kZModem, RemoteReceiver(Remote::kZModem), Remote::kZModem, true},
                            {"Kermit", kKermit, RemoteReceiver(Remote::kKermit), Remote::kKermit, true},
                            {"B+", kBPlus, RemoteReceiver(Remote::kBPlus), Remote::kBPlus, true}};
  const std::string secret = "the user's own";
  for (const Case& c : cases) {
    for (const Engine& en : engines) {
      SCOPED_TRACE(std::string(en.name) + ", " + c.what);
      Sandbox box;
      const std::string at = box.recv + "/" + (en.named ? "x" : "UNTITLED.000");
      const std::string outside = box.root + "/outside";
      if (c.planted == Planted::kLinkToAFile) WriteFile(outside, secret);
      if (c.planted == Planted::kUsersFile) WriteFile(at, secret);
      else if (c.planted == Planted::kFifo) ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
      else ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0);
      Outcome o = RunReceiver(en.protocol, en.entry, c.kind, kDirectionReceive, {}, box,
                              [&](ScriptedPeer& p) {
                                if (en.named) OfferNamedFile(en.remote, p, "x");
                                else OfferXModem(p);
                              },
                              c.keepExisting);
      if (c.planted == Planted::kDanglingLink) {
        EXPECT_FALSE(fs::exists(outside)) << "created through the symlink";
      } else if (c.planted == Planted::kLinkToAFile) {
        EXPECT_EQ(ReadFile(outside), secret) << "written through the symlink";
      }
      if (c.planted == Planted::kUsersFile) {
        EXPECT_EQ(ReadFile(at), secret) << "the user's file was emptied or appended to";
      } else if (c.planted == Planted::kFifo) {
        EXPECT_TRUE(fs::is_fifo(at)) << "the FIFO was replaced";
      } else {
        EXPECT_TRUE(fs::is_symlink(at)) << "the planted symlink was replaced";
      }
      std::vector<std::string> files = RegularFiles(box);
      if (c.planted == Planted::kUsersFile) files.erase(std::find(files.begin(), files.end(), fs::path(at).filename().string()));
      std::string want = en.named ? c.stored : "UNTITLED.001";
      if (want.empty()) {
        EXPECT_TRUE(files.empty()) << files.front();
        if (en.protocol == kKermit) {
          EXPECT_NE(o.result, 0) << "Kermit ends the session on a file it cannot create";
        } else {
          EXPECT_EQ(o.fileFailed, 1);
        }
      } else {
        EXPECT_EQ(files, std::vector<std::string>{want});
        EXPECT_EQ(ReadFile(box.recv + "/" + want).substr(0, 2), "ok");
        EXPECT_EQ(o.fileFailed, 0);
      }
    }
  }
}

}  // namespace
}  // namespace tarsel::sim::faults
