// Child processes for the command-line tests: programs beside the test, output captured in files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clitest {

// One child process. Standard input is empty; standard output and error go to the given files.
// The destructor kills a child that is still running, so no test leaves one behind.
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
  // Waits up to timeout_ms for the child to end; true with its exit status when it did.
  bool Wait(int timeout_ms, int* exit_status);
  // Asks the child to stop as Ctrl-C or SIGTERM would; false where that cannot be done.
  bool Terminate();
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

}  // namespace clitest
