#include "platform/ProcessInfo.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace platform {

const std::string& executablePath() {
  static const std::string path = [] {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : target.string();
  }();
  return path;
}

const std::string& processName() {
  static const std::string name = [] {
    std::string path = executablePath();
    if (path.empty()) return std::string("unknown");
    return std::filesystem::path(path).filename().string();
  }();
  return name;
}

int processIdentifier() { return static_cast<int>(::getpid()); }

unsigned realUserIdentifier() { return static_cast<unsigned>(::getuid()); }

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {
std::atomic<bool> runningUnitTests{false};
}

bool isRunningUnitTests() { return runningUnitTests.load(std::memory_order_relaxed); }
void markRunningUnitTests() { runningUnitTests.store(true, std::memory_order_relaxed); }

}  // namespace platform
