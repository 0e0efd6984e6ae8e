#include "platform/DesktopBackends.h"

#include <memory>
#include <optional>

#include "Accessibility.h"
#include "KeyboardEvents.h"
#include "InputSource.h"
#include "platform/InputSource.h"
#include "platform/NotificationCenter.h"

namespace platform {

void installDesktopBackends() {
  static bool installed = false;
  if (installed) return;
  installed = true;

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
