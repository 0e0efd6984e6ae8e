/*
 * Runs blocks, delays and descriptor watches on per-thread loops backed by asio, and builds
 * one-shot and repeating timers on top. A RunLoop forwards perform, run, runOnce and stop to the
 * driver in its Impl, which by default wraps the Impl's own io_context. A Timer asks that driver
 * for a single delay at a time, and a repeating one asks again after its block returns. Blocks run
 * on whichever thread is running the loop.
 */
#include "platform/RunLoop.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>

#include "RunLoopImpl.h"
#include "platform/Error.h"
#include "platform/ProcessInfo.h"
#include "platform/Thread.h"

namespace platform {
namespace {

class AsioDriver final : public RunLoopDriver {
 public:
  explicit AsioDriver(asio::io_context& io) : io_(io) {}

  void post(RunLoop::Block block) override { asio::post(io_, std::move(block)); }

  std::function<void()> postAfter(std::chrono::nanoseconds delay, RunLoop::Block block) override {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    // The handler holds the timer, which keeps it alive until the wait ends. A cancelled wait
    // still calls the handler, but with an error, so the block is skipped.
    timer->async_wait([timer, block = std::move(block)](const std::error_code& error) {
      if (!error) block();
    });
    // Once the wait is over the weak pointer is empty and a late cancel does nothing. The
    // io_context is held by plain reference, so the cancel function may be called only while the
    // loop exists.
    std::weak_ptr<asio::steady_timer> weak = timer;
    // Cancelling posts to the loop so that it is safe from any thread.
    return [weak, &io = io_] {
      asio::post(io, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    };
  }

  void run() override {
    // A stopped io_context stays stopped and would return from run at once until it is restarted.
    if (io_.stopped()) io_.restart();
    io_.run();
  }

  bool runOnce(std::chrono::milliseconds timeout) override {
    if (io_.stopped()) io_.restart();
    // Runs at most one handler. The handler of a cancelled timer counts too, so true does not
    // prove that a caller's block ran.
    return io_.run_one_for(timeout) > 0;
  }

  void stop() override { io_.stop(); }

  std::unique_ptr<DescriptorWatch> watchDescriptor(int fd, Error* error) override {
    return makeAsioDescriptorWatch(io_, fd, error);
  }

 private:
  asio::io_context& io_;
};

thread_local std::shared_ptr<RunLoop> threadLoop;

}  // namespace

// A thread never changes between main and not, so ask the kernel once per thread.
bool isMainThread() {
  thread_local const bool onMainThread = Thread::currentIdentifier() == processIdentifier();
  return onMainThread;
}

// The work guard keeps run() from returning when nothing is queued. The io_context is declared
// before the guard and the driver, so it is built first and destroyed last.
RunLoop::Impl::Impl(bool isMain)
    : work(asio::make_work_guard(io)),
      owner(std::this_thread::get_id()),
      isMain(isMain),
      driver(std::make_unique<AsioDriver>(io)) {}

RunLoop::RunLoop(bool isMain) : impl_(std::make_unique<Impl>(isMain)) {}
RunLoop::~RunLoop() = default;

std::shared_ptr<RunLoop> RunLoop::main() {
  // Created on first use from any thread; it belongs to the main thread. It
  // is never destroyed: worker threads may still perform blocks on it while
  // the process exits.
  static const std::shared_ptr<RunLoop>& loop = *new std::shared_ptr<RunLoop>([] {
    auto created = std::shared_ptr<RunLoop>(new RunLoop(true));
    // The constructor stored the creating thread, which may be a worker. The blank id matches no
    // running thread until the main thread itself calls main().
    created->impl_->owner = std::thread::id();
    return created;
  }());
  static std::once_flag ownerSet;
  if (isMainThread()) {
    std::call_once(ownerSet, [] { loop->impl_->owner = std::this_thread::get_id(); });
  }
  return loop;
}

std::shared_ptr<RunLoop> RunLoop::current() {
  if (isMainThread()) return main();
  if (!threadLoop) threadLoop = std::shared_ptr<RunLoop>(new RunLoop(false));
  return threadLoop;
}

std::shared_ptr<RunLoop> RunLoop::current(Error* error) {
  try {
    return current();
  } catch (const std::system_error& failure) {
    if (error) *error = Error::posix(failure.code().value());
  } catch (const std::bad_alloc&) {
    if (error) *error = Error::posix(ENOMEM);
  }
  return nullptr;
}

void RunLoop::perform(Block block) { impl_->driver->post(std::move(block)); }

void RunLoop::run() { impl_->driver->run(); }
bool RunLoop::runOnce(std::chrono::milliseconds timeout) { return impl_->driver->runOnce(timeout); }
void RunLoop::stop() { impl_->driver->stop(); }

bool RunLoop::isCurrent() const {
  // Does not rely on owner, which is still blank if the main thread has not yet called main().
  if (impl_->isMain) return isMainThread();
  return impl_->owner == std::this_thread::get_id();
}
bool RunLoop::isMain() const { return impl_->isMain; }

// Timer ---------------------------------------------------------------------

struct Timer::State {
  std::atomic<bool> valid{true};
  Block block;
  // Guards cancelPending, which arm() may set on the loop's thread while invalidate() takes it on
  // another.
  std::mutex cancelMutex;
  std::function<void()> cancelPending;
};

Timer::Timer(std::shared_ptr<RunLoop> loop, std::chrono::nanoseconds interval, bool repeats,
             Block block)
    : loop_(std::move(loop)),
      interval_(interval < std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(0) : interval),
      repeats_(repeats),
      state_(std::make_shared<State>()) {
  state_->block = std::move(block);
}

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::scheduled(const std::shared_ptr<RunLoop>& loop,
                                        std::chrono::nanoseconds interval, bool repeats,
                                        Block block) {
  auto timer = std::make_shared<Timer>(loop, interval, repeats, std::move(block));
  // Arming cannot move into the constructor: shared_from_this needs a shared_ptr that already owns
  // the timer.
  timer->arm();
  return timer;
}

void Timer::arm() {
  auto loop = loop_.lock();
  if (!loop) {
    state_->valid.store(false);
    return;
  }
  // The pending firing holds the timer, as a run loop retains its timers.
  auto self = shared_from_this();
  auto cancel = loop->impl().driver->postAfter(interval_, [self] {
    if (!self->state_->valid.load()) return;
    // Cleared before the block runs, so inside a one-shot block isValid() is already false and
    // invalidate() does nothing.
    if (!self->repeats_) self->state_->valid.store(false);
    self->state_->block(*self);
    // The next delay starts when the block ends: a 100 ms interval with a 30 ms block fires about
    // every 130 ms. A block that invalidates its timer stops the repeat here.
    if (self->repeats_ && self->state_->valid.load()) self->arm();
  });
  std::lock_guard lock(state_->cancelMutex);
  // An invalidate() that comes before this store finds no cancel function for this firing; the
  // valid check at its start still keeps the block from running.
  state_->cancelPending = std::move(cancel);
}

void Timer::invalidate() {
  if (!state_->valid.exchange(false)) return;
  std::function<void()> cancel;
  {
    std::lock_guard lock(state_->cancelMutex);
    // Moved out so that the cancel runs without the lock held.
    cancel = std::move(state_->cancelPending);
  }
  // The cancel reaches into the loop: a loop that is gone took its pending
  // firing with it.
  if (auto loop = loop_.lock(); loop && cancel) cancel();
}

bool Timer::isValid() const { return state_->valid.load(); }

}  // namespace platform
