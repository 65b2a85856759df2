// Child processes of the tests: programs beside the test or the test itself, output in files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// How long Kill waits for a killed child's end.
constexpr int kKillWaitMs = 30000;

// One child process. Standard input is empty; standard output and error go to the given files,
// or stay the test's own for an empty path. The destructor kills a child that is still running,
// so no test leaves one behind.
class Process {
 public:
  // Starts `program` (a path) with `args`; `env` adds or replaces "NAME=VALUE" entries.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const std::string& out_path,
          const std::string& err_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return started_; }
  // The child's process id, as the system lists it (for reading its /proc entries, say).
  int64_t pid() const;
  // Waits up to timeout_ms for the child to end; true with its exit status when it did.
  bool Wait(int timeout_ms, int* exit_status);
  // Asks the child to stop as Ctrl-C or SIGTERM would; false where that cannot be done.
  bool Terminate();
  // Ends the child at once, with no chance to clean up (as when a machine's process dies), and
  // waits up to 30 s for its end, so its sockets are closed when this returns.
  void Kill();

 private:
  bool started_ = false;
  bool reaped_ = false;
  intptr_t native_ = -1;  // the POSIX process id, or the Windows process handle
  std::string args_;      // the arguments, each ended by a NUL, as the host lists them (Wine)
};

// The directory of the running test executable, where the command and examples are built too.
std::string ProgramDir();
// The file name of an executable of that directory ("rpcwire" -> ".../rpcwire(.exe)").
std::string ProgramPath(const std::string& name);
// The running test executable itself.
std::string SelfPath();

// This executable again, running the one test `filter` with env_name=env_value added to the
// environment (the child's side of the test checks for it); null when it cannot start.
std::unique_ptr<Process> StartSelf(const std::string& filter, const char* env_name,
                                   const std::string& env_value);

}  // namespace testsupport
