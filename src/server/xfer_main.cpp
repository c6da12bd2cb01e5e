// tarsel-xfer: the transfer server. One run = one session for the host whose handle is argv[1].
#include <csignal>

#include "server/engine_table.h"
#include "server/program_entry.h"

int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) would kill the server with SIGXFSZ at the first write past it,
  // leaving the line unrestored and the host without a completion code. Ignored, the write fails
  // (EFBIG) like one to a full disk, and the engine ends that file as failed.
  std::signal(SIGXFSZ, SIG_IGN);
  return tarsel::ServerMain(argc, argv, tarsel::ServerEngineTable());
}
