// The portal's module: its entry.
#include <chrono>
#include <memory>
#include <string>

#include "DesktopModules.h"
#include "PortalBackends.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace {

// How long the trust prompt waits for the portal's session to start. A
// desktop that asks for no consent answers well within it; one that shows a
// dialog answers later, and the request after the user's answer sees it.
constexpr auto kPortalPromptWait = std::chrono::seconds(5);

}  // namespace

bool relayInstallPortalBackends() {
  using namespace platform;
  auto settings = linux_input::portalSettingsKeepingTokenIn(
      UserDefaults::forDomain(UserDefaults::standard().domain()));
  auto connected = linux_input::RemoteDesktopPortal::connect(std::move(settings));
  if (!connected) {
    log("Desktop: the RemoteDesktop portal is not used: " + connected.error());
    return false;
  }
  std::shared_ptr<linux_input::RemoteDesktopPortal> portal = std::move(*connected);
  auto description = portal->describe();
  if (!description) {
    log("Desktop: the RemoteDesktop portal is not used: " + description.error());
    return false;
  }
  if (!(description->availableDeviceTypes & linux_input::kRemoteDesktopKeyboard)) {
    log("Desktop: the RemoteDesktop portal is not used: it offers no keyboard");
    return false;
  }
  log("Desktop: keystrokes go through the RemoteDesktop portal (version " +
      std::to_string(description->version) + ")");
  setKeyboardEventPoster(std::make_shared<linux_input::PortalKeyboardEventPoster>(portal));
  setAccessibilityBackend(
      std::make_shared<linux_input::PortalAccessibility>(portal, kPortalPromptWait));
  setInputSourceBackend(std::make_shared<linux_input::PortalInputSource>());
  return true;
}
