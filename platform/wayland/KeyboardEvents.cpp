#include "KeyboardEvents.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "SpareKeymap.h"
#include "linux/ChordKey.h"
#include "linux/KeyPositions.h"
#include "virtual-keyboard-unstable-v1-client.h"

namespace platform::wayland_input {
namespace {

using linux_input::kXKeyCodeOffset;
using linux_input::PostedModifiers;

// The highest key code a chord may use: X clients of the compositor
// (XWayland) read its keymap too, and X key codes end at 255.
constexpr xkb_keycode_t kHighestChordKeycode = 255;

// Milliseconds on one clock for every event, as the protocol asks.
std::uint32_t timestamp() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

xkb_mod_mask_t maskOf(xkb_keymap* keymap, const PostedModifiers& modifiers) {
  return linux_input::modifierMask(keymap, {modifiers.shift ? XKB_MOD_NAME_SHIFT : "",
                                            modifiers.control ? XKB_MOD_NAME_CTRL : "",
                                            modifiers.alt ? XKB_MOD_NAME_ALT : ""});
}

std::string describe(const std::u16string& text) {
  std::string result = "\"";
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      result += static_cast<char>(unit);
    } else {
      result += "\\u" + std::to_string(static_cast<unsigned>(unit));
    }
  }
  return result + "\"";
}

// The evdev key that types the event's character with the chord's
// modifiers; sets the keyboard's layout for the chord, and uploads the
// keymap with a spare key when no layout has the character.
std::expected<std::uint32_t, std::string> chordKey(VirtualKeyboard& keyboard,
                                                   const KeyboardEvent& event,
                                                   const PostedModifiers& modifiers,
                                                   std::uint32_t positional) {
  const std::string what = "the character " + describe(event.unicodeString);
  if (event.unicodeString.size() != 1) return std::unexpected(what + " is not one key's");
  const xkb_keysym_t keysym = xkb_utf32_to_keysym(event.unicodeString.front());
  if (keysym == XKB_KEY_NoSymbol) return std::unexpected(what + " has no key symbol");

  linux_input::ChordKeyRequest request;
  request.keysym = keysym;
  request.modifiers = maskOf(keyboard.keymap.get(), modifiers);
  // The client is told this keyboard's layout; between chords it is the first.
  request.activeLayout = 0;
  request.preferredKeycode = positional + kXKeyCodeOffset;
  request.highestUsableKeycode = kHighestChordKeycode;
  auto chosen = linux_input::chooseChordKey(keyboard.keymap.get(), request);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->kind == linux_input::ChordKey::Kind::spareKeycode) {
    auto text = keymapWithSpareKey(keyboard.keymapText, keyboard.keymap.get(), chosen->keycode,
                                   keysym);
    if (!text) return std::unexpected(text.error());
    if (!keyboard.upload(*text) ||
        !linux_input::chordTypes(keyboard.keymap.get(), chosen->keycode, chosen->layout,
                                 request.modifiers, keysym)) {
      return std::unexpected("the keymap with the spare key code " +
                             std::to_string(chosen->keycode) + " does not type " + what);
    }
  }
  keyboard.group = chosen->layout;
  return chosen->keycode - kXKeyCodeOffset;
}

struct Modifier {
  bool wanted;
  std::uint32_t key;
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

std::expected<void, std::string> VirtualKeyboardEventPoster::post(const KeyboardEvent& event) {
  auto evdev = linux_input::evdevCodeForVirtualKey(event.keyCode);
  if (!evdev) {
    return std::unexpected("no key has the virtual key code " + std::to_string(event.keyCode));
  }
  const PostedModifiers wanted = linux_input::modifiersForFlags(event.flags);
  return desktop_->withKeyboard(
      [&](WaylandConnection&, VirtualKeyboard& keyboard) -> std::expected<void, std::string> {
        std::uint32_t key = *evdev;
        if (event.keyDown) {
          if (!event.unicodeString.empty()) {
            auto chosen = chordKey(keyboard, event, wanted, *evdev);
            if (!chosen) {
              if (keyboard.keysDown.empty()) keyboard.group = 0;
              return std::unexpected(chosen.error());
            }
            key = *chosen;
          }
          keyboard.chordKeys[event.keyCode] = key;
        } else if (auto it = keyboard.chordKeys.find(event.keyCode);
                   it != keyboard.chordKeys.end()) {
          key = it->second;
          keyboard.chordKeys.erase(it);
        }

        const std::uint32_t time = timestamp();
        auto send = [&](std::uint32_t code, bool down) {
          zwp_virtual_keyboard_v1_key(keyboard.proxy, time, code,
                                      down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                           : WL_KEYBOARD_KEY_STATE_RELEASED);
        };
        // Key events do not change a virtual keyboard's modifier state: it is
        // sent as masks of the keymap's modifiers, beside the keys pressed for
        // applications that follow the keys themselves.
        const std::array<Modifier, 3> modifiers{{{wanted.shift, KEY_LEFTSHIFT},
                                                 {wanted.control, KEY_LEFTCTRL},
                                                 {wanted.alt, KEY_LEFTALT}}};
        auto& held = keyboard.modifierKeysDown;
        for (const Modifier& modifier : modifiers) {
          const bool isHeld = std::ranges::find(held, modifier.key) != held.end();
          if (modifier.wanted && !isHeld) {
            send(modifier.key, true);
            held.push_back(modifier.key);
          } else if (!modifier.wanted && isHeld) {
            send(modifier.key, false);
            std::erase(held, modifier.key);
          }
        }
        zwp_virtual_keyboard_v1_modifiers(keyboard.proxy, maskOf(keyboard.keymap.get(), wanted),
                                          0, 0, keyboard.group);

        send(key, event.keyDown);
        auto& down = keyboard.keysDown;
        if (event.keyDown) {
          if (std::ranges::find(down, key) == down.end()) down.push_back(key);
        } else {
          std::erase(down, key);
        }
        // The chord is over when its last key is up: the first layout and no
        // modifiers again.
        if (down.empty()) {
          for (auto it = held.rbegin(); it != held.rend(); ++it) send(*it, false);
          held.clear();
          keyboard.group = 0;
          zwp_virtual_keyboard_v1_modifiers(keyboard.proxy, 0, 0, 0, 0);
        }
        return {};
      });
}

}  // namespace platform::wayland_input
