// Shared pieces of the XModem/YModem simulated-line tests: the engine table and variant names (temp
// dirs and files come from the harness).
#pragma once
#include <string>

#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "shell/session.h"
#include "xymodem/xymodem_engines.h"

namespace tarsel::sim {

inline const EngineTable& XyTable() {
  static EngineTable t = [] {
    EngineTable e{};
    RegisterXyModemEngines(e);
    return e;
  }();
  return t;
}

inline const char* const kVariantNames[] = {"xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g"};

}  // namespace tarsel::sim
