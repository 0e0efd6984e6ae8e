// Inside the platform layer: the focused application on a wlroots-based
// compositor, through its foreign-toplevel list: the app_id of the toplevel
// whose latest state says "activated". The list is kept on the desktop's own
// connection, so that what the compositor says is read as it comes (the
// desktop watches the connection on the main run loop) and is made anew
// whenever the desktop connects again; each query first waits until the
// compositor has said all it had to say (one round trip). Any thread may
// call.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "WaylandDesktop.h"
#include "platform/FrontmostApplication.h"

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace platform::wayland_input {

class WaylandFrontmostApplication final : public FrontmostApplicationBackend,
                                          private WaylandConnectionClient {
 public:
  explicit WaylandFrontmostApplication(std::shared_ptr<WaylandDesktop> desktop);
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
  // With the desktop's lock held.
  void connectionOpened(WaylandConnection& connection) override;
  void connectionClosing() override;

  std::shared_ptr<WaylandDesktop> desktop_;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;

 public:
  // Stable addresses: the listeners hold pointers to the entries. Guarded by
  // the desktop's lock, under which the listeners run.
  std::list<Toplevel> toplevels_;
};

}  // namespace platform::wayland_input
