#include "platform/DesktopBackends.h"

#include <chrono>
#include <memory>
#include <optional>

#include "Accessibility.h"
#include "InputSource.h"
#include "KeyboardEvents.h"
#include "PortalBackends.h"
#include "platform/InputSource.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessInfo.h"
#include "platform/UserDefaults.h"

namespace platform {
namespace {

// How long the trust prompt waits for the portal's session to start. A
// desktop that asks for no consent answers well within it; one that shows a
// dialog answers later, and the request after the user's answer sees it.
constexpr auto kPortalPromptWait = std::chrono::seconds(5);

bool isWaylandSession() {
  auto display = environmentValue("WAYLAND_DISPLAY");
  auto type = environmentValue("XDG_SESSION_TYPE");
  return (display && !display->empty()) || (type && *type == "wayland");
}

// The portal's backends, when this is a Wayland session whose desktop portal
// offers RemoteDesktop with a keyboard; else none, and the reason is logged.
bool installPortalBackends() {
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

}  // namespace

void installDesktopBackends() {
  static bool installed = false;
  if (installed) return;
  installed = true;

  // On Wayland, a desktop's own way in comes before XWayland, which reaches
  // only X11 windows.
  if (isWaylandSession() && installPortalBackends()) return;

  auto poster = std::make_shared<linux_input::X11KeyboardEventPoster>();
  setKeyboardEventPoster(poster);
  setAccessibilityBackend(std::make_shared<linux_input::X11Accessibility>(poster));
  auto inputSource = std::make_shared<linux_input::XkbInputSourceBackend>();
  setInputSourceBackend(inputSource);

  // One X notice of a keymap change often comes with several more (the new
  // keyboard, its map, its state); only a change of what the keys type is
  // worth a notification.
  auto last = std::make_shared<std::optional<KeyboardInputSource>>(
      inputSource->currentKeyboardInputSource());
  static std::shared_ptr<linux_input::XkbChangeWatcher> watcher =
      linux_input::XkbChangeWatcher::start(std::nullopt, [inputSource, last] {
        auto current = inputSource->currentKeyboardInputSource();
        auto data = [](const std::optional<KeyboardInputSource>& source) {
          return source ? source->unicodeKeyLayoutData : std::nullopt;
        };
        if (data(current) == data(*last)) return;
        *last = std::move(current);
        NotificationCenter::defaultCenter().postNotificationName(
            kTISNotifySelectedKeyboardInputSourceChanged);
      });
}

}  // namespace platform
