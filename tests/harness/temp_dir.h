// A fresh directory under /tmp for one test, removed with its files at the end. The name is short:
// receive path buffers are as small as 50 bytes.
#pragma once
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace tarsel::sim {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/tsXXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((path + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(path.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace tarsel::sim
