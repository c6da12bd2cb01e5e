// tarsel sends into U-Boot's load commands (U-Boot in qemu, the receiver started first), with
// tarsel's defaults; what landed is checked by U-Boot's own CRC-32 of the loaded memory.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "tests/uboot/uboot_rig.h"

namespace tarsel::e2e {
namespace {

constexpr size_t kFileBytes = 100000;

struct LoadCase {
  const char* name;
  const char* command;   // U-Boot's load command
  const char* ready;     // what it prints before it waits for the sender
  const char* protocol;  // tarsel send -p
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class UBootLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(UBootLoad, TarselSendsFileIntact) {
  std::string why;
  if (!uboot::UBootRig::Installed(&why)) {
    if (getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const LoadCase& c = GetParam();
  sim::TempDir dir;
  std::string bytes = sim::RandomBytes(kFileBytes, 21);
  sim::WriteFile(dir / "image.bin", bytes);

  uboot::UBootRig ub;
  ASSERT_TRUE(ub.Boot(&why)) << why;
  char line[48];
  std::snprintf(line, sizeof line, "%s 0x%x", c.command, uboot::kLoadAddress);
  std::string said;
  ASSERT_TRUE(ub.Command(line, c.ready, 5000, &said)) << said;

  ProcessResult r = RunProgram({TarselBin(), "send", "-q", "-p", c.protocol, "-l", ub.Pty(), dir / "image.bin"}, 60000);
  EXPECT_EQ(r.ExitCode(), 0) << r.err;
  bool back = false;
  said = ub.AwaitPrompt(10000, &back);
  ASSERT_TRUE(back) << "U-Boot did not come back to its prompt: " << said;
  // YModem announces the length and U-Boot loads exactly that; XModem's last block is padded.
  std::optional<uint32_t> loaded = uboot::LoadedSize(said);
  ASSERT_TRUE(loaded.has_value()) << said;
  if (std::string(c.command) == "loady") {
    EXPECT_EQ(*loaded, kFileBytes) << said;
  } else {
    EXPECT_GE(*loaded, kFileBytes) << said;
    EXPECT_LT(*loaded, kFileBytes + 1024) << said;
  }
  // XModem announces no length and pads the last block: U-Boot's CRC over the file's length.
  std::optional<uint32_t> crc = ub.Crc32(uboot::kLoadAddress, kFileBytes, &said);
  ASSERT_TRUE(crc.has_value()) << said;
  EXPECT_EQ(*crc, uboot::Crc32(bytes)) << said;
}

const LoadCase kLoads[] = {
    {"loadx_xmodem", "loadx", "Ready for binary (xmodem)", "xmodem"},
    {"loadx_xmodem_crc", "loadx", "Ready for binary (xmodem)", "xmodem-crc"},
    {"loadx_xmodem_1k", "loadx", "Ready for binary (xmodem)", "xmodem-1k"},
    {"loady_ymodem", "loady", "Ready for binary (ymodem)", "ymodem"},
    {"loady_ymodem_g", "loady", "Ready for binary (ymodem)", "ymodem-g"},  // loady asks with "C": YModem
};

INSTANTIATE_TEST_SUITE_P(UBoot, UBootLoad, testing::ValuesIn(kLoads),
                         [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarsel::e2e
