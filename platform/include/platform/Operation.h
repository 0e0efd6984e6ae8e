// Operations: a unit of work with dependencies, cancellation, a completion
// block and key-value notices of its state, run by an OperationQueue (or
// started directly by a caller).
//
// An operation is always held by std::shared_ptr (its dependents and the
// queue that runs it share it). Every member may be called from any thread.
// Notices are delivered synchronously on the thread that changes the state;
// an observer must not block on the operation it observes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The keys under which operations announce changes of their state.
inline constexpr std::string_view kIsExecutingKey = "isExecuting";
inline constexpr std::string_view kIsFinishedKey = "isFinished";
inline constexpr std::string_view kIsCancelledKey = "isCancelled";
inline constexpr std::string_view kIsReadyKey = "isReady";

enum class KeyValueChange { willChange, didChange };

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  using Block = std::function<void()>;
  using ObserverId = std::uint64_t;
  // Called with the operation, the key and whether the change is about to
  // happen or has happened.
  using Observer =
      std::function<void(Operation& operation, std::string_view key, KeyValueChange change)>;

  Operation();
  virtual ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Runs the operation on the calling thread. The default runs main()
  // between the executing and finished notices, or, when the operation is
  // cancelled, only announces that it finished. A second start does nothing.
  virtual void start();
  // The body of an operation that keeps the default start(). Does nothing.
  virtual void main();
  // Marks the operation cancelled; one that waits for its dependencies is
  // ready from then on (it no longer waits for them).
  virtual void cancel();

  bool isCancelled() const { return cancelled_.load(); }
  virtual bool isExecuting() const { return executing_.load(); }
  virtual bool isFinished() const { return finished_.load(); }
  // True when every dependency has finished, or when the operation is cancelled.
  virtual bool isReady() const;
  virtual bool isAsynchronous() const { return false; }

  // The operation keeps its dependencies alive.
  void addDependency(const std::shared_ptr<Operation>& operation);
  void removeDependency(const std::shared_ptr<Operation>& operation);
  // In the order they were added.
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  // Runs once, after the operation has finished (cancelled or not), on the
  // thread that finished it. Released after it has run.
  void setCompletionBlock(Block block);
  Block completionBlock() const;

  void setName(std::string name);
  std::string name() const;

  // Blocks until the operation has finished. Never call it from the thread
  // that would finish it.
  void waitUntilFinished();

  ObserverId addObserver(Observer observer);
  void removeObserver(ObserverId identifier);

  // The dynamic class name without namespaces ("GroupOperation").
  std::string className() const;

 protected:
  // Claims the operation's one start: true for the first caller only. A
  // subclass that replaces start() calls it first and returns when it fails.
  bool claimStart() { return !started_.exchange(true); }

  // Subclasses that keep their own state announce its changes with these.
  // didChangeValueForKey(kIsFinishedKey) on a finished operation runs the
  // completion block and wakes the waiters.
  void willChangeValueForKey(std::string_view key);
  void didChangeValueForKey(std::string_view key);

 private:
  void dependencyDidFinish();

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> completionFired_{false};

  mutable std::mutex mutex_;
  std::condition_variable finishedCondition_;
  bool finishAnnounced_ = false;
  std::string name_;
  Block completionBlock_;
  struct Dependency {
    std::shared_ptr<Operation> operation;
    ObserverId observer;
  };
  std::vector<Dependency> dependencies_;
  std::vector<std::pair<ObserverId, std::shared_ptr<Observer>>> observers_;
  ObserverId nextObserverId_ = 1;
};

// An operation whose body is a list of blocks run in order.
class BlockOperation : public Operation {
 public:
  static std::shared_ptr<BlockOperation> make(Block block);
  void addExecutionBlock(Block block);
  void main() override;

 private:
  std::mutex blocksMutex_;
  std::vector<Block> blocks_;
};

}  // namespace platform
