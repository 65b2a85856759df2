// Helpers shared by the end-to-end driver and servers: clocks, memory figures, ports, child
// servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline long MaxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A field of /proc/self/status ("VmRSS", "Threads"), as the integer that follows its name.
inline long ProcStatus(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      value = std::strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// A loopback port that nothing listens on right now. The kernel picks it, so two runs at once do
// not collide; the small window before the server binds it is acceptable for a benchmark.
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// ---- Server side -------------------------------------------------------------------------------

// Called first in a server's main: SIGTERM is then taken only by WaitForStop, on the main
// thread, whatever threads the library under test starts later.
inline void BlockStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

inline void AnnounceReady() {
  std::printf("READY\n");
  std::fflush(stdout);
}

// Waits for the driver's SIGTERM, at most `limit_s` seconds so an orphaned server still ends,
// then prints the server's figures and leaves without running the library's teardown (which is
// not what is being measured and may wait on connections).
inline void WaitForStop(int limit_s, const std::function<void()>& extra = nullptr) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  timespec limit{limit_s, 0};
  sigtimedwait(&set, nullptr, &limit);
  std::printf("SERVER server_maxrss_kb %ld\n", MaxRssKb());
  if (extra) extra();
  std::fflush(stdout);
  _exit(0);
}

// ---- Driver side -------------------------------------------------------------------------------

// A server process started by the driver, with its standard output read back through a pipe.
class ChildServer {
 public:
  // Starts `path port` and waits up to 15 s for its READY line. False when it did not come.
  int Pid() const { return pid_; }

  bool Start(const std::string& path, int port, const std::vector<std::string>& extra_args = {}) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string port_text = std::to_string(port);
    // BENCH_SERVER_CPUS pins the server to its own processors (through taskset), so that client
    // and server do not share cores.
    const char* cpus = std::getenv("BENCH_SERVER_CPUS");
    std::string taskset = "taskset", dash_c = "-c", cpu_list = cpus != nullptr ? cpus : "";
    std::vector<char*> argv;
    if (cpus != nullptr && *cpus != '\0') {
      argv = {const_cast<char*>(taskset.c_str()), const_cast<char*>(dash_c.c_str()),
              const_cast<char*>(cpu_list.c_str())};
    }
    argv.push_back(const_cast<char*>(path.c_str()));
    argv.push_back(const_cast<char*>(port_text.c_str()));
    for (const std::string& a : extra_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    out_ = fdopen(fds[0], "r");
    const auto t0 = Clock::now();
    char line[512];
    while (SecondsSince(t0) < 15) {
      pollfd p{fileno(out_), POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) continue;
      if (std::fgets(line, sizeof line, out_) == nullptr) return false;
      if (std::strncmp(line, "READY", 5) == 0) return true;
    }
    return false;
  }

  // Stops the server and passes its "SERVER name value" lines on as results of this case.
  void Stop(const std::function<void(const char* name, double value)>& report) {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    char line[512];
    const auto t0 = Clock::now();
    while (SecondsSince(t0) < 10) {
      pollfd p{fileno(out_), POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) continue;
      if (std::fgets(line, sizeof line, out_) == nullptr) break;
      char name[128];
      double value;
      if (std::sscanf(line, "SERVER %127s %lf", name, &value) == 2) report(name, value);
    }
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50 * 1000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    fclose(out_);
    pid_ = -1;
  }

  ~ChildServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace bench
