#include "platform/display_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarsel {
namespace {

// The directory of the running program, from /proc/self/exe ("" when it cannot be read).
std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

std::unique_ptr<ProgressView> LoadDisplayView(const char* modulePath, const DisplayViewRequest& request, std::string& why) {
  // Without a display there is nothing to load the toolkit for.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    why = kNoDisplaySet;
    return nullptr;
  }
  std::vector<std::string> candidates;
  if (modulePath && *modulePath) {
    candidates.push_back(modulePath);
  } else if (std::string dir = ProgramDir(); !dir.empty()) {
    candidates.push_back(dir + "/" + kDisplayModuleName);  // the build tree
    candidates.push_back(dir + "/" + kDisplayModuleInstalledDir + "/" + kDisplayModuleName);
  }
  void* module = nullptr;
  std::string tried;
  for (const std::string& path : candidates) {
    if (access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    // Never closed: the view it makes lives to the end of the program.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* e = dlerror();
      why = std::string("cannot load the window module: ") + (e ? e : path.c_str());
      return nullptr;
    }
    break;
  }
  if (!module) {
    why = "no window module (" + (tried.empty() ? std::string("no place to look") : "looked for " + tried) + ")";
    return nullptr;
  }
  auto entry = reinterpret_cast<DisplayViewEntry>(dlsym(module, kDisplayViewEntry));
  if (!entry) {
    why = std::string("the window module has no ") + kDisplayViewEntry;
    return nullptr;
  }
  char reason[256] = "";
  DisplayViewRequest r = request;
  r.why = reason;
  r.whySize = sizeof reason;
  std::unique_ptr<ProgressView> view(entry(&r));
  if (!view) why = reason;
  return view;
}

}  // namespace tarsel
