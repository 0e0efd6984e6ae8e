#include "RQFoundation/Utilities/AccessibilityClientUtilities.h"

#include "platform/Accessibility.h"

namespace RQFoundation {

platform::Error AccessibilityClientUtilities::Error::toError() const {
  return platform::Error(domain, static_cast<std::int64_t>(Case::notTrusted));
}


bool AccessibilityClientUtilities::isProcessTrusted() {
  return platform::accessibilityBackend()->isProcessTrusted();
}

std::expected<void, platform::Error> AccessibilityClientUtilities::validateIsProcessTrusted() {
  if (!isProcessTrusted()) return std::unexpected(Error::notTrusted().toError());
  return {};
}

bool AccessibilityClientUtilities::promptTrustProcess() {
  return platform::accessibilityBackend()->promptTrustProcess();
}

}  // namespace RQFoundation
