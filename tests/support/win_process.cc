// Windows child processes of the tests, with CreateProcess and inherited handles.
#include <windows.h>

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
  started_ = CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, redirect ? TRUE : FALSE,
                            CREATE_NEW_PROCESS_GROUP, &block[0], nullptr, &si, &pi) != 0;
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
// reaches the child only through a console that both share; without one (a test run with no
// console, or Wine, which delivers no control events to other processes) the call fails and
// there is no polite stop.
bool Process::Terminate() {
  if (!started_ || reaped_) return false;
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
