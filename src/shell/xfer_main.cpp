// tarsel-xfer: the transfer server. One run = one session for the host whose handle is argv[1].
#include "shell/engine_table.h"
#include "shell/program_entry.h"

int main(int argc, char** argv) { return tarsel::ServerMain(argc, argv, tarsel::ServerEngineTable()); }
