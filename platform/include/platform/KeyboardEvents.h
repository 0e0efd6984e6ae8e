// Keyboard events posted to the HID event tap: a key-down or key-up for a
// virtual key code (the physical key of the ANSI layout), with modifier flags.
//
// The backend is chosen at start (setKeyboardEventPoster); tests install a
// recorder. Any thread may call; posting is synchronous, and a backend that
// cannot deliver an event says so instead of dropping it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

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
  // The text the key stands for (CGEventKeyboardSetUnicodeString). A backend
  // that types through a keyboard map makes a chord with modifiers resolve
  // as this character in every layout, on whichever key types it; empty
  // leaves the physical key's own meaning.
  std::u16string unicodeString{};
  void setFlags(CGEventFlags newFlags) { flags = newFlags; }
  void setUnicodeString(std::u16string text) { unicodeString = std::move(text); }
  friend bool operator==(const KeyboardEvent&, const KeyboardEvent&) = default;
};

class KeyboardEventPoster {
 public:
  virtual ~KeyboardEventPoster() = default;
  // CGEventCreateKeyboardEvent with no event source: none when the event
  // cannot be created (for instance a key this backend cannot type).
  virtual std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode keyCode, bool keyDown) = 0;
  // CGEventPost to the HID event tap. On failure the answer says why, as a
  // fragment for a log line, and nothing of the event took effect, with one
  // exception: where the server stopped answering after the event was sent,
  // the event takes effect once it answers again. A backend that cannot
  // tell sends the key-up of a key it pressed all the same, so that no key
  // stays held.
  virtual std::expected<void, std::string> post(const KeyboardEvent& event) = 0;
  // Says that events are about to be posted (a paste's, once its chord is
  // chosen). A backend may start reading what posting needs, so that the
  // answer is on its way meanwhile; what it reads then stands for the
  // keyboard as it is at this call, and a post that comes long after reads
  // afresh. Doing nothing is correct.
  virtual void willPostEvents() {}
  // Posts the events in order, as post would one by one (a chord's key-down
  // and key-up); a backend may send them together and wait once. Stops at
  // the first event that cannot be posted: those before it took effect, it
  // and those after did not, but for the exception post makes.
  virtual std::expected<void, std::string> postEvents(std::span<const KeyboardEvent> events) {
    for (const KeyboardEvent& event : events) {
      if (auto posted = post(event); !posted) return posted;
    }
    return {};
  }
};

std::shared_ptr<KeyboardEventPoster> keyboardEventPoster();
// Installs a backend; an empty pointer restores the default one.
void setKeyboardEventPoster(std::shared_ptr<KeyboardEventPoster> poster);

}  // namespace platform
