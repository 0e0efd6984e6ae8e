// The cost of running work as operations: independent operations on a queue,
// chains of dependent ones in a group, against the same blocks dispatched
// straight onto the global queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "RQFoundation/Operations/AdvancedBlockOperation.h"
#include "RQFoundation/Operations/GroupOperation.h"
#include "platform/DispatchQueue.h"
#include "platform/OperationQueue.h"

namespace {

// Each operation keeps a reference to runs, so the counter must outlive all of them; the callers
// declare it outside their timed loops.
std::vector<std::shared_ptr<RQFoundation::AdvancedOperation>> makeOperations(std::int64_t count,
                                                                             std::atomic<int>& runs) {
  std::vector<std::shared_ptr<RQFoundation::AdvancedOperation>> operations;
  operations.reserve(static_cast<std::size_t>(count));
  for (std::int64_t index = 0; index < count; ++index) {
    operations.push_back(std::make_shared<RQFoundation::AdvancedBlockOperation>(
        [&runs]() -> std::optional<platform::Error> {
          // Relaxed order is enough: the increments only have to be atomic, as no other data
          // depends on them.
          runs.fetch_add(1, std::memory_order_relaxed);
          return std::nullopt;
        }));
  }
  return operations;
}

void BM_IndependentOperationsOnAQueue(benchmark::State& state) {
  auto queue = platform::OperationQueue::make("bench");
  std::atomic<int> runs{0};
  for (auto _ : state) {
    // Creating the operations happens inside the timed loop, so its cost is part of the result.
    auto operations = makeOperations(state.range(0), runs);
    queue->addOperations({operations.begin(), operations.end()}, true);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The work is done on other threads, which the CPU time of the measuring thread doesn't show;
// hence wall-clock time.
BENCHMARK(BM_IndependentOperationsOnAQueue)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime();

void BM_ChainedGroup(benchmark::State& state) {
  auto queue = platform::OperationQueue::make("bench");
  std::atomic<int> runs{0};
  for (auto _ : state) {
    auto group = RQFoundation::GroupOperation::groupByChainingOperations(
        makeOperations(state.range(0), runs), true);
    // The queue receives just the group, which holds the whole chain.
    queue->addOperations({group}, true);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChainedGroup)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime();

// The peer: the same number of blocks on the global queue, waited for.
void BM_BlocksOnTheGlobalQueue(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable done;
    // Set to the full count before the first block is dispatched, so that early blocks can't reach
    // zero while others are still to come.
    std::int64_t left = state.range(0);
    for (std::int64_t index = 0; index < state.range(0); ++index) {
      platform::DispatchQueue::global().async([&] {
        std::lock_guard lock(mutex);
        // Notifying under the lock keeps the waiter from seeing zero and destroying the condition
        // variable before notify_one() has returned.
        if (--left == 0) done.notify_one();
      });
    }
    std::unique_lock lock(mutex);
    // The predicate covers the case that all blocks finish before the wait begins. Leaving earlier
    // would destroy locals that the blocks still refer to.
    done.wait(lock, [&] { return left == 0; });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlocksOnTheGlobalQueue)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
