/*
 * Carries out service requests and answers them through their completion handlers. performRequest
 * picks a handler by the operation's name and leaves unknown names to the base class. A paste
 * first passes the trust check, then builds a key-down and a key-up from the cached key code,
 * finds the chord for the focused application, and posts both events together. The cached key code
 * is shared between the input-source observer, which refreshes it, and the paste, which reads it.
 */
#include "Paste/PDServiceProvider.h"

#include <cmath>
#include <limits>

#include "App/AgentLog.h"
#include "Paste/UnicodeUtils.h"
#include "RQFoundation/Utilities/AccessibilityClientUtilities.h"
#include "RQFoundation/Utilities/DispatchQueueExtensions.h"
#include "RQFoundation/Versions/BundleVersion.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/FrontmostApplication.h"
#include "platform/InputSource.h"
#include "platform/SystemVersion.h"

namespace agent {
namespace {

constexpr const char* kProviderIdentifier = "helper_service";
constexpr const char* kVersionOperation = "api_version";
constexpr const char* kPasteOperation = "paste";
constexpr const char* kIsTrustedOperation = "is-accessibility-trusted";
constexpr const char* kValidatePasteOperation = "validate-paste";
constexpr const char* kExitOperation = "exit";

constexpr double kExitDelaySeconds = 0.1;

// Before 10.14 posting events needed no trust, so there is nothing to ask.
bool systemChecksTrust() {
  const platform::OperatingSystemVersion version = platform::operatingSystemVersion();
  // The minor version counts only within major version 10: 11.0 passes although its minor version
  // is below 14.
  return version.majorVersion > 10 || (version.majorVersion == 10 && version.minorVersion >= 14);
}

// Lets the log lines take a null request, which performRequest accepts.
std::string describe(const std::shared_ptr<KWXPCServiceRequest>& request) {
  return request ? request->description() : std::string("(null)");
}

}  // namespace

platform::Error PDServiceProvider::Error::toError() const {
  // The case's number becomes the error code, so the numbers in the enum are part of what a client
  // sees.
  platform::Error error = platform::Error::withDescription(
      domain, static_cast<std::int64_t>(case_),
      case_ == Case::keyboardEventsNotPosted ? keyboardEventsNotPostedDescription
                                             : keyboardEventsUnavailableDescription);
  // Without a reason the key is left out altogether, so a reader of the error finds no entry
  // rather than an empty text.
  if (!reason_.empty()) error.userInfo()[platform::NSLocalizedFailureReasonErrorKey] = reason_;
  return error;
}

PDServiceProvider::PDServiceProvider()
    : preferences_(platform::UserDefaults::forDomain(platform::UserDefaults::standard().domain())) {
  // Holds only until the lookup on the next line, which stores either the layout's key or the
  // default one.
  keyCodeV_ = 0xFFFF;
  updateCachedKeyCodes();
  registerForNotifications();
}

PDServiceProvider::~PDServiceProvider() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

void PDServiceProvider::registerForNotifications() {
  // Raw this is safe: the destructor removes the observer on the main
  // thread, and the center never delivers to a removed observer.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::kTISNotifySelectedKeyboardInputSourceChanged, std::nullopt,
      [this](const platform::Notification& notification) {
        keyboardInputSourceChanged(notification);
      });
}

void PDServiceProvider::keyboardInputSourceChanged(const platform::Notification& notification) {
  // Only the log line depends on the level; the key code is refreshed on every notice.
  if (agentLogs(AgentLogLevel::debug)) {
    logDebug("Keyboard input source changed: " + notification.description());
  }
  updateCachedKeyCodes();
}

void PDServiceProvider::updateCachedKeyCodes() {
  logDebug("Updating cached key codes");
  bool isDefaultKeyCodeReturned = false;
  // The flag is needed because the key code alone cannot tell a fallback from a layout where "v"
  // really is on key 9.
  const platform::CGKeyCode keyCode =
      UnicodeUtils::keyCodeForCharacter('v', kDefaultKeyCodeV, &isDefaultKeyCodeReturned);
  if (isDefaultKeyCodeReturned) {
    logInfo("Invalid virtual key code for character 'v', fallback to default key code " +
            std::to_string(keyCode));
  }
  // The fallback is stored too, so that a paste has a key to press on a layout without "v";
  // handlePasteRequest then sets the character on the events itself.
  keyCodeV_ = keyCode;
}

std::optional<std::string> PDServiceProvider::providerIdentifier() const {
  return kProviderIdentifier;
}

// Keep this list in step with the branches of performRequest: a name listed here without a branch
// there ends up in the base class.
std::vector<std::string> PDServiceProvider::supportedOperations() const {
  return {kVersionOperation, kPasteOperation, kIsTrustedOperation, kValidatePasteOperation,
          kExitOperation};
}

void PDServiceProvider::performRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                                       KWXPCServiceRequestCompletionHandler completionHandler) {
  // The request's description is built only when it is written.
  if (agentLogs(AgentLogLevel::debug)) logDebug("Handling request: " + describe(request));
  // A null request gives no operation, which equals none of the names below and so takes the last
  // branch.
  const std::optional<std::string> operation =
      request ? request->operationIdentifier() : std::nullopt;
  if (operation == kVersionOperation) {
    handleVersionRequest(request, completionHandler);
  } else if (operation == kPasteOperation) {
    handlePasteRequest(request, completionHandler);
  } else if (operation == kIsTrustedOperation) {
    handleIsAccessibilityProcessTrustedRequest(request, completionHandler);
  } else if (operation == kValidatePasteOperation) {
    handleValidatePasteRequest(request, completionHandler);
  } else if (operation == kExitOperation) {
    handleExitRequest(request, completionHandler);
  } else {
    logInfo("Unhandled request: " + describe(request));
    // The handler may be moved here because this branch uses it for the last time; the branches
    // above pass it by reference.
    KWXPCServiceProvider::performRequest(request, std::move(completionHandler));
  }
}

void PDServiceProvider::handleVersionRequest(
    const std::shared_ptr<KWXPCServiceRequest>&,
    const KWXPCServiceRequestCompletionHandler& completionHandler) {
  std::shared_ptr<KWXPCServiceResponse> response;
  if (std::optional<std::string> version = apiVersion()) {
    response = KWXPCServiceResponse::responseWithUserData(*version);
  } else {
    // A bundle without a readable version: an answer without user data
    // rather than an invented number.
    response = std::make_shared<KWXPCServiceResponse>();
  }
  completionHandler(response, std::nullopt);
}

void PDServiceProvider::handlePasteRequest(
    const std::shared_ptr<KWXPCServiceRequest>&,
    const KWXPCServiceRequestCompletionHandler& completionHandler) {
  platform::Error error;
  // Trust comes first, so that without it no event is created and the client gets the not-trusted
  // error instead of a silent failure.
  if (!grantAccessToAccessibilitySystemAndReturnError(&error)) {
    completionHandler(nullptr, error);
    return;
  }

  logDebug("Creating keyboard events");
  const std::shared_ptr<platform::KeyboardEventPoster> poster = platform::keyboardEventPoster();
  std::optional<platform::KeyboardEvent> keyDown = poster->createKeyboardEvent(keyCodeV_, true);
  std::optional<platform::KeyboardEvent> keyUp = poster->createKeyboardEvent(keyCodeV_, false);
  // Both events must exist before either is posted: a key-down without its key-up would leave the
  // key pressed.
  if (!keyDown || !keyUp) {
    logError("Could not create keyboard events for key code " + std::to_string(keyCodeV_));
    completionHandler(nullptr, Error().toError());
    return;
  }
  // Read before willPostEvents, so that only the application lookup stands between that call and
  // the posting.
  const PasteShortcutTable userTable = pasteShortcutsPreference();
  // The keyboard's state is asked for right before the focused application,
  // so that the backend's answer comes in while the lookup waits for its own.
  poster->willPostEvents();
  const PasteChord chord = pasteChordForFocusedApplication(userTable);
  // Both events carry the same flags, so the key is released under the same modifiers it was
  // pressed with.
  keyDown->setFlags(chord.flags());
  keyUp->setFlags(chord.flags());
  // The chord must mean "v" even where the cached key types another letter
  // (a layout without "v", or one that changed a moment ago).
  keyDown->setUnicodeString(std::u16string(1, kPasteCharacter));
  keyUp->setUnicodeString(std::u16string(1, kPasteCharacter));
  logDebug("Posting keyboard events");
  // Together, so that the backend may send them at once; a key-down that
  // did not arrive has nothing to release, and the key-up is not posted.
  const platform::KeyboardEvent chordEvents[] = {*keyDown, *keyUp};
  std::expected<void, std::string> posted = poster->postEvents(chordEvents);
  if (!posted) {
    // The poster's reason goes both to the log and into the client's error.
    logError("Could not post keyboard events: " + posted.error());
    completionHandler(nullptr,
                      Error(Error::Case::keyboardEventsNotPosted, posted.error()).toError());
    return;
  }
  logDebug("Finished posting keyboard events");
  // Success is an answer with neither a response nor an error.
  completionHandler(nullptr, std::nullopt);
}

void PDServiceProvider::handleIsAccessibilityProcessTrustedRequest(
    const std::shared_ptr<KWXPCServiceRequest>&,
    const KWXPCServiceRequestCompletionHandler& completionHandler) {
  completionHandler(KWXPCServiceResponse::responseWithUserData(isAccessibilityTrusted()),
                    std::nullopt);
}

void PDServiceProvider::handleValidatePasteRequest(
    const std::shared_ptr<KWXPCServiceRequest>&,
    const KWXPCServiceRequestCompletionHandler& completionHandler) {
  platform::Error error;
  // Runs the same trust check as a paste but stops there, so nothing is typed. It may prompt,
  // unlike the operation that only reports trust.
  if (!grantAccessToAccessibilitySystemAndReturnError(&error)) {
    completionHandler(nullptr, error);
    return;
  }
  completionHandler(nullptr, std::nullopt);
}

void PDServiceProvider::handleExitRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                                          const KWXPCServiceRequestCompletionHandler& completion) {
  // Worked out now and captured by value, so the delayed block needs neither the request nor this
  // provider.
  const int status = exitStatusForUserData(request ? request->userData() : std::nullopt);
  // The process ends as on a supervisor's stop, without the delegate's
  // call: streams flushed, static objects left to the threads still running.
  RQFoundation::asyncAfter(platform::DispatchQueue::main(), kExitDelaySeconds,
                           [status] { platform::exitProcess(status); });
  // On the main thread the block above cannot run before this method returns, so the completion is
  // called before the process ends.
  completion(nullptr, std::nullopt);
}

PasteShortcutTable PDServiceProvider::pasteShortcutsPreference() {
  PasteShortcutTable userTable;
  std::vector<std::string> warnings;
  // Null preferences, which setPreferences allows, give an empty table, and the built-in one then
  // decides.
  if (preferences_) {
    if (std::optional<platform::PropertyList> value =
            preferences_->objectForKey(kPasteShortcutsPreferenceKey)) {
      userTable = pasteShortcutsFromPreference(*value, warnings);
    }
  }
  // The whole list is compared, so a changed set of warnings is logged in full. Once the
  // preference is corrected the list becomes empty and is remembered as such; the same mistake
  // made later is therefore logged again.
  if (warnings != preferenceWarnings_) {
    for (const std::string& warning : warnings) logWarning(warning);
    preferenceWarnings_ = std::move(warnings);
  }
  return userTable;
}

PasteChord PDServiceProvider::pasteChordForFocusedApplication(const PasteShortcutTable& userTable) {
  auto names = platform::frontmostApplicationBackend()->frontmostApplicationNames();
  // A failed lookup and an empty list of names end alike, with plain control+v; only the log line
  // tells them apart, and error() may be read only in the failed case.
  if (!names || names->empty()) {
    logDebug("Paste shortcut control+v for an unknown application (" +
             (names ? std::string("the focused window names none") : names.error()) + ")");
    return PasteChord{};
  }
  const PasteChord chord = pasteChordForApplication(*names, userTable);
  std::string quoted;
  // Two names a and b are logged as "a", "b": the separator comes only once something has been
  // written.
  for (const std::string& name : *names) {
    quoted += (quoted.empty() ? "\"" : ", \"") + name + "\"";
  }
  logDebug("Paste shortcut " + chord.description() + " for the application " + quoted);
  return chord;
}

// Examples: 3 and 3.0 give 3, -1 gives -1, while 3.5, 2147483648 and "3" give 0. Out-of-range
// numbers are not clamped.
int PDServiceProvider::exitStatusForUserData(const std::optional<nlohmann::json>& userData) {
  if (!userData) return 0;
  constexpr std::int64_t kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<std::int32_t>::max();
  // The json library counts unsigned numbers as integers too, so they are excluded here and get
  // their own branch; reading a huge one as signed could turn it negative.
  if (userData->is_number_integer() && !userData->is_number_unsigned()) {
    const auto value = userData->get<std::int64_t>();
    return value >= kLowest && value <= kHighest ? static_cast<int>(value) : 0;
  }
  if (userData->is_number_unsigned()) {
    const auto value = userData->get<std::uint64_t>();
    // Compared as unsigned 64-bit, before the cast, so a large number cannot wrap into the
    // accepted range.
    return value <= static_cast<std::uint64_t>(kHighest) ? static_cast<int>(value) : 0;
  }
  if (userData->is_number_float()) {
    const double value = userData->get<double>();
    // The range is tested before the cast, since converting a double that does not fit in an int
    // is undefined. Both limits are exact as doubles, so the comparison does not round.
    if (std::isfinite(value) && std::trunc(value) == value && value >= double(kLowest) &&
        value <= double(kHighest)) {
      return static_cast<int>(value);
    }
  }
  return 0;
}

bool PDServiceProvider::isAccessibilityTrusted() const {
  if (!systemChecksTrust()) return true;
  return RQFoundation::AccessibilityClientUtilities::isProcessTrusted();
}

// Goes from the quiet check to the prompt and then to a last check that supplies the error. The
// error is written only when the answer is false; on success the caller's object stays as it was.
bool PDServiceProvider::grantAccessToAccessibilitySystemAndReturnError(platform::Error* error) {
  using RQFoundation::AccessibilityClientUtilities;
  if (!systemChecksTrust()) return true;
  if (AccessibilityClientUtilities::isProcessTrusted()) return true;
  if (AccessibilityClientUtilities::promptTrustProcess()) return true;
  auto validated = AccessibilityClientUtilities::validateIsProcessTrusted();
  if (!validated) {
    if (error) *error = validated.error();
    return false;
  }
  return true;
}

void PDServiceProvider::logDebug(std::string_view text) const {
  agentLog(AgentLogLevel::debug, text);
}
void PDServiceProvider::logWarning(std::string_view text) const {
  agentLog(AgentLogLevel::warning, text);
}
void PDServiceProvider::logInfo(std::string_view text) const {
  agentLog(AgentLogLevel::info, text);
}
void PDServiceProvider::logError(std::string_view text) const {
  agentLog(AgentLogLevel::error, text);
}

// Gives none both without a main bundle and without a readable version; handleVersionRequest
// answers either with a response that has no user data.
std::optional<std::string> PDServiceProvider::apiVersion() const {
  const std::shared_ptr<platform::Bundle> bundle = platform::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  std::optional<RQFoundation::SemanticVersion> version = RQFoundation::version(*bundle);
  if (!version) return std::nullopt;
  return version->stringValue();
}

}  // namespace agent
