// Win32 dynamic loading: LoadLibraryExA with full paths, and the directory of osbase's DLL.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "handles.h"
#include "osbase.h"
#include "osbase_os.h"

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

// `name` made absolute against the working directory, for a name that has a directory part.
std::string FullPath(const char* name) {
  char path[MAX_PATH * 4];
  const DWORD n = GetFullPathNameA(name, sizeof path, path, nullptr);
  if (n == 0 || n >= sizeof path) return std::string();
  return std::string(path, n);
}

}  // namespace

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

bool HasDirectoryPart(const char* file_name) {
  // Both separators and a drive prefix ("C:x.dll") count as a directory part.
  return std::strpbrk(file_name, "\\/:") != nullptr;
}

std::shared_ptr<Object> LoadLibraryAt(const std::string& name) {
  // A full path with LOAD_WITH_ALTERED_SEARCH_PATH: the DLL's own dependencies are looked for
  // beside it too. No error box may stop an unattended process for a file that is missing.
  const std::string path = FullPath(name.c_str());
  if (path.empty()) return nullptr;
  DWORD old_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  HMODULE h = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  SetThreadErrorMode(old_mode, nullptr);
  if (h == nullptr) return nullptr;
  try {
    return std::make_shared<Library>(h);
  } catch (const std::bad_alloc&) {
    FreeLibrary(h);
    throw;
  }
}

void* LibrarySymbol(Object& library, const char* name) {
  return static_cast<Library&>(library).Symbol(name);
}

}  // namespace osbase
