// Inside the platform layer: the keyboard input source of the desktop
// session. With a display, the X server's own keymap and active layout
// group; without one, the layout that the environment or the system's
// keyboard configuration names. Any thread may call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/InputSource.h"

namespace platform::linux_input {

class XkbInputSourceBackend final : public InputSourceBackend {
 public:
  // The display named, or $DISPLAY; the configuration file read without one.
  explicit XkbInputSourceBackend(
      std::optional<std::string> displayName = std::nullopt,
      std::filesystem::path keyboardConfiguration = "/etc/default/keyboard");
  ~XkbInputSourceBackend() override;

  std::optional<KeyboardInputSource> currentKeyboardInputSource() override;

 private:
  struct Server;
  std::optional<KeyboardInputSource> fromServer();  // with mutex_ held

  std::optional<std::string> displayName_;
  std::filesystem::path keyboardConfiguration_;
  std::mutex mutex_;
  std::unique_ptr<Server> server_;
};

// Watches the X server for changes of keymap or active layout group, on the
// main run loop; onChange runs there once per batch of notices. Create and
// destroy it on the main thread. Needs the main loop's own event driver (the
// agent's), not a GUI toolkit's.
class XkbChangeWatcher : public std::enable_shared_from_this<XkbChangeWatcher> {
 public:
  // None when there is no display to watch (the reason is logged).
  static std::shared_ptr<XkbChangeWatcher> start(std::optional<std::string> displayName,
                                                 std::function<void()> onChange);
  ~XkbChangeWatcher();
  XkbChangeWatcher(const XkbChangeWatcher&) = delete;
  XkbChangeWatcher& operator=(const XkbChangeWatcher&) = delete;

  struct State;
  explicit XkbChangeWatcher(std::unique_ptr<State> state);

 private:
  void arm();
  void readable();
  std::unique_ptr<State> state_;
};

}  // namespace platform::linux_input
