// Win32 dynamic loading, confined to the directory that holds osbase itself.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "handles.h"
#include "osbase.h"

namespace osbase {
namespace {

// A loaded library; FreeLibrary runs when the last user lets go of it.
class Library : public Object {
 public:
  explicit Library(HMODULE h) : Object(Kind::kLibrary), h_(h) {}
  ~Library() override { FreeLibrary(h_); }
  void* Symbol(const char* name) { return reinterpret_cast<void*>(GetProcAddress(h_, name)); }

 private:
  const HMODULE h_;
};

// An address inside this DLL, for asking which module it belongs to.
void Anchor() {}

// The directory of this DLL with a trailing separator, or empty when it cannot be found.
std::string OwnDirectory() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&Anchor), &self)) {
    return std::string();
  }
  char path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(self, path, sizeof path);
  if (n == 0 || n >= sizeof path) return std::string();  // a truncated path is no path
  std::string p(path, n);
  const size_t sep = p.find_last_of("\\/");
  return sep == std::string::npos ? std::string() : p.substr(0, sep + 1);
}

// `name` made absolute against the working directory, for a name that has a directory part.
std::string FullPath(const char* name) {
  char path[MAX_PATH * 4];
  const DWORD n = GetFullPathNameA(name, sizeof path, path, nullptr);
  if (n == 0 || n >= sizeof path) return std::string();
  return std::string(path, n);
}

}  // namespace
}  // namespace osbase

using osbase::Kind;
using osbase::Library;

extern "C" OSBASE_API int64_t sys_LoadLibrary(const char* file_name) {
  if (file_name == nullptr || file_name[0] == '\0') return OSBASE_NO_HANDLE;
  try {
    // Both separators and a drive prefix ("C:x.dll") count as a directory part.
    const bool bare = std::strpbrk(file_name, "\\/:") == nullptr;
    std::string path;
    if (bare) {
      const std::string dir = osbase::OwnDirectory();
      if (dir.empty()) return OSBASE_NO_HANDLE;
      path = dir + file_name;
    } else {
      path = osbase::FullPath(file_name);
      if (path.empty()) return OSBASE_NO_HANDLE;
    }
    // A full path with LOAD_WITH_ALTERED_SEARCH_PATH: the DLL's own dependencies are looked for
    // beside it too. No error box may stop an unattended process for a file that is missing.
    DWORD old_mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
    HMODULE h = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    SetThreadErrorMode(old_mode, nullptr);
    if (h == nullptr) return OSBASE_NO_HANDLE;
    std::shared_ptr<Library> library;
    try {
      library = std::make_shared<Library>(h);
    } catch (const std::bad_alloc&) {
      FreeLibrary(h);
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
