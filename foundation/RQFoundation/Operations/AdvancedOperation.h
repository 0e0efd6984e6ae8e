// The framework's unit of work: a platform operation with a result error,
// hooks before the body starts and before completion, optional
// self-cancellation when a dependency failed, and explicit completion
// through finish(), so that a body may start asynchronous work, return, and
// complete later from any thread.
//
// Subclasses override execute(); the body must lead to exactly one call of
// finish(). Operations are always held by std::shared_ptr.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/Error.h"
#include "platform/Operation.h"

namespace RQFoundation {

class AdvancedOperation : public platform::Operation {
 public:
  using WillStart = std::function<void()>;
  using WillComplete = std::function<void(const std::optional<platform::Error>& error)>;

  AdvancedOperation();

  // The error given to finish(); none before completion.
  virtual std::optional<platform::Error> error() const;
  virtual WillStart willStart() const;
  virtual void setWillStart(WillStart block);
  virtual WillComplete willComplete() const;
  virtual void setWillComplete(WillComplete block);
  virtual bool cancelOnDependencyFailure() const;
  virtual void setCancelOnDependencyFailure(bool value);

  // The body. The default says that a subclass should have overridden it
  // and finishes without error.
  virtual void execute();
  // Completes the operation; callable from any thread.
  virtual void finish(std::optional<platform::Error> error = std::nullopt);

  void start() override;
  bool isExecuting() const override { return executing_.load(); }
  bool isFinished() const override { return finished_.load(); }

 private:
  mutable std::mutex propertiesMutex_;
  std::optional<platform::Error> error_;
  WillStart willStart_;
  WillComplete willComplete_;
  std::atomic<bool> cancelOnDependencyFailure_{false};

  // Serialises the writes of the two state flags; readers take no lock.
  std::mutex lock_;
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace RQFoundation
