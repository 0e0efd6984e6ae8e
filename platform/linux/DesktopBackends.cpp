#include "platform/DesktopBackends.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "Accessibility.h"
#include "FrontmostApplication.h"
#include "InputSource.h"
#include "KeyboardEvents.h"
#include "PortalBackends.h"
#include "platform/FrontmostApplication.h"
#include "platform/InputSource.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessInfo.h"
#include "platform/UserDefaults.h"
#include "wayland/Accessibility.h"
#include "wayland/FrontmostApplication.h"
#include "wayland/InputSource.h"
#include "wayland/KeyboardEvents.h"
#include "wayland/WaylandConnection.h"
#include "wayland/WaylandDesktop.h"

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

// What a layout watcher runs on a notice from the display server. One change
// of keymap often comes with several notices; only a change of what the keys
// type is worth a notification.
std::function<void()> noticeOnLayoutChange(std::shared_ptr<InputSourceBackend> inputSource) {
  auto last = std::make_shared<std::optional<KeyboardInputSource>>(
      inputSource->currentKeyboardInputSource());
  return [inputSource, last] {
    auto current = inputSource->currentKeyboardInputSource();
    auto data = [](const std::optional<KeyboardInputSource>& source) {
      return source ? source->unicodeKeyLayoutData : std::nullopt;
    };
    if (data(current) == data(*last)) return;
    *last = std::move(current);
    NotificationCenter::defaultCenter().postNotificationName(
        kTISNotifySelectedKeyboardInputSourceChanged);
  };
}

// The compositor's own virtual keyboard, with the seat's keymap as layout.
void installVirtualKeyboardBackends(const std::shared_ptr<wayland_input::WaylandDesktop>& desktop) {
  setKeyboardEventPoster(std::make_shared<wayland_input::VirtualKeyboardEventPoster>(desktop));
  setAccessibilityBackend(std::make_shared<wayland_input::WaylandAccessibility>(desktop));
  setFrontmostApplicationBackend(
      std::make_shared<wayland_input::WaylandFrontmostApplication>(desktop));
  auto inputSource = std::make_shared<wayland_input::WaylandInputSourceBackend>(desktop);
  setInputSourceBackend(inputSource);
  desktop->watch(noticeOnLayoutChange(inputSource));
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

// The X server of DISPLAY, through XTEST.
void installX11Backends() {
  auto poster = std::make_shared<linux_input::X11KeyboardEventPoster>();
  setKeyboardEventPoster(poster);
  setAccessibilityBackend(std::make_shared<linux_input::X11Accessibility>(poster));
  setFrontmostApplicationBackend(std::make_shared<linux_input::X11FrontmostApplication>());
  auto inputSource = std::make_shared<linux_input::XkbInputSourceBackend>();
  setInputSourceBackend(inputSource);
  static std::shared_ptr<linux_input::XkbChangeWatcher> watcher =
      linux_input::XkbChangeWatcher::start(std::nullopt, noticeOnLayoutChange(inputSource));
}

}  // namespace

// The backends in their order of choice. On Wayland a desktop's own way in
// comes before XWayland, which reaches only X11 windows:
// 1. the compositor's virtual keyboard (sway and the other wlroots-based
//    compositors);
// 2. the desktop's RemoteDesktop portal;
// 3. a compositor that offers neither is still the session's desktop: the
//    agent is not trusted there and says what is missing, rather than type
//    into XWayland windows only; so is a compositor that does not answer yet
//    when there is no X display either (it is connected to once it does);
// 4. the X server of DISPLAY.
void installDesktopBackends() {
  static bool installed = false;
  if (installed) return;
  installed = true;

  std::shared_ptr<wayland_input::WaylandDesktop> wayland;
  if (wayland_input::effectiveWaylandDisplayName(std::nullopt)) {
    wayland = wayland_input::WaylandDesktop::make();
    if (wayland->postingAvailability()) return installVirtualKeyboardBackends(wayland);
  }
  if (isWaylandSession() && installPortalBackends()) return;
  if (wayland) {
    auto display = environmentValue("DISPLAY");
    if (wayland->lacksVirtualKeyboard() || !display || display->empty()) {
      return installVirtualKeyboardBackends(wayland);
    }
  }
  installX11Backends();
}

}  // namespace platform
