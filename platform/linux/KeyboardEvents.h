// Inside the platform layer: keyboard events typed into the X server through
// its XTEST extension, at the physical key of the event's virtual key code.
//
// The flags of an event replace the modifier state for as long as keys that
// this poster pressed are down: modifier keys the user holds are released
// first and pressed again once the last such key is up, so that the window
// receives exactly the requested chord. Any thread may call.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/KeyboardEvents.h"

namespace platform::linux_input {

class X11KeyboardEventPoster final : public KeyboardEventPoster {
 public:
  // Connects on first use to the display named, or to $DISPLAY.
  explicit X11KeyboardEventPoster(std::optional<std::string> displayName = std::nullopt);
  ~X11KeyboardEventPoster() override;

  std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode keyCode, bool keyDown) override;
  void post(const KeyboardEvent& event) override;

  // Whether events can be posted now; if not, what is missing (no display,
  // or a server without XTEST), as a fragment for a log line.
  std::expected<void, std::string> postingAvailability();

 private:
  struct Connection;
  std::expected<void, std::string> ensureConnected();  // with mutex_ held
  void logOnce(const std::string& line);

  std::optional<std::string> displayName_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  // Keys pressed through this poster that are still down, the modifier keys
  // it pressed for their chord, and the user's modifier keys it released.
  std::vector<std::uint8_t> keysDown_;
  std::vector<std::uint8_t> modifiersPressed_;
  std::vector<std::uint8_t> modifiersReleased_;
  std::vector<std::string> logged_;
};

}  // namespace platform::linux_input
