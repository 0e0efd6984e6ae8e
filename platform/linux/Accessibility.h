// Inside the platform layer: accessibility trust on an X11 desktop. A process
// there may post input events when its display's server has the XTEST
// extension; nothing can grant that at run time, so the prompt only says
// what is missing, once for each time it goes missing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KeyboardEvents.h"
#include "platform/Accessibility.h"

namespace platform::linux_input {

class X11Accessibility final : public AccessibilityBackend {
 public:
  explicit X11Accessibility(std::shared_ptr<X11KeyboardEventPoster> poster);
  bool isProcessTrusted() override;
  bool promptTrustProcess() override;

 private:
  std::shared_ptr<X11KeyboardEventPoster> poster_;
  std::mutex mutex_;
  std::optional<std::string> explained_;
};

}  // namespace platform::linux_input
