// Inside the platform layer: the keyboard input source of a Wayland session,
// the keymap of the seat's keyboard as the compositor announces it (or the
// configured layout while it has announced none). A client without a focused
// surface is not told the active layout group, so the source is the keymap's
// first layout, the one a keyboard starts in. Any thread may call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "WaylandDesktop.h"
#include "platform/InputSource.h"

namespace platform::wayland_input {

class WaylandInputSourceBackend final : public InputSourceBackend {
 public:
  explicit WaylandInputSourceBackend(std::shared_ptr<WaylandDesktop> desktop);
  std::optional<KeyboardInputSource> currentKeyboardInputSource() override;

 private:
  std::shared_ptr<WaylandDesktop> desktop_;
  std::mutex mutex_;
  // The last keymap rendered, since a seat announces the same one often.
  std::string renderedKeymap_;
  std::optional<KeyboardInputSource> rendered_;
};

}  // namespace platform::wayland_input
