/*
 * Schedules operations on worker threads shared by all queues, within a concurrency limit per
 * queue. An operation has an entry from the time it is added until it finishes, and the queue
 * observes it meanwhile: a readiness notice may start it, and a finish notice removes it and
 * rescans if the limit had held others back. The entries, the running count and the held-back flag
 * change together under the queue's mutex. Operations, their observers and the count observers are
 * called outside that mutex, because they can call back into the queue.
 */
#include "platform/OperationQueue.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

namespace platform {
namespace {

// What the default concurrency allows: operations may block (tools, polls),
// so the queue is generous rather than tied to the number of cores.
constexpr int kDefaultConcurrencyLimit = 64;

// Threads that run the operations of every queue. A thread is added whenever
// more work waits than threads are idle, so a blocking operation never
// holds up another one; idle threads end after a while.
class Workers {
 public:
  static Workers& shared() {
    // Never destroyed: detached workers may still wait on it at exit.
    static Workers* workers = new Workers;
    return *workers;
  }

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // A woken worker still counts as idle until it has the lock again, so the whole backlog is
    // compared, not just the new job. With two idle workers, two queued jobs wake them and a third
    // starts a thread.
    if (jobs_.size() > idle_) {
      lock.unlock();
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        // The job stays queued for the next free worker.
      }
    } else {
      condition_.notify_one();
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        // The predicate is checked once more at the timeout, so a job that arrives at the last
        // moment is run rather than left behind. idle_ changes under the lock, which keeps the
        // comparison in submit exact.
        const bool hasJob =
            condition_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty(); });
        --idle_;
        if (!hasJob) return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Dropping the job here releases the operation and queue it captured while the mutex is
      // free; their destructors may run arbitrary code, including a submit.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
};

}  // namespace

// The queue has to live in a shared_ptr, since adding and starting operations take weak and shared
// references to it.
std::shared_ptr<OperationQueue> OperationQueue::make(std::string name) {
  return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(name)));
}

OperationQueue::OperationQueue(std::string name) : name_(std::move(name)) {}

OperationQueue::~OperationQueue() {
  // The observers hold the queue weakly, so they would do no more than stay behind on operations
  // that outlive it.
  for (auto& entry : entries_) entry.operation->removeObserver(entry.observer);
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
  addOperations({operation}, false);
}

void OperationQueue::addOperationWithBlock(Operation::Block block) {
  addOperation(BlockOperation::make(std::move(block)));
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations,
                                   bool waitUntilFinished) {
  std::weak_ptr<OperationQueue> weakSelf = weak_from_this();
  std::vector<Entry> added;
  for (const auto& operation : operations) {
    // Null, finished and running operations are skipped without an error.
    if (!operation || operation->isFinished() || operation->isExecuting()) continue;
    bool duplicate = std::any_of(added.begin(), added.end(),
                                 [&](const Entry& entry) { return entry.operation == operation; });
    if (duplicate) continue;
    Entry entry;
    entry.operation = operation;
    // The observer goes on before the entry exists. A notice that arrives in between finds no
    // entry and is ignored; the scan at the end of this method then sees the operation as ready or
    // finished.
    entry.observer = operation->addObserver(
        [weakSelf](Operation& changed, std::string_view key, KeyValueChange change) {
          if (change != KeyValueChange::didChange) return;
          auto self = weakSelf.lock();
          if (!self) return;
          if (key == kIsFinishedKey) {
            if (changed.isFinished()) self->operationDidFinish(changed);
          } else if (key == kIsReadyKey) {
            self->startReadyOperations(&changed);
          }
        });
    added.push_back(std::move(entry));
  }
  std::size_t count = 0;
  std::vector<Entry> rejected;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : added) {
      bool present = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& existing) {
        return existing.operation == entry.operation;
      });
      if (present) {
        // The operation is already in this queue and keeps its first observer; the new one is
        // removed below, outside the lock.
        rejected.push_back(std::move(entry));
      } else {
        entries_.push_back(std::move(entry));
      }
    }
    count = entries_.size();
  }
  for (auto& entry : rejected) entry.operation->removeObserver(entry.observer);
  // Moving entries out leaves the size of added unchanged, so the sizes tell whether anything went
  // in: three added and one rejected means two new entries.
  if (added.size() > rejected.size()) notifyCount(count);
  startReadyOperations();
  if (waitUntilFinished) {
    // This waits for the operations passed in, including those skipped above, and not for the rest
    // of the queue.
    for (const auto& operation : operations) {
      if (operation) operation->waitUntilFinished();
    }
  }
}

// Given a candidate and nothing held back, this checks that one entry; otherwise it scans all
// entries in the order they were added. Setting started and raising running_ under the lock
// ensures that an operation is submitted once, even when several threads get here together.
void OperationQueue::startReadyOperations(Operation* candidate) {
  std::vector<std::shared_ptr<Operation>> toStart;
  std::vector<Entry> stale;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    // A negative setting means the default of 64. With 0 nothing starts, and the entries wait
    // until the setting is raised.
    const int limit = maxConcurrent_ < 0 ? kDefaultConcurrencyLimit : maxConcurrent_;
    if (candidate != nullptr && !heldBack_) {
      // Only the operation that announced its readiness can have become
      // startable: everything ready before it found a free slot.
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.operation.get() == candidate;
      });
      if (it != entries_.end() && !it->started && !it->operation->isFinished() &&
          it->operation->isReady()) {
        if (running_ < limit) {
          it->started = true;
          ++running_;
          toStart.push_back(it->operation);
        } else {
          heldBack_ = true;
        }
      }
      count = entries_.size();
    } else {
      // The scan works this flag out afresh. With a limit of 2, one operation running and A, B and
      // C ready, A starts, and B and C set the flag.
      heldBack_ = false;
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->started && it->operation->isFinished()) {
          // Finished elsewhere before this queue could start it.
          stale.push_back(std::move(*it));
          it = entries_.erase(it);
          continue;
        }
        if (!it->started) {
          if (running_ >= limit) {
            // Waiting, ready or not, for a free slot: the next finish rescans.
            heldBack_ = true;
          } else if (it->operation->isReady()) {
            it->started = true;
            ++running_;
            toStart.push_back(it->operation);
          }
        }
        ++it;
      }
      count = entries_.size();
      if (!stale.empty() && entries_.empty()) emptyCondition_.notify_all();
    }
  }
  for (auto& entry : stale) entry.operation->removeObserver(entry.observer);
  if (!stale.empty()) notifyCount(count);
  if (toStart.empty()) return;
  // The job keeps the queue alive until start returns, so a finish announced during start can
  // still lock weakSelf and lower running_.
  auto self = shared_from_this();
  for (auto& operation : toStart) {
    Workers::shared().submit([operation, self] { operation->start(); });
  }
}

void OperationQueue::operationDidFinish(Operation& operation) {
  Entry removed;
  std::size_t count = 0;
  bool rescan = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return entry.operation.get() == &operation; });
    // A scan may have dropped the entry as stale already, or the finish may come before the entry
    // is stored.
    if (it == entries_.end()) return;
    // The moved entry keeps the operation alive, so the reference passed in stays valid through
    // the calls below.
    removed = std::move(*it);
    entries_.erase(it);
    // An operation that was started elsewhere took no slot here, so it gives none back.
    if (removed.started) --running_;
    count = entries_.size();
    rescan = heldBack_;
    if (entries_.empty()) emptyCondition_.notify_all();
  }
  removed.operation->removeObserver(removed.observer);
  notifyCount(count);
  // Readiness is announced operation by operation; a finish matters to the
  // others only when the limit held some of them back.
  if (rescan) startReadyOperations();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Operation>> result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.push_back(entry.operation);
  return result;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(mutex_);
  return maxConcurrent_;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  {
    std::lock_guard lock(mutex_);
    maxConcurrent_ = count;
  }
  // A higher limit lets waiting operations start now; a lower one doesn't stop those already
  // running.
  startReadyOperations();
}

void OperationQueue::cancelAllOperations() {
  // Iterates over a copy because cancel announces readiness, which re-enters this queue and takes
  // its mutex. Cancelled operations that haven't started still go through start, and so need a
  // free slot, before they leave the queue.
  for (const auto& operation : operations()) operation->cancel();
}

// Returns when the list is empty, which can be before the count observers hear of the last finish.
void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(mutex_);
  emptyCondition_.wait(lock, [this] { return entries_.empty(); });
}

OperationQueue::ObserverId OperationQueue::addOperationCountObserver(CountObserver observer) {
  std::lock_guard lock(mutex_);
  const ObserverId identifier = nextObserverId_++;
  countObservers_.emplace_back(identifier, std::make_shared<CountObserver>(std::move(observer)));
  return identifier;
}

void OperationQueue::removeOperationCountObserver(ObserverId identifier) {
  std::lock_guard lock(mutex_);
  std::erase_if(countObservers_,
                [identifier](const auto& entry) { return entry.first == identifier; });
}

// The count was taken when the list changed, so with several threads at work it may differ from
// operationCount by the time an observer runs.
void OperationQueue::notifyCount(std::size_t count) {
  std::vector<std::shared_ptr<CountObserver>> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : countObservers_) observers.push_back(entry.second);
  }
  for (const auto& observer : observers) (*observer)(count);
}

}  // namespace platform
