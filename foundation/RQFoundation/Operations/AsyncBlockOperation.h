// An operation that wraps callback-style work: its closure receives a
// completion callback and the operation finishes when that is called, from
// any thread. The closure runs on the starting thread, or on dispatchQueue
// when one is set before the operation starts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "RQFoundation/Operations/AdvancedOperation.h"
#include "platform/DispatchQueue.h"

namespace RQFoundation {

class AsyncBlockOperation : public AdvancedOperation {
 public:
  // Holds the operation weakly: once the operation is gone it does nothing.
  using Completion = std::function<void(std::optional<platform::Error> error)>;
  using Block = std::function<void(Completion completion)>;

  explicit AsyncBlockOperation(Block block);
  AsyncBlockOperation() = delete;

  std::shared_ptr<platform::DispatchQueue> dispatchQueue() const;
  void setDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue);
  // For the process-wide queues (main, global), which are not shared objects.
  void setDispatchQueue(platform::DispatchQueue& queue);

  void execute() override;

 private:
  const Block block_;
  mutable std::mutex queueMutex_;
  std::shared_ptr<platform::DispatchQueue> dispatchQueue_;
};

}  // namespace RQFoundation
