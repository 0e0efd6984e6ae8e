#include "platform/DispatchQueue.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "GlobalPool.h"
#include "platform/RunLoop.h"

namespace platform {
namespace {

class MainQueue final : public DispatchQueue {
 public:
  MainQueue() : DispatchQueue("com.apple.main-thread") {}

  void async(Block block) override { RunLoop::main()->perform(std::move(block)); }

  void asyncAfter(std::chrono::nanoseconds delay, Block block) override {
    Timer::scheduled(RunLoop::main(), delay, false,
                     [block = std::move(block)](Timer&) { block(); });
  }

  bool isCurrent() const override { return isMainThread(); }
};

// Never destroyed: connections and queued work may still use it while the
// program ends, and a pool torn down at exit would pull its services from
// under them.
asio::thread_pool& pool() {
  static auto* threads = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *threads;
}

template <typename Executor>
void postAfter(const Executor& executor, std::chrono::nanoseconds delay,
               DispatchQueue::Block block) {
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  // The handler holds a shared_ptr to its own timer. Without it the timer would be destroyed when
  // this function returns, which cancels the wait, and the block would not run.
  timer->async_wait([timer, block = std::move(block)](const std::error_code& error) {
    if (!error) block();
  });
}

class GlobalQueue final : public DispatchQueue {
 public:
  GlobalQueue() : DispatchQueue("com.apple.root.default-qos") {}

  void async(Block block) override { asio::post(pool(), std::move(block)); }

  void asyncAfter(std::chrono::nanoseconds delay, Block block) override {
    postAfter(pool().get_executor(), delay, std::move(block));
  }

  bool isCurrent() const override { return pool().get_executor().running_in_this_thread(); }
};

// A serial queue is a strand on the global pool: its blocks run one at a
// time, in order, on whichever pool thread is free.
class SerialQueue final : public DispatchQueue {
 public:
  explicit SerialQueue(std::string label)
      : DispatchQueue(std::move(label)), strand_(asio::make_strand(pool())) {}

  void async(Block block) override { asio::post(strand_, std::move(block)); }

  void asyncAfter(std::chrono::nanoseconds delay, Block block) override {
    postAfter(strand_, delay, std::move(block));
  }

  bool isCurrent() const override { return strand_.running_in_this_thread(); }

 private:
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace

asio::thread_pool& globalPool() { return pool(); }

DispatchQueue& DispatchQueue::main() {
  // Never destroyed: threads may still post to it while the process exits.
  static MainQueue* queue = new MainQueue;
  return *queue;
}

DispatchQueue& DispatchQueue::global() {
  static GlobalQueue queue;
  return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

void DispatchQueue::sync(Block block) {
  // Already on this queue, the block must run in place: a serial or main queue would otherwise
  // wait for a block that can't start until the current one ends.
  if (isCurrent()) {
    block();
    return;
  }
  std::promise<void> done;
  // Capturing by reference works because this frame stays alive until the block has signalled
  // done.
  async([&] {
    block();
    done.set_value();
  });
  done.get_future().wait();
}

std::shared_ptr<DispatchTimer> DispatchQueue::scheduleTimer(std::chrono::nanoseconds start,
                                                           std::chrono::nanoseconds interval,
                                                           Block handler) {
  using Clock = std::chrono::steady_clock;
  auto timer = std::make_shared<DispatchTimer>();
  struct Tick {
    DispatchQueue* queue;
    std::shared_ptr<DispatchQueue> keepAlive;  // serial queues live while their timers do
    std::weak_ptr<DispatchTimer> timer;
    std::chrono::nanoseconds interval;
    Block handler;
    Clock::time_point due;
    static void fire(const std::shared_ptr<Tick>& tick) {
      auto timer = tick->timer.lock();
      if (!timer || timer->isCancelled()) return;
      tick->handler();
      if (timer->isCancelled()) return;
      // The next slot of the schedule that is still ahead.
      const auto now = Clock::now();
      const auto interval = std::max(tick->interval, std::chrono::nanoseconds(1));
      tick->due += interval;
      if (tick->due <= now) tick->due += ((now - tick->due) / interval + 1) * interval;
      tick->queue->asyncAfter(tick->due - now, [tick] { fire(tick); });
    }
  };
  auto tick = std::make_shared<Tick>(Tick{this, weak_from_this().lock(), timer, interval,
                                          std::move(handler), Clock::now() + start});
  asyncAfter(start, [tick] { Tick::fire(tick); });
  return timer;
}

}  // namespace platform
