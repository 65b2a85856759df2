// osbase: dynamic loading (posix_library.cc / win_library.cc).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "osbase.h"
#include "osbase_fixtures.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// ---- Dynamic loading ---------------------------------------------------------------------------

#ifdef _WIN32
const char kOsbaseFile[] = "osbase.dll";
const char kLibraryExtension[] = ".dll";
#else
const char kOsbaseFile[] = "libosbase.so";
const char kLibraryExtension[] = ".so";
#endif

// The directory of this test program, where the build puts osbase too.
fs::path ProgramDirectory() {
#ifdef _WIN32
  const char* path = _pgmptr;  // the full path of the program, set by the C run-time
  if (path == nullptr) return fs::path();
  return fs::absolute(path).parent_path();
#else
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
#endif
}

using IpCheck = int (*)(const char*);

IpCheck IpCheckOf(int64_t library) {
  return reinterpret_cast<IpCheck>(sys_GetProcAddress(library, "chk_ipaddress"));
}

TEST(Library, LoadsASiblingOfOsbaseByBareName) {
  const int64_t lib = sys_LoadLibrary(kOsbaseFile);
  ASSERT_NE(lib, OSBASE_NO_HANDLE);
  const IpCheck check = IpCheckOf(lib);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check("10.0.0.1"), 1);
  EXPECT_EQ(check("10.0.0"), 0);
  EXPECT_EQ(sys_GetProcAddress(lib, "no_such_function"), nullptr);
  EXPECT_EQ(sys_GetProcAddress(lib, nullptr), nullptr);
  sys_FreeLibrary(lib);
  EXPECT_EQ(sys_GetProcAddress(lib, "chk_ipaddress"), nullptr) << "a freed handle still works";
}

TEST(Library, MissingOrEmptyNamesFail) {
  const std::string missing = std::string("osbase_no_such_library") + kLibraryExtension;
  EXPECT_EQ(sys_LoadLibrary(missing.c_str()), OSBASE_NO_HANDLE);
  EXPECT_EQ(sys_LoadLibrary(""), OSBASE_NO_HANDLE);
  EXPECT_EQ(sys_LoadLibrary(nullptr), OSBASE_NO_HANDLE);
}

// Restores the working directory at the end of a scope.
struct ScopedCwd {
  explicit ScopedCwd(const fs::path& dir) : old(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old); }
  fs::path old;
};

TEST(Library, BareNameIsNeverLoadedFromTheWorkingDirectory) {
  const fs::path own = ProgramDirectory() / kOsbaseFile;
  ASSERT_TRUE(fs::exists(own)) << own;
  testsupport::TempDir dir;
  const std::string name = std::string("osbase_cwd_probe") + kLibraryExtension;
  const fs::path copy = fs::path(dir.path()) / name;
  fs::copy_file(own, copy);  // a real library, loadable from where it lies
  {
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(sys_LoadLibrary(name.c_str()), OSBASE_NO_HANDLE);
    // With a directory part the same file loads, from the working directory or by full path.
    const std::string relative = (fs::path(".") / name).string();
    const std::string full = copy.string();
    for (const std::string& path : {relative, full}) {
      SCOPED_TRACE(path);
      const int64_t lib = sys_LoadLibrary(path.c_str());
      ASSERT_NE(lib, OSBASE_NO_HANDLE);
      const IpCheck check = IpCheckOf(lib);
      ASSERT_NE(check, nullptr);
      EXPECT_EQ(check("192.168.0.1"), 1);
      sys_FreeLibrary(lib);
    }
  }
}

}  // namespace
