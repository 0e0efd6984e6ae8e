// Inside the platform layer: keyboard events typed into the X server through
// its XTEST extension, at the physical key of the event's virtual key code.
//
// The flags of an event replace the modifier state for as long as keys that
// this poster pressed are down: modifier keys the user holds are released
// first and pressed again once the last such key is up, so that the window
// receives exactly the requested chord.
//
// An event that carries a character (its Unicode string) is typed so that
// the window resolves it as that character in every layout: on the key that
// gives it in the active layout, else on a key of another layout made
// effective for the chord, else on a spare key code mapped to it for a
// moment (ChordKey.h). When none can be, posting fails and says why; it never
// types another key. A lost server is reconnected at the next call. Any
// thread may call.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/KeyboardEvents.h"

namespace platform::linux_input {

class X11KeyboardEventPoster final : public KeyboardEventPoster {
 public:
  // Connects on first use to the display named, or to $DISPLAY.
  explicit X11KeyboardEventPoster(std::optional<std::string> displayName = std::nullopt);
  ~X11KeyboardEventPoster() override;

  std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode keyCode, bool keyDown) override;
  std::expected<void, std::string> post(const KeyboardEvent& event) override;
  // Asks the server for the keys down and the layout state, without waiting:
  // a post soon after takes the answer instead of asking then. Until that
  // post the server also tells of changes to the modifiers and the layout
  // group; after one, or when the answer shows a modifier held, the post
  // asks again.
  void willPostEvents() override;
  // The events' keys go to the server together, followed by one round trip.
  std::expected<void, std::string> postEvents(std::span<const KeyboardEvent> events) override;

  // Whether events can be posted now (the server answers and has XTEST and
  // XKB); if not, what is missing, as a fragment for a log line.
  std::expected<void, std::string> postingAvailability();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::linux_input
