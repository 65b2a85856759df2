// POSIX child processes of the tests, with posix_spawn and waitpid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "child_process.h"

// Starts a child program with posix_spawn, then follows it by process id until waitpid has
// collected its status. The constructor builds the environment and redirections and records
// whether the start worked; Wait, Terminate and Kill depend on that flag. Once Wait has collected
// the child, reaped_ stops later signals. The path helpers find programs beside the running test
// through /proc/self/exe.
extern char** environ;

namespace testsupport {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& out_path,
                 const std::string& err_path) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& add : env) {
      const size_t eq = add.find('=');
      // The comparison includes the '=', so adding "HOME=/x" compares five characters and drops
      // the inherited "HOME=..." but keeps "HOMEDIR=...".
      if (entry.compare(0, eq + 1, add, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers refer into the strings of envs, so envs must not grow or change from here until
  // the spawn returns.
  for (auto& e : envs) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!out_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  if (!err_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno.
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  started_ = spawned == 0;
  // Said here, since the callers only see a child that did not start.
  if (!started_)
    std::fprintf(stderr, "posix_spawn of %s failed: error %d\n", program.c_str(), spawned);
  posix_spawn_file_actions_destroy(&actions);
  native_ = pid;
}

Process::~Process() {
  Kill();
}

int64_t Process::pid() const {
  return started_ ? static_cast<int64_t>(native_) : -1;
}

// Polls every 5 ms without blocking in waitpid. The status is checked before the deadline, so a
// timeout of 0 still notices a child that has already ended. A child killed by signal 9 gives 137.
bool Process::Wait(int timeout_ms, int* exit_status) {
  if (!started_) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(native_), &status, WNOHANG);
    if (r == static_cast<pid_t>(native_)) {
      // After collection the system may give the id to another process, so Terminate and Kill must
      // no longer signal it.
      reaped_ = true;
      // A child killed by a signal reports 128 + the signal, as shells do.
      *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::Terminate() {
  return started_ && !reaped_ && kill(static_cast<pid_t>(native_), SIGTERM) == 0;
}

void Process::Kill() {
  if (!started_ || reaped_) return;
  kill(static_cast<pid_t>(native_), SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, but the child remains a zombie until Wait collects it.
  Wait(kKillWaitMs, &status);
}

std::string SelfPath() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no terminating NUL, so the returned count sets the length; a failure gives an
  // empty string, which makes ProgramDir return ".".
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string ProgramDir() {
  const std::string exe = SelfPath();
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string ProgramPath(const std::string& name) {
  return ProgramDir() + "/" + name;
}

}  // namespace testsupport
