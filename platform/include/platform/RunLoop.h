// Run loops: one per thread, created on first use. A run loop runs the blocks
// performed on it and the timers and I/O sources scheduled on it, in order,
// on its own thread.
//
// Any thread may perform a block on any run loop (the block is queued, never
// waited for); only the loop's own thread runs it. The main run loop belongs
// to the process's main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class Error;

class RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  using Block = std::function<void()>;
  struct Impl;

  // The main thread's run loop.
  static std::shared_ptr<RunLoop> main();
  // The calling thread's run loop (the main run loop on the main thread).
  // Making a thread's loop takes descriptors and memory; where the system
  // has none left this throws.
  static std::shared_ptr<RunLoop> current();
  // The same, or none with the error (ENFILE, EMFILE, ENOMEM, ...) where the
  // loop cannot be made: for a thread that must fail as a value, such as a
  // connection's worker when the process is out of descriptors.
  static std::shared_ptr<RunLoop> current(Error* error);

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Queues a block to run on this loop's thread. Any thread.
  void perform(Block block);
  // Runs until stop() is called. The loop's own thread only.
  void run();
  // Runs one pass: returns true after a block, timer or source was handled,
  // false when the time-out passed first. The loop's own thread only.
  bool runOnce(std::chrono::milliseconds timeout);
  // Ends run(). Any thread.
  void stop();

  bool isCurrent() const;
  bool isMain() const;

  Impl& impl() { return *impl_; }

 private:
  explicit RunLoop(bool isMain);
  std::unique_ptr<Impl> impl_;
};

// True on the process's main thread.
bool isMainThread();

// A timer on a run loop. It fires on the loop's thread after its interval,
// again every interval when it repeats, until invalidated. The loop keeps a
// scheduled timer alive; invalidate() from the loop's thread stops it at once.
// A timer does not keep its loop: when the loop goes (its thread ended), the
// timer never fires.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Block = std::function<void(Timer& timer)>;

  static std::shared_ptr<Timer> scheduled(const std::shared_ptr<RunLoop>& loop,
                                          std::chrono::nanoseconds interval, bool repeats,
                                          Block block);
  void invalidate();
  bool isValid() const;
  std::chrono::nanoseconds interval() const { return interval_; }

  struct State;
  Timer(std::shared_ptr<RunLoop> loop, std::chrono::nanoseconds interval, bool repeats,
        Block block);
  ~Timer();

 private:
  void arm();
  // Held weakly: the pending firing holds the timer, so a timer holding its
  // loop would keep the loop of a thread that has ended, and its
  // descriptors, for ever.
  std::weak_ptr<RunLoop> loop_;
  std::chrono::nanoseconds interval_;
  bool repeats_;
  std::shared_ptr<State> state_;
};

}  // namespace platform
