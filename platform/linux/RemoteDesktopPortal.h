// Inside the platform layer: a client of the desktop's RemoteDesktop portal
// (org.freedesktop.portal.RemoteDesktop on the session bus), through which a
// Wayland desktop without a virtual-keyboard protocol lets an ordinary
// program type keys once the user has agreed.
//
// One keyboard-only session is made on demand and kept; when the desktop
// closes it, or the portal service or the bus goes away, the next start
// makes a new one. GDBus runs on a thread of this
// client's own, with a private main context, so the caller's run loop (Asio
// or GLib) is never involved. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform::linux_input {

// AvailableDeviceTypes and SelectDevices' types.
inline constexpr std::uint32_t kRemoteDesktopKeyboard = 1;

struct KeysymEvent {
  std::int32_t keysym = 0;
  bool pressed = true;
  friend bool operator==(const KeysymEvent&, const KeysymEvent&) = default;
};

class RemoteDesktopPortal {
 public:
  struct Settings {
    // Empty: the session bus ($DBUS_SESSION_BUS_ADDRESS).
    std::string busAddress{};
    std::string portalName = "org.freedesktop.portal.Desktop";
    // How long a method call may take before it counts as unanswered.
    std::chrono::milliseconds callTimeout{10000};
    // How long one key may wait for the portal's reply: a paste holds its
    // caller, so this is as short as the other keyboard backends' round trips.
    std::chrono::milliseconds keyTimeout{2000};
    // The token that lets a later session skip the user's consent (portal
    // version 2 on): read before a session is selected, written when a
    // started session brings a new one. Either may be empty.
    std::function<std::optional<std::string>()> loadRestoreToken{};
    std::function<void(const std::string&)> saveRestoreToken{};
  };

  struct Description {
    std::uint32_t version = 0;
    std::uint32_t availableDeviceTypes = 0;
  };

  // Connects to the bus; the error says why not (no session bus, say).
  static std::expected<std::unique_ptr<RemoteDesktopPortal>, std::string> connect(
      Settings settings);
  ~RemoteDesktopPortal();
  RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
  RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

  // The portal's RemoteDesktop properties, read once and remembered; the
  // error says why they cannot be read (no portal, or none with RemoteDesktop).
  std::expected<Description, std::string> describe();

  // Whether a session has started and has not closed since.
  bool isStarted();
  // Asks for a session unless one has started or is being asked for, then
  // waits up to `wait` for the answer (the desktop may show a consent dialog,
  // which can take longer; a later call sees the outcome). Answers isStarted().
  bool start(std::chrono::milliseconds wait);
  // Sends the keys in order on the started session and waits for the
  // portal's replies; the error says what failed.
  std::expected<void, std::string> notifyKeysyms(std::span<const KeysymEvent> events);
  // Sends the keys in order after any sent before, without waiting for
  // replies: for keys that go up again after a failure, when the portal may
  // have stopped answering.
  void notifyKeysymsWithoutReply(std::span<const KeysymEvent> events);

  struct Impl;

 private:
  explicit RemoteDesktopPortal(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::linux_input
