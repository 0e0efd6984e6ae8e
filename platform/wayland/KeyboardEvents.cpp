#include "KeyboardEvents.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "linux/KeyPositions.h"
#include "platform/Log.h"
#include "virtual-keyboard-unstable-v1-client.h"

namespace platform::wayland_input {
namespace {

// Milliseconds on one clock for every event, as the protocol asks.
std::uint32_t timestamp() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct Modifier {
  bool wanted;
  std::uint32_t key;
  const char* name;
};

}  // namespace

VirtualKeyboardEventPoster::VirtualKeyboardEventPoster(std::shared_ptr<WaylandDesktop> desktop)
    : desktop_(std::move(desktop)) {}

std::optional<KeyboardEvent> VirtualKeyboardEventPoster::createKeyboardEvent(CGKeyCode keyCode,
                                                                              bool keyDown) {
  if (!linux_input::evdevCodeForVirtualKey(keyCode)) return std::nullopt;
  KeyboardEvent event;
  event.keyCode = keyCode;
  event.keyDown = keyDown;
  return event;
}

void VirtualKeyboardEventPoster::logOnce(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (std::ranges::find(logged_, line) != logged_.end()) return;
  logged_.push_back(line);
  log(line);
}

void VirtualKeyboardEventPoster::post(const KeyboardEvent& event) {
  auto evdev = linux_input::evdevCodeForVirtualKey(event.keyCode);
  if (!evdev) return;
  const linux_input::PostedModifiers wanted = linux_input::modifiersForFlags(event.flags);
  auto typed = desktop_->withKeyboard([&](WaylandConnection&, VirtualKeyboard& keyboard) {
    const std::uint32_t time = timestamp();
    auto send = [&](std::uint32_t key, bool down) {
      zwp_virtual_keyboard_v1_key(keyboard.proxy, time, key,
                                  down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                       : WL_KEYBOARD_KEY_STATE_RELEASED);
    };
    // Key events do not change a virtual keyboard's modifier state: it is
    // sent as masks of the keymap's modifiers, beside the keys pressed for
    // applications that follow the keys themselves.
    const std::array<Modifier, 3> modifiers{{{wanted.shift, KEY_LEFTSHIFT, XKB_MOD_NAME_SHIFT},
                                             {wanted.control, KEY_LEFTCTRL, XKB_MOD_NAME_CTRL},
                                             {wanted.alt, KEY_LEFTALT, XKB_MOD_NAME_ALT}}};
    std::uint32_t depressed = 0;
    for (const Modifier& modifier : modifiers) {
      auto& held = keyboard.modifierKeysDown;
      const bool isHeld = std::ranges::find(held, modifier.key) != held.end();
      if (modifier.wanted && !isHeld) {
        send(modifier.key, true);
        held.push_back(modifier.key);
      } else if (!modifier.wanted && isHeld) {
        send(modifier.key, false);
        std::erase(held, modifier.key);
      }
      const xkb_mod_index_t index = xkb_keymap_mod_get_index(keyboard.keymap.get(), modifier.name);
      if (modifier.wanted && index != XKB_MOD_INVALID) depressed |= 1u << index;
    }
    const std::uint32_t group = 0;
    zwp_virtual_keyboard_v1_modifiers(keyboard.proxy, depressed, 0, 0, group);

    send(*evdev, event.keyDown);
    auto& down = keyboard.keysDown;
    if (event.keyDown) {
      if (std::ranges::find(down, *evdev) == down.end()) down.push_back(*evdev);
    } else {
      std::erase(down, *evdev);
    }
    // The chord is over when its last key is up.
    if (down.empty()) {
      auto& held = keyboard.modifierKeysDown;
      for (auto it = held.rbegin(); it != held.rend(); ++it) send(*it, false);
      held.clear();
      zwp_virtual_keyboard_v1_modifiers(keyboard.proxy, 0, 0, 0, 0);
    }
  });
  if (!typed) logOnce("Keyboard events: cannot post: " + typed.error());
}

}  // namespace platform::wayland_input
