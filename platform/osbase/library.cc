// Dynamic loading confined to the directory that holds osbase: the exported functions, over the
// per-OS loader.
#include <new>
#include <string>

#include "handles.h"
#include "osbase.h"
#include "osbase_os.h"

using osbase::Kind;

extern "C" OSBASE_API int64_t sys_LoadLibrary(const char* file_name) {
  if (file_name == nullptr || file_name[0] == '\0') return OSBASE_NO_HANDLE;
  try {
    // The loaders search their own paths (the working directory among them on Windows) for a
    // bare name, so a bare name is made absolute here: the working directory never takes part.
    std::string path = file_name;
    if (!osbase::HasDirectoryPart(file_name)) {
      const std::string dir = osbase::OwnDirectory();
      if (dir.empty()) return OSBASE_NO_HANDLE;
      path = dir + file_name;
    }
    std::shared_ptr<osbase::Object> library = osbase::LoadLibraryAt(path);
    return library ? osbase::AddHandle(std::move(library)) : OSBASE_NO_HANDLE;
  } catch (const std::bad_alloc&) {
    return OSBASE_NO_HANDLE;
  }
}

extern "C" OSBASE_API void* sys_GetProcAddress(int64_t library, const char* function_name) {
  if (function_name == nullptr) return nullptr;
  auto l = osbase::FindHandle(library, Kind::kLibrary);
  return l ? osbase::LibrarySymbol(*l, function_name) : nullptr;
}

extern "C" OSBASE_API void sys_FreeLibrary(int64_t library) {
  osbase::RemoveHandle(library, Kind::kLibrary);
}
