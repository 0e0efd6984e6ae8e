// The agent's own log: lines labelled "[Debug]", "[Info]", "[Warning]" or "[Error]",
// filtered by one process-wide level that the "LogLevel" environment
// variable may set at launch. The same setting decides the messaging
// framework's threshold, so one variable controls everything the agent
// process writes.
//
// agentLog may be called from any thread. The level is meant to be set
// once, at launch on the main thread, and only read afterwards.
#pragma once

#include <string_view>

namespace agent {

enum class AgentLogLevel : int {
  debug = 0,
  info = 1,
  // A setting the agent ignored, and what it does instead.
  warning = 2,
  error = 3,
};

// Writes "[Label] text" through the system log when level is at least the
// agent's level. The text is data, never a format.
void agentLog(AgentLogLevel level, std::string_view text);

// Whether a line of that level is written now: callers test it before
// building a text that costs something to make.
bool agentLogs(AgentLogLevel level);

// Takes the level from "LogLevel" when it is exactly "Debug", "Info",
// "Warning" or "Error" (anything else leaves it as it is), then sets the messaging
// framework's level from the level now in force.
void applyLogLevelsFromEnvironment();

// The level in force (initially info).
AgentLogLevel agentLogLevel();
void setAgentLogLevel(AgentLogLevel level);

}  // namespace agent
