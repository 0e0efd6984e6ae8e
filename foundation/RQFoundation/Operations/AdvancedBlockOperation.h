// An operation whose body is a synchronous closure that answers an optional
// error, which becomes the operation's error.
#pragma once

#include <functional>
#include <optional>

#include "RQFoundation/Operations/AdvancedOperation.h"

namespace RQFoundation {

class AdvancedBlockOperation : public AdvancedOperation {
 public:
  using Block = std::function<std::optional<platform::Error>()>;

  explicit AdvancedBlockOperation(Block block);
  AdvancedBlockOperation() = delete;

  void execute() override;

 private:
  const Block block_;
};

}  // namespace RQFoundation
