// Stops and removes the agent: unloads its job (whatever that reports),
// removes its files, and kills it if it still runs. A removal or kill
// failure is the operation's error.
#pragma once

#include <memory>

#include "RQFoundation/Agent/AgentService.h"
#include "RQFoundation/Operations/AdvancedOperation.h"

namespace installer {

class UninstallOperation : public RQFoundation::AdvancedOperation {
 public:
  explicit UninstallOperation(std::shared_ptr<RQFoundation::AgentService> agentService);
  UninstallOperation() = delete;

  void execute() override;

 private:
  void removeAgent();

  const std::shared_ptr<RQFoundation::AgentService> agentService_;
};

}  // namespace installer
