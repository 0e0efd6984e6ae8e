// Inside the platform layer: a file descriptor that some other library owns
// (a display connection's socket), watched for input on a run loop.
#pragma once

#include <functional>
#include <memory>

#include "platform/RunLoop.h"

namespace platform::wayland_input {

class DescriptorWatch : public std::enable_shared_from_this<DescriptorWatch> {
 public:
  // Runs readable on the loop's thread whenever fd has input or has hung up,
  // until cancel() or destruction. The descriptor is never closed here.
  // Start, cancel and destroy on the loop's thread.
  static std::shared_ptr<DescriptorWatch> start(const std::shared_ptr<RunLoop>& loop, int fd,
                                                std::function<void()> readable);
  ~DescriptorWatch();
  void cancel();

  struct State;
  explicit DescriptorWatch(std::unique_ptr<State> state);

 private:
  void arm();
  std::unique_ptr<State> state_;
};

}  // namespace platform::wayland_input
