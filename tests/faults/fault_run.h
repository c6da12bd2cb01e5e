// One transfer on the simulated line for the fault tests: our sender against our receiver (or our
// server against the B+ host peer), with faults on either direction of the line, and the checks
// every run must pass whatever the faults were.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness/sim_world.h"

namespace tarsel::sim::faults {

// The variants under test: XModem .. Kermit engine against engine (Kermit also with its
// extensions: long packets, windows, attributes, with 200-byte packets so that a file spans a
// window); B+ download (the host sends to us) and upload (we send to the host).
enum Variant : int {
  kVXModem, kVXModemCrc, kVXModem1K, kVYModem, kVYModemG, kVZModem, kVKermit, kVKermitWindows, kVBPlusDownload,
  kVBPlusUpload,
  kVariantCount
};
const char* VariantName(int v);
// The protocol code of a variant.
uint16_t VariantProtocol(int v);
// Kermit with or without its extensions.
inline bool IsKermit(int v) { return v == kVKermit || v == kVKermitWindows; }

struct RunSetup {
  int variant = kVXModem;
  std::vector<std::string> files;  // contents; sent as f0.bin, f1.bin, ... (batches only use more than one)
  LineModel dataLine;   // the direction from the sending party (for B+ download: the host)
  LineModel replyLine;  // the other direction
  // Which party a cancel or a lost host hits: the session that sends or the one that receives
  // (for B+ there is only our server).
  enum Target { kNone, kSender, kReceiver } target = kNone;
  enum How { kCancelButton, kQuitPost, kHostBreaks } how = kCancelButton;
  uint32_t atMs = 0;
  bool bplusCrc = true;  // B+: the host asks for CRC (false: the plain checksum)
};

struct FileCheck {
  int done = 0, failed = 0;    // HC_FILE_DONE / HC_FILE_FAILED of the receiving side
  int intact = 0;              // done and byte-identical
  int corruptedDone = 0;       // done but not identical: the fault the sweeps look for
  int failedNotPrefix = 0;     // failed, and what stayed on disk is not a prefix of the source
};

struct RunResult {
  FileCheck files;
  uint16_t senderCompletion = 0, receiverCompletion = 0;  // 5, 13, or 0 (none posted); B+: our server's
  uint32_t endMs = 0;               // virtual time when every party had ended
  uint32_t senderEndMs = 0, receiverEndMs = 0;  // when each session ended (B+: our server's in both)
  uint64_t dataBytes = 0, replyBytes = 0;       // bytes put on each direction of the line
  std::string dataStream, replyStream;          // what each party put on the line
  int senderRestores = 0, receiverRestores = 0;  // port restores (B+: our server's in both)
  int senderFilesFailed = 0;        // HC_FILE_FAILED the sending session reported
  int abortSequences = 0;           // 21-byte abort sequences the targeted session put on the line
  bool sawFileInfo = false;         // the receiving side announced a file
  bool allIntact = false;           // every file of the batch arrived done and identical
  std::string trace;                // with TARSEL_FAULT_TRACE: both sides' status texts
  std::string problems;             // what broke the rules, for the failure message
};

// True when the run's check cannot catch every damaged block (XModem's and plain B's arithmetic
// checksums): a damaged file that passes is reported with its seed, not counted as an engine fault.
bool ChecksumOnly(const RunSetup& r);

// Runs one transfer; never hangs (a run still going after an hour of virtual time is cancelled).
RunResult RunTransfer(const RunSetup& setup);

enum class Fault { kCorrupt, kDrop, kDuplicate, kCut };
const char* FaultName(Fault f);
// A fault callback that hits byte `index` of its direction once and passes every other byte.
std::function<FaultAction(uint64_t, uint8_t&)> FaultAt(uint64_t index, Fault fault, uint8_t corruptXor = 0x5A);

std::string Payload(size_t n, uint32_t seed);

}  // namespace tarsel::sim::faults
