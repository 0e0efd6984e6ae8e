// The launch control against launchctl scripts written by the test: which
// runs it makes, in which order, what it logs, how it reads exit statuses and
// error texts, and its wait for the agent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RQFoundation/Agent/AgentLaunchControl.h"
#include "TemporaryDirectory.h"
#include "platform/testing/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using RQFoundation::AgentLaunchControl;
using ErrorCase = AgentLaunchControl::Error::Case;

// What one launchctl run prints on standard error and the status it exits with.
struct Reply {
  // Left at their defaults, the two fields describe a quiet run that succeeds.
  std::string errorOutput;
  int status = 0;
};

// A launchctl stand-in: run n prints reply n and exits with its status (no
// reply: silence and 0), and every run appends its arguments to "calls".
class ScriptedLaunchctl {
 public:
  // Replies become files numbered from 1, matching the script's own count: replies[0] is stored as
  // err1 and status1. They are all written before the first run, so the script needs nothing from
  // the test while it works.
  explicit ScriptedLaunchctl(const std::vector<Reply>& replies) {
    for (size_t i = 0; i < replies.size(); ++i) {
      auto n = std::to_string(i + 1);
      // Binary, because one reply holds bytes that are not valid text and has to arrive unchanged.
      std::ofstream(dir_.path() / ("err" + n), std::ios::binary) << replies[i].errorOutput;
      std::ofstream(dir_.path() / ("status" + n)) << replies[i].status;
    }
    std::string d = dir_.path().string();
    // Each run is a new process, so the count lives in a file: the script reads it, or takes 0
    // when there is none, adds 1 and writes it back. The arguments are recorded before the reply,
    // so runs that fail are listed too. With two replies, run 3 finds neither err3 nor status3,
    // prints nothing and exits with 0.
    std::ofstream(path()) << "#!/bin/sh\n"
                          << "d='" << d << "'\n"
                          << "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                          << "echo $n > \"$d/count\"\n"
                          << "echo \"$*\" >> \"$d/calls\"\n"
                          << "[ -f \"$d/err$n\" ] && cat \"$d/err$n\" >&2\n"
                          << "exit $(cat \"$d/status$n\" 2>/dev/null || echo 0)\n";
    // The stream above is a temporary, closed at the end of its statement, so the script is
    // complete by now. It still needs the execute permission to be started.
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
    // A job file whose path needs percent-encoding in its URL text.
    plist_ = dir_.path() / "job file.plist";
    // The file only has to exist; the script writes down its path and does not open it.
    std::ofstream(plist_) << "<plist/>";
  }

  std::filesystem::path path() const { return dir_.path() / "launchctl"; }
  const std::filesystem::path& plist() const { return plist_; }

  // The runs' argument lines, with the job file's path written PLIST.
  std::vector<std::string> calls() const {
    // When the script has not run there is no "calls" file, and the list comes back empty; the
    // tests for a missing job file rely on that.
    std::vector<std::string> lines;
    std::ifstream file(dir_.path() / "calls");
    for (std::string line; std::getline(file, line);) {
      // The temporary folder's name is not known beforehand, so the path is replaced to give lines
      // a table can hold: "load -w" followed by the path becomes "load -w PLIST".
      auto at = line.find(plist_.string());
      if (at != std::string::npos) line.replace(at, plist_.string().size(), "PLIST");
      lines.push_back(line);
    }
    return lines;
  }

 private:
  relay::testing::TemporaryDirectory dir_;
  std::filesystem::path plist_;
};

// The completion's outcome, delivered on whichever thread.
class Outcome {
 public:
  // The function points to this Outcome, which must stay alive for as long as the control may
  // still call it.
  AgentLaunchControl::Completion completion() {
    return [this](std::optional<platform::Error> error) {
      // Counted before the value is set, so arrived() is true once get() has returned. A second
      // completion would make set_value throw.
      calls_.fetch_add(1);
      promise_.set_value(std::move(error));
    };
  }
  bool arrived() const { return calls_.load() > 0; }
  // Blocks until the completion comes and records a failure if that takes longer than 30 s. The
  // value is moved out of the future, so this can be called once per Outcome.
  std::optional<platform::Error> get() {
    EXPECT_EQ(future_.wait_for(30s), std::future_status::ready);
    return future_.get();
  }

 private:
  std::atomic<int> calls_{0};
  std::promise<std::optional<platform::Error>> promise_;
  // Initialised from promise_, and members are initialised in the order of their declaration, so
  // it has to stay below it.
  std::future<std::optional<platform::Error>> future_ = promise_.get_future();
};

// One row of the table: the replies launchctl gives and all that must follow from them.
struct Case {
  const char* name;
  enum { load, unload } operation;
  std::vector<Reply> replies;
  std::vector<std::string> expectedCalls;
  // An empty list means that the row does not check the log, not that nothing is logged.
  std::vector<std::string> expectedLog;
  std::optional<ErrorCase> expectedError;  // none: success
  std::string expectedDescription;         // for an error
  bool waits;                              // the completion comes from the wait
};

// GoogleTest finds this by its name and parameter type and prints the row's name in place of the
// raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Holds both texts the control looks for, but the bytes ff and fe cannot occur in UTF-8. The
// output as a whole is then ignored and the exit status decides: 3 is a failure, 0 a success.
const std::string kNotUTF8 = "already loaded \xff\xfe service is disabled";

// The texts are matched without regard to case and outrank the status: "already loaded" with
// status 0 still leads to an unload and a second load. Each remedy is tried once. In
// StillAlreadyLoadedCountsAsLoaded the third run says the same again with status 1, and that is
// taken as loaded. A disabled service gets one "load -w"; if that reports it as disabled too, the
// load fails. Where both texts appear, "already loaded" is acted on. An unload disregards even
// status 113 and leaves the verdict to the wait.
const Case kCases[] = {
    {"PlainLoad", Case::load, {}, {"load PLIST"}, {"Executing: load"}, {}, "", true},
    {"AlreadyLoadedInCapitals",
     Case::load,
     {{"Service ALREADY Loaded\n", 0}},
     {"load PLIST", "unload PLIST", "load PLIST"},
     {"Executing: load", "Executing: unload", "Executing: load"},
     {},
     "",
     true},
    {"StillAlreadyLoadedCountsAsLoaded",
     Case::load,
     {{"already loaded", 1}, {"", 0}, {"already loaded", 1}},
     {"load PLIST", "unload PLIST", "load PLIST"},
     {},
     {},
     "",
     true},
    {"BothTextsAlreadyLoadedWins",
     Case::load,
     {{"service is disabled; already loaded\n", 0}},
     {"load PLIST", "unload PLIST", "load PLIST"},
     {},
     {},
     "",
     true},
    {"DisabledThenEnabledWithW",
     Case::load,
     {{"Load failed: Service is disabled\n", 0}},
     {"load PLIST", "load -w PLIST"},
     {"Executing: load", "Executing: load (enable)"},
     {},
     "",
     true},
    {"AlreadyLoadedThenDisabledThenEnabled",
     Case::load,
     {{"already loaded", 0}, {"", 0}, {"service is disabled", 0}},
     {"load PLIST", "unload PLIST", "load PLIST", "load -w PLIST"},
     {},
     {},
     "",
     true},
    {"DisabledEvenWithW",
     Case::load,
     {{"service is disabled", 0}, {"service is disabled", 5}},
     {"load PLIST", "load -w PLIST"},
     {},
     ErrorCase::failedToEnableService,
     "Failed to enable service",
     false},
    {"FailureStatus",
     Case::load,
     {{"something else went wrong\n", 37}},
     {"load PLIST"},
     {},
     ErrorCase::launchctl,
     "Failed to launch agent (launchctl error code: 37)",
     false},
    {"NotUTF8IsIgnoredStatusDecides",
     Case::load,
     {{kNotUTF8, 3}},
     {"load PLIST"},
     {},
     ErrorCase::launchctl,
     "Failed to launch agent (launchctl error code: 3)",
     false},
    {"NotUTF8WithStatusZeroLoads", Case::load, {{kNotUTF8, 0}}, {"load PLIST"}, {}, {}, "", true},
    {"UnloadIgnoresWhatLaunchctlSays",
     Case::unload,
     {{"could not find service\n", 113}},
     {"unload PLIST"},
     {"Executing: unload"},
     {},
     "",
     true},
};

class LaunchControlRunTest : public ::testing::TestWithParam<Case> {};

TEST_P(LaunchControlRunTest, RunsLogsAndDecides) {
  const Case& c = GetParam();
  ScriptedLaunchctl launchctl(c.replies);
  // Has to exist before the control runs, or the first "Executing: " lines would be missed.
  platform::testing::LogCapture log;
  std::atomic<int> runningTests{0};
  // The answer the wait hopes for: running after a load, not running after an unload. Given at
  // once, it ends the wait at its first question.
  bool wantRunning = c.operation == Case::load;
  auto control = AgentLaunchControl::make(
      launchctl.plist(),
      [&] {
        runningTests.fetch_add(1);
        return wantRunning;
      },
      launchctl.path());

  Outcome outcome;
  if (c.operation == Case::load) {
    control->load(5, outcome.completion());
  } else {
    control->unload(5, outcome.completion());
  }
  // A completion that does not come from the wait arrives before the call returns.
  if (!c.waits) {
    EXPECT_TRUE(outcome.arrived());
  }
  // Blocks until the operation is over, so the calls, the log and the counter below are read when
  // no further run is to come.
  auto error = outcome.get();

  EXPECT_EQ(launchctl.calls(), c.expectedCalls);
  if (!c.expectedLog.empty()) {
    std::vector<std::string> executing;
    for (const auto& line : log.lines()) {
      // The log may hold other lines as well; only those that announce a run are compared, in
      // their order.
      if (line.starts_with("Executing: ")) executing.push_back(line);
    }
    EXPECT_EQ(executing, c.expectedLog);
  }
  if (c.expectedError) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "AgentLaunchControl.Error");
    EXPECT_TRUE(AgentLaunchControl::Error::matches(*error, *c.expectedError));
    EXPECT_EQ(error->localizedDescription(), c.expectedDescription);
  } else {
    EXPECT_FALSE(error.has_value()) << (error ? error->description() : "");
  }
  // A wait asks once and is done: the agent was already in the wanted state.
  EXPECT_EQ(runningTests.load(), c.waits ? 1 : 0);
}

// GoogleTest builds the test's name from this text, so a row's name must be unique and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Table, LaunchControlRunTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchControl, MissingJobFile) {
  ScriptedLaunchctl launchctl({});
  // Lies beside the real job file but is not created. The space in its name shows up as %20 in the
  // expected URL.
  auto missing = launchctl.plist().parent_path() / "gone away.plist";
  std::atomic<int> runningTests{0};
  auto control = AgentLaunchControl::make(
      missing,
      [&] {
        runningTests.fetch_add(1);
        return false;
      },
      launchctl.path());

  // Load: no run, the error names the file by its URL.
  Outcome load;
  control->load(5, load.completion());
  // The load is refused before any wait begins, so its completion comes within the call.
  EXPECT_TRUE(load.arrived());
  auto error = load.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(AgentLaunchControl::Error::matches(*error, ErrorCase::configurationFileDoesNotExist));
  std::string url = "file://" + missing.parent_path().string() + "/gone%20away.plist";
  EXPECT_EQ(error->localizedDescription(), "Configuration file doesn't exist at: " + url);

  // Unload: no run either, but the wait still decides.
  Outcome unload;
  // The agent is reported as not running, which is what an unload waits for, so the first question
  // ends the wait with success.
  control->unload(5, unload.completion());
  EXPECT_FALSE(unload.get().has_value());
  EXPECT_TRUE(launchctl.calls().empty());
  // This one question belongs to the unload; the load before it asked none.
  EXPECT_EQ(runningTests.load(), 1);
}

TEST(LaunchControl, LaunchctlThatCannotStartIsAnError) {
  ScriptedLaunchctl launchctl({});
  // The agent is said to be running, so a wait would end in success. The error can therefore only
  // come from the tool that did not start.
  auto control = AgentLaunchControl::make(
      launchctl.plist(), [] { return true; }, launchctl.plist().parent_path() / "no-such-tool");
  Outcome outcome;
  control->load(5, outcome.completion());
  EXPECT_TRUE(outcome.get().has_value());
}

TEST(LaunchControl, TimeoutZeroReportsAtOnceWithoutAsking) {
  ScriptedLaunchctl launchctl({});
  std::atomic<int> runningTests{0};
  auto control = AgentLaunchControl::make(
      launchctl.plist(),
      [&] {
        runningTests.fetch_add(1);
        return true;
      },
      launchctl.path());
  Outcome outcome;
  // With no time to wait the time-out comes first, although the agent would have been reported as
  // running at the first question.
  control->load(0, outcome.completion());
  auto error = outcome.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(AgentLaunchControl::Error::matches(*error, ErrorCase::timeout));
  EXPECT_EQ(error->localizedDescription(), "Timeout occurred while waiting for agent to launch");
  EXPECT_EQ(runningTests.load(), 0);
}

// One control serves both halves, which also shows that a wait that has finished makes room for
// the next.
TEST(LaunchControl, WaitPollsUntilTheAgentRunsThenTimesOutWhenItStops) {
  ScriptedLaunchctl launchctl({});
  std::atomic<int> runningTests{0};
  std::atomic<bool> running{false};
  auto control = AgentLaunchControl::make(
      launchctl.plist(),
      [&] {
        // The agent comes up at the third test.
        if (runningTests.fetch_add(1) + 1 >= 3) running = true;
        return running.load();
      },
      launchctl.path());
  Outcome loaded;
  control->load(30, loaded.completion());
  EXPECT_FALSE(loaded.get().has_value());
  // Exactly three: polling goes on while the answer is no and stops at the first yes, far from the
  // 30 s limit.
  EXPECT_EQ(runningTests.load(), 3);

  // The agent never stops: the unload's wait ends by its time-out.
  Outcome unloaded;
  // The flag stays true, so the agent does not stop. Time-outs may be fractions of a second, and
  // 1.2 keeps the test short.
  control->unload(1.2, unloaded.completion());
  auto error = unloaded.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(AgentLaunchControl::Error::matches(*error, ErrorCase::timeout));
  // More than the three questions of the load, so the unload did ask before it gave up.
  EXPECT_GT(runningTests.load(), 3);
}

// The checks keep their half-second rate when each takes a while: a check of
// 300 ms must not push the next one 300 ms later. Within a 3 s wait the rate
// gives six checks (drifting, it gave four); one is allowed to be lost to a
// busy machine.
TEST(LaunchControl, WaitChecksAtAFixedRateWhateverACheckCosts) {
  ScriptedLaunchctl launchctl({});
  std::atomic<int> runningTests{0};
  auto control = AgentLaunchControl::make(
      launchctl.plist(),
      [&] {
        runningTests.fetch_add(1);
        std::this_thread::sleep_for(300ms);
        return false;
      },
      launchctl.path());
  Outcome loaded;
  control->load(3.0, loaded.completion());
  auto error = loaded.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(AgentLaunchControl::Error::matches(*error, ErrorCase::timeout));
  EXPECT_GE(runningTests.load(), 5);
  EXPECT_LE(runningTests.load(), 6);
}

TEST(LaunchControl, ASecondWaitWhileOneIsPendingIsRefused) {
  ScriptedLaunchctl launchctl({});
  auto control = AgentLaunchControl::make(
      launchctl.plist(), [] { return false; }, launchctl.path());
  Outcome first;
  // The agent is not running and will not be, so this wait stays pending while the second
  // operation is tried.
  control->load(30, first.completion());
  Outcome second;
  // The agent is already stopped, as an unload wants it, and still the call is refused: the
  // pending wait is checked before the agent's state. The refusal comes within the call.
  control->unload(30, second.completion());
  EXPECT_TRUE(second.arrived());
  auto refused = second.get();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(AgentLaunchControl::Error::matches(*refused, ErrorCase::waitAlreadyPending));
  // The refusal leaves the first wait as it was, neither completed nor cancelled.
  EXPECT_FALSE(first.arrived());
  // Ends the pending wait while first still exists. Locals are destroyed in reverse order, so
  // without this first would go before the control, whose completion still points to it.
  control.reset();
}

TEST(LaunchControl, DestroyedDuringAWaitStopsAndCallsNothing) {
  ScriptedLaunchctl launchctl({});
  auto runningTests = std::make_shared<std::atomic<int>>(0);
  auto control = AgentLaunchControl::make(
      launchctl.plist(),
      [runningTests] {
        runningTests->fetch_add(1);
        return false;
      },
      launchctl.path());
  auto called = std::make_shared<std::atomic<bool>>(false);
  control->load(1, [called](std::optional<platform::Error>) { called->store(true); });
  while (runningTests->load() == 0) std::this_thread::sleep_for(5ms);
  control.reset();
  int testsAtDestruction = runningTests->load();
  // Once the wait has let go of the completion and the running test, neither
  // can be called any more: nothing was, nor will be.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((called.use_count() > 1 || runningTests.use_count() > 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(called.use_count(), 1) << "the wait still holds its completion";
  EXPECT_EQ(runningTests.use_count(), 1) << "the wait still holds the running test";
  EXPECT_FALSE(called->load());
  EXPECT_LE(runningTests->load(), testsAtDestruction + 1);
}

TEST(LaunchControlTypes, DescriptionsAndEquality) {
  using Result = AgentLaunchControl::LaunchCtrlResult;
  using Options = AgentLaunchControl::LoadOptions;
  // Options without any bit set have an empty description, so a plain load is logged without an
  // addition in brackets.
  EXPECT_EQ(Options{}.description(), "");
  EXPECT_EQ(Options::enable.description(), "enable");
  EXPECT_EQ(Options::enable.rawValue, 1);

  // Equality depends on the kind of result and, for other, on its status as well. Two errors are
  // equal whatever they carry: domain A with code 1 equals domain B with code 2.
  EXPECT_EQ(Result::other(2), Result::other(2));
  EXPECT_NE(Result::other(2), Result::other(3));
  EXPECT_EQ(Result::error(platform::Error("A", 1)), Result::error(platform::Error("B", 2)));
  EXPECT_NE(Result::success(), Result::alreadyLoaded());
  EXPECT_NE(Result::alreadyLoaded(), Result::serviceIsDisabled());
  // A status of 0 kept as other is not turned into a success.
  EXPECT_NE(Result::other(0), Result::success());

  // The status goes into the text and not into the code: -4 is given here, and the error's code is
  // 0.
  auto error = AgentLaunchControl::Error::launchctl(-4).toError();
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(error.localizedDescription(), "Failed to launch agent (launchctl error code: -4)");
}

}  // namespace
