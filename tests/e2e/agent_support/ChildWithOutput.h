// Whole-program test helper: a child process whose standard output is kept
// as lines, killed when the test is done with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentProcess.h"
#include "platform/Process.h"

namespace relay::testing {

// A child whose standard output is kept as lines.
class ChildWithOutput {
 public:
  ChildWithOutput(const std::filesystem::path& executable, std::vector<std::string> arguments,
                  const std::map<std::string, std::string>& environment) {
    process_.setExecutableURL(executable);
    process_.setArguments(std::move(arguments));
    process_.setEnvironment(childEnvironment(environment));
    process_.setStandardOutput(platform::Process::Output::pipe);
    process_.setStandardError(platform::Process::Output::nullDevice);
    process_.setStandardOutputReadabilityHandler([this](std::span<const std::uint8_t> data) {
      std::lock_guard lock(mutex_);
      output_.append(reinterpret_cast<const char*>(data.data()), data.size());
      changed_.notify_all();
    });
    auto started = process_.run();
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().description());
  }
  ~ChildWithOutput() {
    if (process_.isRunning()) process_.sendSignal(SIGKILL);
    process_.waitUntilExit();
  }

  // Waits until a whole output line equals line.
  bool waitForLine(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return ("\n" + output_).find("\n" + line + "\n") != std::string::npos;
    });
  }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  platform::Process process_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

}  // namespace relay::testing
