/*
 * Chains two asynchronous agent service calls and finishes from the callback that ends the chain.
 */
#include "Daemon/InstallOperation.h"

namespace installer {

InstallOperation::InstallOperation(std::shared_ptr<RQFoundation::AgentService> agentService)
    : agentService_(std::move(agentService)) {}

void InstallOperation::execute() {
  // Both callbacks capture this pointer, which keeps the operation alive after execute() returns.
  auto self = std::static_pointer_cast<InstallOperation>(shared_from_this());
  agentService_->install([self](std::optional<platform::Error> error) {
    if (error) {
      self->finish(std::move(error));
      return;
    }
    self->agentService_->load(
        [self](std::optional<platform::Error> loadError) { self->finish(std::move(loadError)); });
  });
}

}  // namespace installer
