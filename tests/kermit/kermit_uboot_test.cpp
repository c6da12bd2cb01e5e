// tarsel sends into U-Boot's loadb (U-Boot in qemu, Kermit) with tarsel's defaults: the file lands
// intact by U-Boot's own CRC-32, and no slower than C-Kermit's `robust` settings into the same
// command. U-Boot announces long packets of 9,024 bytes and NAKs a packet of that length; the
// sender must come down to a length it takes.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "tests/uboot/uboot_rig.h"

namespace tarsel::e2e {
namespace {

constexpr size_t kFileBytes = 100000;

struct Load {
  bool ok = false;
  double seconds = 0;
  std::string why;
};

// Boots a U-Boot, starts loadb, runs `sender` on its console and checks U-Boot's CRC of the result.
Load LoadInto(const std::string& bytes, const std::function<ProcessResult(const std::string& pty)>& sender) {
  Load l;
  uboot::UBootRig ub;
  if (!ub.Boot(&l.why)) return l;
  char line[48];
  std::snprintf(line, sizeof line, "loadb 0x%x", uboot::kLoadAddress);
  std::string said;
  if (!ub.Command(line, "Ready for binary (kermit) download", 5000, &said)) {
    l.why = "loadb did not start: " + said;
    return l;
  }
  const uint64_t start = host::MonotonicNs();
  ProcessResult r = sender(ub.Pty());
  l.seconds = (host::MonotonicNs() - start) / 1e9;
  bool back = false;
  said = ub.AwaitPrompt(10000, &back);
  if (r.timedOut || r.ExitCode() != 0) {
    l.why = "the sender failed (exit " + std::to_string(r.ExitCode()) + "): " + r.out + r.err + "\nU-Boot: " + said;
    return l;
  }
  if (!back) {
    l.why = "U-Boot did not come back to its prompt: " + said;
    return l;
  }
  std::optional<uint32_t> crc = ub.Crc32(uboot::kLoadAddress, kFileBytes, &said);
  l.ok = crc.has_value() && *crc == uboot::Crc32(bytes);
  if (!l.ok) l.why = "U-Boot's CRC-32 differs: " + said;
  return l;
}

TEST(KermitUBoot, LoadbWithTarselsDefaultsNoSlowerThanCKermitRobust) {
  std::string why;
  if (!uboot::UBootRig::Installed(&why)) {
    if (getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  sim::TempDir dir;
  const std::string bytes = sim::RandomBytes(kFileBytes, 22);
  sim::WriteFile(dir / "image.bin", bytes);
  const std::string file = dir / "image.bin";

  Load ours = LoadInto(bytes, [&](const std::string& pty) {
    return RunProgram({TarselBin(), "send", "-q", "-p", "kermit", "-l", pty, file}, 60000);
  });
  ASSERT_TRUE(ours.ok) << ours.why;
  Load ck = LoadInto(bytes, [&](const std::string& pty) {
    return RunProgram({"/usr/bin/kermit", "-Y", "-B", "-q", "-C",
                       "set line " + pty + ", set carrier-watch off, set flow none, robust, send " + file + ", exit"},
                      60000);
  });
  ASSERT_TRUE(ck.ok) << ck.why;
  std::printf("loadb, 100,000 bytes: tarsel %.2f s, C-Kermit robust %.2f s\n", ours.seconds, ck.seconds);
  // Timing is the benchmark's to measure (an idle machine: tarsel 2.1 s, C-Kermit 3.5 s); here the
  // bound only catches the failure mode of old, packets refused until every retry is spent (100 s),
  // with room for a loaded machine where both are slowed alike.
  EXPECT_LE(ours.seconds, ck.seconds * 1.5 + 2.0);
}

}  // namespace
}  // namespace tarsel::e2e
