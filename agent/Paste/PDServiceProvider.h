// The agent's service provider "helper_service": reports the agent's version,
// reports and requests accessibility trust, pastes by posting Command-V into
// whatever has the keyboard focus, and ends the agent on request.
//
// The key that types "v" depends on the keyboard layout, so the provider
// keeps its key code, looks it up at creation and again whenever the input
// source changes. Main thread only: create, use and destroy it there (the
// input-source notices it observes are delivered there too).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KWXPC/KWXPCServiceProvider.h"
#include "platform/Error.h"
#include "platform/KeyboardEvents.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "Paste/PasteShortcuts.h"

namespace agent {

class PDServiceProvider : public KWXPCServiceProvider {
 public:
  // The answers to "paste" when the keystroke could not be built or could
  // not be typed, so that the client is not told that something was pasted.
  class Error {
   public:
    enum class Case : std::int64_t { keyboardEventsUnavailable = 1, keyboardEventsNotPosted = 2 };
    static constexpr const char* domain = "PDServiceProvider.Error";
    static constexpr const char* keyboardEventsUnavailableDescription =
        "The keyboard events for the paste shortcut could not be created";
    static constexpr const char* keyboardEventsNotPostedDescription =
        "The paste shortcut could not be typed";

    explicit Error(Case errorCase = Case::keyboardEventsUnavailable, std::string reason = {})
        : case_(errorCase), reason_(std::move(reason)) {}
    // The reason, when there is one, travels as the failure reason.
    platform::Error toError() const;

   private:
    Case case_;
    std::string reason_;
  };

  // The character the paste shortcut must type, whichever key types it.
  static constexpr char16_t kPasteCharacter = u'v';
  static constexpr platform::CGKeyCode kDefaultKeyCodeV = 9;

  PDServiceProvider();
  ~PDServiceProvider() override;

  std::optional<std::string> providerIdentifier() const override;
  std::vector<std::string> supportedOperations() const override;
  void performRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                      KWXPCServiceRequestCompletionHandler completionHandler) override;

  // The five operations; each calls its completion exactly once, before it returns.
  void handleVersionRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                            const KWXPCServiceRequestCompletionHandler& completionHandler);
  void handlePasteRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                          const KWXPCServiceRequestCompletionHandler& completionHandler);
  void handleIsAccessibilityProcessTrustedRequest(
      const std::shared_ptr<KWXPCServiceRequest>& request,
      const KWXPCServiceRequestCompletionHandler& completionHandler);
  void handleValidatePasteRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                                  const KWXPCServiceRequestCompletionHandler& completionHandler);
  // Answers at once; the process exits 0.1 seconds later.
  void handleExitRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                         const KWXPCServiceRequestCompletionHandler& completion);

  // Never prompts. Always true on systems older than 10.14.
  bool isAccessibilityTrusted() const;
  // Asks, prompts if need be, and asks again; hands out the not-trusted
  // error (when error is given) and answers false when trust is missing.
  bool grantAccessToAccessibilitySystemAndReturnError(platform::Error* error);

  void updateCachedKeyCodes();
  void keyboardInputSourceChanged(const platform::Notification& notification);
  void registerForNotifications();

  // The user's "PasteShortcuts" preference as it stands now; its warnings
  // are logged when they differ from the last reading's.
  PasteShortcutTable pasteShortcutsPreference();
  // The chord for the application that has the keyboard focus now.
  PasteChord pasteChordForFocusedApplication(const PasteShortcutTable& userTable);
  // Where "PasteShortcuts" is read (the agent's own defaults unless a test
  // gives others).
  void setPreferences(std::shared_ptr<platform::UserDefaults> preferences) {
    preferences_ = std::move(preferences);
  }

  void logDebug(std::string_view text) const;
  void logWarning(std::string_view text) const;
  void logInfo(std::string_view text) const;
  void logError(std::string_view text) const;

  // The main bundle's version in three-part form; none when the bundle has
  // no readable version.
  std::optional<std::string> apiVersion() const;
  platform::CGKeyCode keyCodeV() const { return keyCodeV_; }
  void setKeyCodeV(platform::CGKeyCode keyCode) { keyCodeV_ = keyCode; }

  // The exit status "exit" uses: user data that is a number equal to a
  // signed 32-bit integer is that integer; anything else (other numbers,
  // text, booleans, nothing) is 0.
  static int exitStatusForUserData(const std::optional<nlohmann::json>& userData);

 private:
  platform::CGKeyCode keyCodeV_ = 0xFFFF;
  std::shared_ptr<platform::UserDefaults> preferences_;
  // The warnings of the latest reading of "PasteShortcuts": a preference is
  // warned about when it changes, not at every paste.
  std::vector<std::string> preferenceWarnings_;
};

}  // namespace agent
