#include "Daemon/UninstallOperation.h"

namespace installer {

UninstallOperation::UninstallOperation(std::shared_ptr<RQFoundation::AgentService> agentService)
    : agentService_(std::move(agentService)) {}

void UninstallOperation::execute() {
  auto self = std::static_pointer_cast<UninstallOperation>(shared_from_this());
  // A job that will not unload, or an agent slow to stop, must not keep the
  // files in place: the kill below deals with a survivor.
  agentService_->unload([self](std::optional<platform::Error>) { self->removeAgent(); });
}

void UninstallOperation::removeAgent() {
  if (auto removed = agentService_->uninstall(); !removed) {
    finish(removed.error());
    return;
  }
  if (agentService_->isRunning()) {
    if (auto killed = agentService_->kill(); !killed) {
      finish(killed.error());
      return;
    }
  }
  finish(std::nullopt);
}

}  // namespace installer
