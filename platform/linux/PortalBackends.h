// Inside the platform layer: keyboard events, the input source and
// accessibility trust through the desktop's RemoteDesktop portal, for Wayland
// desktops whose compositor offers no virtual-keyboard protocol.
//
// The portal takes keysyms, which the desktop finds in the user's own keymap,
// so the layout in which key codes are read here is a fixed one: the ANSI
// positions with their U.S. characters. The key lookup finds "v" at its U.S.
// key, and that key is sent as the keysym "v" whatever the user's layout.
// Trust means that the portal's keyboard session has started; asking for
// trust starts it, which is when the desktop asks the user for consent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "RemoteDesktopPortal.h"
#include "platform/Accessibility.h"
#include "platform/InputSource.h"
#include "platform/KeyboardEvents.h"
#include "platform/UserDefaults.h"

namespace platform::linux_input {

// The preferences key of the portal's restore token.
inline constexpr const char* kRemoteDesktopRestoreTokenKey = "RemoteDesktopRestoreToken";

// Settings for the session bus's portal that keep the restore token in the
// given preferences (the agent's own).
RemoteDesktopPortal::Settings portalSettingsKeepingTokenIn(std::shared_ptr<UserDefaults> defaults);

// The keysym that the key of a virtual key code types without modifiers in
// the U.S. layout; none for a position without one.
std::optional<std::int32_t> usKeysymForVirtualKey(CGKeyCode keyCode);

class PortalKeyboardEventPoster final : public KeyboardEventPoster {
 public:
  explicit PortalKeyboardEventPoster(std::shared_ptr<RemoteDesktopPortal> portal);

  std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode keyCode, bool keyDown) override;
  // A key-down presses the modifiers of its flags, then the key; the key-up
  // releases the key, then the modifiers its key-down pressed. An event
  // carrying a character is sent as that character's key symbol, which the
  // compositor finds a key for.
  std::expected<void, std::string> post(const KeyboardEvent& event) override;

 private:
  std::shared_ptr<RemoteDesktopPortal> portal_;
  std::mutex mutex_;
  std::vector<std::int32_t> modifiersDown_;
};

class PortalAccessibility final : public AccessibilityBackend {
 public:
  // The prompt waits up to promptWait for the session to start.
  PortalAccessibility(std::shared_ptr<RemoteDesktopPortal> portal,
                      std::chrono::milliseconds promptWait);
  bool isProcessTrusted() override;
  bool promptTrustProcess() override;

 private:
  std::shared_ptr<RemoteDesktopPortal> portal_;
  std::chrono::milliseconds promptWait_;
};

class PortalInputSource final : public InputSourceBackend {
 public:
  std::optional<KeyboardInputSource> currentKeyboardInputSource() override;
};

}  // namespace platform::linux_input
