// Inside the platform layer: the parts of a run loop that I/O sources and
// other backends build on.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/RunLoop.h"

namespace platform {

// A file descriptor watched for readiness through the backend that runs a
// run loop, so that it fires whichever backend that is. Used on the loop's
// thread only. The descriptor stays its owner's: the watch never reads,
// writes or closes it, and must go before the descriptor is closed.
class DescriptorWatch {
 public:
  enum class Readiness { Readable, Writable };
  // Pending waits are dropped.
  virtual ~DescriptorWatch() = default;
  // Runs ready once, from the loop, when the descriptor is ready (an error
  // or hang-up counts as ready). At most one wait of each kind at a time.
  virtual void wait(Readiness readiness, std::function<void()> ready) = 0;
  // Drops the pending waits: their blocks never run.
  virtual void cancel() = 0;
};

// A watch on a loop's own io_context (the Linux backend's reactor). The
// first watch of a loop opens the reactor's own descriptors, which fails
// when the process has none left.
std::unique_ptr<DescriptorWatch> makeAsioDescriptorWatch(asio::io_context& io, int fd,
                                                         Error* error);

// What actually wakes, runs and times a loop. The default is the loop's own
// asio::io_context; a GUI program hands the main loop to its toolkit's loop.
class RunLoopDriver {
 public:
  virtual ~RunLoopDriver() = default;
  virtual void post(RunLoop::Block block) = 0;
  // Runs block after delay unless the answered cancel function is called first.
  virtual std::function<void()> postAfter(std::chrono::nanoseconds delay, RunLoop::Block block) = 0;
  virtual void run() = 0;
  virtual bool runOnce(std::chrono::milliseconds timeout) = 0;
  virtual void stop() = 0;
  // A watch on fd, or none with the reason (when error is given) when the
  // backend cannot watch it.
  virtual std::unique_ptr<DescriptorWatch> watchDescriptor(int fd, Error* error) = 0;
};

struct RunLoop::Impl {
  explicit Impl(bool isMain);

  // The loop's io_context, run by the default driver.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread::id owner;
  bool isMain;
  std::unique_ptr<RunLoopDriver> driver;

  // Replaces the driver (before the loop runs).
  void setDriver(std::unique_ptr<RunLoopDriver> newDriver) { driver = std::move(newDriver); }
  std::unique_ptr<DescriptorWatch> watchDescriptor(int fd, Error* error = nullptr) {
    return driver->watchDescriptor(fd, error);
  }
};

}  // namespace platform
