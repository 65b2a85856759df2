// Starts this test executable again as a separate peer process that the test can kill: with
// posix_spawn and SIGKILL on POSIX, with CreateProcess and TerminateProcess on Windows. Either
// way the child gets no chance to clean up, as when a machine's process dies for real.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <string>
#include <vector>

namespace hardening {

// A child running one test of this executable (--gtest_filter=filter) with env_name=env_value
// added to the environment. Killed and reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& filter, const char* env_name, const std::string& env_value) {
    const std::string filter_arg = "--gtest_filter=" + filter;
    const std::string added = std::string(env_name) + "=" + env_value;
#ifdef _WIN32
    char self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    // Neither the path nor the filter holds a quote, so plain quoting reads back exactly.
    std::string command = "\"" + std::string(self) + "\" \"" + filter_arg + "\"";
    // Our environment block (minus an older value of the name), then the addition.
    std::string block;
    const size_t name_len = std::strlen(env_name);
    char* strings = GetEnvironmentStringsA();
    for (const char* e = strings; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
      if (_strnicmp(e, env_name, name_len) == 0 && e[name_len] == '=') continue;
      block.append(e).push_back('\0');
    }
    if (strings != nullptr) FreeEnvironmentStringsA(strings);
    block.append(added).push_back('\0');
    block.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(self, command.data(), nullptr, nullptr, FALSE, 0, block.data(), nullptr,
                        &si, &pi)) {
      return;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
#else
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::string filter_copy = filter_arg;
    char* argv[] = {self, filter_copy.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(added);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, self, nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
#endif
  }
  ~ChildProcess() {
    Kill();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

#ifdef _WIN32
  bool started() const {
    return process_ != nullptr;
  }
  // Terminates and waits for the end; the exit code, or -1 when there was no child.
  int Kill() {
    if (process_ == nullptr) return -1;
    TerminateProcess(process_, 137);
    // TerminateProcess only starts the end; the sockets are closed once the wait returns.
    WaitForSingleObject(process_, 30000);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return static_cast<int>(code);
  }
#else
  bool started() const {
    return pid_ > 0;
  }
  pid_t pid() const {
    return pid_;
  }
  // SIGKILL and reap; the wait status, or -1 when there was no child.
  int Kill() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
#endif

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

}  // namespace hardening
