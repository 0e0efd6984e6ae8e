// An operation that runs a list of operations on a private queue and
// completes when all of them have completed, with the first error among
// them. Members run in parallel where their own dependencies allow; a chain
// built with groupByChainingOperations runs them one after another.
#pragma once

#include <memory>
#include <vector>

#include "RQFoundation/Operations/AdvancedOperation.h"
#include "platform/OperationQueue.h"

namespace RQFoundation {

class GroupOperation : public AdvancedOperation {
 public:
  explicit GroupOperation(std::vector<std::shared_ptr<AdvancedOperation>> operations);
  GroupOperation() = delete;

  const std::vector<std::shared_ptr<AdvancedOperation>>& operations() const { return operations_; }
  // The members' errors in member order, members without one left out.
  std::vector<platform::Error> errors() const;

  void execute() override;
  void cancel() override;

  // Makes each member after the first depend on the one before it, with its
  // cancelOnDependencyFailure set to the given flag, and groups them in a
  // Group (GroupOperation or a subclass constructible from the members).
  template <typename Group = GroupOperation>
  static std::shared_ptr<Group> groupByChainingOperations(
      const std::vector<std::shared_ptr<AdvancedOperation>>& operations,
      bool cancelOnDependencyFailure) {
    chain(operations, cancelOnDependencyFailure);
    return std::make_shared<Group>(operations);
  }

 private:
  static void chain(const std::vector<std::shared_ptr<AdvancedOperation>>& operations,
                    bool cancelOnDependencyFailure);
  void groupDidComplete();

  const std::vector<std::shared_ptr<AdvancedOperation>> operations_;
  const std::shared_ptr<platform::OperationQueue> queue_;
};

}  // namespace RQFoundation
