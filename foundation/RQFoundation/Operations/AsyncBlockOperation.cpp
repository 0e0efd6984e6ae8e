/*
 * Hands the closure a completion callback that leads to finish(), so the operation stays executing
 * after execute() returns until the callback is called. The queue is read once, in execute();
 * setting another later has no effect on this run.
 */
#include "RQFoundation/Operations/AsyncBlockOperation.h"

namespace RQFoundation {

AsyncBlockOperation::AsyncBlockOperation(Block block) : block_(std::move(block)) {}

std::shared_ptr<platform::DispatchQueue> AsyncBlockOperation::dispatchQueue() const {
  std::lock_guard lock(queueMutex_);
  return dispatchQueue_;
}

void AsyncBlockOperation::setDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(queueMutex_);
  dispatchQueue_ = std::move(queue);
}

void AsyncBlockOperation::setDispatchQueue(platform::DispatchQueue& queue) {
  // Aliasing pointer without ownership: the process-wide queues outlive everything.
  setDispatchQueue(std::shared_ptr<platform::DispatchQueue>(std::shared_ptr<void>(), &queue));
}

void AsyncBlockOperation::execute() {
  // Weak, so a closure that stores its completion somewhere the operation owns creates no
  // ownership cycle.
  std::weak_ptr<AsyncBlockOperation> weakSelf =
      std::static_pointer_cast<AsyncBlockOperation>(shared_from_this());
  Completion completion = [weakSelf](std::optional<platform::Error> error) {
    if (auto self = weakSelf.lock()) self->finish(std::move(error));
  };
  if (auto queue = dispatchQueue()) {
    // The queued task owns the operation until block_ returns; afterwards only outside owners keep
    // it alive for a late completion.
    auto self = std::static_pointer_cast<AsyncBlockOperation>(shared_from_this());
    queue->async([self, completion] { self->block_(completion); });
    return;
  }
  block_(completion);
}

}  // namespace RQFoundation
