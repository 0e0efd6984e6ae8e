#include "Accessibility.h"

#include <algorithm>

#include "platform/Log.h"

namespace platform::wayland_input {

WaylandAccessibility::WaylandAccessibility(std::shared_ptr<WaylandDesktop> desktop)
    : desktop_(std::move(desktop)) {}

bool WaylandAccessibility::isProcessTrusted() {
  return desktop_->postingAvailability().has_value();
}

bool WaylandAccessibility::promptTrustProcess() {
  auto available = desktop_->postingAvailability();
  if (available) return true;
  std::string line = "Accessibility: this process cannot post keystrokes, so it is not trusted: " +
                     available.error() + ". ";
  if (desktop_->lacksVirtualKeyboard()) {
    line +=
        "This desktop is not supported yet: keystrokes reach Wayland compositors that offer that "
        "protocol (sway and the other wlroots-based ones) and X11 sessions; there is nothing to "
        "grant.";
  } else {
    line += "It needs a Wayland compositor that offers the virtual keyboard protocol "
            "(zwp_virtual_keyboard_manager_v1); there is nothing to grant.";
  }
  std::lock_guard lock(mutex_);
  if (std::ranges::find(explained_, line) == explained_.end()) {
    explained_.push_back(line);
    log(line);
  }
  return false;
}

}  // namespace platform::wayland_input
