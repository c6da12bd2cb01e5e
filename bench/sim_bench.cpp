// Efficiency at line rate on the simulated line, in virtual time: our sender and our receiver (B+:
// our server against the built-in B Plus host) on two simulated stations, paced at a byte rate.
// Exact and repeatable; run by bench/bench.py, or by hand:
//
//   sim_bench [--size BYTES] [--rate B/s[,B/s...]] [--protocol NAME|all] [--pacing on|off|both]
//             [--lead MS]   (the receiver starts MS before the sender, or after it when MS < 0;
//                            the time counts from the later of the two starts)
//             [--buffer N]  (bytes the wire and the receiving end's input queue hold, per direction;
//                            default 4096 each; a pty behind a relay holds far more)
//
// One line per run: "sim PROTOCOL DIRECTION RATE PACING SIZE MS EFFICIENCY OK LEAD".
// Efficiency = payload / (virtual seconds until the data sender's session ended x bytes/s).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bplus/sim_host_io.h"
#include "harness/sim_station.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "bplus_remote/bplus_host.h"
#include "server/engine_table.h"
#include "shell/host_link.h"
#include "platform/protocols.h"

namespace fs = std::filesystem;
using namespace tarsel;
using namespace tarsel::sim;

namespace {

// XModem stores whole blocks: the copy may carry 0x1A padding after the payload.
bool Intact(const std::string& got, const std::string& want, bool padOk) {
  if (got == want) return true;
  if (!padOk || got.size() < want.size() || got.compare(0, want.size(), want) != 0) return false;
  return got.find_first_not_of('\x1A', want.size()) == std::string::npos;
}

size_t gBuffer = 0;  // --buffer: wire and input queue capacity per direction (0: the model's default)

LineModel Model(double rate) {
  LineModel m;
  m.bytesPerSecond = rate;
  if (gBuffer) m.wireCapacity = m.rxCapacity = gBuffer;
  return m;
}

struct Result {
  uint32_t ms = 0;
  bool ok = false;
};

// Ours to ours: one file from the station on end a to the station on end b.
// leadMs > 0: the receiver starts leadMs before the sender; < 0: the sender starts first. The time
// counts from the later of the two starts. With 0 both start at once, and which of them runs
// first is up to the threads (an X/YModem sender's purge may or may not drop the first "C").
Result RunPair(int p, double rate, bool pacingOff, const std::string& data, int32_t leadMs) {
  TempDir src, dst;
  SimWorld world;
  SimLine line(world, Model(rate), Model(rate));
  uint32_t baud = static_cast<uint32_t>(rate * 10);
  line.a().baudRate = line.b().baudRate = baud;
  SimStation sender(world, line.a()), receiver(world, line.b());
  sender.host.protocol = receiver.host.protocol = static_cast<uint16_t>(p);
  sender.host.direction = kDirectionSend;
  receiver.host.direction = kDirectionReceive;
  receiver.host.receiveDir = dst.path;
  sender.session.options.pacingOff = receiver.session.options.pacingOff = pacingOff;
  // A run that went wrong ends by a cancel after a day of virtual time instead of spinning.
  sender.view.CancelAt(24u * 3600 * 1000);
  receiver.view.CancelAt(24u * 3600 * 1000);
  std::string path = src.path + "/payload.bin";
  WriteFile(path, data);
  sender.host.sendPaths = {path};
  const EngineTable& table = ServerEngineTable();
  std::thread r, s;
  uint32_t senderEndMs = 0;
  {
    SimWorld::Party hold(world);
    r = SpawnParty(world, [&] {
      if (leadMs < 0) world.Sleep(static_cast<uint32_t>(-leadMs));
      RunSession(receiver.session, table);
    });
    s = SpawnParty(world, [&] {
      if (leadMs > 0) world.Sleep(static_cast<uint32_t>(leadMs));
      RunSession(sender.session, table);
      // Taken here, not after the join: the receiver, left alone, may already have moved the
      // virtual clock on (its wait for quiet after the last answer).
      senderEndMs = world.NowMs();
    });
  }
  s.join();
  Result out;
  out.ms = senderEndMs - static_cast<uint32_t>(leadMs > 0 ? leadMs : -leadMs);
  r.join();
  if (std::getenv("SIM_TRACE")) {  // both sides' events with their virtual times, for a look at the fixed costs
    for (const auto* h : {&sender.host, &receiver.host})
      for (const HostMessage& e : h->events)
        if (e.code != HC_BYTES_DONE || e.value % 65536 < 1024)
          std::fprintf(stderr, "%s %6u code %2u value %u %s\n", h == &sender.host ? "S" : "R", e.atMs, e.code, e.value,
                       e.text.c_str());
  }
  std::string got = receiver.host.announced.empty() ? "" : ReadFile(dst.path + "/" + receiver.host.announced[0]);
  out.ok = sender.host.Completion() == HC_SESSION_OK && receiver.host.Completion() == HC_SESSION_OK &&
           Intact(got, data, p <= kXModem1K);
  return out;
}

// B+: our server against the B Plus host. 'D' the host sends (we receive), 'U' we send.
Result RunBPlus(char direction, double rate, bool pacingOff, const std::string& data) {
  TempDir src, dst;
  SimWorld world;
  SimLine line(world, Model(rate), Model(rate));
  line.a().baudRate = static_cast<uint32_t>(rate * 10);
  SimStation st(world, line.a());
  st.host.protocol = kBPlus;
  st.host.direction = direction == 'D' ? kDirectionReceive : kDirectionSend;
  st.host.receiveDir = dst.path;
  st.session.options.pacingOff = pacingOff;
  st.view.CancelAt(24u * 3600 * 1000);
  std::string source = src.path + "/payload.bin";
  std::string stored = dst.path + "/stored.bin";
  WriteFile(source, data);
  if (direction == 'U') st.host.sendPaths = {source};
  host::BPlusHostRequest q;
  q.direction = direction;
  q.remoteName = "payload.bin";
  q.localPath = direction == 'D' ? source : stored;
  host::BPlusHostResult hr;
  uint32_t hostEndMs = 0, serverEndMs = 0;
  std::thread peer = SpawnParty(world, [&] {
    SimHostIo io(world, line.b());
    hr = host::RunBPlusHost(io, host::BPlusHostOptions{}, q);
    hostEndMs = world.NowMs();
  });
  std::thread s = st.StartSession(ServerEngineTable());
  s.join();
  serverEndMs = world.NowMs();
  peer.join();
  Result out;
  out.ms = direction == 'D' ? hostEndMs : serverEndMs;
  std::string got = ReadFile(direction == 'D' ? dst.path + "/payload.bin" : stored);
  out.ok = hr.ok && st.host.Count(HC_FILE_DONE) == 1 && got == data;
  return out;
}

std::vector<double> ParseRates(const char* text) {
  std::vector<double> v;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) v.push_back(std::atof(item.c_str()));
  return v;
}

int Usage() {
  std::fprintf(stderr,
               "usage: sim_bench [--size BYTES] [--rate B/s[,B/s...]] [--protocol NAME|all] [--pacing on|off|both] "
               "[--lead MS] [--buffer N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = 256 * 1024;
  std::vector<double> rates = {960, 11520};
  std::string protocol = "all", pacing = "both";
  int32_t leadMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (a == "--size") size = static_cast<size_t>(std::atoll(v));
    else if (a == "--rate") rates = ParseRates(v);
    else if (a == "--protocol") protocol = v;
    else if (a == "--pacing") pacing = v;
    else if (a == "--lead") leadMs = static_cast<int32_t>(std::atol(v));
    else if (a == "--buffer") gBuffer = static_cast<size_t>(std::atoll(v));
    else return Usage();
  }
  std::vector<bool> pacings;
  if (pacing == "on" || pacing == "both") pacings.push_back(false);
  if (pacing == "off" || pacing == "both") pacings.push_back(true);
  if (pacings.empty() || rates.empty()) return Usage();
  const std::string data = RandomBytes(size, 1234);
  int failures = 0;
  bool any = false;
  for (int p = 0; p < kProtocolCount; ++p) {
    if (protocol != "all" && protocol != kProtocols[p].cliName) continue;
    any = true;
    for (double rate : rates)
      for (bool off : pacings) {
        bool remote = kProtocols[p].remoteChoosesDirection;  // run against the B+ remote peer
        const char* dirs = remote ? "DU" : "S";
        for (const char* d = dirs; *d; ++d) {
          Result r = remote ? RunBPlus(*d, rate, off, data) : RunPair(p, rate, off, data, leadMs);
          const char* dir = !remote ? "ours>ours" : *d == 'D' ? "host>ours" : "ours>host";
          double eff = r.ms ? static_cast<double>(size) / (r.ms / 1000.0 * rate) : 0;
          std::printf("sim %s %s %.0f %s %zu %u %.4f %s %d\n", kProtocols[p].cliName, dir, rate, off ? "off" : "on", size, r.ms,
                      eff, r.ok ? "ok" : "FAILED", leadMs);
          std::fflush(stdout);
          failures += r.ok ? 0 : 1;
        }
      }
  }
  if (!any) return Usage();
  return failures ? 1 : 0;
}
