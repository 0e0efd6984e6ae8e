// What the installer shows about the agent: derived by the helper daemon
// manager from its queue and from whether the agent runs.
#pragma once

#include <cstdint>

namespace installer {

class HelperDaemonStatus {
 public:
  enum class Kind : std::uint8_t { installedAndRunning, uninstalled, uninstalling, installing };

  static constexpr HelperDaemonStatus installedAndRunning(bool requiresUpdate) {
    return HelperDaemonStatus(Kind::installedAndRunning, requiresUpdate);
  }
  static constexpr HelperDaemonStatus uninstalled() {
    return HelperDaemonStatus(Kind::uninstalled);
  }
  static constexpr HelperDaemonStatus uninstalling() {
    return HelperDaemonStatus(Kind::uninstalling);
  }
  static constexpr HelperDaemonStatus installing() { return HelperDaemonStatus(Kind::installing); }

  constexpr Kind kind() const { return kind_; }
  // The payload of installedAndRunning; false for the other cases.
  constexpr bool requiresUpdate() const { return requiresUpdate_; }
  constexpr bool isBusy() const { return kind_ == Kind::installing || kind_ == Kind::uninstalling; }

  // One byte, so that the status can be handed across threads atomically.
  constexpr std::uint8_t encoded() const {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind_) << 1 |
                                     (requiresUpdate_ ? 1 : 0));
  }
  static constexpr HelperDaemonStatus decoded(std::uint8_t byte) {
    return HelperDaemonStatus(static_cast<Kind>(byte >> 1), (byte & 1) != 0);
  }

  friend constexpr bool operator==(HelperDaemonStatus, HelperDaemonStatus) = default;

 private:
  constexpr explicit HelperDaemonStatus(Kind kind, bool requiresUpdate = false)
      : kind_(kind), requiresUpdate_(kind == Kind::installedAndRunning && requiresUpdate) {}
  Kind kind_;
  bool requiresUpdate_;
};

}  // namespace installer
