/*
 * Turns the environment's text into a time limit: an unset variable gives the default silently,
 * while a value that decimalSetting refuses gives the default and a warning.
 */
#include "App/FrameTimeLimit.h"

#include <atomic>
#include <string>

#include "App/AgentLog.h"
#include "App/DecimalSetting.h"
#include "KWXPC/KWXPCStream.h"
#include "platform/ProcessInfo.h"

namespace agent {

std::optional<std::chrono::seconds> acceptedFrameTimeLimit(std::string_view text) {
  // "90" gives 90 seconds; "0", "86401" and "90s" give none.
  auto value = decimalSetting(text, kSmallestFrameTimeLimit, kLargestFrameTimeLimit);
  if (!value) return std::nullopt;
  return std::chrono::seconds(*value);
}

std::chrono::seconds frameTimeLimitFromEnvironment() {
  auto value = platform::environmentValue("FrameTimeLimit");
  if (!value) return KWXPCDefaultFrameTimeLimit;
  const auto limit = acceptedFrameTimeLimit(*value);
  // Said once: the agent asks again at every retry of its start.
  static std::atomic<bool> warned{false};
  // The order matters: exchange runs only for a refused value, so accepted values leave the flag
  // unset, and when several threads get here together only one of them logs.
  if (!limit && !warned.exchange(true)) {
    agentLog(AgentLogLevel::warning,
             "Ignoring the \"FrameTimeLimit\" value \"" + *value +
                 "\": a frame time limit is a decimal number of seconds from " +
                 std::to_string(kSmallestFrameTimeLimit) + " to " +
                 std::to_string(kLargestFrameTimeLimit) + "; using " +
                 std::to_string(KWXPCDefaultFrameTimeLimit.count()));
  }
  return limit.value_or(KWXPCDefaultFrameTimeLimit);
}

}  // namespace agent
