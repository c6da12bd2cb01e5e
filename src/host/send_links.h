// Short stand-ins for files to send whose own path does not fit the server's path buffer (192
// bytes with the NUL). Only the base name goes on the wire (the senders take it from the path's
// last component), so the stand-in keeps it: a symbolic link NAME in a private directory of ours,
// pointing at the file as this process holds it open (/proc/PID/fd/N). The server opens exactly
// the file tarsel checked, however long its path, and the remote side sees its own name.
#pragma once
#include <cstddef>
#include <string>

namespace tarsel::host {

class SendLinks {
 public:
  SendLinks() = default;
  ~SendLinks();
  SendLinks(const SendLinks&) = delete;
  SendLinks& operator=(const SendLinks&) = delete;

  // A path of at most `room` bytes that opens `path` and ends in its base name; the stand-in of
  // the previous call is removed (one file is in flight at a time). "" with a one-line `error`
  // when the file cannot be opened or its base name alone is too long.
  std::string ShortPath(const std::string& path, size_t room, std::string& error);

 private:
  void Release();
  std::string dir_;   // private directory (mode 0700), made on first use
  std::string link_;  // the current stand-in, "" if none
  int fd_ = -1;       // the file it points at
};

}  // namespace tarsel::host
