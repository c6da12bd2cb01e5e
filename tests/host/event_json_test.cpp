/*
 * Checks the JSON text that host events become, byte for byte. JsonString is tested alone on table
 * cases for quoting and escaping. EventJson is then given one hand-filled HostEvent per kind, with
 * a session label and a time in seconds, and the whole object is compared, so a change in field
 * order or number format fails here too.
 */
#include "host/event_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tarsel::host {
namespace {

TEST(JsonString, EscapesWhatJsonRequires) {
  struct Case {
    const char* name;
    std::string_view in, out;
  } cases[] = {
      {"plain", "Timeout", "\"Timeout\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"other controls", std::string_view("\x01\x1f\x7f\0", 4), "\"\\u0001\\u001f\\u007f\\u0000\""},
      {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"lone high byte", "\xe9t\xe9", "\"\\u00e9t\\u00e9\""},
      {"truncated sequence", "\xe2\x82", "\"\\u00e2\\u0082\""},
      {"overlong", "\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.in), c.out);
  }
}

TEST(EventJson, OneObjectWithTheKindsFields) {
  HostEvent status;
  status.kind = HostEventKind::kStatus;
  status.text = "Bad \"CRC\"\n";
  EXPECT_EQ(EventJson(status, "send", 1.5), R"({"t":1.500,"session":"send","event":"status","text":"Bad \"CRC\"\n"})");
  HostEvent info;
  info.kind = HostEventKind::kFileInfo;
  info.name = "a.txt";
  info.path = "a.txt.1";
  info.text = "a.txt exists: stored as a.txt.1";
  EXPECT_EQ(EventJson(info, "receive", 0),
            R"({"t":0.000,"session":"receive","event":"file_info","name":"a.txt","path":"a.txt.1","note":"a.txt exists: stored as a.txt.1"})");
  HostEvent done;
  done.kind = HostEventKind::kCompletion;
  done.code = 13;
  EXPECT_EQ(EventJson(done, "send", 2), R"({"t":2.000,"session":"send","event":"completion","code":13,"ok":false})");
  HostEvent fileDone;
  fileDone.kind = HostEventKind::kFileDone;
  fileDone.text = "dated 2001-05-03 10:20:30";
  EXPECT_EQ(EventJson(fileDone, "receive", 0),
            R"({"t":0.000,"session":"receive","event":"file_done","note":"dated 2001-05-03 10:20:30"})");
  // Beyond 32 bits and before 1970 alike: the sender's time as a number and as a local date.
  const char* tz = getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string savedTz = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  // The expected dates are local time, so the zone has to be reloaded after TZ changes.
  tzset();
  HostEvent time;
  time.kind = HostEventKind::kFileTime;
  time.fileTime = 5000000000;
  EXPECT_EQ(EventJson(time, "receive", 0),
            R"({"t":0.000,"session":"receive","event":"file_time","value":5000000000,"date":"2128-06-11 08:53:20"})");
  time.fileTime = -86400;
  EXPECT_EQ(EventJson(time, "receive", 0),
            R"({"t":0.000,"session":"receive","event":"file_time","value":-86400,"date":"1969-12-31 00:00:00"})");
  // An unset TZ is unset again rather than left empty, so later tests see the original
  // environment.
  if (tz) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  HostEvent q;
  q.kind = HostEventKind::kQuery;
  q.code = 2;
  q.value = 3;
  EXPECT_EQ(EventJson(q, "send", 0), R"({"t":0.000,"session":"send","event":"query","code":2,"answer":3})");
}

}  // namespace
}  // namespace tarsel::host
