#include "RQFoundation/Operations/GroupOperation.h"

namespace RQFoundation {

GroupOperation::GroupOperation(std::vector<std::shared_ptr<AdvancedOperation>> operations)
    : operations_(std::move(operations)), queue_(platform::OperationQueue::make()) {}

std::vector<platform::Error> GroupOperation::errors() const {
  std::vector<platform::Error> result;
  for (const auto& operation : operations_) {
    if (auto error = operation->error()) result.push_back(std::move(*error));
  }
  return result;
}

void GroupOperation::execute() {
  std::vector<std::shared_ptr<platform::Operation>> list(operations_.begin(), operations_.end());
  auto marker = std::make_shared<platform::Operation>();
  // The marker keeps the group alive until the group has completed.
  auto self = std::static_pointer_cast<GroupOperation>(shared_from_this());
  marker->setCompletionBlock([self] { self->groupDidComplete(); });
  for (const auto& member : operations_) marker->addDependency(member);
  list.push_back(marker);
  queue_->addOperations(list, false);
}

void GroupOperation::groupDidComplete() {
  auto all = errors();
  if (all.empty()) {
    finish(std::nullopt);
  } else {
    finish(std::move(all.front()));
  }
}

void GroupOperation::cancel() {
  AdvancedOperation::cancel();
  for (const auto& operation : queue_->operations()) operation->cancel();
}

void GroupOperation::chain(const std::vector<std::shared_ptr<AdvancedOperation>>& operations,
                           bool cancelOnDependencyFailure) {
  for (std::size_t index = 1; index < operations.size(); ++index) {
    operations[index]->addDependency(operations[index - 1]);
    operations[index]->setCancelOnDependencyFailure(cancelOnDependencyFailure);
  }
}

}  // namespace RQFoundation
