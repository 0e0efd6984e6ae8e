/*
 * Answers accessibility queries from atomics that a test can switch at run time, counting queries
 * and prompts separately.
 */
#include "platform/testing/SwitchableAccessibility.h"

namespace platform::testing {

bool SwitchableAccessibility::isProcessTrusted() {
  ++queries_;
  return trusted_.load();
}

bool SwitchableAccessibility::promptTrustProcess() {
  ++prompts_;
  // Stored before the read below, so the prompt that grants trust already answers true.
  if (grantsOnPrompt_.load()) trusted_.store(true);
  return trusted_.load();
}

ScopedAccessibility::ScopedAccessibility(bool trusted)
    : backend_(std::make_shared<SwitchableAccessibility>(trusted)) {
  setAccessibilityBackend(backend_);
}

ScopedAccessibility::~ScopedAccessibility() { setAccessibilityBackend(nullptr); }

}  // namespace platform::testing
