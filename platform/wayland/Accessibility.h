// Inside the platform layer: accessibility trust on a Wayland desktop. A
// process there may post input events while its compositor offers the
// virtual keyboard protocol; nothing can grant that at run time, so the
// prompt only says what is missing, once for each reason.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WaylandDesktop.h"
#include "platform/Accessibility.h"

namespace platform::wayland_input {

class WaylandAccessibility final : public AccessibilityBackend {
 public:
  explicit WaylandAccessibility(std::shared_ptr<WaylandDesktop> desktop);
  bool isProcessTrusted() override;
  bool promptTrustProcess() override;

 private:
  std::shared_ptr<WaylandDesktop> desktop_;
  std::mutex mutex_;
  std::vector<std::string> explained_;
};

}  // namespace platform::wayland_input
