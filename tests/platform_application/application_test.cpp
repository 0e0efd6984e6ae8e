/*
 * Runs ApplicationMain with delegates that record or print what they are told. Where the delegate
 * calls stop, ApplicationMain returns 0 and the test goes on to inspect the delegate. Termination
 * ends the whole process, so those tests run in a death test child and are judged by its exit code
 * and its standard error.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/RunLoop.h"

using platform::Application;
using platform::ApplicationDelegate;

namespace {

// Runs the given action once launch is reported. The action has to end the application, or
// ApplicationMain would keep running.
class RecordingDelegate : public ApplicationDelegate {
 public:
  explicit RecordingDelegate(std::function<void()> onLaunch) : onLaunch_(std::move(onLaunch)) {}
  void applicationDidFinishLaunching(Application&) override {
    launchedOnMainThread = platform::isMainThread();
    ++launches;
    onLaunch_();
  }
  void applicationWillTerminate(Application&) override {
    // Death tests match on the child's standard error, so this line is the proof that the delegate
    // was told.
    std::fputs("will terminate\n", stderr);
    std::fflush(stderr);
  }
  bool launchedOnMainThread = false;
  int launches = 0;

 private:
  std::function<void()> onLaunch_;
};

}  // namespace

TEST(ApplicationTest, TellsTheDelegateOnTheMainThreadAndReturnsZeroAfterStop) {
  auto delegate = std::make_shared<RecordingDelegate>([] { Application::shared().stop(); });
  EXPECT_EQ(platform::ApplicationMain(0, nullptr, delegate), 0);
  EXPECT_EQ(delegate->launches, 1);
  EXPECT_TRUE(delegate->launchedOnMainThread);
  EXPECT_FALSE(Application::shared().isRunning());
  // The application does not own its delegate.
  std::weak_ptr<RecordingDelegate> weak = delegate;
  // With the test's own reference gone, the weak pointer expires only if nothing else still holds
  // the delegate.
  delegate.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(ApplicationDeathTest, TerminationSignalsEndNormallyAfterTheDelegateHeardIt) {
  // This style starts the binary afresh for the child instead of continuing from a bare fork,
  // which suits code that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          auto delegate = std::make_shared<RecordingDelegate>([signal] {
            // From another thread, as a supervisor's stop arrives.
            std::thread([signal] { std::raise(signal); }).join();
          });
          platform::ApplicationMain(0, nullptr, delegate);
          std::fputs("run returned\n", stderr);
          std::exit(5);
        },
        testing::ExitedWithCode(0), "will terminate");
  }
}

TEST(ApplicationDeathTest, TerminateFromAnotherThreadRunsOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Delegate : ApplicationDelegate {
          void applicationDidFinishLaunching(Application& application) override {
            // The main thread is blocked in join here, so terminate must return without waiting
            // for it, or both threads would hang.
            std::thread([&application] { application.terminate(); }).join();
          }
          void applicationWillTerminate(Application&) override {
            std::fputs(platform::isMainThread() ? "on main\n" : "elsewhere\n", stderr);
          }
        };
        platform::ApplicationMain(0, nullptr, std::make_shared<Delegate>());
        std::exit(5);
      },
      testing::ExitedWithCode(0), "on main");
}

// What a block on the main loop throws reaches the delegate, and the loop
// goes on with the blocks after it.
TEST(ApplicationTest, ABlockThatThrowsIsReportedAndTheLoopGoesOn) {
  struct Delegate : ApplicationDelegate {
    std::vector<std::string> caught;
    bool ranAfter = false;
    void applicationDidFinishLaunching(Application&) override {
      auto loop = platform::RunLoop::main();
      loop->perform([] { throw std::bad_alloc(); });
      // An int has no what() to report, so the delegate receives the fixed text "unknown
      // exception".
      loop->perform([] { throw 7; });
      loop->perform([this] {
        ranAfter = true;
        Application::shared().stop();
      });
    }
    void applicationDidCatchException(Application&, const std::string& what) override {
      caught.push_back(what);
    }
  };
  auto delegate = std::make_shared<Delegate>();
  EXPECT_EQ(platform::ApplicationMain(0, nullptr, delegate), 0);
  EXPECT_EQ(delegate->caught, (std::vector<std::string>{"std::bad_alloc", "unknown exception"}));
  EXPECT_TRUE(delegate->ranAfter);
}
