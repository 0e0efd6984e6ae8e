// Operation queues: run added operations on worker threads as soon as they
// are ready, at most maxConcurrentOperationCount at a time, starting them in
// the order they were added among those that are ready.
//
// A queue is held by std::shared_ptr and keeps each added operation alive
// until the operation announces that it finished (the "isFinished" notice;
// asynchronous operations announce it from whatever thread completes them).
// Every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Operation.h"

namespace platform {

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
 public:
  // Lets the queue choose (a generous number of worker threads).
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;

  using ObserverId = std::uint64_t;
  // Called with the new count, on the thread that changed it.
  using CountObserver = std::function<void(std::size_t operationCount)>;

  static std::shared_ptr<OperationQueue> make(std::string name = {});
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  void addOperation(const std::shared_ptr<Operation>& operation);
  // Adds all in the given order; with wait, blocks until all have finished.
  void addOperations(const std::vector<std::shared_ptr<Operation>>& operations,
                     bool waitUntilFinished);
  void addOperationWithBlock(Operation::Block block);

  // The operations added and not yet finished, in the order they were added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  std::size_t operationCount() const;

  int maxConcurrentOperationCount() const;
  void setMaxConcurrentOperationCount(int count);
  const std::string& name() const { return name_; }

  void cancelAllOperations();
  // Never call it from an operation of this queue.
  void waitUntilAllOperationsAreFinished();

  // Observation of operationCount: fires after every change.
  ObserverId addOperationCountObserver(CountObserver observer);
  void removeOperationCountObserver(ObserverId identifier);

 private:
  explicit OperationQueue(std::string name);
  // With a candidate, looks only at that operation (it announced a change of
  // readiness); without one, or while the limit holds operations back, at all.
  void startReadyOperations(Operation* candidate = nullptr);
  void operationDidFinish(Operation& operation);
  void notifyCount(std::size_t count);

  struct Entry {
    std::shared_ptr<Operation> operation;
    Operation::ObserverId observer = 0;
    bool started = false;
  };

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable emptyCondition_;
  std::vector<Entry> entries_;
  int maxConcurrent_ = kDefaultMaxConcurrentOperationCount;
  int running_ = 0;
  // Some operation waits for a free slot rather than for its dependencies.
  bool heldBack_ = false;
  std::vector<std::pair<ObserverId, std::shared_ptr<CountObserver>>> countObservers_;
  ObserverId nextObserverId_ = 1;
};

}  // namespace platform
