// Fuzz target: whole engine runs against a hostile remote. The first byte picks the protocol
// (XModem .. Kermit) and the direction; the rest is everything the remote side says. Received files
// go to /dev/null (the host rewrites every path); a send offers one fixed file of 3,000 bytes. The
// session quits a minute of virtual time after the input ran out, so every run ends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_line.h"
#include "kermit/kermit_receive.h"
#include "kermit/kermit_send.h"
#include "shell/host_link.h"
#include "xymodem/xy_receiver.h"
#include "xymodem/xy_sender.h"
#include "zmodem/zmodem_receiver.h"
#include "zmodem/zmodem_sender.h"

using namespace tarsel;

namespace {

char sendPath[64];  // a plain array: still there when the exit handler removes the file

const std::string& SendFile() {
  static const std::string path = [] {
    std::snprintf(sendPath, sizeof sendPath, "/tmp/tarsel-fuzz-send-%d.bin", static_cast<int>(getpid()));
    if (std::FILE* f = std::fopen(sendPath, "wb")) {
      for (int i = 0; i < 3000; ++i) std::fputc((i * 37) & 0xFF, f);
      std::fclose(f);
    }
    std::atexit([] { unlink(sendPath); });
    return std::string(sendPath);
  }();
  return path;
}

// Answers every query with 0 and rewrites file information: received files to /dev/null, one
// file to send and then the end of the batch.
class FuzzHost final : public HostTransport {
 public:
  explicit FuzzHost(bool sending) : sending_(sending) {}
  uint32_t Send(const HostFrame& f, std::vector<uint8_t>* reply) override {
    if (f.wParam == HC_FILE_INFO && reply) {
      *reply = f.payload;
      static const std::string devNull = "/dev/null";
      std::string name, path;
      if (sending_ && !offered_) {
        offered_ = true;
        name = "send.bin";
        path = SendFile();
      }
      bool written = sending_ ? RewriteFileInfoImage(*reply, &name, &path) : RewriteFileInfoImage(*reply, nullptr, &devNull);
      if (!written) reply->assign(1, 0);  // as the host does: a malformed image names no file
    }
    return 0;
  }
  void Post(const HostFrame&) override {}
  bool TakePost(HostFrame&) override { return false; }
  bool Broken() const override { return false; }
  int PollFd() const override { return -1; }

 private:
  bool sending_;
  bool offered_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const EngineEntry receive[] = {XModemReceive, XModemCrcReceive, XModemCrcReceive, YModemReceive,
                                        YModemGReceive, ZModemReceive, KermitReceive};
  static const EngineEntry send[] = {XModemSend, XModemCrcSend, XModem1KSend, YModemSend,
                                     YModemGSend, ZModemSend, KermitSend};
  int protocol = (data[0] & 0x7F) % 7;
  bool sending = (data[0] & 0x80) != 0;
  fuzz::FuzzSession f(data + 1, size - 1);
  FuzzHost host(sending);
  Session& s = *f.s;
  s.host = &host;
  s.sessionProtocol = static_cast<uint16_t>(protocol);
  s.sessionDirection = sending ? kDirectionSend : kDirectionReceive;
  uint32_t quietSince = 0;
  s.takeQuitSignal = [&] {
    if (!f.line->Exhausted()) return false;
    if (quietSince == 0) quietSince = f.clock.now;
    return f.clock.now - quietSince > 60000;
  };
  (sending ? send : receive)[protocol](s);
  return 0;
}
