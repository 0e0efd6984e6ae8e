// Accessibility trust: whether this process may post input events into the
// user's session, and the prompt that asks the user to grant it.
//
// The backend is chosen at start (setAccessibilityBackend); tests install a
// switchable double. Any thread may call.
#pragma once

#include <memory>

namespace platform {

class AccessibilityBackend {
 public:
  virtual ~AccessibilityBackend() = default;
  // AXIsProcessTrusted.
  virtual bool isProcessTrusted() = 0;
  // AXIsProcessTrustedWithOptions with the prompt option: asks the user to
  // grant trust where that is possible, and answers the current state.
  virtual bool promptTrustProcess() = 0;
};

std::shared_ptr<AccessibilityBackend> accessibilityBackend();
// Installs a backend; an empty pointer restores the default one.
void setAccessibilityBackend(std::shared_ptr<AccessibilityBackend> backend);

}  // namespace platform
