// The X11 module: its entry.
#include <memory>
#include <optional>

#include "Accessibility.h"
#include "DesktopModules.h"
#include "FrontmostApplication.h"
#include "InputSource.h"
#include "KeyboardEvents.h"
#include "platform/FrontmostApplication.h"

void relayInstallX11Backends() {
  using namespace platform;
  auto poster = std::make_shared<linux_input::X11KeyboardEventPoster>();
  setKeyboardEventPoster(poster);
  setAccessibilityBackend(std::make_shared<linux_input::X11Accessibility>(poster));
  setFrontmostApplicationBackend(std::make_shared<linux_input::X11FrontmostApplication>());
  auto inputSource = std::make_shared<linux_input::XkbInputSourceBackend>();
  setInputSourceBackend(inputSource);
  static std::shared_ptr<linux_input::XkbChangeWatcher> watcher =
      linux_input::XkbChangeWatcher::start(std::nullopt,
                                           desktop_modules::noticeOnLayoutChange(inputSource));
}
