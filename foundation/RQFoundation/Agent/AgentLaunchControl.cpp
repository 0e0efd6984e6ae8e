#include "RQFoundation/Agent/AgentLaunchControl.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "RQFoundation/Utilities/FileManagerExtensions.h"
#include "platform/FileURL.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "relay/BuildSettings.h"

namespace RQFoundation {
namespace {

using LaunchCtrlResult = AgentLaunchControl::LaunchCtrlResult;
using LoadOptions = AgentLaunchControl::LoadOptions;
using Error = AgentLaunchControl::Error;

constexpr auto kPollInterval = std::chrono::milliseconds(500);

// The build's setting names the installed tool. The project's tests, which
// run the one in the build tree, name it in RELAY_LAUNCHCTL.
std::filesystem::path defaultLaunchctlPath() {
  const char* path = std::getenv("RELAY_LAUNCHCTL");
  if (path && *path) return path;
  return relay::settings::kLaunchctlPath;
}

struct OptionMember {
  LoadOptions option;
  const char* flag;
  const char* description;
};
constexpr std::array<OptionMember, 1> kOptionMembers{{{LoadOptions{1}, "-w", "enable"}}};

// The command of one launchctl run.
struct LaunchctlCommand {
  enum class Verb { load, unload };
  Verb verb;
  LoadOptions options;

  static LaunchctlCommand load(LoadOptions options = {}) { return {Verb::load, options}; }
  static LaunchctlCommand unload() { return {Verb::unload, {}}; }

  std::string description() const {
    if (verb == Verb::unload) return "unload";
    std::string options = this->options.description();
    return options.empty() ? "load" : "load (" + options + ")";
  }
};

// The error texts launchctl prints that the control recovers from; the first
// that the output contains decides.
enum class LaunchctlResponse { alreadyLoaded, serviceIsDisabled };
constexpr std::array<std::pair<LaunchctlResponse, std::string_view>, 2> kLaunchctlResponses{{
    {LaunchctlResponse::alreadyLoaded, "already loaded"},
    {LaunchctlResponse::serviceIsDisabled, "service is disabled"},
}};

bool isValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t length;
    char32_t codePoint;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      codePoint = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      codePoint = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      codePoint = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    static constexpr char32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kLeast[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string lowercased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

LaunchCtrlResult runLaunchctl(const std::filesystem::path& launchctlPath,
                              const std::filesystem::path& plist, const LaunchctlCommand& command) {
  platform::log("Executing: " + command.description());
  if (!fileExistsAt(plist)) {
    return LaunchCtrlResult::error(Error::configurationFileDoesNotExist(plist));
  }

  std::vector<std::string> arguments;
  arguments.push_back(command.verb == LaunchctlCommand::Verb::load ? "load" : "unload");
  if (command.verb == LaunchctlCommand::Verb::load) {
    std::string flags;
    for (const auto& member : kOptionMembers) {
      if (!command.options.contains(member.option)) continue;
      if (!flags.empty()) flags += ' ';
      flags += member.flag;
    }
    if (!flags.empty()) arguments.push_back(flags);
  }
  arguments.push_back(plist.string());

  // The handler runs on the process's reader thread; every call of it has
  // returned once waitUntilExit() has, so the buffer then holds all of it.
  std::mutex bufferMutex;
  std::string errorOutput;
  platform::Process process;
  process.setExecutableURL(launchctlPath);
  process.setArguments(std::move(arguments));
  process.setStandardError(platform::Process::Output::pipe);
  process.setStandardErrorReadabilityHandler([&](std::span<const std::uint8_t> data) {
    std::lock_guard lock(bufferMutex);
    errorOutput.append(reinterpret_cast<const char*>(data.data()), data.size());
  });
  if (auto started = process.run(); !started) return LaunchCtrlResult::error(started.error());
  process.waitUntilExit();

  std::string text;
  {
    std::lock_guard lock(bufferMutex);
    text = std::move(errorOutput);
  }
  if (!text.empty() && isValidUTF8(text)) {
    std::string lower = lowercased(std::move(text));
    for (const auto& [response, rawValue] : kLaunchctlResponses) {
      if (lower.find(rawValue) == std::string::npos) continue;
      return response == LaunchctlResponse::alreadyLoaded ? LaunchCtrlResult::alreadyLoaded()
                                                          : LaunchCtrlResult::serviceIsDisabled();
    }
  }
  int status = process.terminationStatus();
  return status == 0 ? LaunchCtrlResult::success() : LaunchCtrlResult::other(status);
}

}  // namespace

const LoadOptions LoadOptions::enable{1};

std::string LoadOptions::description() const {
  std::string text;
  for (const auto& member : kOptionMembers) {
    if (!contains(member.option)) continue;
    if (!text.empty()) text += ',';
    text += member.description;
  }
  return text;
}

std::string Error::localizedDescription() const {
  switch (case_) {
    case Case::launchctl:
      return "Failed to launch agent (launchctl error code: " + std::to_string(status_) + ")";
    case Case::configurationFileDoesNotExist:
      return "Configuration file doesn't exist at: " + platform::fileURLString(url_);
    case Case::failedToEnableService:
      return "Failed to enable service";
    case Case::timeout:
      return "Timeout occurred while waiting for agent to launch";
    case Case::waitAlreadyPending:
      return "Another wait for the agent is already in progress";
  }
  return {};
}

platform::Error Error::toError() const {
  return platform::Error::withDescription(domain, static_cast<std::int64_t>(case_),
                                          localizedDescription());
}


std::shared_ptr<AgentLaunchControl> AgentLaunchControl::make(
    std::filesystem::path launchdParameterFileUrl, std::function<bool()> isAgentRunning) {
  return make(std::move(launchdParameterFileUrl), std::move(isAgentRunning),
              defaultLaunchctlPath());
}

std::shared_ptr<AgentLaunchControl> AgentLaunchControl::make(
    std::filesystem::path launchdParameterFileUrl, std::function<bool()> isAgentRunning,
    std::filesystem::path launchctlPath) {
  return std::shared_ptr<AgentLaunchControl>(new AgentLaunchControl(
      std::move(launchdParameterFileUrl), std::move(isAgentRunning), std::move(launchctlPath)));
}

AgentLaunchControl::AgentLaunchControl(std::filesystem::path launchdParameterFileUrl,
                                       std::function<bool()> isAgentRunning,
                                       std::filesystem::path launchctlPath)
    : launchdParameterFileUrl_(std::move(launchdParameterFileUrl)),
      isAgentRunning_(std::move(isAgentRunning)),
      launchctlPath_(std::move(launchctlPath)),
      queue_(platform::DispatchQueue::makeSerial("launch-agent-control")) {}

AgentLaunchControl::~AgentLaunchControl() {
  // The pending wait's handler holds us weakly; cancelling stops its firings.
  std::shared_ptr<platform::DispatchTimer> timer;
  {
    std::lock_guard lock(waitMutex_);
    timer = std::move(currentWaitTimer_);
  }
  if (timer) timer->cancel();
}

void AgentLaunchControl::load(double timeout, Completion completion) {
  auto run = [this](const LaunchctlCommand& command) {
    return runLaunchctl(launchctlPath_, launchdParameterFileUrl_, command);
  };
  LaunchCtrlResult result = run(LaunchctlCommand::load());
  if (result == LaunchCtrlResult::alreadyLoaded()) {
    run(LaunchctlCommand::unload());
    result = run(LaunchctlCommand::load());
  }
  if (result == LaunchCtrlResult::serviceIsDisabled()) {
    result = run(LaunchctlCommand::load(LoadOptions::enable));
  }
  switch (result.resultCase()) {
    case LaunchCtrlResult::Case::success:
    case LaunchCtrlResult::Case::alreadyLoaded:
      waitForAgent(true, timeout, std::move(completion));
      return;
    case LaunchCtrlResult::Case::serviceIsDisabled:
      completion(Error::failedToEnableService().toError());
      return;
    case LaunchCtrlResult::Case::other:
      completion(Error::launchctl(result.status()).toError());
      return;
    case LaunchCtrlResult::Case::error:
      completion(*result.errorValue());
      return;
  }
}

void AgentLaunchControl::unload(double timeout, Completion completion) {
  // Whatever launchctl says, the agent's state decides.
  runLaunchctl(launchctlPath_, launchdParameterFileUrl_, LaunchctlCommand::unload());
  waitForAgent(false, timeout, std::move(completion));
}

void AgentLaunchControl::waitForAgent(bool running, double timeout, Completion completion) {
  // The handler learns its own timer through this slot, which is filled under
  // waitMutex_ before the handler can take that lock.
  auto ownTimer = std::make_shared<std::weak_ptr<platform::DispatchTimer>>();
  std::unique_lock lock(waitMutex_);
  if (currentWaitTimer_) {
    lock.unlock();
    completion(Error::waitAlreadyPending().toError());
    return;
  }

  auto start = std::chrono::steady_clock::now();
  std::weak_ptr<AgentLaunchControl> weakSelf = weak_from_this();
  auto handler = [weakSelf, ownTimer, start, timeout, running,
                  completion = std::move(completion)]() {
    auto self = weakSelf.lock();
    if (!self) return;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // The time-out is tested first: a firing at or after the deadline reports
    // it even when the agent has meanwhile reached the wanted state. A
    // time-out that is no number counts as passed.
    bool timedOut = !(elapsed.count() < timeout);
    if (!timedOut && self->isAgentRunning_() != running) return;

    std::shared_ptr<platform::DispatchTimer> timer;
    {
      std::lock_guard guard(self->waitMutex_);
      timer = ownTimer->lock();
      if (timer && self->currentWaitTimer_ == timer) self->currentWaitTimer_.reset();
    }
    if (timer) timer->cancel();
    completion(timedOut ? std::optional<platform::Error>(Error::timeout().toError())
                        : std::nullopt);
  };
  currentWaitTimer_ =
      queue_->scheduleTimer(std::chrono::nanoseconds(0), kPollInterval, std::move(handler));
  *ownTimer = currentWaitTimer_;
}

}  // namespace RQFoundation
