// Built (not run) by two tests: a table of every code with its names passes the protocol table's
// check; the same table with one name left out must not build. A ninth code added without its row
// or its names fails the build the same way.
#include "platform/protocols.h"

namespace {

using tarsel::ProtocolTraits;

constexpr ProtocolTraits Row(uint16_t code, const char* display, const char* cli) {
  return {code, display, cli, false, false, false, false, false, false, false, false, false, false, false, nullptr};
}

#ifdef NINTH_ROW_NAMED
constexpr const char* kNinthCliName = "newproto";
#else
constexpr const char* kNinthCliName = nullptr;
#endif

constexpr ProtocolTraits kNine[] = {
    Row(0, "A", "a"), Row(1, "B", "b"), Row(2, "C", "c"), Row(3, "D", "d"), Row(4, "E", "e"),
    Row(5, "F", "f"), Row(6, "G", "g"), Row(7, "H", "h"), Row(8, "New", kNinthCliName),
};
static_assert(tarsel::ProtocolTableComplete(kNine), "every protocol code needs a row with its names");

// A row at another code's place fails too.
constexpr ProtocolTraits kSwapped[] = {Row(1, "B", "b"), Row(0, "A", "a")};
static_assert(!tarsel::ProtocolTableComplete(kSwapped));

}  // namespace
