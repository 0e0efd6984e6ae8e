#include "App/AgentLog.h"

#include <atomic>
#include <optional>
#include <string>

#include "KWXPC/KWXPCLog.h"
#include "platform/Log.h"
#include "platform/ProcessInfo.h"

namespace agent {
namespace {

// Constant-initialised, so it holds info before any code reads it; atomic
// because worker threads read it while logging.
std::atomic<AgentLogLevel> gAgentLogLevel{AgentLogLevel::info};

struct LevelRow {
  AgentLogLevel level;
  std::string_view environmentText;
  std::string_view label;
  std::int64_t messagingLevel;
};

constexpr LevelRow kLevels[] = {
    {AgentLogLevel::debug, "Debug", "Debug", KWXPCLogLevelDebug},
    {AgentLogLevel::info, "Info", "Info", KWXPCLogLevelInfo},
    {AgentLogLevel::warning, "Warning", "Warning", KWXPCLogLevelWarning},
    {AgentLogLevel::error, "Error", "Error", KWXPCLogLevelError},
};

const LevelRow* rowFor(AgentLogLevel level) {
  for (const auto& row : kLevels) {
    if (row.level == level) return &row;
  }
  return nullptr;
}

}  // namespace

bool agentLogs(AgentLogLevel level) {
  return static_cast<int>(level) >= static_cast<int>(agentLogLevel());
}

void agentLog(AgentLogLevel level, std::string_view text) {
  if (!agentLogs(level)) return;
  const LevelRow* row = rowFor(level);
  std::string line;
  line.reserve(text.size() + 10);
  line += '[';
  if (row) line += row->label;
  line += "] ";
  line += text;
  platform::log(line);
}

void applyLogLevelsFromEnvironment() {
  if (std::optional<std::string> value = platform::environmentValue("LogLevel")) {
    // The match is exact, so "debug" fits no row and the level stays.
    for (const auto& row : kLevels) {
      if (*value == row.environmentText) setAgentLogLevel(row.level);
    }
  }
  // Runs even when the variable is absent, so the framework then gets the row for info.
  if (const LevelRow* row = rowFor(agentLogLevel())) KWXPCLogSetLoggingLevel(row->messagingLevel);
}

AgentLogLevel agentLogLevel() { return gAgentLogLevel.load(std::memory_order_relaxed); }

void setAgentLogLevel(AgentLogLevel level) {
  gAgentLogLevel.store(level, std::memory_order_relaxed);
}

}  // namespace agent
