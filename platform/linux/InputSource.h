// Inside the platform layer: the keyboard input source of the desktop
// session. With a display, the X server's own keymap and active layout
// group; without one, the layout that the environment or the system's
// keyboard configuration names. Any thread may call.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "XkbLayout.h"
#include "platform/InputSource.h"

namespace platform::linux_input {

class XkbInputSourceBackend final : public InputSourceBackend {
 public:
  // The display named, or $DISPLAY; the configuration file read without one.
  explicit XkbInputSourceBackend(
      std::optional<std::string> displayName = std::nullopt,
      std::filesystem::path keyboardConfiguration = kSystemKeyboardConfiguration);
  ~XkbInputSourceBackend() override;

  std::optional<KeyboardInputSource> currentKeyboardInputSource() override;

 private:
  struct Server;
  std::optional<KeyboardInputSource> fromServer();  // with mutex_ held
  std::optional<KeyboardInputSource> fromServerOnce();

  std::optional<std::string> displayName_;
  std::filesystem::path keyboardConfiguration_;
  std::mutex mutex_;
  std::unique_ptr<Server> server_;
};

// Watches the X server for changes of keymap or active layout group, on the
// main run loop; onChange runs there once per batch of notices. While the
// server cannot be reached (not started yet, gone, restarting) it tries again
// every retryInterval, and once connected again it calls onChange, since the
// keymap may be another one now. Create and destroy it on the main thread.
// Needs the main loop's own event driver (the agent's), not a GUI toolkit's.
class XkbChangeWatcher : public std::enable_shared_from_this<XkbChangeWatcher> {
 public:
  static std::shared_ptr<XkbChangeWatcher> start(
      std::optional<std::string> displayName, std::function<void()> onChange,
      std::chrono::milliseconds retryInterval = std::chrono::seconds(2));
  ~XkbChangeWatcher();
  XkbChangeWatcher(const XkbChangeWatcher&) = delete;
  XkbChangeWatcher& operator=(const XkbChangeWatcher&) = delete;

  // Whether the server's notices are being received now.
  bool isWatching() const { return state_ != nullptr; }

  struct State;
  XkbChangeWatcher(std::optional<std::string> displayName, std::function<void()> onChange,
                   std::chrono::milliseconds retryInterval);

 private:
  void connect(bool afterOutage);
  void lost(const std::string& reason);
  void arm();
  void readable();

  std::optional<std::string> displayName_;
  std::function<void()> onChange_;
  std::chrono::milliseconds retryInterval_;
  std::unique_ptr<State> state_;
  bool outageLogged_ = false;
};

}  // namespace platform::linux_input
