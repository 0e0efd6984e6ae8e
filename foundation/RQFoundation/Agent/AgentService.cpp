#include "RQFoundation/Agent/AgentService.h"

namespace RQFoundation {

bool AgentService::requiresUpdate() const {
  auto info = installationInfo();
  if (info.infoCase() == AgentInstallationInfo::Case::notInstalled) return false;
  return *info.version() < packagedVersion();
}

}  // namespace RQFoundation
