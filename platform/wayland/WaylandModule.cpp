// The Wayland module: its entry.
#include <memory>

#include "Accessibility.h"
#include "FrontmostApplication.h"
#include "InputSource.h"
#include "KeyboardEvents.h"
#include "WaylandDesktop.h"
#include "linux/DesktopModules.h"
#include "platform/FrontmostApplication.h"

namespace {

using namespace platform;

// The compositor's own virtual keyboard, with the seat's keymap as layout.
void installVirtualKeyboardBackends(const std::shared_ptr<wayland_input::WaylandDesktop>& desktop) {
  setKeyboardEventPoster(std::make_shared<wayland_input::VirtualKeyboardEventPoster>(desktop));
  setAccessibilityBackend(std::make_shared<wayland_input::WaylandAccessibility>(desktop));
  setFrontmostApplicationBackend(
      std::make_shared<wayland_input::WaylandFrontmostApplication>(desktop));
  auto inputSource = std::make_shared<wayland_input::WaylandInputSourceBackend>(desktop);
  setInputSourceBackend(inputSource);
  desktop->watch(desktop_modules::noticeOnLayoutChange(inputSource));
}

}  // namespace

bool relayInstallWaylandBackends(bool (*installPortalBackends)(), bool hasXDisplay) {
  auto desktop = wayland_input::WaylandDesktop::make();
  if (desktop->postingAvailability()) {
    installVirtualKeyboardBackends(desktop);
    return true;
  }
  if (installPortalBackends()) return true;
  if (desktop->lacksVirtualKeyboard() || !hasXDisplay) {
    installVirtualKeyboardBackends(desktop);
    return true;
  }
  return false;
}
