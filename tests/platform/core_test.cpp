// The platform core: errors, the log, JSON, run loops, timers and queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/RunLoopSpinner.h"

using namespace std::chrono_literals;
using platform::testing::spinMainRunLoopUntil;

TEST(Error, DescriptionFallsBackToDomainAndCode) {
  platform::Error described = platform::Error::withDescription("D", -7, "Broken");
  EXPECT_EQ(described.localizedDescription(), "Broken");
  EXPECT_EQ(described.userInfo()["NSLocalizedDescription"], "Broken");

  platform::Error bare("Some.Domain", 42);
  EXPECT_TRUE(bare.userInfo().is_object());
  // Only this fragment is pinned, so the wording around the domain and code may change without
  // breaking the test.
  EXPECT_NE(bare.localizedDescription().find("Some.Domain error 42"), std::string::npos);

  // User info given as an array must still come back as an object, so that callers can look up
  // keys without checking the type first.
  platform::Error notObject("D", 1, nlohmann::json::array());
  EXPECT_TRUE(notObject.userInfo().is_object());
}

TEST(Error, PosixCarriesErrnoAndUnderlyingStaysOutOfUserInfo) {
  auto refused = platform::Error::posix(ECONNREFUSED);
  EXPECT_EQ(refused.domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(refused.code(), ECONNREFUSED);
  EXPECT_EQ(refused.localizedDescription(), "Connection refused");

  // The cause travels as a shared pointer to a copy of the first error, apart from the user info,
  // so code that reads or writes the JSON never meets a nested error in it.
  platform::Error outer("Outer", 1, {}, std::make_shared<platform::Error>(refused));
  EXPECT_FALSE(outer.userInfo().contains("NSUnderlyingError"));
  ASSERT_TRUE(outer.underlyingError());
  EXPECT_EQ(outer.underlyingError()->code(), ECONNREFUSED);
}

TEST(Log, LinesAreDataNotFormats) {
  platform::testing::LogCapture capture;
  // Run through a printf-style formatter, this line would make %s read and %n write through
  // arguments that were never passed; it has to arrive byte for byte, as one line.
  platform::log("100% done %s %@ %n");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"100% done %s %@ %n"});
}

TEST(Json, ParseErrorsSayWhatAndWhere) {
  // Columns count from 1: the first text has 5 characters, so its end is reported at column 6, and
  // in the second the comma with no value before it is the 6th character.
  struct Case {
    std::string text;
    std::string fragment;
  } cases[] = {
      {"{\"a\":", "line 1, column 6"},
      {"[1,2,,]", "column 6"},
      {"", "unexpected end of input"},
      {"\xff", "invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parseJSON(c.text);
    // A fatal check, because the lines below read the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(parsed.error().code(), 3840);
    EXPECT_NE(parsed.error().localizedDescription().find(c.fragment), std::string::npos)
        << parsed.error().localizedDescription();
  }
}

TEST(Json, DepthLimitRefusesDeepNestingButKeepsTheLimitItself) {
  // A depth of 2 gives [[]], so the number is exactly the count of arrays open at the deepest
  // point.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(platform::parseJSON(nested(512)));
  auto deep = platform::parseJSON(nested(513));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code(), 3840);
  // Far past the limit the answer must still be an ordinary error; a parser recursing once per
  // bracket could run out of stack here.
  EXPECT_FALSE(platform::parseJSON(nested(100000)));

  // Strings may hold brackets, quotes and backslashes; none of that may hide
  // real nesting from the limit, nor count as nesting.
  auto withString = [](const std::string& text, std::size_t depth) {
    // The outer array holding the string is itself one level, hence depth - 1: for 512 it is that
    // array plus 511 nested inside it.
    return "[" + text + "," + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "]";
  };
  // Each text aims at a way to lose track of where a string ends. After an escaped backslash the
  // next quote does close the string; a scanner that took it as escaped would read the brackets
  // that follow as text and miss their depth. Closing brackets inside a string must not lower the
  // count either.
  for (std::string text : {R"("\"")", R"("\\")", R"("\\\"[[[")", R"("]]]}}}")", R"("\\\\")"}) {
    EXPECT_TRUE(platform::parseJSON(withString(text, 512))) << text;
    auto tooDeep = platform::parseJSON(withString(text, 513));
    ASSERT_FALSE(tooDeep) << text;
    // The message is checked as well as the failure, so that a refusal for bad syntax cannot pass
    // for the depth limit.
    EXPECT_NE(tooDeep.error().localizedDescription().find("Too many nested"), std::string::npos)
        << text;
  }
  EXPECT_TRUE(platform::parseJSON("[\"" + std::string(1000, '[') + "\"]"));
}

TEST(Json, ValueLimitRefusesTextWithMoreValuesBeforeParsing) {
  struct Case {
    const char* name;
    std::string text;
    bool parsed;  // with at most 4 values
  };
  // Containers count as values and member names do not: the object with 3 members makes 1 + 3 = 4,
  // and the nested case is object, array, object and number, also 4. Wrapping that number in an
  // array makes 5.
  const Case cases[] = {
      {"an array and 3 numbers", "[1,2,3]", true},
      {"an array and 4 numbers", "[1,2,3,4]", false},
      {"an object with 3 members", R"({"a":1,"b":"x","c":2})", true},
      {"nested containers", R"({"a":[{"b":1}]})", true},
      {"one more container", R"({"a":[{"b":[1]}]})", false},
      {"commas and brackets in strings", R"(["[,{,]", ",,,,", "\"[,"])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = platform::parseJSON(c.text, platform::kJSONMaximumDepth, 4);
    EXPECT_EQ(parsed.has_value(), c.parsed);
    // The check above does not stop the test, so the error is read only if there really is one.
    if (!c.parsed && !parsed) {
      EXPECT_NE(parsed.error().localizedDescription().find("Too many values (more than 4)"),
                std::string::npos);
    }
  }
  // The default lets a million-value message through and no more.
  auto ones = [](std::size_t count) {
    std::string text = "[1";
    for (std::size_t i = 1; i < count; ++i) text += ",1";
    return text + "]";
  };
  // The array counts too: one less than the maximum in numbers lands exactly on the limit, and one
  // number more exceeds it.
  EXPECT_TRUE(platform::parseJSON(ones(platform::kJSONMaximumValues - 1)));
  EXPECT_FALSE(platform::parseJSON(ones(platform::kJSONMaximumValues)));
}

TEST(Json, WriterReplacesInvalidUtf8) {
  // The literal is split because a hex escape takes in every hex digit after it, and the b would
  // become part of it. The expected text below is split for the same reason.
  nlohmann::json value = {{"k", std::string("a\xff"
                                            "b")}};
  EXPECT_EQ(platform::writeJSON(value),
            "{\"k\":\"a\xef\xbf\xbd"
            "b\"}");
}

TEST(RunLoop, MainLoopRunsPerformedBlocksInOrder) {
  std::vector<int> order;
  auto main = platform::RunLoop::main();
  EXPECT_TRUE(main->isCurrent());
  EXPECT_EQ(platform::RunLoop::current(), main);
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) main->perform([&, i] { order.push_back(i); });
  });
  // Joining first means all three blocks are queued before the loop is spun. They run on this
  // thread, so the plain vector needs no lock.
  other.join();
  ASSERT_TRUE(spinMainRunLoopUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(RunLoop, WorkerLoopRunsUntilStoppedAndRunOnceTimesOut) {
  std::shared_ptr<platform::RunLoop> worker;
  std::atomic<bool> ready{false}, ranOnWorker{false};
  std::thread thread([&] {
    worker = platform::RunLoop::current();
    EXPECT_FALSE(worker->isMain());
    EXPECT_FALSE(worker->runOnce(10ms));
    // Set only after the loop pointer is stored: the main thread waits for this flag before it
    // touches the pointer.
    ready = true;
    worker->run();
  });
  while (!ready) std::this_thread::yield();
  worker->perform([&] { ranOnWorker = worker->isCurrent(); });
  // Stopping is queued behind the check, so the loop has run that block before it returns and the
  // thread can be joined.
  worker->perform([&] { worker->stop(); });
  thread.join();
  EXPECT_TRUE(ranOnWorker);
  EXPECT_FALSE(worker->isCurrent());
}

TEST(Timer, RepeatsUntilInvalidatedAndOneShotFiresOnce) {
  int repeating = 0, once = 0;
  auto timer =
      platform::Timer::scheduled(platform::RunLoop::main(), 5ms, true, [&](platform::Timer& t) {
        if (++repeating == 3) t.invalidate();
      });
  // The returned timer is dropped at once and must still fire: the caller need not hold on to it.
  platform::Timer::scheduled(platform::RunLoop::main(), 1ms, false,
                             [&](platform::Timer&) { ++once; });
  ASSERT_TRUE(spinMainRunLoopUntil([&] { return repeating == 3 && once == 1; }));
  // Timers fire in the order they fall due: once one due four periods later
  // has fired, a repeating timer still scheduled would have fired again.
  bool passed = false;
  platform::Timer::scheduled(platform::RunLoop::main(), 20ms, false,
                             [&](platform::Timer&) { passed = true; });
  ASSERT_TRUE(spinMainRunLoopUntil([&] { return passed; }));
  EXPECT_EQ(repeating, 3);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(timer->isValid());
}

TEST(Timer, InvalidatedBeforeFiringNeverFires) {
  bool fired = false;
  auto timer = platform::Timer::scheduled(platform::RunLoop::main(), 10ms, false,
                                          [&](platform::Timer&) { fired = true; });
  timer->invalidate();
  bool passed = false;
  // Falls due after the invalidated timer would have, so once it fires, that timer has had its
  // chance.
  platform::Timer::scheduled(platform::RunLoop::main(), 20ms, false,
                             [&](platform::Timer&) { passed = true; });
  ASSERT_TRUE(spinMainRunLoopUntil([&] { return passed; }));
  EXPECT_FALSE(fired);
}

// A thread's loop goes with the thread even while one of its timers is
// pending, invalidated or not: a loop kept alive keeps its descriptors.
TEST(Timer, APendingTimerDoesNotKeepItsThreadsLoop) {
  for (bool invalidated : {false, true}) {
    SCOPED_TRACE(invalidated ? "invalidated" : "pending");
    std::weak_ptr<platform::RunLoop> loop;
    std::shared_ptr<platform::Timer> timer;
    std::thread([&] {
      loop = platform::RunLoop::current();
      // An hour ahead, so it is surely pending when the thread ends. The handle outlives the
      // thread, and a strong reference from timer to loop would show up as a loop that has not
      // expired.
      timer = platform::Timer::scheduled(platform::RunLoop::current(), 1h, false,
                                         [](platform::Timer&) {});
      if (invalidated) timer->invalidate();
    }).join();
    EXPECT_TRUE(loop.expired());
    timer->invalidate();  // harmless once the loop is gone
  }
}

TEST(DispatchQueue, MainQueueRunsAfterTheCurrentTaskAndAfterDelays) {
  std::vector<std::string> order;
  auto& main = platform::DispatchQueue::main();
  // Queued first yet expected last: the delay decides, not the order of the calls. The block after
  // it must also wait, even though it is queued from the main thread itself.
  main.asyncAfter(20ms, [&] { order.push_back("late"); });
  main.async([&] { order.push_back("soon"); });
  order.push_back("now");
  ASSERT_TRUE(spinMainRunLoopUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"now", "soon", "late"}));
}

TEST(DispatchQueue, SerialQueueRunsOneAtATimeInOrder) {
  auto queue = platform::DispatchQueue::makeSerial("test.serial");
  EXPECT_EQ(queue->label(), "test.serial");
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  for (int i = 0; i < 200; ++i) {
    queue->async([&, i] {
      // The previous count is nonzero only if another block is still inside. The flag and the
      // vector are plain variables that rely on the queue running one block at a time.
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  bool wasCurrent = false;
  // Waits behind the 200 blocks queued above, which makes it safe to read their results
  // afterwards.
  queue->sync([&] { wasCurrent = queue->isCurrent(); });
  EXPECT_TRUE(wasCurrent);
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(DispatchQueue, TimerSourceFiresUntilCancelled) {
  auto queue = platform::DispatchQueue::makeSerial("test.timer");
  std::atomic<int> fired{0};
  auto timer = queue->scheduleTimer(0ms, 5ms, [&] { ++fired; });
  while (fired < 3) std::this_thread::sleep_for(1ms);
  timer->cancel();
  // Lets a firing already under way on the queue finish, so the count read next is final.
  queue->sync([] {});
  int settled = fired;
  // The queue runs what is due in order: by the time a block due four
  // intervals later has run, a timer still going would have fired.
  std::promise<void> passed;
  queue->asyncAfter(20ms, [&] { passed.set_value(); });
  passed.get_future().wait();
  EXPECT_EQ(fired, settled);
}

TEST(DispatchQueue, GlobalQueueRunsConcurrently) {
  std::atomic<int> waiting{0};
  std::atomic<bool> both{false};
  for (int i = 0; i < 2; ++i) {
    platform::DispatchQueue::global().async([&] {
      ++waiting;
      // Bounded, so a block whose partner never starts gives its thread back instead of spinning
      // forever.
      auto deadline = std::chrono::steady_clock::now() + 2s;
      while (waiting < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (waiting == 2) both = true;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!both && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(both);
}
