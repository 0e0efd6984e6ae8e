/*
 * Launches and then terminates the agent's application delegate inside a test process, checking
 * that launch creates no connection manager and logs nothing, while terminating still writes its
 * line.
 */
#include <gtest/gtest.h>

#include "App/AppDelegate.h"
#include "platform/Application.h"
#include "platform/testing/LogCapture.h"

TEST(AppDelegateTest, UnderUnitTestsLaunchStartsNoServerAndLogsNothing) {
  platform::testing::LogCapture log;
  auto delegate = std::make_shared<agent::AppDelegate>();
  delegate->applicationDidFinishLaunching(platform::Application::shared());
  EXPECT_EQ(delegate->connectionManager(), nullptr);
  EXPECT_TRUE(log.lines().empty());
  // Terminating without a server is safe and says so.
  delegate->applicationWillTerminate(platform::Application::shared());
  EXPECT_TRUE(log.contains("[Info] Terminating..."));
}
