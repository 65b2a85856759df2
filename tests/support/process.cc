// The test executable started again as a child: the portable half of the process fixture.
#include "child_process.h"

#include <cstdio>

#include "test_support.h"

namespace testsupport {
namespace {
constexpr int kRunSelfMs = 120000;  // a child test that takes longer has hung
}

std::unique_ptr<Process> StartSelf(const std::string& filter, const char* env_name,
                                   const std::string& env_value) {
  auto child = std::make_unique<Process>(
      SelfPath(), std::vector<std::string>{"--gtest_filter=" + filter},
      std::vector<std::string>{std::string(env_name) + "=" + env_value}, "", "");
  if (!child->started()) return nullptr;  // its constructor said why
  return child;
}

int RunSelf(const std::string& filter, const char* env_name, const std::string& env_value) {
  std::unique_ptr<Process> child = StartSelf(filter, env_name, env_value);
  int status = -1;
  if (child == nullptr) return -1;
  if (!child->Wait(kRunSelfMs, &status)) {
    std::fprintf(stderr, "%s did not end within %d ms\n", filter.c_str(), kRunSelfMs);
    return -1;
  }
  return status;
}

}  // namespace testsupport
