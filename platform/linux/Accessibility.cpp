#include "Accessibility.h"

#include "platform/Log.h"

namespace platform::linux_input {

X11Accessibility::X11Accessibility(std::shared_ptr<X11KeyboardEventPoster> poster)
    : poster_(std::move(poster)) {}

bool X11Accessibility::isProcessTrusted() {
  auto available = poster_->postingAvailability();
  if (available) {
    // Trust came back: the next loss is explained again.
    std::lock_guard lock(mutex_);
    explained_.reset();
  }
  return available.has_value();
}

bool X11Accessibility::promptTrustProcess() {
  auto available = poster_->postingAvailability();
  std::lock_guard lock(mutex_);
  if (available) {
    explained_.reset();
  } else if (explained_ != available.error()) {
    explained_ = available.error();
    log("Accessibility: this process cannot post keystrokes, so it is not trusted: " +
        available.error() + ". It needs an X11 session (or XWayland) whose server has the "
        "XTEST extension; there is nothing to grant.");
  }
  return available.has_value();
}

}  // namespace platform::linux_input
