// Installs the agent and starts it: the agent service's install, then its
// load; the first failure is the operation's error.
#pragma once

#include <memory>

#include "RQFoundation/Agent/AgentService.h"
#include "RQFoundation/Operations/AdvancedOperation.h"

namespace installer {

class InstallOperation : public RQFoundation::AdvancedOperation {
 public:
  explicit InstallOperation(std::shared_ptr<RQFoundation::AgentService> agentService);
  InstallOperation() = delete;

  void execute() override;

 private:
  const std::shared_ptr<RQFoundation::AgentService> agentService_;
};

}  // namespace installer
