// Host events as JSON lines, one object per line (docs/events.md holds the schema).
#pragma once
#include <string>
#include <string_view>

#include "host/host_session.h"

namespace tarsel::host {

// A JSON string literal with its quotes: '"' '\\' and control characters escaped (\n \r \t \b \f,
// others as \u00XX); bytes >= 0x80 that are not valid UTF-8 become \u00XX of the byte (Latin-1
// reading), so the line is always valid JSON in UTF-8.
std::string JsonString(std::string_view text);

// The event name used in the "event" field ("query", "status", "file_done", ...).
const char* EventName(HostEventKind kind);

// {"t":1.234,"session":"send","event":"status","text":"..."} with the fields the kind carries.
std::string EventJson(const HostEvent& e, std::string_view session, double seconds);

}  // namespace tarsel::host
