#include "X11Accessibility.h"

#include "platform/Log.h"

namespace platform::linux_input {

X11Accessibility::X11Accessibility(std::shared_ptr<X11KeyboardEventPoster> poster)
    : poster_(std::move(poster)) {}

bool X11Accessibility::isProcessTrusted() { return poster_->postingAvailability().has_value(); }

bool X11Accessibility::promptTrustProcess() {
  auto available = poster_->postingAvailability();
  if (!available) {
    std::call_once(explained_, [&] {
      log("Accessibility: this process cannot post keystrokes, so it is not trusted: " +
          available.error() + ". It needs an X11 session (or XWayland) whose server has the "
          "XTEST extension; there is nothing to grant.");
    });
  }
  return available.has_value();
}

}  // namespace platform::linux_input
