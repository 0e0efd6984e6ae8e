/*
 * Drives an operation from start() through execute() to finish(), announcing each state change to
 * key observers. Hooks and the error share propertiesMutex_, while the state flags are written
 * under lock_. Both mutexes are released before hooks or change notifications run, so those may
 * call the accessors here without deadlocking.
 */
#include "RQFoundation/Operations/AdvancedOperation.h"

#include <iostream>

namespace RQFoundation {

AdvancedOperation::AdvancedOperation() = default;

std::optional<platform::Error> AdvancedOperation::error() const {
  std::lock_guard lock(propertiesMutex_);
  return error_;
}

AdvancedOperation::WillStart AdvancedOperation::willStart() const {
  std::lock_guard lock(propertiesMutex_);
  return willStart_;
}

void AdvancedOperation::setWillStart(WillStart block) {
  std::lock_guard lock(propertiesMutex_);
  willStart_ = std::move(block);
}

AdvancedOperation::WillComplete AdvancedOperation::willComplete() const {
  std::lock_guard lock(propertiesMutex_);
  return willComplete_;
}

void AdvancedOperation::setWillComplete(WillComplete block) {
  std::lock_guard lock(propertiesMutex_);
  willComplete_ = std::move(block);
}

bool AdvancedOperation::cancelOnDependencyFailure() const {
  return cancelOnDependencyFailure_.load();
}

void AdvancedOperation::setCancelOnDependencyFailure(bool value) {
  cancelOnDependencyFailure_.store(value);
}

void AdvancedOperation::start() {
  if (!claimStart()) return;
  if (cancelOnDependencyFailure()) {
    bool dependencyFailed = false;
    for (const auto& dependency : dependencies()) {
      // Only our own operations carry an error; other kinds never count.
      const auto* advanced = dynamic_cast<const AdvancedOperation*>(dependency.get());
      // Cancellation is tested separately because an operation cancelled before its body ran
      // finishes with no error.
      if (advanced != nullptr && (advanced->error().has_value() || advanced->isCancelled())) {
        dependencyFailed = true;
      }
    }
    if (dependencyFailed) cancel();
  }

  // A cancelled operation must still become finished, but it skips both hooks and the body.
  // Cancelling after this check does not stop execute() from being called.
  if (isCancelled()) {
    willChangeValueForKey(platform::kIsFinishedKey);
    {
      std::lock_guard lock(lock_);
      finished_.store(true);
    }
    didChangeValueForKey(platform::kIsFinishedKey);
    return;
  }

  if (auto block = willStart()) block();
  willChangeValueForKey(platform::kIsExecutingKey);
  {
    std::lock_guard lock(lock_);
    executing_.store(true);
  }
  didChangeValueForKey(platform::kIsExecutingKey);
  execute();
}

void AdvancedOperation::execute() {
  std::cout << ("Override `execute` in " + className() + "\n") << std::flush;
  finish(std::nullopt);
}

void AdvancedOperation::finish(std::optional<platform::Error> error) {
  {
    std::lock_guard lock(propertiesMutex_);
    // Stored before finished_ is set, so whoever sees the operation finished can already read its
    // error.
    error_ = error;
  }
  if (auto block = willComplete()) block(error);
  // Both keys are announced before either flag changes, and the hook has returned by then, so
  // willComplete still sees isFinished() false.
  willChangeValueForKey(platform::kIsExecutingKey);
  willChangeValueForKey(platform::kIsFinishedKey);
  {
    std::lock_guard lock(lock_);
    executing_.store(false);
    finished_.store(true);
  }
  didChangeValueForKey(platform::kIsExecutingKey);
  didChangeValueForKey(platform::kIsFinishedKey);
}

}  // namespace RQFoundation
