// Dispatch queues: the main queue (the main run loop), the global queue (a
// thread pool) and serial queues with labels. Blocks given to a queue run in
// order on a serial queue and the main queue, concurrently on the global queue.
//
// Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class DispatchTimer;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  using Block = std::function<void()>;

  static DispatchQueue& main();
  // The global queue of default quality of service.
  static DispatchQueue& global();
  static std::shared_ptr<DispatchQueue> makeSerial(std::string label);

  virtual ~DispatchQueue() = default;

  virtual void async(Block block) = 0;
  virtual void asyncAfter(std::chrono::nanoseconds delay, Block block) = 0;
  // Runs block on the queue and waits for it. Called from the queue itself
  // (or, for the main queue, on the main thread) it runs the block at once.
  void sync(Block block);
  // True when the calling code runs on this queue.
  virtual bool isCurrent() const = 0;
  const std::string& label() const { return label_; }

  // A timer source: handler runs on this queue after start, then every
  // interval, until the answered timer is cancelled. The rate is fixed: the
  // n-th firing is due at start + n * interval, however long the handler
  // takes; firings missed while it ran are dropped, not run back to back.
  std::shared_ptr<DispatchTimer> scheduleTimer(std::chrono::nanoseconds start,
                                               std::chrono::nanoseconds interval, Block handler);

 protected:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

 private:
  std::string label_;
};

class DispatchTimer {
 public:
  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace platform
