// POSIX dynamic loading: dlopen, and the directory of osbase from the loader or the kernel.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "handles.h"
#include "osbase.h"
#include "osbase_os.h"

namespace osbase {
namespace {

// A loaded library; dlclose runs when the last user lets go of it.
class Library : public Object {
 public:
  explicit Library(void* h) : Object(Kind::kLibrary), h_(h) {}
  ~Library() override { dlclose(h_); }
  void* Symbol(const char* name) { return dlsym(h_, name); }

 private:
  void* const h_;
};

// An address inside this library, for asking the loader which file it came from.
void Anchor() {}

// The path of the file that holds `address`, from the kernel's list of mappings: used when the
// loader remembers the library by a relative name, which a change of directory would break.
std::string MappedFile(const void* address) {
  std::FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return std::string();
  const auto where = reinterpret_cast<uintptr_t>(address);
  std::string found;
  char line[4096 + 128];
  while (found.empty() && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo = 0, hi = 0;
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &path_at) < 2) continue;
    if (where < lo || where >= hi || line[path_at] != '/') continue;
    found = line + path_at;
    while (!found.empty() && found.back() == '\n') found.pop_back();
  }
  std::fclose(f);
  return found;
}

}  // namespace

std::string OwnDirectory() {
  const void* anchor = reinterpret_cast<const void*>(&Anchor);
  Dl_info info;
  std::string path;
  if (dladdr(anchor, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
    path = info.dli_fname;
  } else {
    path = MappedFile(anchor);
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool HasDirectoryPart(const char* file_name) {
  // A backslash is an ordinary character here.
  return std::strchr(file_name, '/') != nullptr;
}

std::shared_ptr<Object> LoadLibraryAt(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return nullptr;
  try {
    return std::make_shared<Library>(h);
  } catch (const std::bad_alloc&) {
    dlclose(h);
    throw;
  }
}

void* LibrarySymbol(Object& library, const char* name) {
  return static_cast<Library&>(library).Symbol(name);
}

}  // namespace osbase
