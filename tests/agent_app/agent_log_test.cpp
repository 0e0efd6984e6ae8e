// The agent log: levels from the environment, the messaging threshold that
// follows them, and the lines written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "App/AgentLog.h"
#include "KWXPC/KWXPCLog.h"
#include "platform/testing/LogCapture.h"

using agent::AgentLogLevel;

namespace {

// Sets or unsets "LogLevel" while alive and restores the process's state.
class ScopedLogLevelState {
 public:
  // The destructor puts back what is saved here: the two levels, read in the initializer list, and
  // the variable's text, read before the body changes it. An empty optional removes the variable,
  // whereas an empty string sets it to empty text; LevelsFromTheEnvironment has rows for both.
  explicit ScopedLogLevelState(std::optional<std::string> value)
      : savedAgentLevel_(agent::agentLogLevel()), savedMessagingLevel_(KWXPCLogLoggingLevel()) {
    // Copied into a string at once, since the pointer getenv returns may no longer hold the old
    // text after setenv or unsetenv.
    if (const char* old = std::getenv("LogLevel")) savedValue_ = old;
    if (value) {
      ::setenv("LogLevel", value->c_str(), 1);
    } else {
      ::unsetenv("LogLevel");
    }
  }
  ~ScopedLogLevelState() {
    // A variable that was absent is removed again, not set to empty text.
    if (savedValue_) {
      ::setenv("LogLevel", savedValue_->c_str(), 1);
    } else {
      ::unsetenv("LogLevel");
    }
    // Both levels are set directly instead of being derived from the restored variable, because a
    // level set by code need not match it.
    agent::setAgentLogLevel(savedAgentLevel_);
    KWXPCLogSetLoggingLevel(savedMessagingLevel_);
  }

 private:
  std::optional<std::string> savedValue_;
  AgentLogLevel savedAgentLevel_;
  std::int64_t savedMessagingLevel_;
};

// One row: the variable's text, the agent level in force before it is applied, and the two levels
// expected afterwards. For "Verbose" with error in force, the agent level stays error and the
// messaging level becomes KWXPCLogLevelError.
struct EnvironmentCase {
  std::optional<std::string> value;
  AgentLogLevel before;
  AgentLogLevel after;
  std::int64_t messagingLevel;
};

}  // namespace

TEST(AgentLog, LevelsFromTheEnvironment) {
  const EnvironmentCase cases[] = {
      {std::nullopt, AgentLogLevel::info, AgentLogLevel::info, KWXPCLogLevelInfo},
      {"Debug", AgentLogLevel::info, AgentLogLevel::debug, KWXPCLogLevelDebug},
      {"Info", AgentLogLevel::error, AgentLogLevel::info, KWXPCLogLevelInfo},
      {"Error", AgentLogLevel::info, AgentLogLevel::error, KWXPCLogLevelError},
      // Only the exact texts count; anything else leaves the level in force
      // and still sets the messaging level from it.
      {"debug", AgentLogLevel::info, AgentLogLevel::info, KWXPCLogLevelInfo},
      {"ERROR", AgentLogLevel::info, AgentLogLevel::info, KWXPCLogLevelInfo},
      {" Debug", AgentLogLevel::info, AgentLogLevel::info, KWXPCLogLevelInfo},
      {"Debug ", AgentLogLevel::info, AgentLogLevel::info, KWXPCLogLevelInfo},
      {"", AgentLogLevel::info, AgentLogLevel::info, KWXPCLogLevelInfo},
      {"Verbose", AgentLogLevel::error, AgentLogLevel::error, KWXPCLogLevelError},
      {std::nullopt, AgentLogLevel::debug, AgentLogLevel::debug, KWXPCLogLevelDebug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "LogLevel=\"" + *c.value + "\"" : std::string("no LogLevel"));
    ScopedLogLevelState state(c.value);
    agent::setAgentLogLevel(c.before);
    // No row expects this level, so the messaging check below passes only if the call really set
    // it, even where the agent level stays as it was.
    KWXPCLogSetLoggingLevel(KWXPCLogLevelNone);
    platform::testing::LogCapture capture;

    agent::applyLogLevelsFromEnvironment();

    EXPECT_EQ(agent::agentLogLevel(), c.after);
    EXPECT_EQ(KWXPCLogLoggingLevel(), c.messagingLevel);
    EXPECT_TRUE(capture.lines().empty()) << "an ignored value is not reported";
  }
}

TEST(AgentLog, LowerCaseDebugKeepsDebugLinesOut) {
  ScopedLogLevelState state("debug");
  agent::setAgentLogLevel(AgentLogLevel::info);
  agent::applyLogLevelsFromEnvironment();
  platform::testing::LogCapture capture;

  // Dropped, because the lower-case text left the level at info.
  agent::agentLog(AgentLogLevel::debug, "Updating cached key codes");
  agent::agentLog(AgentLogLevel::info, "Initializing...");

  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Info] Initializing..."});
}

TEST(AgentLog, ErrorLevelSilencesTheMessagingWarningsToo) {
  ScopedLogLevelState state("Error");
  // The agent level is not set by hand here: this one call has to raise both thresholds.
  agent::applyLogLevelsFromEnvironment();
  platform::testing::LogCapture capture;

  KWXPCLogWarning(KWXPCLogSender::named("Probe"), "a warning");
  KWXPCLogInfo(KWXPCLogSender::named("Probe"), "an info line");
  agent::agentLog(AgentLogLevel::info, "agent info");
  KWXPCLogError(KWXPCLogSender::named("Probe"), "an error");
  agent::agentLog(AgentLogLevel::error, "agent error");

  // Comparing the whole list shows the two errors present, in calling order, and the warning and
  // info lines absent.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[**Error**] Probe: an error", "[Error] agent error"}));
}

TEST(AgentLog, LinesWrittenAtEachLevel) {
  struct Case {
    AgentLogLevel agentLevel;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {AgentLogLevel::debug, {"[Debug] d", "[Info] i", "[Error] e"}},
      {AgentLogLevel::info, {"[Info] i", "[Error] e"}},
      {AgentLogLevel::error, {"[Error] e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.agentLevel));
    // The variable plays no part in this test; the object is here to restore the agent level after
    // each row.
    ScopedLogLevelState state(std::nullopt);
    agent::setAgentLogLevel(c.agentLevel);
    platform::testing::LogCapture capture;

    agent::agentLog(AgentLogLevel::debug, "d");
    agent::agentLog(AgentLogLevel::info, "i");
    agent::agentLog(AgentLogLevel::error, "e");

    EXPECT_EQ(capture.lines(), c.written);
  }
}

TEST(AgentLog, TextIsNeverAFormat) {
  ScopedLogLevelState state(std::nullopt);
  agent::setAgentLogLevel(AgentLogLevel::info);
  platform::testing::LogCapture capture;

  // Used as a printf format, this text would read arguments nobody passed, %n would write through
  // one, and %% would shrink to a single sign. The expected line keeps every character.
  agent::agentLog(AgentLogLevel::info, "100%d done, %s %@ %n %%");

  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Info] 100%d done, %s %@ %n %%"});
}
