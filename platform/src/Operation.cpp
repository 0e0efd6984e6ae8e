#include "platform/Operation.h"

#include <typeinfo>

#include "platform/TypeName.h"

namespace platform {

Operation::Operation() = default;

Operation::~Operation() {
  // A dependency can outlive this operation, so its callback is taken off here.
  for (auto& dependency : dependencies_) dependency.operation->removeObserver(dependency.observer);
}

void Operation::start() {
  if (!claimStart()) return;
  if (isCancelled()) {
    willChangeValueForKey(kIsFinishedKey);
    finished_.store(true);
    didChangeValueForKey(kIsFinishedKey);
    return;
  }
  willChangeValueForKey(kIsExecutingKey);
  executing_.store(true);
  didChangeValueForKey(kIsExecutingKey);
  main();
  willChangeValueForKey(kIsExecutingKey);
  willChangeValueForKey(kIsFinishedKey);
  executing_.store(false);
  finished_.store(true);
  didChangeValueForKey(kIsExecutingKey);
  didChangeValueForKey(kIsFinishedKey);
}

void Operation::main() {}

// This sets a flag and doesn't interrupt main, which has to check isCancelled itself. If two
// callers race, both may announce the cancelled key, but the exchange lets one go on to announce
// readiness.
void Operation::cancel() {
  if (cancelled_.load()) return;
  willChangeValueForKey(kIsCancelledKey);
  const bool wasCancelled = cancelled_.exchange(true);
  didChangeValueForKey(kIsCancelledKey);
  if (wasCancelled) return;
  // A waiting operation stops waiting for its dependencies once cancelled.
  willChangeValueForKey(kIsReadyKey);
  didChangeValueForKey(kIsReadyKey);
}

bool Operation::isReady() const {
  // Cancelled counts as ready so that a queue will start the operation, and start then finishes it
  // at once.
  if (isCancelled()) return true;
  std::lock_guard lock(mutex_);
  for (const auto& dependency : dependencies_) {
    if (!dependency.operation->isFinished()) return false;
  }
  return true;
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
  if (!operation || operation.get() == this) return;
  {
    std::lock_guard lock(mutex_);
    for (const auto& dependency : dependencies_) {
      // A second entry for the same dependency would register a second observer on it.
      if (dependency.operation == operation) return;
    }
  }
  // This operation must already be owned by a shared_ptr, or weakSelf is empty and the
  // dependency's finish goes unheard. Holding it weakly also keeps the dependency from owning its
  // dependent.
  std::weak_ptr<Operation> weakSelf = weak_from_this();
  // Observing comes before the entry is stored. A dependency that finishes in between isn't
  // missed, because isReady reads its finished state directly and the readiness notice below
  // prompts a new look.
  const ObserverId observer = operation->addObserver(
      [weakSelf](Operation& dependency, std::string_view key, KeyValueChange change) {
        if (change != KeyValueChange::didChange || key != kIsFinishedKey ||
            !dependency.isFinished())
          return;
        if (auto self = weakSelf.lock()) self->dependencyDidFinish();
      });
  willChangeValueForKey(kIsReadyKey);
  {
    std::lock_guard lock(mutex_);
    dependencies_.push_back({operation, observer});
  }
  didChangeValueForKey(kIsReadyKey);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
  Dependency removed;
  willChangeValueForKey(kIsReadyKey);
  {
    std::lock_guard lock(mutex_);
    for (auto it = dependencies_.begin(); it != dependencies_.end(); ++it) {
      if (it->operation == operation) {
        // Moving the entry out lets the dependency's own mutex be taken after this one is
        // released. If nothing matched, removed.operation stays null.
        removed = std::move(*it);
        dependencies_.erase(it);
        break;
      }
    }
  }
  if (removed.operation) removed.operation->removeObserver(removed.observer);
  didChangeValueForKey(kIsReadyKey);
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Operation>> result;
  result.reserve(dependencies_.size());
  for (const auto& dependency : dependencies_) result.push_back(dependency.operation);
  return result;
}

void Operation::dependencyDidFinish() {
  willChangeValueForKey(kIsReadyKey);
  didChangeValueForKey(kIsReadyKey);
}

void Operation::setCompletionBlock(Block block) {
  std::lock_guard lock(mutex_);
  completionBlock_ = std::move(block);
}

Operation::Block Operation::completionBlock() const {
  std::lock_guard lock(mutex_);
  return completionBlock_;
}

void Operation::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

std::string Operation::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

// Waits for finishAnnounced_ rather than finished_, so it returns after the completion block and
// the finish observers have run. Calling it from main, the completion block or one of those
// observers would wait on itself.
void Operation::waitUntilFinished() {
  std::unique_lock lock(mutex_);
  finishedCondition_.wait(lock, [this] { return finishAnnounced_; });
}

Operation::ObserverId Operation::addObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  const ObserverId identifier = nextObserverId_++;
  // The shared_ptr lets a notification copy the list and call it unlocked; an observer removed
  // meanwhile may still get that one call.
  observers_.emplace_back(identifier, std::make_shared<Observer>(std::move(observer)));
  return identifier;
}

void Operation::removeObserver(ObserverId identifier) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [identifier](const auto& entry) { return entry.first == identifier; });
}

std::string Operation::className() const { return unqualifiedTypeName(typeid(*this)); }

void Operation::willChangeValueForKey(std::string_view key) {
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : observers_) observers.push_back(entry.second);
  }
  for (const auto& observer : observers) (*observer)(*this, key, KeyValueChange::willChange);
}

void Operation::didChangeValueForKey(std::string_view key) {
  const bool finishing = key == kIsFinishedKey && isFinished();
  // The completion block runs before observers hear of the finish, so that
  // by the time a queue drops the operation (or a dependent starts) the
  // completion work is done.
  if (finishing && !completionFired_.exchange(true)) {
    Block block;
    {
      std::lock_guard lock(mutex_);
      // Taking the block out of the member releases its captures once it has run, which breaks the
      // ownership cycle of a block that captures its own operation.
      block = std::move(completionBlock_);
      completionBlock_ = nullptr;
    }
    if (block) block();
  }
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : observers_) observers.push_back(entry.second);
  }
  for (const auto& observer : observers) (*observer)(*this, key, KeyValueChange::didChange);
  if (finishing) {
    {
      std::lock_guard lock(mutex_);
      finishAnnounced_ = true;
    }
    finishedCondition_.notify_all();
  }
}

std::shared_ptr<BlockOperation> BlockOperation::make(Block block) {
  auto operation = std::make_shared<BlockOperation>();
  operation->addExecutionBlock(std::move(block));
  return operation;
}

void BlockOperation::addExecutionBlock(Block block) {
  std::lock_guard lock(blocksMutex_);
  blocks_.push_back(std::move(block));
}

void BlockOperation::main() {
  std::vector<Block> blocks;
  {
    std::lock_guard lock(blocksMutex_);
    // Working on a copy lets a block call addExecutionBlock without deadlock; blocks added from
    // here on aren't part of this run.
    blocks = blocks_;
  }
  for (auto& block : blocks) {
    if (block) block();
  }
}

}  // namespace platform
