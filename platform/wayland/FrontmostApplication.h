// Inside the platform layer: the focused application on a wlroots-based
// compositor, through its foreign-toplevel list: the app_id of the toplevel
// whose latest state says "activated". A connection of its own, made on first
// use and again after the compositor went away; each query first reads what
// the compositor said since the last one (one round trip). Any thread may
// call.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "WaylandConnection.h"
#include "platform/FrontmostApplication.h"

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace platform::wayland_input {

class WaylandFrontmostApplication final : public FrontmostApplicationBackend {
 public:
  explicit WaylandFrontmostApplication(std::optional<std::string> displayName = std::nullopt);
  ~WaylandFrontmostApplication() override;

  std::expected<std::vector<std::string>, std::string> frontmostApplicationNames() override;

  struct Toplevel {
    WaylandFrontmostApplication* owner = nullptr;
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    // As the compositor is saying them, and as of its latest "done".
    std::string pendingAppId, appId;
    bool pendingActivated = false, activated = false;
  };

 private:
  std::expected<void, std::string> ensureConnected();
  void disconnect();

  const std::optional<std::string> displayName_;
  std::mutex mutex_;
  std::unique_ptr<WaylandConnection> connection_;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;

 public:
  // Stable addresses: the listeners hold pointers to the entries.
  std::list<Toplevel> toplevels_;
};

}  // namespace platform::wayland_input
