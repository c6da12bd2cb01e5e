#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "tests/faults/fault_run.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <thread>

#include "harness/sim_station.h"
#include "bplus_remote/bplus_host.h"
#include "server/engine_table.h"
#include "shell/host_link.h"
#include "shell/serial_port.h"
#include "tests/bplus/sim_host_io.h"

namespace tarsel::sim::faults {
namespace {

// A run still going after this much virtual time is stopped by a Cancel press, and fails the
// "nothing hangs" rule.
constexpr uint32_t kRunLimitMs = 3600 * 1000;

// XModem's receiver keeps the SUB padding of the last block.
std::string Expected(int v, const std::string& data) {
  if (v > kVXModem1K) return data;
  std::string p = data;
  p.append((128 - p.size() % 128) % 128, '\x1A');
  return p;
}

int CountAbortSequences(const std::string& bytes) {
  const std::string seq(reinterpret_cast<const char*>(kAbortTable), sizeof kAbortTable);
  int n = 0;
  for (size_t at = bytes.find(seq); at != std::string::npos; at = bytes.find(seq, at + seq.size())) ++n;
  return n;
}

// Records every byte of a direction, then applies the run's own fault.
LineModel Tapped(LineModel m, std::string& tap) {
  auto inner = m.fault;
  m.fault = [&tap, inner](uint64_t i, uint8_t& b) {
    FaultAction a = inner ? inner(i, b) : FaultAction::kPass;
    tap.push_back(static_cast<char>(b));
    return a;
  };
  return m;
}

// Aims the setup's cancel or host break at a station.
void Arm(SimStation& st, const RunSetup& r) {
  switch (r.how) {
    case RunSetup::kCancelButton: st.view.CancelAt(r.atMs); break;
    case RunSetup::kQuitPost: st.host.PostAt(r.atMs, kWmQuit); break;
    case RunSetup::kHostBreaks: st.host.BreakAt(r.atMs); break;
  }
}

size_t SourceIndex(const std::string& name) {
  // Sources go out as f0.bin, f1.bin, ...; a name may come back in capitals. XModem announces none.
  if (name.size() > 1 && (name[0] == 'f' || name[0] == 'F')) return static_cast<size_t>(std::atoi(name.c_str() + 1));
  return 0;
}

// One file the receiving side holds: done (must be identical) or failed (must be a prefix).
void CheckOne(int v, bool done, const std::string& name, const std::string& path, const std::vector<std::string>& sources,
              RunResult& out, std::vector<bool>& intact) {
  size_t index = SourceIndex(name);
  std::string got;
  if (index >= sources.size() || !ReadFile(path, got)) {
    out.problems += "outcome for a file that is not there: '" + name + "'; ";
    return;
  }
  std::string want = Expected(v, sources[index]);
  if (done) {
    ++out.files.done;
    if (got == want) {
      ++out.files.intact;
      intact[index] = true;
    } else {
      ++out.files.corruptedDone;
      out.problems += "file '" + name + "' done but its " + std::to_string(got.size()) + " bytes differ from the " +
                      std::to_string(want.size()) + " sent; ";
    }
  } else {
    ++out.files.failed;
    if (got.size() > want.size() || want.compare(0, got.size(), got) != 0) {
      ++out.files.failedNotPrefix;
      out.problems += "failed file '" + name + "' is not a prefix of the source; ";
    }
  }
}

// Walks the receiving host's events: each HC_FILE_DONE / HC_FILE_FAILED is checked against the
// source named by the HC_FILE_INFO before it. A failure before any file was announced (a batch
// header that never arrived) names no file. Kermit reports no per-file outcome: its files are
// done when the session succeeded, and in progress otherwise.
void CheckFiles(int v, const ScriptedHost& h, uint16_t completion, const std::vector<std::pair<std::string, std::string>>& chosen,
                const std::vector<std::string>& sources, RunResult& out) {
  std::vector<bool> intact(sources.size(), false);
  out.sawFileInfo = !chosen.empty();

  if (v == kVKermit) {
    for (const auto& [name, path] : chosen) CheckOne(v, completion == 5, name, path, sources, out, intact);
  } else {
    size_t announced = 0;
    const std::pair<std::string, std::string>* current = nullptr;
    for (const HostMessage& e : h.events) {
      if (e.code == HC_FILE_INFO && announced < chosen.size()) current = &chosen[announced++];
      if (e.code != HC_FILE_DONE && e.code != HC_FILE_FAILED) continue;
      if (current) CheckOne(v, e.code == HC_FILE_DONE, current->first, current->second, sources, out, intact);
      else if (e.code == HC_FILE_DONE) out.problems += "a file reported done that was never announced; ";
      current = nullptr;
    }
  }
  out.allIntact = !sources.empty();
  for (bool b : intact) out.allIntact = out.allIntact && b;
}

RunResult RunEngines(const RunSetup& r) {
  TempDir src, dst;
  SimWorld world;
  std::string aTap, bTap;
  SimLine line(world, Tapped(r.dataLine, aTap), Tapped(r.replyLine, bTap));
  SimStation sender(world, line.a()), receiver(world, line.b());
  uint16_t p = VariantProtocol(r.variant);
  sender.host.protocol = receiver.host.protocol = p;
  if (r.variant == kVKermitWindows)
    sender.session.options = receiver.session.options = ParseServerArguments({"--kermit-extensions", "--kermit-packet-length=200"});
  sender.host.direction = kDirectionSend;
  receiver.host.direction = kDirectionReceive;
  std::vector<std::pair<std::string, std::string>> chosen;  // announced name, path, in order
  receiver.host.choosePath = [&](const std::string& name) {
    std::string path = dst.path + "/" + (name.empty() ? "xmodem.bin" : name);
    chosen.emplace_back(name, path);
    return path;
  };
  for (size_t i = 0; i < r.files.size(); ++i) {
    std::string path = src.path + "/f" + std::to_string(i) + ".bin";
    WriteFile(path, r.files[i]);
    sender.host.sendPaths.push_back(path);
  }
  if (r.target == RunSetup::kSender) Arm(sender, r);
  if (r.target == RunSetup::kReceiver) Arm(receiver, r);
  if (r.target != RunSetup::kSender || r.how != RunSetup::kCancelButton) sender.view.CancelAt(kRunLimitMs);
  if (r.target != RunSetup::kReceiver || r.how != RunSetup::kCancelButton) receiver.view.CancelAt(kRunLimitMs);
  RunResult out;
  std::thread a, b;
  {
    SimWorld::Party hold(world);
    b = SpawnParty(world, [&] {
      RunSession(receiver.session, ServerEngineTable());
      out.receiverEndMs = world.NowMs();
    });
    a = SpawnParty(world, [&] {
      RunSession(sender.session, ServerEngineTable());
      out.senderEndMs = world.NowMs();
    });
  }
  a.join();
  b.join();
  out.endMs = world.NowMs();
  out.dataBytes = aTap.size();
  out.replyBytes = bTap.size();
  out.dataStream = aTap;
  out.replyStream = bTap;
  out.senderCompletion = sender.host.Completion();
  out.receiverCompletion = receiver.host.Completion();
  out.senderRestores = line.a().restoreCount;
  out.receiverRestores = line.b().restoreCount;
  out.senderFilesFailed = sender.host.Count(HC_FILE_FAILED);
  out.abortSequences = CountAbortSequences(r.target == RunSetup::kReceiver ? bTap : aTap);
  CheckFiles(r.variant, receiver.host, out.receiverCompletion, chosen, r.files, out);
  if (std::getenv("TARSEL_FAULT_TRACE")) {
    for (const HostMessage& e : sender.host.events)
      if (e.code != HC_BYTES_DONE) out.trace += "S" + std::to_string(e.code) + "[" + e.text + "] ";
    out.trace += "\n";
    for (const std::string& t : receiver.host.StatusTexts()) out.trace += "R[" + t + "] ";
  }
  return out;
}

RunResult RunBPlus(const RunSetup& r) {
  TempDir src, dst;
  bool download = r.variant == kVBPlusDownload;
  SimWorld world;
  std::string aTap, bTap;
  // End a is our server, end b the host peer.
  LineModel aToB = download ? r.replyLine : r.dataLine, bToA = download ? r.dataLine : r.replyLine;
  SimLine line(world, Tapped(aToB, aTap), Tapped(bToA, bTap));
  SimStation st(world, line.a());
  st.host.protocol = kBPlus;
  st.host.direction = download ? kDirectionReceive : kDirectionSend;
  std::vector<std::pair<std::string, std::string>> chosen;
  st.host.choosePath = [&](const std::string& name) {
    std::string path = dst.path + "/" + name;
    chosen.emplace_back(name, path);
    return path;
  };
  std::string source = src.path + "/f0.bin", stored = dst.path + "/stored.bin";
  WriteFile(source, r.files.at(0));
  if (!download) st.host.sendPaths = {source};
  if (r.target != RunSetup::kNone) Arm(st, r);
  if (r.target == RunSetup::kNone || r.how != RunSetup::kCancelButton) st.view.CancelAt(kRunLimitMs);
  host::BPlusHostRequest q;
  q.direction = download ? 'D' : 'U';
  q.remoteName = "f0.bin";
  q.localPath = download ? source : stored;
  host::BPlusHostOptions ho;  // B Plus, window 2
  ho.crc = r.bplusCrc;
  host::BPlusHostResult hr;
  RunResult out;
  std::thread peer, s;
  {
    SimWorld::Party hold(world);
    peer = SpawnParty(world, [&] {
      SimHostIo io(world, line.b());
      hr = host::RunBPlusHost(io, ho, q);
    });
    s = SpawnParty(world, [&] {
      RunSession(st.session, ServerEngineTable());
      out.senderEndMs = out.receiverEndMs = world.NowMs();
    });
  }
  s.join();
  peer.join();
  out.endMs = world.NowMs();
  out.dataBytes = download ? bTap.size() : aTap.size();
  out.replyBytes = download ? aTap.size() : bTap.size();
  out.senderCompletion = out.receiverCompletion = st.host.Completion();
  out.senderRestores = out.receiverRestores = line.a().restoreCount;
  out.abortSequences = CountAbortSequences(aTap);
  if (download) {
    CheckFiles(r.variant, st.host, out.receiverCompletion, chosen, r.files, out);
  } else {
    // The host peer stores the upload: done when it says so.
    std::string got;
    ReadFile(stored, got);
    const std::string& want = r.files[0];
    if (hr.ok) {
      ++out.files.done;
      if (got == want) ++out.files.intact, out.allIntact = true;
      else ++out.files.corruptedDone, out.problems += "upload stored as done but differs; ";
    } else {
      ++out.files.failed;
      if (got.size() > want.size() || want.compare(0, got.size(), got) != 0)
        ++out.files.failedNotPrefix, out.problems += "failed upload is not a prefix of the source; ";
    }
  }
  return out;
}

}  // namespace

const char* VariantName(int v) {
  static const char* names[] = {"XModem", "XModem-CRC", "XModem-1K", "YModem", "YModem-G",
                                "ZModem", "Kermit", "Kermit windows", "B+ download", "B+ upload"};
  return v >= 0 && v < kVariantCount ? names[v] : "?";
}

uint16_t VariantProtocol(int v) {
  if (v == kVKermitWindows) return kKermit;
  return v >= kVBPlusDownload ? uint16_t{kBPlus} : static_cast<uint16_t>(v);
}

bool ChecksumOnly(const RunSetup& r) { return r.variant == kVXModem || (r.variant >= kVBPlusDownload && !r.bplusCrc); }

RunResult RunTransfer(const RunSetup& setup) {
  RunResult out = setup.variant >= kVBPlusDownload ? RunBPlus(setup) : RunEngines(setup);
  // The XModem/YModem sender awaits a start character without limit, as designed: a receiver
  // that went away leaves it waiting until the user cancels (here: the press at the hour). Every
  // other session must end on its own.
  // The Kermit receiver, too, awaits the first Send-Init without limit (a receiver may be started
  // long before its sender): allowed while it has received no file.
  bool senderMayWait = setup.variant <= kVYModemG;
  bool receiverMayWait = IsKermit(setup.variant) && out.files.done + out.files.failed == 0 && !out.sawFileInfo;
  if ((!receiverMayWait && out.receiverEndMs >= kRunLimitMs) || (!senderMayWait && out.senderEndMs >= kRunLimitMs))
    out.problems += "still running after an hour of virtual time; ";
  return out;
}

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kCorrupt: return "corrupt";
    case Fault::kDrop: return "drop";
    case Fault::kDuplicate: return "duplicate";
    case Fault::kCut: return "cut";
  }
  return "?";
}

std::function<FaultAction(uint64_t, uint8_t&)> FaultAt(uint64_t index, Fault fault, uint8_t corruptXor) {
  return [=](uint64_t i, uint8_t& b) {
    if (i != index) return FaultAction::kPass;
    switch (fault) {
      case Fault::kCorrupt: b = static_cast<uint8_t>(b ^ corruptXor); return FaultAction::kPass;
      case Fault::kDrop: return FaultAction::kDrop;
      case Fault::kDuplicate: return FaultAction::kDuplicate;
      case Fault::kCut: return FaultAction::kCut;
    }
    return FaultAction::kPass;
  };
}

std::string Payload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

}  // namespace tarsel::sim::faults
