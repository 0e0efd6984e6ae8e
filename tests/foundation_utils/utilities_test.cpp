/*
 * Covers small helpers: removing and finding elements in vectors, splitting a result into value or
 * error, asking for accessibility trust, delaying work on a queue, and detecting a test run.
 * Tables of inputs and expected answers serve where the helper is a plain function. The queue
 * tests use a real queue and a second thread, and they spin the main run loop themselves, because
 * blocks queued there run only while it turns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "RQFoundation/Utilities/AccessibilityClientUtilities.h"
#include "RQFoundation/Utilities/ArrayExtensions.h"
#include "RQFoundation/Utilities/DispatchQueueExtensions.h"
#include "RQFoundation/Utilities/ResultExtensions.h"
#include "RQFoundation/Utilities/RunningUnitTests.h"
#include "platform/RunLoop.h"
#include "platform/testing/RunLoopSpinner.h"
#include "platform/testing/SwitchableAccessibility.h"

namespace {

using RQFoundation::AccessibilityClientUtilities;

// Each element given takes away one match, the earliest one left: {3, 1, 3} without {3, 1} leaves
// the last 3, and {1, 2, 3, 2} without {2} leaves {1, 3, 2}. Surplus or unmatched elements are
// ignored, and the rest keeps its order.
TEST(ArrayExtensionsTest, RemoveElementsRemovesOneOccurrencePerGivenElement) {
  struct Case {
    std::vector<int> array, remove, expected;
  } cases[] = {
      {{1, 2, 3, 2}, {2, 2}, {1, 3}},
      {{1, 2, 3, 2}, {2}, {1, 3, 2}},
      {{1, 2, 3, 2}, {4}, {1, 2, 3, 2}},
      {{1, 2, 3, 2}, {2, 2, 2}, {1, 3}},
      {{3, 1, 3}, {3, 1}, {3}},
      {{}, {1}, {}},
      {{5, 6}, {}, {5, 6}},
  };
  for (auto& c : cases) {
    auto array = c.array;
    RQFoundation::removeElements(array, c.remove);
    EXPECT_EQ(array, c.expected);
  }
}

TEST(ArrayExtensionsTest, FindReturnsFirstMatchAndStopsOnFailure) {
  std::vector<std::string> words{"apple", "banana", "blueberry", "cherry"};
  auto startsWithB = [](const std::string& s) { return s.front() == 'b'; };
  // "blueberry" matches as well, so this shows that the earliest match wins.
  EXPECT_EQ(RQFoundation::find(words, startsWithB), "banana");
  EXPECT_EQ(RQFoundation::find(words, [](const std::string& s) { return s.empty(); }), std::nullopt);

  int calls = 0;
  auto counting = [&](const std::string&) {
    ++calls;
    return true;
  };
  EXPECT_EQ(RQFoundation::find(std::vector<std::string>{}, counting), std::nullopt);
  EXPECT_EQ(calls, 0);

  // A failing predicate ends the search with its error.
  calls = 0;
  // The predicate returns an expected, and find() then answers with one too, so its result has an
  // error to read. "apple" gives false and "banana" fails, which makes two calls; the later words
  // are not tested.
  auto failsOnBanana = [&](const std::string& s) -> std::expected<bool, platform::Error> {
    ++calls;
    if (s == "banana") return std::unexpected(platform::Error("Test", 9));
    return s == "cherry";
  };
  auto failed = RQFoundation::find(words, failsOnBanana);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), 9);
  EXPECT_EQ(calls, 2);
  // Without "banana" the same predicate never fails, and the search goes on to "cherry".
  auto found = RQFoundation::find(std::vector<std::string>{"apple", "cherry"}, failsOnBanana);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "cherry");
}

TEST(ResultExtensionsTest, ErrorAndSuccessAccessors) {
  std::expected<int, std::string> good = 4;
  std::expected<int, std::string> bad = std::unexpected(std::string("no"));
  EXPECT_EQ(RQFoundation::success(good), 4);
  EXPECT_EQ(RQFoundation::error(good), std::nullopt);
  EXPECT_EQ(RQFoundation::success(bad), std::nullopt);
  EXPECT_EQ(RQFoundation::error(bad), "no");
  // A default-constructed expected<void, int> is a success, so there is no error to return.
  std::expected<void, int> done;
  EXPECT_EQ(RQFoundation::error(done), std::nullopt);
}

TEST(AccessibilityClientUtilitiesTest, AnswersFollowTheBackend) {
  // Replaces the backend until the end of the test. The arrow operator reaches that backend, to
  // script its reaction to a prompt and to read how often it was prompted.
  platform::testing::ScopedAccessibility accessibility(false);
  EXPECT_FALSE(AccessibilityClientUtilities::isProcessTrusted());
  auto validated = AccessibilityClientUtilities::validateIsProcessTrusted();
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().domain(), "AccessibilityClientUtilities.Error");
  EXPECT_EQ(validated.error().code(), 1);
  EXPECT_TRUE(validated.error().userInfo().empty());
  EXPECT_TRUE(AccessibilityClientUtilities::Error::matches(
      validated.error(), AccessibilityClientUtilities::Error::Case::notTrusted));
  EXPECT_EQ(accessibility->promptCount(), 0);  // neither query prompts

  // From here on a prompt grants trust at once, so the later queries answer differently although
  // the test changes nothing else.
  accessibility->setGrantsTrustOnPrompt(true);
  EXPECT_TRUE(AccessibilityClientUtilities::promptTrustProcess());
  EXPECT_EQ(accessibility->promptCount(), 1);
  EXPECT_TRUE(AccessibilityClientUtilities::isProcessTrusted());
  EXPECT_TRUE(AccessibilityClientUtilities::validateIsProcessTrusted());
}

TEST(AccessibilityClientUtilitiesTest, DefaultBackendIsNotTrusted) {
  { platform::testing::ScopedAccessibility trusted(true); }
  // The trusted backend ended with its block, so these calls reach the default one, which does not
  // grant trust on a prompt either.
  EXPECT_FALSE(AccessibilityClientUtilities::isProcessTrusted());
  EXPECT_FALSE(AccessibilityClientUtilities::promptTrustProcess());
}

TEST(DispatchQueueExtensionsTest, DelayIsMillisecondsCutTowardsZero) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // An infinite delay is capped at a finite one. Only a lower bound of about 99 years is required;
  // the value itself is kept and reused as the expected answer for 1e300.
  const auto century = RQFoundation::asyncAfterDelay(kInfinity);
  EXPECT_GE(century, std::chrono::hours(24 * 365 * 99));
  // The fraction of a millisecond is dropped, not rounded: 0.0015 s is 1.5 ms and gives 1, 1.9999
  // s is 1999.9 ms and gives 1999. NaN has its own row because its ordered comparisons are all
  // false, so a simple range check may not catch it.
  struct Case {
    double seconds;
    std::chrono::milliseconds expected;
  } cases[] = {
      {0.0015, std::chrono::milliseconds(1)},
      {1.9999, std::chrono::milliseconds(1999)},
      {2.0, std::chrono::milliseconds(2000)},
      {0.0, std::chrono::milliseconds(0)},
      {-3.0, std::chrono::milliseconds(0)},  // the deadline has passed: run as soon as possible
      {std::nan(""), std::chrono::milliseconds(0)},
      {-kInfinity, std::chrono::milliseconds(0)},
      {kInfinity, century},
      {1e300, century},
  };
  for (auto& c : cases) EXPECT_EQ(RQFoundation::asyncAfterDelay(c.seconds), c.expected) << c.seconds;
}

TEST(DispatchQueueExtensionsTest, AsyncAfterRunsOnTheQueueItWasGiven) {
  auto queue = platform::DispatchQueue::makeSerial("test.asyncAfter");
  std::promise<bool> onQueue;
  // The work refers to locals of this test, so the test waits for the future before they go out of
  // scope.
  RQFoundation::asyncAfter(*queue, 0.001, [&] { onQueue.set_value(queue->isCurrent()); });
  // Taking the future after the work was queued loses nothing: the promise keeps a value that was
  // set earlier.
  auto future = onQueue.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get());

  // Out-of-range delays neither stop the process nor lose past-due work.
  std::atomic<int> ran{0};
  RQFoundation::asyncAfter(platform::DispatchQueue::main(), -1.0, [&] { ++ran; });
  RQFoundation::asyncAfter(platform::DispatchQueue::main(), std::nan(""), [&] { ++ran; });
  bool caller = true;
  RQFoundation::asyncAfter(platform::DispatchQueue::main(), 0.0, [&] { caller = false; });
  EXPECT_TRUE(caller);  // never run on the caller's stack
  // Spinning the main run loop lets the three queued blocks run. They refer to locals too, so the
  // test must not end before them.
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return ran == 2 && !caller; }));
}

TEST(DispatchQueueExtensionsTest, ExecuteConditionallyOnMainQueue) {
  ASSERT_TRUE(platform::isMainThread());
  bool ranAtOnce = false;
  // Already on the main thread, the work runs inside the call, before any run loop is spun.
  RQFoundation::executeConditionallyOnMainQueue([&] { ranAtOnce = true; });
  EXPECT_TRUE(ranAtOnce);

  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> returned{false};
  std::thread other([&] {
    RQFoundation::executeConditionallyOnMainQueue([&] { ranOnMain = platform::isMainThread(); });
    // The call returns only after the work has run.
    returned = ranOnMain.load();
  });
  // The other thread is held in its call until the main thread has run the work. This thread must
  // therefore spin before join(); joining first would leave the two waiting for each other.
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return returned.load(); },
                                                      std::chrono::seconds(10)));
  other.join();
  EXPECT_TRUE(ranOnMain);
}

TEST(RunningUnitTestsTest, TrueInsideTheTestPrograms) { EXPECT_TRUE(RQFoundation::runningUnitTests()); }

}  // namespace
