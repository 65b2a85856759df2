// Windows child processes of the tests, with CreateProcess and inherited handles.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"

namespace testsupport {
namespace {
// Quotes one argument the way the C runtime's command-line parser reads it back.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// True inside Wine, whose ntdll exports its version.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The host's process id of a Wine process whose argument list ends in `args` (each argument
// ended by a NUL, as /proc shows it), found through Wine's Z: drive; 0 when none is found.
unsigned long HostPidOf(const std::string& args) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA("Z:\\proc\\*", &entry);
  if (find == INVALID_HANDLE_VALUE) return 0;
  unsigned long found = 0;
  do {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry.cFileName, &end, 10);
    if (pid == 0 || *end != '\0') continue;
    const std::string path = std::string("Z:\\proc\\") + entry.cFileName + "\\cmdline";
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) continue;
    char buf[8192];
    DWORD n = 0;
    const bool read = ReadFile(f, buf, sizeof buf, &n, nullptr) != 0;
    CloseHandle(f);
    // Wine pads the list with NULs; what is left must end with exactly our arguments.
    std::string cmdline(buf, read ? n : 0);
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    cmdline += '\0';
    if (cmdline.size() > args.size() &&
        cmdline.compare(cmdline.size() - args.size(), args.size(), args) == 0 &&
        cmdline[cmdline.size() - args.size() - 1] == '\0') {
      found = pid;
    }
  } while (found == 0 && FindNextFileA(find, &entry));
  FindClose(find);
  return found;
}

// Runs a host program from inside Wine (Wine starts ELF executables as host processes) and
// waits for it; false when it could not be started.
bool RunHost(const std::string& command) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string line = command;
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

HANDLE OpenInheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, write ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& out_path,
                 const std::string& err_path) {
  std::string command = Quote(program);
  for (const auto& a : args) command += " " + Quote(a);
  for (const auto& a : args) args_ += a + '\0';

  // The environment block: ours minus the replaced names, then the additions, NUL-separated.
  std::string block;
  char* strings = GetEnvironmentStringsA();
  for (const char* e = strings; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
    const std::string entry = e;
    bool replaced = false;
    for (const auto& add : env) {
      const size_t eq = add.find('=');
      if (_strnicmp(entry.c_str(), add.c_str(), eq + 1) == 0) replaced = true;
    }
    if (!replaced) block += entry + '\0';
  }
  if (strings != nullptr) FreeEnvironmentStringsA(strings);
  for (const auto& add : env) block += add + '\0';
  block += '\0';

  // Without files the child keeps the test's own output, and inherits no handle at all.
  const bool redirect = !out_path.empty() || !err_path.empty();
  HANDLE in = redirect ? OpenInheritable("NUL", false) : INVALID_HANDLE_VALUE;
  HANDLE out =
      !out_path.empty() ? OpenInheritable(out_path, true) : GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = !err_path.empty() ? OpenInheritable(err_path, true) : GetStdHandle(STD_ERROR_HANDLE);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  if (redirect) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
  }
  PROCESS_INFORMATION pi{};
  // A process group of its own, so that Terminate can send a Ctrl-Break to this child alone.
  // Not under Wine: a new group ignores Ctrl-C, which is what the host's SIGINT turns into there.
  const DWORD flags = UnderWine() ? 0 : CREATE_NEW_PROCESS_GROUP;
  // Wine has been seen failing to make a process now and then under load, where the next try
  // works: a few tries, each failure said, before the child counts as not started.
  const int tries = UnderWine() ? 3 : 1;
  for (int i = 0; i < tries && !started_; ++i) {
    if (i > 0) Sleep(100);
    started_ = CreateProcessA(program.c_str(), &command[0], nullptr, nullptr,
                              redirect ? TRUE : FALSE, flags, &block[0], nullptr, &si, &pi) != 0;
    if (!started_) {
      std::fprintf(stderr, "CreateProcess of %s failed: system error %lu\n", program.c_str(),
                   static_cast<unsigned long>(GetLastError()));
    }
  }
  if (redirect) {
    CloseHandle(in);
    if (!out_path.empty()) CloseHandle(out);
    if (!err_path.empty()) CloseHandle(err);
  }
  if (started_) {
    CloseHandle(pi.hThread);
    native_ = reinterpret_cast<intptr_t>(pi.hProcess);
  }
}

Process::~Process() {
  if (!started_) return;
  Kill();
  CloseHandle(reinterpret_cast<HANDLE>(native_));
}

int64_t Process::pid() const {
  return started_ ? static_cast<int64_t>(GetProcessId(reinterpret_cast<HANDLE>(native_))) : -1;
}

bool Process::Wait(int timeout_ms, int* exit_status) {
  if (!started_) return false;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(native_), static_cast<DWORD>(timeout_ms)) !=
      WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(reinterpret_cast<HANDLE>(native_), &code);
  reaped_ = true;
  *exit_status = static_cast<int>(code);
  return true;
}

// Ctrl-Break to the child's process group: what a console's Ctrl-C would do to the command. It
// reaches the child only through a console that both share. Wine passes no control events
// between processes, but its process for the child takes a host SIGINT as Ctrl-C, as when the
// command runs in a terminal: the host's kill sends it there.
bool Process::Terminate() {
  if (!started_ || reaped_) return false;
  if (UnderWine()) {
    const unsigned long pid = HostPidOf(args_);
    return pid != 0 && RunHost("/bin/kill -INT " + std::to_string(pid));
  }
  return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT,
                                  GetProcessId(reinterpret_cast<HANDLE>(native_))) != 0;
}

void Process::Kill() {
  if (!started_ || reaped_) return;
  TerminateProcess(reinterpret_cast<HANDLE>(native_), 137);
  // TerminateProcess only starts the end; the sockets are closed once the wait returns.
  int status = 0;
  Wait(kKillWaitMs, &status);
}

std::string SelfPath() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::string(path, n) : std::string();
}

std::string ProgramDir() {
  const std::string exe = SelfPath();
  const size_t slash = exe.find_last_of("\\/");
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string ProgramPath(const std::string& name) {
  return ProgramDir() + "\\" + name + ".exe";
}

}  // namespace testsupport
