/*
 * Checks an operation queue from outside: dependency order, cancellation, one-at-a-time running,
 * bodies that block on each other, and notices of the count. An operation finished by hand lets a
 * test hold a slot for as long as it likes, while block operations record into locals captured by
 * reference. The tests therefore drain the queue before they check final results, and before those
 * locals go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Operation.h"
#include "platform/OperationQueue.h"

using platform::BlockOperation;
using platform::KeyValueChange;
using platform::Operation;
using platform::OperationQueue;

namespace {

// Finishes only when told to, from whatever thread calls complete(): the
// queue must learn of it through the notices alone.
class ManualOperation : public Operation {
 public:
  // The promise is set last, so a thread that waited on started finds isExecuting() already true.
  void start() override {
    willChangeValueForKey(platform::kIsExecutingKey);
    executing_ = true;
    didChangeValueForKey(platform::kIsExecutingKey);
    started.set_value();
  }
  // Both "will" notices come before the writes and both "did" notices after them. An observer
  // woken by the first "did" notice, for executing, therefore already reads isFinished() as true
  // and never sees a state between the two.
  void complete() {
    willChangeValueForKey(platform::kIsExecutingKey);
    willChangeValueForKey(platform::kIsFinishedKey);
    executing_ = false;
    finished_ = true;
    didChangeValueForKey(platform::kIsExecutingKey);
    didChangeValueForKey(platform::kIsFinishedKey);
  }
  bool isExecuting() const override { return executing_; }
  bool isFinished() const override { return finished_; }
  bool isAsynchronous() const override { return true; }

  // Good for one start and one waiter: a second set_value() or get_future() throws
  // std::future_error.
  std::promise<void> started;

 private:
  // Atomic because start(), complete() and the getters can be called from different threads.
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace

TEST(OperationQueueTest, StartsAnOperationOnlyAfterItsDependenciesFinished) {
  // With one slot, a dependent becomes ready while its dependency still
  // holds the slot: it must start once the slot is free.
  for (int limit : {OperationQueue::kDefaultMaxConcurrentOperationCount, 1}) {
    SCOPED_TRACE(limit);
    auto queue = OperationQueue::make("dependencies");
    queue->setMaxConcurrentOperationCount(limit);
    std::mutex mutex;
    std::vector<std::string> order;
    // The name is captured by copy, since the block runs after this call has returned; mutex and
    // order are captured by reference and belong to the loop's body.
    auto record = [&](std::string name) {
      return BlockOperation::make([&, name] {
        std::lock_guard lock(mutex);
        order.push_back(name);
      });
    };
    auto first = std::make_shared<ManualOperation>();
    auto second = record("second");
    auto third = record("third");
    third->addDependency(second);
    second->addDependency(first);
    // Added in reverse: readiness, not order of adding, decides.
    queue->addOperations({third, second, first}, false);
    // Once first has started it stays unfinished until complete(), so the count of 3 and second
    // not being ready are stable facts to check here.
    first->started.get_future().wait();
    EXPECT_EQ(queue->operationCount(), 3u);
    EXPECT_FALSE(second->isReady());
    {
      // Recorded before complete(), which may let second run on another thread at once; recorded
      // afterwards, "first" could land behind "second".
      std::lock_guard lock(mutex);
      order.push_back("first");
    }
    first->complete();
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  }
}

TEST(OperationQueueTest, CancelledOperationStopsWaitingAndRunsItsCompletionOnce) {
  auto queue = OperationQueue::make();
  auto neverStarted = std::make_shared<Operation>();  // in no queue: never finishes
  std::atomic<int> bodyRuns{0};
  std::atomic<int> completions{0};
  auto waiting = BlockOperation::make([&] { ++bodyRuns; });
  // This dependency can never be met, so only the cancellation below can let the waits return.
  waiting->addDependency(neverStarted);
  waiting->setCompletionBlock([&] { ++completions; });
  queue->addOperation(waiting);
  EXPECT_FALSE(waiting->isReady());
  waiting->cancel();
  waiting->waitUntilFinished();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(waiting->isFinished());
  EXPECT_EQ(bodyRuns.load(), 0);
  EXPECT_EQ(completions.load(), 1);

  // Not cancelled: the completion block runs once as well.
  auto plain = BlockOperation::make([&] { ++bodyRuns; });
  plain->setCompletionBlock([&] { ++completions; });
  queue->addOperations({plain}, true);
  EXPECT_EQ(bodyRuns.load(), 1);
  // The counter carries over from the first half: one completion for the cancelled operation plus
  // one for this makes 2.
  EXPECT_EQ(completions.load(), 2);
}

TEST(OperationQueueTest, MaxConcurrencyOneRunsOperationsOneAtATimeInOrder) {
  auto queue = OperationQueue::make("serial");
  queue->setMaxConcurrentOperationCount(1);
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::shared_ptr<Operation>> operations;
  // The first operation holds the queue until the list below is taken, so
  // that eight short operations cannot all be done before it is.
  std::promise<void> listTaken;
  std::shared_future<void> listTakenFuture = listTaken.get_future().share();
  for (int index = 0; index < 8; ++index) {
    operations.push_back(BlockOperation::make([&, index] {
      if (index == 0) listTakenFuture.wait();
      // Keeps the highest overlap seen. A failed exchange reloads seen, so the loop ends once
      // another thread has stored a value at least as high. If two bodies overlapped, the second
      // would get now = 2, replace 1 with 2, and fail the final check for 1.
      const int now = ++running;
      int seen = mostRunning.load();
      while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
      }
      // Gives another body the chance to overlap while this one is still counted as running.
      std::this_thread::yield();
      {
        std::lock_guard lock(mutex);
        order.push_back(index);
      }
      --running;
    }));
  }
  queue->addOperations(operations, false);
  const auto listed = queue->operations();
  listTaken.set_value();
  // An empty list would pass the loop below without comparing anything.
  ASSERT_FALSE(listed.empty());
  // Whatever has not finished yet is listed in the order added.
  for (std::size_t index = 1; index < listed.size(); ++index) {
    // Iterators into one vector compare by position, so this turns "listed in the order added"
    // into a simple less-than.
    auto previous = std::find(operations.begin(), operations.end(), listed[index - 1]);
    auto current = std::find(operations.begin(), operations.end(), listed[index]);
    EXPECT_LT(previous, current);
  }
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(mostRunning.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(OperationQueueTest, BlockingOperationsDoNotStarveEachOther) {
  // Each waits for the other: both must run at the same time.
  auto queue = OperationQueue::make();
  std::promise<void> firstRuns, secondRuns;
  // Each body announces itself before it waits, so either may start first. Run one after the
  // other, the first would wait forever for a promise that only the second sets.
  auto first = BlockOperation::make([&] {
    firstRuns.set_value();
    secondRuns.get_future().wait();
  });
  auto second = BlockOperation::make([&] {
    secondRuns.set_value();
    firstRuns.get_future().wait();
  });
  std::vector<std::shared_ptr<Operation>> many{first, second};
  // Short operations added behind the two blocking ones; the call below returns only when these
  // have finished too.
  for (int index = 0; index < 6; ++index) {
    many.push_back(BlockOperation::make([] { std::this_thread::yield(); }));
  }
  queue->addOperations(many, true);
  EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueueTest, OperationCountIsObservedOnTheThreadThatChangesIt) {
  auto queue = OperationQueue::make();
  auto operation = std::make_shared<ManualOperation>();
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::thread::id>> changes;
  queue->addOperationCountObserver([&](std::size_t count) {
    std::lock_guard lock(mutex);
    changes.emplace_back(count, std::this_thread::get_id());
  });
  queue->addOperation(operation);
  operation->started.get_future().wait();
  // Written on the other thread and read after join(), which orders the two without a lock.
  std::thread::id finisher;
  std::thread([&] {
    finisher = std::this_thread::get_id();
    operation->complete();
  }).join();
  queue->waitUntilAllOperationsAreFinished();
  std::lock_guard lock(mutex);
  ASSERT_EQ(changes.size(), 2u);
  // Adding takes the count to 1 on this thread; complete() takes it to 0 on the thread that called
  // it.
  EXPECT_EQ(changes[0], std::make_pair(std::size_t{1}, std::this_thread::get_id()));
  EXPECT_EQ(changes[1], std::make_pair(std::size_t{0}, finisher));
}

TEST(OperationQueueTest, CancelAllOperationsFinishesWaitingOnesWithoutRunningThem) {
  auto queue = OperationQueue::make();
  queue->setMaxConcurrentOperationCount(1);
  auto blocker = std::make_shared<ManualOperation>();
  std::atomic<int> runs{0};
  auto later = BlockOperation::make([&] { ++runs; });
  queue->addOperations({blocker, later}, false);
  // From here the blocker holds the only slot, so later cannot have begun when everything is
  // cancelled.
  blocker->started.get_future().wait();
  queue->cancelAllOperations();
  blocker->complete();  // a running operation finishes on its own terms
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(later->isCancelled());
  EXPECT_TRUE(later->isFinished());
  EXPECT_EQ(runs.load(), 0);
}
