// The physical keys behind virtual key codes: a virtual key code names a key
// position of the ANSI keyboard, which on Linux is the evdev key at the same
// place (the X key code is the evdev code plus 8), and the modifiers that a
// posted event's flags ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/KeyboardEvents.h"

namespace platform::linux_input {

inline constexpr std::uint16_t kXKeyCodeOffset = 8;

struct KeyPosition {
  CGKeyCode virtualKeyCode;
  std::uint16_t evdevCode;
};

// Every mapped position, ordered by virtual key code.
std::span<const KeyPosition> keyPositions();
std::optional<std::uint16_t> evdevCodeForVirtualKey(CGKeyCode virtualKeyCode);
std::optional<CGKeyCode> virtualKeyForEvdevCode(std::uint16_t evdevCode);

// The modifiers of a posted event on Linux. Command becomes Control, the
// paste modifier here, so Command and Control together are one Control.
struct PostedModifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  friend bool operator==(const PostedModifiers&, const PostedModifiers&) = default;
};
PostedModifiers modifiersForFlags(CGEventFlags flags);

}  // namespace platform::linux_input
