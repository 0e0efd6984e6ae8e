/*
 * Checks the life of an operation from start to finish, alone, behind dependencies and inside a
 * group. A block supplies the body; the error it returns, or hands to its completion callback,
 * becomes the operation's error, and a group collects the errors of its members. Operations run on
 * a queue, or through a direct start() where the test needs control of the calls. State written by
 * bodies and callbacks may be touched from other threads, hence the atomics, the locked journal
 * and the waits before results are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "RQFoundation/Operations/AdvancedBlockOperation.h"
#include "RQFoundation/Operations/AdvancedOperation.h"
#include "RQFoundation/Operations/AsyncBlockOperation.h"
#include "RQFoundation/Operations/GroupOperation.h"
#include "platform/DispatchQueue.h"
#include "platform/OperationQueue.h"

using platform::Error;
using platform::KeyValueChange;
using RQFoundation::AdvancedBlockOperation;
using RQFoundation::AdvancedOperation;
using RQFoundation::AsyncBlockOperation;
using RQFoundation::GroupOperation;

namespace {

// Equal codes give equal errors, so tests can compare an operation's error with a fresh
// failure(n).
Error failure(int code) {
  return Error::withDescription("OperationTest", code, "failure " + std::to_string(code));
}

// Records the hooks, the body and the state notices of one operation, in order.
struct Journal {
  // Guards entries, since hooks and bodies may run on a queue's thread while the test reads from
  // its own.
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
  // The callbacks keep plain references to the journal and the operation. The journal must
  // therefore be declared before the operation; a shared pointer to the operation captured here
  // would make it keep itself alive.
  void watch(AdvancedOperation& operation) {
    operation.addObserver([this](platform::Operation&, std::string_view key,
                                 KeyValueChange change) {
      // Other observed keys are dropped, so the exact lists expected below contain only changes of
      // these two.
      if (key != platform::kIsExecutingKey && key != platform::kIsFinishedKey) return;
      add(std::string(change == KeyValueChange::willChange ? "will " : "did ") + std::string(key));
    });
    operation.setWillStart([this] { add("willStart"); });
    operation.setWillComplete([this, &operation](const std::optional<Error>& error) {
      // The error must already be stored when the hook runs.
      add(std::string("willComplete ") + (error ? "error" : "none") +
          (operation.error() == error ? " stored" : " missing"));
    });
  }
};

// Passing true makes the call wait for the operations, because the tests read results as soon as
// this returns.
void run(const std::vector<std::shared_ptr<platform::Operation>>& operations) {
  auto queue = platform::OperationQueue::make();
  queue->addOperations(operations, true);
}

// Overrides nothing, so starting it runs the default body. The class name is part of the output
// expected below.
class PlainSubclass : public AdvancedOperation {};

}  // namespace

TEST(AdvancedOperationTest, HooksAndNoticesComeInOrder) {
  Journal journal;
  auto operation = std::make_shared<AdvancedBlockOperation>([&]() -> std::optional<Error> {
    journal.add("body");
    return failure(7);
  });
  journal.watch(*operation);
  std::atomic<int> completions{0};
  operation->setCompletionBlock([&] { ++completions; });
  run({operation});
  // On finishing, both will-notices come before both did-notices, so isExecuting and isFinished
  // change as one step for an observer. willComplete runs before that, when the error is already
  // stored.
  EXPECT_EQ(journal.get(),
            (std::vector<std::string>{"willStart", "will isExecuting", "did isExecuting", "body",
                                      "willComplete error stored", "will isExecuting",
                                      "will isFinished", "did isExecuting", "did isFinished"}));
  EXPECT_EQ(operation->error(), failure(7));
  EXPECT_FALSE(operation->isExecuting());
  EXPECT_TRUE(operation->isFinished());
  EXPECT_EQ(completions.load(), 1);
}

TEST(AdvancedOperationTest, DependencyFailureCancelsOnlyWhenAskedAndOnlyForOwnOperations) {
  enum class Dependency { advancedFailed, advancedCancelled, advancedSucceeded, plainCancelled };
  struct Case {
    Dependency dependency;
    bool flag;
    bool expectRun;
  };
  // The flag matters only when the dependency failed or was cancelled. The last row shows that a
  // cancelled platform operation which is not an AdvancedOperation does not count, even with the
  // flag set.
  const Case cases[] = {
      {Dependency::advancedFailed, true, false},    {Dependency::advancedFailed, false, true},
      {Dependency::advancedCancelled, true, false}, {Dependency::advancedCancelled, false, true},
      {Dependency::advancedSucceeded, true, true},  {Dependency::plainCancelled, true, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testing::Message() << "dependency " << static_cast<int>(testCase.dependency)
                                    << " flag " << testCase.flag);
    std::shared_ptr<platform::Operation> dependency;
    switch (testCase.dependency) {
      case Dependency::advancedFailed:
        dependency =
            std::make_shared<AdvancedBlockOperation>([] { return std::optional(failure(1)); });
        break;
      case Dependency::advancedCancelled:
        dependency =
            std::make_shared<AdvancedBlockOperation>([] { return std::optional<Error>(); });
        // Cancelled before it is queued, so it finishes without running its body.
        dependency->cancel();
        break;
      case Dependency::advancedSucceeded:
        dependency =
            std::make_shared<AdvancedBlockOperation>([] { return std::optional<Error>(); });
        break;
      case Dependency::plainCancelled:
        dependency = platform::BlockOperation::make([] {});
        dependency->cancel();
        break;
    }
    Journal journal;
    auto operation = std::make_shared<AdvancedBlockOperation>([&]() -> std::optional<Error> {
      journal.add("body");
      return std::nullopt;
    });
    operation->setCancelOnDependencyFailure(testCase.flag);
    // The dependency and the flag are set before either operation is queued, since the decision is
    // made from them once the dependency has finished.
    operation->addDependency(dependency);
    journal.watch(*operation);
    run({dependency, operation});
    EXPECT_TRUE(operation->isFinished());
    // Being cancelled because of a dependency does not copy the dependency's error.
    EXPECT_FALSE(operation->error().has_value());
    if (testCase.expectRun) {
      EXPECT_FALSE(operation->isCancelled());
      // The nine entries are the body, two hooks and six notices.
      EXPECT_EQ(journal.get().size(), 9u);
    } else {
      EXPECT_TRUE(operation->isCancelled());
      // The cancelled operation skips willStart, willComplete and the isExecuting notices, but
      // still announces isFinished, so anything waiting for it can go on.
      EXPECT_EQ(journal.get(), (std::vector<std::string>{"will isFinished", "did isFinished"}));
    }
  }
}

TEST(AdvancedOperationTest, ASecondStartDoesNothing) {
  std::atomic<int> bodies{0};
  Journal journal;
  auto operation = std::make_shared<AdvancedBlockOperation>([&]() -> std::optional<Error> {
    ++bodies;
    return std::nullopt;
  });
  journal.watch(*operation);
  // Called directly, start() runs this body before it returns, so the counter and the journal can
  // be checked at once.
  operation->start();
  operation->start();
  EXPECT_EQ(bodies.load(), 1);
  EXPECT_EQ(journal.get(),
            (std::vector<std::string>{"willStart", "will isExecuting", "did isExecuting",
                                      "willComplete none stored", "will isExecuting",
                                      "will isFinished", "did isExecuting", "did isFinished"}));

  // A cancelled operation announces its end once.
  Journal cancelledJournal;
  auto cancelled = std::make_shared<AdvancedBlockOperation>([&]() -> std::optional<Error> {
    ++bodies;
    return std::nullopt;
  });
  cancelled->cancel();
  cancelledJournal.watch(*cancelled);
  cancelled->start();
  cancelled->start();
  // Still 1 from the first operation; the cancelled one did not add to it.
  EXPECT_EQ(bodies.load(), 1);
  EXPECT_EQ(cancelledJournal.get(), (std::vector<std::string>{"will isFinished", "did isFinished"}));
}

TEST(AdvancedOperationTest, DefaultBodySaysToOverrideAndFinishesWithoutError) {
  auto operation = std::make_shared<PlainSubclass>();
  // Captures standard output around start() only, so the comparison sees just the message of the
  // default body, which names the subclass without its namespace.
  testing::internal::CaptureStdout();
  operation->start();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Override `execute` in PlainSubclass\n");
  EXPECT_TRUE(operation->isFinished());
  EXPECT_FALSE(operation->error().has_value());
}

TEST(GroupOperationTest, ReportsTheFirstErrorAndAllErrorsInMemberOrder) {
  struct Case {
    std::vector<std::optional<int>> memberErrors;
    std::vector<int> expectedErrors;
  };
  // In the last row the first member succeeds, so the group's own error is 2, the first one
  // present, while errors() holds 2 and 3. An empty group also finishes, without an error.
  const Case cases[] = {
      {{}, {}},
      {{std::nullopt, std::nullopt}, {}},
      {{std::nullopt, 2, 3}, {2, 3}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testing::Message() << testCase.memberErrors.size() << " members");
    std::vector<std::shared_ptr<AdvancedOperation>> members;
    for (auto code : testCase.memberErrors) {
      // The code is copied into the block, because the loop variable is gone by the time the
      // member runs.
      members.push_back(std::make_shared<AdvancedBlockOperation>([code]() -> std::optional<Error> {
        if (code) return failure(*code);
        return std::nullopt;
      }));
    }
    auto group = std::make_shared<GroupOperation>(members);
    run({group});
    EXPECT_TRUE(group->isFinished());
    std::vector<int> codes;
    for (const auto& error : group->errors()) codes.push_back(static_cast<int>(error.code()));
    // No dependencies are set between the members here, so the expected order is that of the
    // member list and not that of finishing.
    EXPECT_EQ(codes, testCase.expectedErrors);
    if (testCase.expectedErrors.empty()) {
      EXPECT_FALSE(group->error().has_value());
    } else {
      EXPECT_EQ(group->error(), failure(testCase.expectedErrors.front()));
    }
  }
}

TEST(GroupOperationTest, ChainStopsAtTheFirstFailureWhenAsked) {
  // With the flag, the failure of the first operation cancels the second, and that cancellation in
  // turn cancels the third, so no later body runs. Without it both run, which gives 2. The group
  // reports the first error in both cases.
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    std::atomic<int> laterRuns{0};
    auto first = std::make_shared<AdvancedBlockOperation>([] { return std::optional(failure(1)); });
    auto second = std::make_shared<AdvancedBlockOperation>([&]() -> std::optional<Error> {
      ++laterRuns;
      return std::nullopt;
    });
    auto third = std::make_shared<AdvancedBlockOperation>([&]() -> std::optional<Error> {
      ++laterRuns;
      return std::nullopt;
    });
    auto group = GroupOperation::groupByChainingOperations({first, second, third}, flag);
    // Each operation depends only on its direct predecessor, so the third does not list the first.
    EXPECT_EQ(third->dependencies(), (std::vector<std::shared_ptr<platform::Operation>>{second}));
    EXPECT_TRUE(first->dependencies().empty());
    run({group});
    EXPECT_EQ(group->error(), failure(1));
    EXPECT_EQ(second->isCancelled(), flag);
    EXPECT_EQ(third->isCancelled(), flag);
    EXPECT_EQ(laterRuns.load(), flag ? 0 : 2);
  }
}

TEST(GroupOperationTest, ChainingOneOperationLeavesItAlone) {
  auto only = std::make_shared<AdvancedBlockOperation>([] { return std::optional<Error>(); });
  // Set to the opposite of the flag passed below, so the test would notice if chaining overwrote
  // it on an operation that has no predecessor.
  only->setCancelOnDependencyFailure(true);
  auto group = GroupOperation::groupByChainingOperations({only}, false);
  EXPECT_TRUE(only->dependencies().empty());
  EXPECT_TRUE(only->cancelOnDependencyFailure());
  EXPECT_EQ(group->operations().size(), 1u);
}

TEST(GroupOperationTest, CancellingARunningGroupCancelsWhatItsQueueHolds) {
  std::promise<void> firstStarted, releaseFirst;
  // The block has to be copyable, which a plain future is not; a shared future can be copied into
  // it and on into the thread.
  auto releaseFuture = releaseFirst.get_future().share();
  std::atomic<int> secondRuns{0};
  auto first = std::make_shared<AsyncBlockOperation>(
      [&, releaseFuture](AsyncBlockOperation::Completion done) {
        firstStarted.set_value();
        // The operation stays unfinished until the test releases it, which holds `second` back in
        // the group's queue. The thread copies the future and the callback, as it may outlast the
        // block that starts it.
        std::thread([releaseFuture, done] {
          releaseFuture.wait();
          done(std::nullopt);
        }).detach();
      });
  auto second = std::make_shared<AdvancedBlockOperation>([&]() -> std::optional<Error> {
    ++secondRuns;
    return std::nullopt;
  });
  auto group = GroupOperation::groupByChainingOperations({first, second}, true);
  auto queue = platform::OperationQueue::make();
  queue->addOperation(group);
  // Without this wait the cancel could arrive before the group had started its first member, and
  // the test would cover a different case.
  firstStarted.get_future().wait();
  group->cancel();
  // Checked while `first` is still held back, so the cancellation must reach `second` at once and
  // not only when its turn comes.
  EXPECT_TRUE(second->isCancelled());
  // Must come before the waits below: `first` finishes only through its callback, and that waits
  // for this value.
  releaseFirst.set_value();
  group->waitUntilFinished();
  second->waitUntilFinished();
  EXPECT_TRUE(group->isCancelled());
  EXPECT_EQ(secondRuns.load(), 0);
  queue->waitUntilAllOperationsAreFinished();
  // The block of `first` refers to local variables, so the test waits for it as well before they
  // are destroyed.
  first->waitUntilFinished();
}

TEST(AsyncBlockOperationTest, RunsOnItsDispatchQueueAndFinishesThroughTheCallback) {
  auto serial = platform::DispatchQueue::makeSerial("async-block-test");
  // Atomic, because the block writes it on the dispatch queue and the test reads it on its own
  // thread.
  std::atomic<bool> ranOnQueue{false};
  auto operation = std::make_shared<AsyncBlockOperation>([&](AsyncBlockOperation::Completion done) {
    ranOnQueue = serial->isCurrent();
    done(failure(5));
  });
  // Set before the operation is queued, since the block may start as soon as that happens.
  operation->setDispatchQueue(serial);
  run({operation});
  EXPECT_TRUE(ranOnQueue.load());
  EXPECT_EQ(operation->error(), failure(5));
}

TEST(AsyncBlockOperationTest, CallbackAfterTheOperationIsGoneDoesNothing) {
  // The callback is stored outside the operation and outlives it, so it must not own the
  // operation; otherwise the weak pointer below would not expire.
  AsyncBlockOperation::Completion kept;
  std::weak_ptr<AsyncBlockOperation> weak;
  {
    auto operation = std::make_shared<AsyncBlockOperation>(
        [&](AsyncBlockOperation::Completion done) { kept = std::move(done); });
    weak = operation;
    operation->start();
    // The block has returned without calling its callback, so the operation still counts as
    // executing. Only the callback ends it.
    EXPECT_TRUE(operation->isExecuting());
  }
  EXPECT_TRUE(weak.expired());
  kept(failure(9));  // must neither crash nor resurrect anything
  EXPECT_TRUE(weak.expired());
}
