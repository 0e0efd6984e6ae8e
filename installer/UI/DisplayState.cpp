/*
 * Maps a daemon status to the busy flag, switch position and text that ViewController::updateUI
 * puts on screen.
 */
#include "UI/DisplayState.h"

#include "UI/HelperLocalizations.h"

namespace installer {

DisplayState displayState(HelperDaemonStatus status) {
  using Kind = HelperDaemonStatus::Kind;
  switch (status.kind()) {
    case Kind::uninstalled:
      return {false, false, HelperLocalizations::pluginStatusNotInstalled()};
    case Kind::uninstalling:
      // While busy, the switch already shows the state being worked towards: off here, on while
      // installing.
      return {true, false, HelperLocalizations::pluginStatusUninstalling()};
    case Kind::installing:
      return {true, true, HelperLocalizations::pluginStatusInstalling()};
    case Kind::installedAndRunning:
      // An agent older than the packaged one shows off: switching it on updates.
      if (status.requiresUpdate()) {
        return {false, false, HelperLocalizations::pluginStatusRequiresUpdate()};
      }
      return {false, true, HelperLocalizations::pluginStatusInstalled()};
  }
  // Reached only when kind() matches none of the cases above.
  return {false, false, HelperLocalizations::pluginStatusNotInstalled()};
}

}  // namespace installer
