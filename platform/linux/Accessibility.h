// Inside the platform layer: accessibility trust on an X11 desktop. A process
// there may post input events when its display's server has the XTEST
// extension; nothing can grant that at run time, so the prompt only says,
// once, what is missing.
#pragma once

#include <memory>
#include <mutex>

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
  std::once_flag explained_;
};

}  // namespace platform::linux_input
