// Keyboard events posted to the HID event tap: a key-down or key-up for a
// virtual key code (the physical key of the ANSI layout), with modifier flags.
//
// The backend is chosen at start (setKeyboardEventPoster); tests install a
// recorder. Any thread may call; posting is synchronous.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

using CGKeyCode = std::uint16_t;
using CGEventFlags = std::uint64_t;

inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x00020000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x00040000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x00080000;
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x00100000;

struct KeyboardEvent {
  CGKeyCode keyCode = 0;
  bool keyDown = true;
  // Replaces the event's modifier state (CGEventSetFlags).
  CGEventFlags flags = 0;
  void setFlags(CGEventFlags newFlags) { flags = newFlags; }
  friend bool operator==(const KeyboardEvent&, const KeyboardEvent&) = default;
};

class KeyboardEventPoster {
 public:
  virtual ~KeyboardEventPoster() = default;
  // CGEventCreateKeyboardEvent with no event source: none when the event
  // cannot be created (for instance a key this backend cannot type).
  virtual std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode keyCode, bool keyDown) = 0;
  // CGEventPost to the HID event tap.
  virtual void post(const KeyboardEvent& event) = 0;
};

std::shared_ptr<KeyboardEventPoster> keyboardEventPoster();
// Installs a backend; an empty pointer restores the default one.
void setKeyboardEventPoster(std::shared_ptr<KeyboardEventPoster> poster);

}  // namespace platform
