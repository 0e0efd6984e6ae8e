// Inside the platform layer: keyboard events typed into a Wayland compositor
// through the virtual keyboard protocol, at the physical key of the event's
// virtual key code.
//
// A chord that carries a character resolves as that character in every
// layout of the seat's keymap: on the key that types it, in another layout
// made effective for the chord, or on a spare key code given the character
// (the keymap with it is uploaded for the chord).
//
// The virtual keyboard has a modifier and layout state of its own, which the
// compositor gives the focused client while the virtual keyboard types: the
// flags of an event are that state, so modifiers the user holds on another
// keyboard take no part in the chord. Any thread may call.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "WaylandDesktop.h"
#include "platform/KeyboardEvents.h"

namespace platform::wayland_input {

class VirtualKeyboardEventPoster final : public KeyboardEventPoster {
 public:
  explicit VirtualKeyboardEventPoster(std::shared_ptr<WaylandDesktop> desktop);

  std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode keyCode, bool keyDown) override;
  std::expected<void, std::string> post(const KeyboardEvent& event) override;

 private:
  std::shared_ptr<WaylandDesktop> desktop_;
};

}  // namespace platform::wayland_input
