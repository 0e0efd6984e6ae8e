// The distributed notification center: matching by name and sender,
// delivery on the main run loop after the post, and removal.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/SystemVersion.h"
#include "platform/testing/RunLoopSpinner.h"
#include "platform/testing/ScopedSystemVersion.h"

using platform::Notification;
using platform::NotificationCenter;
using platform::testing::spinMainRunLoopUntil;

namespace {

// Lets every block queued so far on the main run loop run.
void drainMainRunLoop() {
  bool drained = false;
  // This relies on the loop running blocks in the order they were queued: once this one has run,
  // those queued before it have run too.
  platform::RunLoop::main()->perform([&] { drained = true; });
  // A failed ASSERT_TRUE leaves only this helper, so the calling test goes on to its own checks.
  ASSERT_TRUE(spinMainRunLoopUntil([&] { return drained; }));
}

}  // namespace

TEST(NotificationCenter, DeliversByNameAndSenderOnTheMainLoopAfterThePost) {
  NotificationCenter center;
  std::vector<std::string> received;
  // The integers serve only as distinct addresses that identify the observers; their values are
  // never read.
  int a = 0, b = 0, c = 0;
  center.addObserver(&a, "changed", std::nullopt, [&](const Notification& n) {
    received.push_back("a:" + n.object.value_or("-"));
  });
  center.addObserver(&b, "changed", "source-1", [&](const Notification& n) {
    received.push_back("b:" + n.object.value_or("-"));
  });
  center.addObserver(&c, "other", std::nullopt,
                     [&](const Notification&) { received.push_back("c"); });

  center.postNotificationName("changed");
  center.postNotificationName("changed", "source-1");
  center.postNotificationName("changed", "source-2");
  EXPECT_TRUE(received.empty()) << "delivery waits for the main run loop";
  drainMainRunLoop();

  // Deliveries follow the order of the posts, and within one post the order of registration. The
  // observer without a sender gets all three posts, the one bound to source-1 gets only its own,
  // and the one for "other" gets none.
  EXPECT_EQ(received, (std::vector<std::string>{"a:-", "a:source-1", "b:source-1", "a:source-2"}));
}

TEST(NotificationCenter, PostFromAnotherThreadArrivesOnTheMainThread) {
  NotificationCenter center;
  int observer = 0;
  bool onMain = false;
  // Stays null until the notification arrives, so it doubles as the arrival flag for the spin
  // below.
  nlohmann::json userInfo;
  center.addObserver(&observer, "changed", std::nullopt, [&](const Notification& n) {
    onMain = platform::isMainThread();
    userInfo = n.userInfo;
  });

  std::thread poster([&] { center.postNotificationName("changed", std::nullopt, {{"k", 1}}); });
  // The main loop is not running during this join, so the post must return without waiting for its
  // delivery.
  poster.join();

  ASSERT_TRUE(spinMainRunLoopUntil([&] { return !userInfo.is_null(); }));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(userInfo, (nlohmann::json{{"k", 1}}));
}

TEST(NotificationCenter, RemovedObserversAreNotCalledEvenForEarlierPosts) {
  NotificationCenter center;
  int gone = 0, partly = 0, stays = 0;
  std::vector<std::string> received;
  for (const char* name : {"one", "two"}) {
    center.addObserver(&gone, name, std::nullopt,
                       [&](const Notification& n) { received.push_back("gone:" + n.name); });
    center.addObserver(&partly, name, std::nullopt,
                       [&](const Notification& n) { received.push_back("partly:" + n.name); });
    center.addObserver(&stays, name, std::nullopt,
                       [&](const Notification& n) { received.push_back("stays:" + n.name); });
  }

  // All three observers are registered for "one" at this point, but the loop has not run yet.
  // Removal therefore has to be checked again at delivery, or "gone:one" and "partly:one" would
  // appear.
  center.postNotificationName("one");
  center.removeObserver(&gone);
  // Removing by name ends only that one registration, so this observer still receives "two".
  center.removeObserver(&partly, "one");
  center.postNotificationName("two");
  drainMainRunLoop();

  EXPECT_EQ(received, (std::vector<std::string>{"stays:one", "partly:two", "stays:two"}));
}

TEST(NotificationCenter, AQueuedDeliveryOutlivesItsCenter) {
  // Declared outside the block because the callback writes to it after the center has been
  // destroyed.
  bool called = false;
  {
    NotificationCenter center;
    int observer = 0;
    center.addObserver(&observer, "changed", std::nullopt,
                       [&](const Notification&) { called = true; });
    // The delivery is only queued here. The center goes out of scope before the loop runs, so the
    // queued block must hold what it needs by itself.
    center.postNotificationName("changed");
  }
  drainMainRunLoop();
  EXPECT_TRUE(called);
}

TEST(SystemVersion, ThisPlatformOffersTenFourteenAndTestsMayPretendOtherwise) {
  EXPECT_TRUE(platform::isOperatingSystemAtLeastVersion({10, 14, 0}));
  {
    // The pretended version lasts until the end of this block, and the check after it shows that
    // the real one is back.
    platform::testing::ScopedSystemVersion older({10, 13, 6});
    EXPECT_EQ(platform::operatingSystemVersion(), (platform::OperatingSystemVersion{10, 13, 6}));
    EXPECT_FALSE(platform::isOperatingSystemAtLeastVersion({10, 14, 0}));
    EXPECT_TRUE(platform::isOperatingSystemAtLeastVersion({10, 13, 6}));
    // The patch number takes part in the comparison: 10.13.6 meets 10.13.6 but not 10.13.7.
    EXPECT_FALSE(platform::isOperatingSystemAtLeastVersion({10, 13, 7}));
  }
  EXPECT_TRUE(platform::isOperatingSystemAtLeastVersion({10, 14, 0}));
}
