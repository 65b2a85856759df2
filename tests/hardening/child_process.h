// Starts this test executable again as a separate peer process that the test can kill (POSIX).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace hardening {

// A child running one test of this executable (--gtest_filter=filter) with env_name=env_value
// added to the environment. Killed and reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& filter, const char* env_name, const std::string& env_value) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::string filter_arg = "--gtest_filter=" + filter;
    char* argv[] = {self, filter_arg.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(env_name) + "=" + env_value);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, self, nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // SIGKILL and reap; the wait status, or -1 when there was no child.
  int Kill() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace hardening
