#include "DescriptorWatch.h"

#include <asio/posix/stream_descriptor.hpp>

#include "RunLoopImpl.h"

namespace platform::wayland_input {

struct DescriptorWatch::State {
  State(std::shared_ptr<RunLoop> runLoop, int fd, std::function<void()> onReadable)
      : loop(std::move(runLoop)), descriptor(loop->impl().io, fd), readable(std::move(onReadable)) {}
  // Held so that the loop's io_context outlives the descriptor on it.
  std::shared_ptr<RunLoop> loop;
  asio::posix::stream_descriptor descriptor;
  std::function<void()> readable;
  bool cancelled = false;
};

std::shared_ptr<DescriptorWatch> DescriptorWatch::start(const std::shared_ptr<RunLoop>& loop,
                                                        int fd, std::function<void()> readable) {
  auto watch =
      std::make_shared<DescriptorWatch>(std::make_unique<State>(loop, fd, std::move(readable)));
  watch->arm();
  return watch;
}

DescriptorWatch::DescriptorWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

DescriptorWatch::~DescriptorWatch() { cancel(); }

void DescriptorWatch::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  std::error_code ignored;
  state_->descriptor.cancel(ignored);
  state_->descriptor.release();
}

void DescriptorWatch::arm() {
  std::weak_ptr<DescriptorWatch> weak = weak_from_this();
  state_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                [weak](const std::error_code& error) {
                                  if (error) return;
                                  auto self = weak.lock();
                                  if (!self || self->state_->cancelled) return;
                                  // The handler may cancel this watch; the
                                  // strong reference keeps it alive meanwhile.
                                  self->state_->readable();
                                  if (!self->state_->cancelled) self->arm();
                                });
}

}  // namespace platform::wayland_input
