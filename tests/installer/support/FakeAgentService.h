// An agent service double: records the calls it gets, answers each with an
// error of the test's choice, and can hold install until the test lets it go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RQFoundation/Agent/AgentService.h"

namespace installer::testing {

class FakeAgentService : public RQFoundation::AgentService {
 public:
  std::atomic<bool> running{false};
  RQFoundation::SemanticVersion installedVersion{1, 0, 0};
  RQFoundation::SemanticVersion packaged{1, 0, 0};
  std::optional<platform::Error> installError, loadError, unloadError, uninstallError, killError;
  // Whether the agent runs once a call has completed (none: unchanged).
  std::optional<bool> runningAfterLoad{true}, runningAfterUnload{false}, runningAfterKill{false};

  RQFoundation::AgentInstallationInfo installationInfo() const override {
    return RQFoundation::AgentInstallationInfo::installed(installedVersion);
  }
  RQFoundation::SemanticVersion packagedVersion() const override { return packaged; }
  bool isRunning() const override { return running.load(); }

  void install(Completion completion) override {
    record("install");
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !holdInstall_; });
    auto error = installError;
    lock.unlock();
    completion(error);
  }
  void load(Completion completion) override {
    record("load");
    if (!loadError && runningAfterLoad) running = *runningAfterLoad;
    completion(loadError);
  }
  void unload(Completion completion) override {
    record("unload");
    if (runningAfterUnload) running = *runningAfterUnload;
    completion(unloadError);
  }
  std::expected<void, platform::Error> uninstall() override {
    record("uninstall");
    if (uninstallError) return std::unexpected(*uninstallError);
    return {};
  }
  std::expected<void, platform::Error> kill() override {
    record("kill");
    if (killError) return std::unexpected(*killError);
    if (runningAfterKill) running = *runningAfterKill;
    return {};
  }

  // Makes the next installs wait until releaseInstall().
  void holdInstall() {
    std::lock_guard lock(mutex_);
    holdInstall_ = true;
  }
  void releaseInstall() {
    {
      std::lock_guard lock(mutex_);
      holdInstall_ = false;
    }
    released_.notify_all();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    called_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable released_, called_;
  bool holdInstall_ = false;
  std::vector<std::string> calls_;
};

}  // namespace installer::testing
