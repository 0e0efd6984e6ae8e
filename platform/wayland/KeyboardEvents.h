// Inside the platform layer: keyboard events typed into a Wayland compositor
// through the virtual keyboard protocol, at the physical key of the event's
// virtual key code.
//
// The virtual keyboard has a modifier state of its own, which the compositor
// gives the focused client while the virtual keyboard types: the flags of an
// event are that state, so modifiers the user holds on another keyboard take
// no part in the chord. Any thread may call.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WaylandDesktop.h"
#include "platform/KeyboardEvents.h"

namespace platform::wayland_input {

class VirtualKeyboardEventPoster final : public KeyboardEventPoster {
 public:
  explicit VirtualKeyboardEventPoster(std::shared_ptr<WaylandDesktop> desktop);

  std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode keyCode, bool keyDown) override;
  void post(const KeyboardEvent& event) override;

 private:
  void logOnce(const std::string& line);

  std::shared_ptr<WaylandDesktop> desktop_;
  std::mutex mutex_;
  std::vector<std::string> logged_;
};

}  // namespace platform::wayland_input
