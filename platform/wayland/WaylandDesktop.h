// Inside the platform layer: the Wayland desktop session as the keyboard
// backends and the focused-application lookup share it. One connection to the compositor, made again when the
// compositor goes away and comes back, and one virtual keyboard on its seat
// for as long as the connection lasts: a keyboard made just before a
// keystroke would lose it, since the focused client learns of a seat's first
// keyboard only after a round trip of its own.
//
// Any thread may call; one lock serialises everything that touches the
// connection. Only the main thread lets go of a lost connection (its
// descriptor may be watched there): until it has, a call on another thread
// answers the loss instead of connecting again; after that, any thread's
// call connects anew, though not twice within a retry interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "WaylandConnection.h"
#include "linux/XkbHandles.h"
#include "linux/XkbLayout.h"

struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace platform {
class DescriptorWatch;
class RunLoop;
class Timer;
}  // namespace platform

namespace platform::wayland_input {

// The agent's keyboard on the seat, and what the keyboard events backend
// keeps about the chord it is typing.
struct VirtualKeyboard {
  zwp_virtual_keyboard_v1* proxy = nullptr;
  // The keymap last uploaded, as text and compiled.
  std::string keymapText;
  std::unique_ptr<xkb_keymap, linux_input::KeymapUnref> keymap;
  // Evdev codes of the keys this keyboard holds down, and of the modifier
  // keys it pressed for their chord.
  std::vector<std::uint32_t> keysDown;
  std::vector<std::uint32_t> modifierKeysDown;
  // The key each virtual key code's key-down pressed, for its key-up.
  std::map<std::uint16_t, std::uint32_t> chordKeys;
  // The layout the chord is typed in.
  std::uint32_t group = 0;
  // Replaces the keymap; false when the text does not compile.
  bool upload(const std::string& text);
};

// A facility that keeps objects of its own on the desktop's connection (a
// global it binds, with its listeners): told of each new connection, and
// before each one goes, so that its objects never outlive the connection
// they were made on. Both calls come with the desktop's lock held, which
// also covers every listener that a dispatch of the connection runs.
class WaylandConnectionClient {
 public:
  virtual ~WaylandConnectionClient() = default;
  virtual void connectionOpened(WaylandConnection& connection) = 0;
  virtual void connectionClosing() = 0;
};

class WaylandDesktop : public std::enable_shared_from_this<WaylandDesktop> {
 public:
  // The display named, or $WAYLAND_DISPLAY; the configuration file gives the
  // layout while the seat has announced no keymap.
  static std::shared_ptr<WaylandDesktop> make(
      std::optional<std::string> displayName = std::nullopt,
      std::filesystem::path keyboardConfiguration = linux_input::kSystemKeyboardConfiguration);
  ~WaylandDesktop();

  // Connects when there is no connection. Answers whether keystrokes can be
  // posted; if not, why not, as a fragment for a log line.
  std::expected<void, std::string> postingAvailability();
  // Whether the compositor is reachable but lacks the virtual keyboard.
  bool lacksVirtualKeyboard();

  // The layout: the seat keyboard's keymap, or the configured layout's while
  // the seat has announced none (also without a compositor). Empty when
  // neither gives one.
  std::string currentKeymap();

  // Runs body with the connection and the virtual keyboard, connecting
  // first, then waits until the compositor has handled what body sent.
  // Answers body's failure, or why there is no usable virtual keyboard.
  std::expected<void, std::string> withKeyboard(
      const std::function<std::expected<void, std::string>(WaylandConnection&, VirtualKeyboard&)>&
          body);

  // Adds a client of the connection, told at once when there is one. It
  // must be removed before it is destroyed; removing it tells it that the
  // connection goes (for it).
  void addConnectionClient(WaylandConnectionClient* client);
  void removeConnectionClient(WaylandConnectionClient* client);
  // Runs body with the connection, connecting first (whether or not the
  // compositor can be typed into), and answers what body answers; or why
  // there is no connection. Off the main thread, a connection the
  // compositor has ended answers its failure until the main thread lets go
  // of it: once the main loop sees the end, after watch, or else at the
  // next call on the main thread. (The paste request, on the main thread,
  // is the caller that asks for the focused application.)
  std::expected<void, std::string> withConnection(
      const std::function<std::expected<void, std::string>(WaylandConnection&)>& body);

  // Watches the compositor on the main run loop: onChange runs there after
  // the seat announced a keymap and after each new connection. While the
  // compositor is gone, connects again every few seconds. Call once, on the
  // main thread.
  void watch(std::function<void()> onChange);

  explicit WaylandDesktop(std::optional<std::string> displayName,
                          std::filesystem::path keyboardConfiguration);

 private:
  // All with mutex_ held.
  std::expected<void, std::string> ensureConnected();
  std::expected<void, std::string> connect();
  std::expected<void, std::string> makeConnection();
  void disconnect();
  void dropLostConnection();  // main thread
  std::string fallbackKeymap();
  std::string keymapToUpload();
  void announceChanges();
  void armWatch();
  void waitReadable();
  void startRetrying();

  void readable();  // main thread

  std::optional<std::string> displayName_;
  std::filesystem::path keyboardConfiguration_;
  std::mutex mutex_;
  std::unique_ptr<WaylandConnection> connection_;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  std::optional<VirtualKeyboard> keyboard_;
  // Set while the connection cannot type (no protocol, no seat).
  std::optional<std::string> unusable_;
  std::optional<std::string> fallbackKeymap_;
  std::uint64_t connections_ = 0;
  // When connect last ended a try, and why that try or the connection it
  // made failed: the answer until the next try, which may come only a retry
  // interval later (a compositor that ends every connection at once is not
  // to be connected to in a loop).
  std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
  std::string lastFailure_;
  std::vector<WaylandConnectionClient*> clients_;

  std::function<void()> onChange_;
  // The watch on the connection's descriptor, through the main run loop's
  // backend, and that loop, which must outlive it.
  std::shared_ptr<RunLoop> watchLoop_;
  std::unique_ptr<DescriptorWatch> watch_;
  std::shared_ptr<Timer> retry_;
  std::uint64_t announcedConnection_ = 0;
  std::uint64_t announcedKeymap_ = 0;
};

}  // namespace platform::wayland_input
