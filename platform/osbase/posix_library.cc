// POSIX dynamic loading, confined to the directory that holds osbase itself.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "handles.h"
#include "osbase.h"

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

// The directory of this library with a trailing '/', or empty when it cannot be found.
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

}  // namespace
}  // namespace osbase

using osbase::Kind;
using osbase::Library;

extern "C" OSBASE_API int64_t sys_LoadLibrary(const char* file_name) {
  if (file_name == nullptr || file_name[0] == '\0') return OSBASE_NO_HANDLE;
  try {
    std::string path = file_name;
    // dlopen searches the library path for a name without '/', so a bare name is made absolute
    // here; the working directory never takes part. A backslash is an ordinary character here.
    if (std::strchr(file_name, '/') == nullptr) {
      const std::string dir = osbase::OwnDirectory();
      if (dir.empty()) return OSBASE_NO_HANDLE;
      path = dir + file_name;
    }
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return OSBASE_NO_HANDLE;
    std::shared_ptr<Library> library;
    try {
      library = std::make_shared<Library>(h);
    } catch (const std::bad_alloc&) {
      dlclose(h);
      return OSBASE_NO_HANDLE;
    }
    return osbase::AddHandle(std::move(library));
  } catch (const std::bad_alloc&) {
    return OSBASE_NO_HANDLE;
  }
}

extern "C" OSBASE_API void* sys_GetProcAddress(int64_t library, const char* function_name) {
  if (function_name == nullptr) return nullptr;
  auto l = osbase::Find<Library>(library, Kind::kLibrary);
  return l ? l->Symbol(function_name) : nullptr;
}

extern "C" OSBASE_API void sys_FreeLibrary(int64_t library) {
  osbase::RemoveHandle(library, Kind::kLibrary);
}
