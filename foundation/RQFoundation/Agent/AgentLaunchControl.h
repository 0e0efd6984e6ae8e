// Starts and stops the launch job described by a property-list file through
// the system's launchctl tool, then waits until a caller-supplied test says
// that the agent runs (after a load) or no longer runs (after an unload).
//
// launchctl runs block the calling thread. A wait polls on the control's
// private serial queue "launch-agent-control", at once and then every 500 ms;
// its running tests and its completion run there. One wait at a time: a load
// or unload whose wait would overlap a pending one is refused with
// Error::waitAlreadyPending. A control destroyed during a wait stops its timer
// and never calls that wait's completion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/Error.h"

namespace RQFoundation {

class AgentLaunchControl : public std::enable_shared_from_this<AgentLaunchControl> {
 public:
  using Completion = std::function<void(std::optional<platform::Error> error)>;

  // launchctl's options, an option set.
  struct LoadOptions {
    std::int64_t rawValue = 0;

    static const LoadOptions enable;  // 1, "-w"

    bool contains(LoadOptions member) const {
      return (rawValue & member.rawValue) == member.rawValue;
    }
    bool isEmpty() const { return rawValue == 0; }
    // The members' description texts joined by ","; empty for the empty set.
    std::string description() const;
    friend LoadOptions operator|(LoadOptions a, LoadOptions b) { return {a.rawValue | b.rawValue}; }
    friend bool operator==(LoadOptions, LoadOptions) = default;
  };

  class Error : public platform::ErrorCases<Error> {
   public:
    // The code of each case in the domain "AgentLaunchControl.Error".
    enum class Case : std::int64_t {
      launchctl = 0,
      configurationFileDoesNotExist = 1,
      failedToEnableService = 2,
      timeout = 3,
      waitAlreadyPending = 4,
    };
    static constexpr const char* domain = "AgentLaunchControl.Error";

    static Error launchctl(int status) { return Error(Case::launchctl, status, {}); }
    static Error configurationFileDoesNotExist(std::filesystem::path url) {
      return Error(Case::configurationFileDoesNotExist, 0, std::move(url));
    }
    static Error failedToEnableService() { return Error(Case::failedToEnableService, 0, {}); }
    static Error timeout() { return Error(Case::timeout, 0, {}); }
    static Error waitAlreadyPending() { return Error(Case::waitAlreadyPending, 0, {}); }

    Case errorCase() const { return case_; }
    // The launchctl exit status (launchctl) or the missing file
    // (configurationFileDoesNotExist).
    int status() const { return status_; }
    const std::filesystem::path& url() const { return url_; }

    std::string localizedDescription() const;
    // As a platform error: the domain above, the case's code, the description.
    platform::Error toError() const;
    operator platform::Error() const { return toError(); }

    friend bool operator==(const Error&, const Error&) = default;

   private:
    Error(Case errorCase, int status, std::filesystem::path url)
        : case_(errorCase), status_(status), url_(std::move(url)) {}
    Case case_;
    int status_;
    std::filesystem::path url_;
  };

  // The outcome of one launchctl run.
  class LaunchCtrlResult {
   public:
    enum class Case { success, alreadyLoaded, serviceIsDisabled, other, error };

    static LaunchCtrlResult success() { return LaunchCtrlResult(Case::success); }
    static LaunchCtrlResult alreadyLoaded() { return LaunchCtrlResult(Case::alreadyLoaded); }
    static LaunchCtrlResult serviceIsDisabled() {
      return LaunchCtrlResult(Case::serviceIsDisabled);
    }
    static LaunchCtrlResult other(int status) {
      LaunchCtrlResult result(Case::other);
      result.status_ = status;
      return result;
    }
    static LaunchCtrlResult error(platform::Error error) {
      LaunchCtrlResult result(Case::error);
      result.error_ = std::move(error);
      return result;
    }

    Case resultCase() const { return case_; }
    int status() const { return status_; }
    const std::optional<platform::Error>& errorValue() const { return error_; }

    // Same case, and for other the same status; any two errors are equal.
    friend bool operator==(const LaunchCtrlResult& a, const LaunchCtrlResult& b) {
      return a.case_ == b.case_ && (a.case_ != Case::other || a.status_ == b.status_);
    }

   private:
    explicit LaunchCtrlResult(Case resultCase) : case_(resultCase) {}
    Case case_;
    int status_ = 0;
    std::optional<platform::Error> error_;
  };

  // launchctlPath is the tool to run; the default is the build's setting
  // (RELAY_LAUNCHCTL in the environment, where set, names another).
  static std::shared_ptr<AgentLaunchControl> make(std::filesystem::path launchdParameterFileUrl,
                                                  std::function<bool()> isAgentRunning);
  static std::shared_ptr<AgentLaunchControl> make(std::filesystem::path launchdParameterFileUrl,
                                                  std::function<bool()> isAgentRunning,
                                                  std::filesystem::path launchctlPath);
  ~AgentLaunchControl();
  AgentLaunchControl(const AgentLaunchControl&) = delete;
  AgentLaunchControl& operator=(const AgentLaunchControl&) = delete;

  const std::filesystem::path& launchdParameterFileUrl() const { return launchdParameterFileUrl_; }
  const std::function<bool()>& isAgentRunning() const { return isAgentRunning_; }

  // Loads the job (at most four launchctl runs, on this thread), then waits
  // up to timeout seconds for the agent to run. A completion that does not
  // come from the wait is called before load returns, on this thread.
  void load(double timeout, Completion completion);
  // Unloads the job (one launchctl run, whatever it reports), then waits up
  // to timeout seconds for the agent to stop.
  void unload(double timeout, Completion completion);

 private:
  AgentLaunchControl(std::filesystem::path launchdParameterFileUrl,
                     std::function<bool()> isAgentRunning, std::filesystem::path launchctlPath);

  void waitForAgent(bool running, double timeout, Completion completion);

  const std::filesystem::path launchdParameterFileUrl_;
  const std::function<bool()> isAgentRunning_;
  const std::filesystem::path launchctlPath_;
  const std::shared_ptr<platform::DispatchQueue> queue_;
  // Set when a wait starts (caller's thread), cleared on queue_.
  std::mutex waitMutex_;
  std::shared_ptr<platform::DispatchTimer> currentWaitTimer_;
};

}  // namespace RQFoundation
