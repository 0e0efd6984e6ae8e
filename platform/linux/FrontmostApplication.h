// Inside the platform layer: the focused application on an X server. The
// window manager's _NET_ACTIVE_WINDOW names the focused window; without a
// window manager that sets it, the server's input focus does (walking up to
// the top-level window that carries a WM_CLASS). The names are the window's
// WM_CLASS: instance name, then class name. A server that went away, or was
// restarted, is connected to again in the call that finds it gone. Any
// thread may call.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "X11Connection.h"
#include "platform/FrontmostApplication.h"

namespace platform::linux_input {

class X11FrontmostApplication final : public FrontmostApplicationBackend {
 public:
  // Connects on first use to the display named, or to $DISPLAY.
  explicit X11FrontmostApplication(std::optional<std::string> displayName = std::nullopt);

  std::expected<std::vector<std::string>, std::string> frontmostApplicationNames() override;

  // Drops the events that the server sent unasked and that were read while
  // waiting for replies (every client is told of each change of the
  // keyboard map), and answers how many there were.
  std::size_t dropQueuedEvents();

 private:
  // With mutex_ held.
  std::expected<std::vector<std::string>, std::string> lookUp();
  std::expected<void, std::string> ensureConnected();
  std::size_t dropQueuedEventsLocked();

  const std::optional<std::string> displayName_;
  std::mutex mutex_;
  XcbConnection connection_;
  PatientReplies replies_;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t activeWindowAtom_ = XCB_NONE;
  // The windows the last lookup walked, from the focused one up. The next
  // lookup asks about them in the same batch as the focus; an answer is used
  // only for the window the walk reaches this time.
  std::vector<xcb_window_t> lastWalk_;
};

}  // namespace platform::linux_input
