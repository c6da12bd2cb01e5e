// What an engine is to the session: an entry per protocol and direction.
#pragma once
#include <cstdint>

#include "platform/host_codes.h"

namespace tarsel {

struct Session;

// Engine entries: run the whole transfer, return 0 for success and nonzero for failure.
using EngineEntry = uint16_t (*)(Session&);
struct EngineTable {
  EngineEntry send[kProtocolCount];
  EngineEntry receive[kProtocolCount];
};

}  // namespace tarsel
