// Whether this process is trusted to post input events, and the prompt that
// asks the user to trust it. Answers come from the platform's accessibility
// backend; any thread may ask.
#pragma once

#include <cstdint>
#include <expected>

#include "platform/Error.h"

namespace RQFoundation {

class AccessibilityClientUtilities {
 public:
  AccessibilityClientUtilities() = delete;

  class Error : public platform::ErrorCases<Error> {
   public:
    enum class Case : std::int64_t { notTrusted = 1 };
    static constexpr const char* domain = "AccessibilityClientUtilities.Error";

    static Error notTrusted() { return Error(); }
    Case errorCase() const { return Case::notTrusted; }
    // The domain above, code 1, no user info.
    platform::Error toError() const;
    operator platform::Error() const { return toError(); }

    friend bool operator==(const Error&, const Error&) { return true; }
  };

  // Asks without prompting.
  static bool isProcessTrusted();
  // Fails with Error::notTrusted when the process is not trusted.
  static std::expected<void, platform::Error> validateIsProcessTrusted();
  // Asks with the prompt, so the user is told how to grant trust; answers
  // whether the process is trusted now.
  static bool promptTrustProcess();
};

}  // namespace RQFoundation
