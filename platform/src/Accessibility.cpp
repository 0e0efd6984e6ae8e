#include "platform/Accessibility.h"

#include <mutex>

#include "BackendSlot.h"
#include "platform/Log.h"

namespace platform {
namespace {

// Until a desktop backend is installed nothing can post keystrokes, so
// nothing is trusted.
class UntrustedAccessibility final : public AccessibilityBackend {
 public:
  bool isProcessTrusted() override {
    explainOnce();
    return false;
  }
  bool promptTrustProcess() override { return isProcessTrusted(); }

 private:
  void explainOnce() {
    std::call_once(once_, [] {
      log("Accessibility: no input-event backend is available, so this process cannot post "
          "keystrokes and is not trusted");
    });
  }
  std::once_flag once_;
};

detail::BackendSlot<AccessibilityBackend> slot;

}  // namespace

std::shared_ptr<AccessibilityBackend> accessibilityBackend() {
  return slot.get<UntrustedAccessibility>();
}
void setAccessibilityBackend(std::shared_ptr<AccessibilityBackend> backend) {
  slot.set(std::move(backend));
}

}  // namespace platform
