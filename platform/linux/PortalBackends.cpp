#include "PortalBackends.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>

#include "KeyPositions.h"
#include "XkbHandles.h"
#include "XkbLayout.h"
#include "platform/Log.h"

namespace platform::linux_input {
namespace {

constexpr std::int32_t kControlL = 0xFFE3;
constexpr std::int32_t kShiftL = 0xFFE1;
constexpr std::int32_t kAltL = 0xFFE9;

const XkbLayoutNames kUSLayout{"evdev", "pc105", "us", "", ""};

// The U.S. keysyms of every virtual key code, computed once.
const std::array<std::int32_t, 128>& usKeysyms() {
  static const std::array<std::int32_t, 128> keysyms = [] {
    std::array<std::int32_t, 128> table{};
    std::unique_ptr<xkb_context, ContextUnref> context(
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) return table;
    const xkb_rule_names names{kUSLayout.rules.c_str(), kUSLayout.model.c_str(),
                               kUSLayout.layout.c_str(), nullptr, nullptr};
    std::unique_ptr<xkb_keymap, KeymapUnref> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return table;
    for (const KeyPosition& position : keyPositions()) {
      if (position.virtualKeyCode >= table.size()) continue;
      const xkb_keysym_t* syms = nullptr;
      const int count = xkb_keymap_key_get_syms_by_level(
          keymap.get(), position.evdevCode + kXKeyCodeOffset, 0, 0, &syms);
      if (count > 0) table[position.virtualKeyCode] = static_cast<std::int32_t>(syms[0]);
    }
    return table;
  }();
  return keysyms;
}

std::unexpected<std::string> notTyped(const std::string& why) {
  log("RemoteDesktop portal: a keystroke was not typed: " + why);
  return std::unexpected("the RemoteDesktop portal did not type it: " + why);
}

}  // namespace

RemoteDesktopPortal::Settings portalSettingsKeepingTokenIn(std::shared_ptr<UserDefaults> defaults) {
  RemoteDesktopPortal::Settings settings;
  settings.loadRestoreToken = [defaults] {
    return defaults->stringForKey(kRemoteDesktopRestoreTokenKey);
  };
  settings.saveRestoreToken = [defaults](const std::string& token) {
    if (auto stored = defaults->setObject(kRemoteDesktopRestoreTokenKey, PropertyList(token));
        !stored) {
      log("RemoteDesktop portal: the restore token was not kept: " +
          stored.error().localizedDescription());
    }
  };
  return settings;
}

std::optional<std::int32_t> usKeysymForVirtualKey(CGKeyCode keyCode) {
  if (keyCode >= usKeysyms().size() || usKeysyms()[keyCode] == 0) return std::nullopt;
  return usKeysyms()[keyCode];
}

PortalKeyboardEventPoster::PortalKeyboardEventPoster(std::shared_ptr<RemoteDesktopPortal> portal)
    : portal_(std::move(portal)) {}

std::optional<KeyboardEvent> PortalKeyboardEventPoster::createKeyboardEvent(CGKeyCode keyCode,
                                                                            bool keyDown) {
  if (!usKeysymForVirtualKey(keyCode)) return std::nullopt;
  return KeyboardEvent{keyCode, keyDown, 0};
}

std::expected<void, std::string> PortalKeyboardEventPoster::post(const KeyboardEvent& event) {
  std::optional<std::int32_t> keysym;
  if (event.unicodeString.size() == 1) {
    const xkb_keysym_t forCharacter = xkb_utf32_to_keysym(event.unicodeString.front());
    if (forCharacter != XKB_KEY_NoSymbol) keysym = static_cast<std::int32_t>(forCharacter);
  } else {
    keysym = usKeysymForVirtualKey(event.keyCode);
  }
  if (!keysym) {
    return std::unexpected("no key symbol for the virtual key code " +
                           std::to_string(event.keyCode));
  }
  // Held across the calls, so that what is recorded as down is what went out.
  std::lock_guard lock(mutex_);
  if (!event.keyDown) {
    // Every key goes up, the modifiers too, even after one fails to.
    std::vector<KeysymEvent> events{{*keysym, false}};
    for (auto it = modifiersDown_.rbegin(); it != modifiersDown_.rend(); ++it) {
      events.push_back({*it, false});
    }
    modifiersDown_.clear();
    std::expected<void, std::string> first;
    // After a release that failed (the portal may have stopped answering),
    // the others go out without a wait for replies.
    for (const KeysymEvent& up : events) {
      if (!first) {
        portal_->notifyKeysymsWithoutReply(std::span(&up, 1));
        continue;
      }
      if (auto sent = portal_->notifyKeysyms(std::span(&up, 1)); !sent) {
        first = std::unexpected(sent.error());
      }
    }
    if (!first) return notTyped(first.error());
    return {};
  }
  const PostedModifiers wanted = modifiersForFlags(event.flags);
  std::vector<std::int32_t> pressing;
  for (auto [on, modifier] : {std::pair{wanted.control, kControlL},
                              std::pair{wanted.shift, kShiftL}, std::pair{wanted.alt, kAltL}}) {
    if (on &&
        std::find(modifiersDown_.begin(), modifiersDown_.end(), modifier) == modifiersDown_.end()) {
      pressing.push_back(modifier);
    }
  }
  std::vector<KeysymEvent> events;
  for (std::int32_t modifier : pressing) events.push_back({modifier, true});
  events.push_back({*keysym, true});
  if (auto sent = portal_->notifyKeysyms(events); !sent) {
    // Nothing of it counts as down: what went out before the failure goes
    // up again, as far as the session still takes it, without a wait for a
    // portal that may have stopped answering.
    std::vector<KeysymEvent> ups;
    for (auto it = events.rbegin(); it != events.rend(); ++it) ups.push_back({it->keysym, false});
    portal_->notifyKeysymsWithoutReply(ups);
    return notTyped(sent.error());
  }
  modifiersDown_.insert(modifiersDown_.end(), pressing.begin(), pressing.end());
  return {};
}

PortalAccessibility::PortalAccessibility(std::shared_ptr<RemoteDesktopPortal> portal,
                                         std::chrono::milliseconds promptWait)
    : portal_(std::move(portal)), promptWait_(promptWait) {}

bool PortalAccessibility::isProcessTrusted() { return portal_->isStarted(); }

bool PortalAccessibility::promptTrustProcess() { return portal_->start(promptWait_); }

std::optional<KeyboardInputSource> PortalInputSource::currentKeyboardInputSource() {
  static const std::optional<KeyboardInputSource> source = inputSourceForLayoutNames(kUSLayout);
  return source;
}

}  // namespace platform::linux_input
