// Inside the platform layer: one connection to the Wayland compositor of the
// desktop session, with the globals it offers and its first seat's keyboard
// as a client without a focused surface sees it: the keymap reaches every
// client, the modifier and layout state only the focused one.
//
// Any facility may bind further globals on it (bind). Not thread-safe: the
// owner serialises every call, including the listeners that dispatch runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct wl_interface;

namespace platform::wayland_input {

// The compositor to connect to: the name given, else $WAYLAND_DISPLAY. None
// when neither names one (no Wayland session).
std::optional<std::string> effectiveWaylandDisplayName(
    const std::optional<std::string>& displayName);

class WaylandConnection {
 public:
  // Connects and learns the globals and the seat's keyboard (two round trips
  // at most). On failure answers why, as a fragment for a log line.
  static std::expected<std::unique_ptr<WaylandConnection>, std::string> open(
      const std::optional<std::string>& displayName);
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  wl_display* display() const { return display_; }
  // The display's name as given or found in the environment, for messages.
  const std::string& name() const { return name_; }
  int fileDescriptor() const;

  bool offers(std::string_view interface) const;
  // Binds the first global of the interface at the lower of version and the
  // version offered; none when it is not offered. The caller owns the proxy.
  void* bind(const wl_interface* interface, std::uint32_t version);
  // The first seat, bound at connection; none on a compositor without one.
  wl_seat* seat() const { return seat_; }

  // The keymap text the seat's keyboard last announced; none while the seat
  // has had no keyboard. The serial grows with every announcement.
  const std::optional<std::string>& seatKeymap() const { return seatKeymap_; }
  std::uint64_t keymapSerial() const { return keymapSerial_; }

  // Reads what has arrived and runs the listeners, without blocking.
  // False once the connection is lost.
  bool dispatchArrived();
  // Sends what is queued and waits until the compositor has handled it, for
  // kAnswerDeadline at most. A compositor that has not answered by then is
  // taken for lost: the connection is shut down (the descriptor stays open),
  // so that if the compositor goes on, it drops what it had not read yet
  // instead of acting on it late. False when the connection is lost.
  bool roundtrip();
  static constexpr std::chrono::seconds kAnswerDeadline{2};
  // False once the compositor has gone, ended the connection with an error
  // or not answered in time.
  bool isAlive() const;
  // Why the connection is not alive, as a fragment for a log line.
  std::string failure() const;

 private:
  struct Global {
    std::uint32_t name;
    std::string interface;
    std::uint32_t version;
  };
  WaylandConnection(wl_display* display, std::string name);
  void updateKeyboard(std::uint32_t capabilities);
  void releaseKeyboard();
  void sendListenersRequests();
  // Dispatches until answered is set or the deadline passes.
  bool dispatchUntil(const bool& answered, std::chrono::steady_clock::time_point deadline);

  // Listener entry points: they only record what the compositor says.
  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version);
  static void globalRemove(void* data, wl_registry* registry, std::uint32_t name);
  static void capabilities(void* data, wl_seat* seat, std::uint32_t capabilities);
  static void seatName(void* data, wl_seat* seat, const char* name);
  static void keymap(void* data, wl_keyboard* keyboard, std::uint32_t format, std::int32_t fd,
                     std::uint32_t size);

  wl_display* display_ = nullptr;
  std::string name_;
  wl_registry* registry_ = nullptr;
  std::vector<Global> globals_;
  wl_seat* seat_ = nullptr;
  std::uint32_t seatGlobal_ = 0;
  wl_keyboard* keyboard_ = nullptr;
  std::optional<std::string> seatKeymap_;
  std::uint64_t keymapSerial_ = 0;
  // Set once a round trip went unanswered.
  bool stalled_ = false;
};

}  // namespace platform::wayland_input
